// What reading one TIFF page may cost, decided in one place for the document writers, their
// compress-ahead workers and the viewer's page store. A file of a few hundred bytes can declare
// rows of gigabytes, strips that all point at the same bytes, millions of rows, or many
// directories sharing one strip; what reading costs is bounded on four counts:
//  - the bytes a page's reader holds at once (the decoded row and what it is turned into);
//  - the bytes the pages read ahead of the writer's hold together;
//  - the rows (each costs time of its own, however short);
//  - the decoded bytes, against what the strip bytes really in the file can give.
#ifndef PAGECOST_PAGE_COST_H
#define PAGECOST_PAGE_COST_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <tiffio.h>
#include <vector>

// Decoded bytes of the largest page the rasterizer writes (16000 x 16000 RGB): a file may
// give that much whatever its compression, whatever few bytes its strips hold.
constexpr uint64_t page_free_decoded = 768000000;
// Rows a file may give whatever its strip bytes.
constexpr uint64_t page_free_rows = 1048576;
// Bytes one page's reader may hold at once.
constexpr uint64_t page_held_limit = uint64_t(64) << 20;
// Bytes all the pages read ahead of the writer's may hold together.
constexpr uint64_t ahead_held_limit = uint64_t(64) << 20;
// The viewer's row cache: above the soft limit rows far from the view give up their buffers,
// above the hard one a single spare row carries a render. Rows a 627 x 572 view covers at
// step 8 on the largest page (4576 rows of 48000 bytes) fit under the soft limit.
constexpr size_t view_soft_limit = size_t(224) << 20;
constexpr size_t view_hard_limit = size_t(232) << 20;

// What reading a page asks for.
struct PageDemand {
    uint16_t compression = COMPRESSION_NONE;
    uint64_t rows = 0;       // rows decoded
    uint64_t row_bytes = 0;  // bytes of one decoded row
    uint64_t held = 0;       // bytes the reader holds at once for the page
};

// Bytes [from, to) of a file.
struct ByteSpan {
    uint64_t from, to;
};

// The bytes of the file the current directory's strips cover, each strip clipped to the file:
// sorted, and those of strips that overlap or touch merged into one span.
std::vector<ByteSpan> strip_spans(TIFF *tif);
// The bytes spans (strip_spans) cover.
uint64_t span_bytes(const std::vector<ByteSpan> &spans);
// Their total for the current directory: bytes that several strips point at count once.
uint64_t strip_bytes_in_file(TIFF *tif);

// What the pages of one file read so far have cost. Each page must keep its held bytes within
// page_held_limit. Together the file's pages may have page_free_rows rows and
// page_free_decoded decoded bytes whatever their strips hold; beyond that, each strip byte
// buys as many decoded bytes and rows as one byte of its page's compression decodes to at most
// (eight blank fax rows from a G4 byte), so pages that their own bytes pay for, however many,
// leave the free share whole. A byte buys once, however many strips and directories point at it: a file cannot buy
// its cost again with directories that share their strips.
class PageLedger {
public:
    // Whether the page, whose strips cover `spans` (strip_spans), may be read after the pages
    // admitted before; when so it is admitted, its cost counted.
    bool admit(const PageDemand &d, const std::vector<ByteSpan> &spans);

private:
    std::vector<ByteSpan> bought_;  // sorted, merged
    double rows_ = 0, decoded_ = 0, bought_rows_ = 0, bought_decoded_ = 0;
};

// Whether a page may be read as the only page of its file.
bool page_cost_acceptable(const PageDemand &d, const std::vector<ByteSpan> &spans);

// Shares ahead_held_limit between the pages read ahead of the writer's: a reader takes a page
// only while the pages in flight hold no more than the limit with it, so large pages go ahead
// fewer at a time, and one larger than the limit not at all (its writer reads it itself).
class AheadBudget {
public:
    // True with `held` counted in flight; false leaves the page to the writer.
    bool take(uint64_t held);
    void give_back(uint64_t held);

private:
    std::atomic<uint64_t> in_flight_{0};
};

#endif
