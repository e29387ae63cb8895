#include "image_ahead.h"

#include "dct_memory.h"
#include "out_stream.h"
#include "page_image.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <system_error>
#include <tiffio.h>

unsigned image_workers = 4;
size_t image_ahead_limit = size_t(32) << 20;

bool AheadKey::operator==(const AheadKey &o) const
{
    return file == o.file && dir == o.dir && width == o.width && length == o.length && samples == o.samples &&
           bits == o.bits && photometric == o.photometric && row_size == o.row_size && expand == o.expand &&
           invert == o.invert && dct == o.dct;
}

namespace {

// libtiff messages of a worker's file: counted, never printed (the writer prints them when it
// reads the page itself).
int count_message(TIFF *, void *user, const char *, const char *, va_list)
{
    ++*static_cast<int *>(user);
    return 1;
}

int ignore_message(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;
}

struct Sink {
    std::vector<unsigned char> *data;
    size_t limit;
};

int to_memory(void *user, const void *bytes, size_t count)
{
    auto *sink = static_cast<Sink *>(user);
    if (sink->data->size() + count > sink->limit)
        return 1;
    try {
        auto *b = static_cast<const unsigned char *>(bytes);
        sink->data->insert(sink->data->end(), b, b + count);
    } catch (const std::bad_alloc &) {
        return 1;
    }
    return 0;
}

struct Buffers {
    unsigned char *row = nullptr, *index_row = nullptr;
    FlateStream *stream = nullptr;
    TIFF *tif = nullptr;
    ~Buffers()
    {
        if (stream)
            flate_destroy(stream);
        if (tif)
            TIFFClose(tif);
        free(row);
        free(index_row);
    }
};

// Rows of one page for the JPEG compressor; null ends the compression.
struct RowSource {
    Buffers *b;
    const PageFields *f;
    const AheadKey *key;
    const unsigned char (*pal)[256];
    const int *messages;
    const std::atomic<bool> *stop;
};

const unsigned char *next_row(void *user, int y)
{
    auto *s = static_cast<RowSource *>(user);
    if (*s->stop || read_image_row(s->b->tif, static_cast<uint32_t>(y), s->b->row, s->b->index_row, s->f->width,
                                   s->key->expand, s->pal, s->key->invert, s->key->row_size) < 0 ||
        *s->messages)
        return nullptr;
    return s->b->row;
}

} // namespace

ImageAhead::ImageAhead(const char *const *files, std::vector<Page> pages, int palette_flag, int jpeg_quality,
                       int level, unsigned workers)
    : files_(files), pages_(std::move(pages)), palette_flag_(palette_flag), jpeg_quality_(jpeg_quality),
      level_(level), window_(std::max(workers, 1u)), results_(pages_.size())
{
    for (unsigned i = 0; i < workers; ++i) {
        try {
            threads_.emplace_back(&ImageAhead::work, this);
        } catch (const std::system_error &) {
            break;  // fewer workers; with none the writer compresses everything itself
        }
    }
}

ImageAhead::~ImageAhead()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

void ImageAhead::reach(size_t k)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (k <= reached_)
        return;
    // Results the writer went past (pages it wrote otherwise) are no longer wanted.
    for (size_t i = reached_; i < k && i < results_.size(); ++i)
        if (results_[i].state == State::Done)
            std::vector<unsigned char>().swap(results_[i].data);
    reached_ = k;
    changed_.notify_all();
}

bool ImageAhead::take(size_t k, const AheadKey &key, std::vector<unsigned char> &out)
{
    if (threads_.empty() || k >= results_.size())
        return false;
    reach(k);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return results_[k].state == State::Done; });
    Result &r = results_[k];
    bool ok = r.ok && r.key == key;
    if (ok)
        out.swap(r.data);
    std::vector<unsigned char>().swap(r.data);
    r.ok = false;
    return ok;
}

void ImageAhead::work()
{
    for (;;) {
        size_t k;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || next_ >= pages_.size() || next_ < reached_ + window_; });
            if (stop_ || next_ >= pages_.size())
                return;
            k = next_++;
            results_[k].state = State::Running;
        }
        Result r;
        compress(k, r);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            r.state = State::Done;
            if (k < reached_)
                r.data.clear();  // the writer went past this page
            results_[k] = std::move(r);
        }
        changed_.notify_all();
    }
}

// Compresses page k as pdf_dump's writer does; r.ok false gives the page
// back to the writer. The checks mirror the writer's: anything it would refuse, pass through
// is left to it.
void ImageAhead::compress(size_t k, Result &r)
{
    const Page &page = pages_[k];
    const char *name = files_[page.file];
    if (!name)
        return;
    int messages = 0;
    TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
    if (!opts)
        return;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, count_message, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, ignore_message, nullptr);
    Buffers b;
    b.tif = TIFFOpenExt(name, "r", opts);
    TIFFOpenOptionsFree(opts);
    if (!b.tif || !tiff_select_page(b.tif, page.dir) || messages)
        return;

    PageFields f = page_fields(b.tif);
    const bool palette = f.photometric == PHOTOMETRIC_PALETTE;
    if (TIFFIsTiled(b.tif) || (f.planarconfig == PLANARCONFIG_SEPARATE && f.samplesperpixel > 1) ||
        (f.bitspersample != 1 && f.bitspersample != 2 && f.bitspersample != 4 && f.bitspersample != 8))
        return;
    unsigned char pal[3][256];
    if (palette) {
        if (f.bitspersample != 8 || !read_palette(b.tif, pal[0], pal[1], pal[2]))
            return;
    } else if (f.samplesperpixel != 1 && f.samplesperpixel != 3 && f.samplesperpixel != 4) {
        return;
    }
    const bool dct = f.bitspersample == 8 && jpeg_quality_ != 0 && !(palette && palette_flag_ == 1);
    uint16_t t6 = 0;
    TIFFGetField(b.tif, TIFFTAG_T6OPTIONS, &t6);
    if (f.compression == COMPRESSION_CCITTFAX4 && TIFFNumberOfStrips(b.tif) == 1 && !(t6 & GROUP4OPT_UNCOMPRESSED))
        return;  // passed through
    tmsize_t scanline = TIFFScanlineSize(b.tif);
    if (scanline <= 0 || f.length == 0 || messages)
        return;

    AheadKey &key = r.key;
    key.file = page.file;
    key.dir = page.dir;
    key.width = f.width;
    key.length = f.length;
    key.samples = f.samplesperpixel;
    key.bits = f.bitspersample;
    key.photometric = f.photometric;
    key.expand = palette && palette_flag_ != 1;  // as the writer: every flag but 1 expands
    key.invert = !palette && f.samplesperpixel == 1 && f.photometric == PHOTOMETRIC_MINISWHITE;
    key.row_size = static_cast<size_t>(scanline) * (key.expand ? 3 : 1);
    key.dct = dct;
    if (key.expand && !(b.index_row = static_cast<unsigned char *>(malloc(std::max<size_t>(scanline, f.width)))))
        return;
    // Zeroed, as the writer's: decoders leave the pad bits of a 1-bit row untouched.
    if (!(b.row = static_cast<unsigned char *>(calloc(key.row_size + 16384, 1))))
        return;

    if (dct) {
        // As the writer's gathered image, whose quarter is the first JPEG buffer.
        if (key.row_size > SIZE_MAX / 2 / f.length)
            return;
        RowSource src{&b, &f, &key, pal, &messages, &stop_};
        unsigned char *jpeg = nullptr;
        size_t size = 0;
        if (dct_compress_rows(static_cast<int>(f.width), static_cast<int>(f.length), palette ? 3 : f.samplesperpixel,
                              jpeg_quality_, (f.length * key.row_size + 1024) / 4, next_row, &src, &jpeg, &size))
            return;
        Sink sink{&r.data, image_ahead_limit};
        r.ok = to_memory(&sink, jpeg, size) == 0 && messages == 0;
        free(jpeg);
        if (!r.ok)
            std::vector<unsigned char>().swap(r.data);
        return;
    }

    Sink sink{&r.data, image_ahead_limit};
    b.stream = flate_open_to(level_ == 9 ? "w9f" : "w6f", to_memory, &sink);
    if (!b.stream)
        return;
    for (uint32_t y = 0; y < f.length; ++y) {
        if (stop_ || read_image_row(b.tif, y, b.row, b.index_row, f.width, key.expand, pal, key.invert,
                                    key.row_size) < 0 || messages)
            return;
        long n = flate_write(b.stream, b.row, key.row_size);
        if (n < 0 || static_cast<size_t>(n) != key.row_size)
            return;
    }
    FlateStream *s = b.stream;
    b.stream = nullptr;
    r.ok = flate_finish(s) == 0 && messages == 0;
    if (!r.ok)
        std::vector<unsigned char>().swap(r.data);
}
