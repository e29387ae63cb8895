// What reading one TIFF page may cost, decided in one place for the document writers, their
// compress-ahead workers and the viewer's page store. A file of a few hundred bytes can declare
// rows of gigabytes, strips that all point at the same bytes, or millions of rows; what a page
// costs is bounded on three counts:
//  - the bytes its reader holds at once (the decoded row and what it is turned into);
//  - the rows (each costs time of its own, however short);
//  - the decoded bytes, against what the strip bytes really in the file can give.
#ifndef PAGECOST_PAGE_COST_H
#define PAGECOST_PAGE_COST_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <tiffio.h>

// Decoded bytes of the largest page the rasterizer writes (16000 x 16000 RGB): a page of that
// size or less is taken whatever its compression, whatever few bytes its strips hold.
constexpr uint64_t page_free_decoded = 768000000;
// Bytes one page's reader may hold at once.
constexpr uint64_t page_held_limit = uint64_t(64) << 20;
// Bytes all the pages read ahead of the writer's may hold together.
constexpr uint64_t ahead_held_limit = uint64_t(64) << 20;
// Rows every page may have; beyond them a page has no more rows than strip bytes.
constexpr uint64_t page_free_rows = 262144;
// The viewer's row cache: above the soft limit rows far from the view give up their buffers,
// above the hard one a single spare row carries a render. Rows a 627 x 572 view covers at
// step 8 on the largest page (4576 rows of 48000 bytes) fit under the soft limit.
constexpr size_t view_soft_limit = size_t(224) << 20;
constexpr size_t view_hard_limit = size_t(232) << 20;

// What reading a page asks for.
struct PageDemand {
    uint16_t compression = COMPRESSION_NONE;
    uint64_t rows = 0;         // rows decoded
    uint64_t row_bytes = 0;    // bytes of one decoded row
    uint64_t held = 0;         // bytes the reader holds at once for the page
    uint64_t strip_bytes = 0;  // distinct bytes of strip data inside the file (strip_bytes_in_file)
};

// Bytes of the file the current directory's strips cover: each strip clipped to the file, and
// bytes that several strips point at counted once.
uint64_t strip_bytes_in_file(TIFF *tif);

// Whether a page may be read: held bytes within page_held_limit; rows within page_free_rows
// plus one per strip byte; decoded bytes within page_free_decoded, or else within what the
// strip bytes can decode to (a 64 MiB allowance plus the most one data byte of the page's
// compression decodes to).
bool page_cost_acceptable(const PageDemand &d);

// Shares ahead_held_limit between the pages read ahead of the writer's: a reader takes a page
// only while the pages in flight hold no more than the limit with it, so large pages go ahead
// fewer at a time, and one larger than the limit not at all (its writer reads it itself).
class AheadBudget {
public:
    // True with `held` counted in flight; false leaves the page to the writer.
    bool take(uint64_t held);
    void give_back(uint64_t held);
    uint64_t in_flight() const { return in_flight_; }

private:
    std::atomic<uint64_t> in_flight_{0};
};

#endif
