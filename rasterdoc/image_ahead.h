// Compression of page images on worker threads, ahead of the page pdf_dump is writing.
// Deflate (or JPEG) is most of a rastered PDF's time and each image is a stream of its own, so
// upcoming pages can be compressed while earlier ones are written. A worker feeds the same rows
// in the same pieces to a deflate stream of the same level with the same 16384-byte blocks, or
// to libjpeg with the same settings, so its bytes are those the writer itself would write; the
// page's layout comes from the same tiff_layout call as the writer's. It gives nothing for a
// page it is unsure of (any TIFF message, a refused or passed-through page, a very large
// result, rows that would pass what the pages ahead may hold together): the writer then handles that page itself, with its messages, as it always did. Each
// worker keeps its page file open and reads on from one of its pages to the next, also past a
// page whose rows failed; a directory it cannot reach leaves the rest of that file to the
// writer. Either way its walk through a file stays linear, as the writer's.
#ifndef RASTERDOC_IMAGE_AHEAD_H
#define RASTERDOC_IMAGE_AHEAD_H

#include "page_cost.h"
#include "tiff_layout.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// Most worker threads pdf_dump starts (0: it compresses every page itself); it starts no more
// than the machine has processors, and none on a single one. Tests may change it.
extern unsigned image_workers;
// A worker gives up a page whose compressed image passes this many bytes; tests may lower it.
extern size_t image_ahead_limit;

// What the writer has read of a page; a worker's result is used only when it read the same.
struct AheadKey {
    int file = -1;
    long dir = 0;
    uint32_t width = 0, length = 0;
    uint16_t samples = 0, bits = 0, photometric = 0;
    size_t row_size = 0;
    bool expand = false, invert = false;
    Alpha alpha = Alpha::None;
    bool dct = false;  // JPEG, else Flate
    bool operator==(const AheadKey &o) const;
};

// The key of page `dir` (counted from 1) of file `file` read with `layout`.
AheadKey ahead_key(int file, long dir, const TiffLayout &layout);

class ImageAhead {
public:
    struct Page {
        int file;  // index into files
        long dir;  // directory, counted from 1
    };
    // Starts `workers` threads over `pages` (in writing order); level 6 or 9.
    ImageAhead(const char *const *files, std::vector<Page> pages, int palette_flag, int jpeg_quality, int level,
               unsigned workers);
    ~ImageAhead();
    ImageAhead(const ImageAhead &) = delete;
    ImageAhead &operator=(const ImageAhead &) = delete;

    // The writer is at page k (counted from 0): workers may run up to `workers` pages on.
    void reach(size_t k);
    // Waits for page k and moves its compressed image into `out`: true when a worker made it
    // and read the page as `key` says.
    bool take(size_t k, const AheadKey &key, std::vector<unsigned char> &out);
    unsigned threads() const { return static_cast<unsigned>(threads_.size()); }
    // Page files the workers have opened so far.
    unsigned opens() const { return opens_; }

private:
    enum class State { Waiting, Running, Done };
    struct Result {
        State state = State::Waiting;
        bool ok = false;
        AheadKey key;
        std::vector<unsigned char> data;
    };
    // One worker's open page file, walked forward as its pages come.
    struct Reader {
        int file = -1;
        TIFF *tif = nullptr;
        int messages = 0;  // libtiff errors since the page was chosen
        int given_up = -1;  // file whose directories this worker could not walk
        ~Reader();
    };
    void work();
    void compress(size_t k, Result &r, Reader &reader);

    const char *const *files_;
    std::vector<Page> pages_;
    int palette_flag_;
    int jpeg_quality_;
    int level_;
    size_t window_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Result> results_;
    size_t next_ = 0;     // next page a worker takes
    size_t reached_ = 0;  // page the writer is at
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> opens_{0};
    AheadBudget held_;  // rows the workers' pages hold together
    std::vector<std::thread> threads_;
};

#endif
