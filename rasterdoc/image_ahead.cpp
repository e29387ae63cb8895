#include "image_ahead.h"

#include "dct_memory.h"
#include "out_stream.h"
#include "tiff_layout.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <system_error>
#include <tiffio.h>

unsigned image_workers = 4;
size_t image_ahead_limit = size_t(32) << 20;

AheadKey ahead_key(int file, long dir, const TiffLayout &l)
{
    AheadKey key;
    key.file = file;
    key.dir = dir;
    key.width = l.width;
    key.length = l.length;
    key.samples = l.samples;
    key.bits = l.bits;
    key.photometric = l.photometric;
    key.row_size = l.row_size;
    key.expand = l.expand;
    key.invert = l.invert;
    key.alpha = l.alpha;
    key.dct = l.filter == ImageFilter::Dct;
    return key;
}

bool AheadKey::operator==(const AheadKey &o) const
{
    return file == o.file && dir == o.dir && width == o.width && length == o.length && samples == o.samples &&
           bits == o.bits && photometric == o.photometric && row_size == o.row_size && expand == o.expand &&
           invert == o.invert && alpha == o.alpha && dct == o.dct;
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

// Rows of one page for the JPEG compressor; null ends the compression.
struct RowSource {
    TIFF *tif;
    const TiffLayout *layout;
    ImageRows *rows;
    const int *messages;
    const std::atomic<bool> *stop;
};

const unsigned char *next_row(void *user, int y)
{
    auto *s = static_cast<RowSource *>(user);
    if (*s->stop || read_image_row(s->tif, static_cast<uint32_t>(y), *s->layout, *s->rows) < 0 || *s->messages)
        return nullptr;
    return s->rows->row;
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

ImageAhead::Reader::~Reader()
{
    if (tif)
        TIFFClose(tif);
}

void ImageAhead::work()
{
    Reader reader;  // pages come in increasing order: the file stays open between them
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
        compress(k, r, reader);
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

// Compresses page k as pdf_dump's writer does, with the same layout; r.ok false gives the
// page back to the writer, which then prints what it has to say about it.
void ImageAhead::compress(size_t k, Result &r, Reader &reader)
{
    const Page &page = pages_[k];
    const char *name = files_[page.file];
    if (!name || page.file == reader.given_up)
        return;
    if (reader.tif && reader.file != page.file) {
        TIFFClose(reader.tif);
        reader.tif = nullptr;
    }
    reader.messages = 0;
    if (!reader.tif) {
        TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
        if (!opts)
            return;
        TIFFOpenOptionsSetErrorHandlerExtR(opts, count_message, &reader.messages);
        TIFFOpenOptionsSetWarningHandlerExtR(opts, ignore_message, nullptr);
        ++opens_;
        reader.tif = TIFFOpenExt(name, "r", opts);
        TIFFOpenOptionsFree(opts);
        reader.file = page.file;
        if (!reader.tif) {
            reader.given_up = page.file;
            return;
        }
    }
    // Messages while reading a page's rows leave the directory chain as it was: the worker
    // reads on from there, as the writer does. Reopening would walk the file from its first
    // directory again for every failing page. A directory it cannot reach is another matter:
    // where the handle stands is then unsure, so the rest of the file is the writer's.
    TIFF *tif = reader.tif;
    if (!tiff_select_page(tif, page.dir)) {
        TIFFClose(reader.tif);
        reader.tif = nullptr;
        reader.given_up = page.file;
        return;
    }
    if (reader.messages)
        return;

    LayoutRequest request;
    request.format = "PDF";
    request.file = name;
    request.jpeg_quality = jpeg_quality_;
    request.indexed = palette_flag_ == 1;
    request.passthrough = true;
    const TiffLayout layout = tiff_layout(tif, request);
    // Refused and passed-through pages are the writer's.
    if (layout.result || layout.filter == ImageFilter::G4 || layout.length == 0 || reader.messages)
        return;
    // Large pages go ahead fewer at a time, the largest not at all.
    struct Held {
        AheadBudget &budget;
        uint64_t bytes;
        ~Held() { budget.give_back(bytes); }
    };
    const uint64_t held = ImageRows::bytes(layout);
    if (!held_.take(held))
        return;
    Held hold{held_, held};
    r.key = ahead_key(page.file, page.dir, layout);
    ImageRows rows;
    if (rows.allocate(layout))
        return;

    if (layout.filter == ImageFilter::Dct) {
        // As the writer's gathered image, whose quarter is the first JPEG buffer.
        if (layout.row_size > SIZE_MAX / 2 / layout.length)
            return;
        RowSource src{tif, &layout, &rows, &reader.messages, &stop_};
        unsigned char *jpeg = nullptr;
        size_t size = 0;
        if (dct_compress_rows(static_cast<int>(layout.width), static_cast<int>(layout.length),
                              layout.components, jpeg_quality_,
                              (layout.length * layout.row_size + 1024) / 4, next_row, &src, &jpeg, &size))
            return;
        Sink sink{&r.data, image_ahead_limit};
        r.ok = to_memory(&sink, jpeg, size) == 0 && reader.messages == 0;
        free(jpeg);
        if (!r.ok)
            std::vector<unsigned char>().swap(r.data);
        return;
    }

    Sink sink{&r.data, image_ahead_limit};
    FlateStream *stream = flate_open_to(level_ == 9 ? "w9f" : "w6f", to_memory, &sink);
    if (!stream)
        return;
    for (uint32_t y = 0; y < layout.length; ++y) {
        long n = -1;
        if (!stop_ && read_image_row(tif, y, layout, rows) >= 0 && !reader.messages)
            n = flate_write(stream, rows.row, layout.row_size);
        if (n < 0 || static_cast<size_t>(n) != layout.row_size) {
            flate_destroy(stream);
            return;
        }
    }
    r.ok = flate_finish(stream) == 0 && reader.messages == 0;
    if (!r.ok)
        std::vector<unsigned char>().swap(r.data);
}
