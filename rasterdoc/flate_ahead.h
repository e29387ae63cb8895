// Flate compression of page images on worker threads, ahead of the page pdf_dump is writing.
// Deflate is most of a rastered PDF's time and each image is a stream of its own, so upcoming
// pages can be compressed while earlier ones are written. A worker feeds the same rows in the
// same pieces to a stream of the same level with the same 16384-byte blocks, so its bytes are
// those the writer's own stream would give. It gives nothing for a page it is unsure of (any
// TIFF message, a layout other than plain rows, a very large result): the writer then
// compresses that page itself, with its messages, as it always did.
#ifndef RASTERDOC_FLATE_AHEAD_H
#define RASTERDOC_FLATE_AHEAD_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// Worker threads of pdf_dump (0: it compresses every page itself). Default: the machine's
// processors, at most 4, none on a single processor. Tests may change it.
extern unsigned flate_workers;
// A worker gives up a page whose compressed image passes this many bytes; tests may lower it.
extern size_t flate_ahead_limit;

// What the writer has read of a page; a worker's result is used only when it read the same.
struct FlatePageKey {
    int file = -1;
    long dir = 0;
    uint32_t width = 0, length = 0;
    uint16_t samples = 0, bits = 0, photometric = 0;
    size_t row_size = 0;
    bool expand = false, invert = false;
    bool operator==(const FlatePageKey &o) const;
};

class FlateAhead {
public:
    struct Page {
        int file;  // index into files
        long dir;  // directory, counted from 1
    };
    // Starts `workers` threads over `pages` (in writing order); level 6 or 9.
    FlateAhead(const char *const *files, std::vector<Page> pages, int palette_flag, int jpeg_quality, int level,
               unsigned workers);
    ~FlateAhead();
    FlateAhead(const FlateAhead &) = delete;
    FlateAhead &operator=(const FlateAhead &) = delete;

    // The writer is at page k (counted from 0): workers may run up to `workers` pages on.
    void reach(size_t k);
    // Waits for page k and moves its compressed image into `out`: true when a worker made it
    // and read the page as `key` says.
    bool take(size_t k, const FlatePageKey &key, std::vector<unsigned char> &out);
    unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

private:
    enum class State { Waiting, Running, Done };
    struct Result {
        State state = State::Waiting;
        bool ok = false;
        FlatePageKey key;
        std::vector<unsigned char> data;
    };
    void work();
    void compress(size_t k, Result &r);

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
    std::vector<std::thread> threads_;
};

#endif
