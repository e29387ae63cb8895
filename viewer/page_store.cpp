#include "page_store.h"

#include "page_cost.h"
#include "tiff_copy.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

// Every row buffer is this much longer than a row, so box sums may run past a row's end without
// a bounds test; the tail is mid grey, which is what pixels past the edge count as.
constexpr size_t row_tail = 256;

// Largest row (with its tail) the store accepts: keeps every size well inside int32 arithmetic
// that libraries may do on it.
constexpr uint64_t max_row_alloc = INT32_MAX;

// Sum added per view row for a box that begins right of the image: s rows of it average to 127.
template <int S> constexpr int32_t outside_box_sum() {
    return S == 2 ? 255 : S == 4 ? 511 : 1016;
}

// Largest step a view is rendered at: one box row then needs that many rows at once.
constexpr uint64_t largest_step = 8;

// Bytes of the column sums a record is opened with: a 16-bit sum for every source byte of a row,
// with room to spare for the boxes of a view that reach past the row's end.
constexpr size_t accum_slack = 128192;
size_t accum_bytes(uint64_t width) { return static_cast<size_t>(width) * 12 + accum_slack; }

bool row_size_fits(uint64_t width) {
    return width > 0 && width <= INT32_MAX && width * 3 + row_tail <= max_row_alloc;
}

// What a record takes whatever part of it is shown: its row table, the column sums, and the rows
// of one box row at the largest step. The row cache's limits bound everything else, but not
// these: a file of a few hundred bytes can declare rows of gigabytes, so a page whose share
// passes what one page may hold is refused when it is opened. Width and height are at most
// INT32_MAX, so nothing here wraps.
uint64_t record_bytes(uint64_t width, uint64_t height) {
    const uint64_t table = height * sizeof(uint8_t *);
    const uint64_t box_rows = largest_step * (width * 3 + row_tail);
    return table + accum_bytes(width) + box_rows;
}

// The rule every reader of a page asks, for `height` RGB rows of `width` pixels decoded from
// the bytes `spans` of `compression`; the rows addressable in the first place.
bool page_demand_acceptable(uint16_t compression, uint32_t width, uint32_t height,
                            const std::vector<ByteSpan> &spans) {
    if (!row_size_fits(width) || height == 0 || height > INT32_MAX)
        return false;
    PageDemand d;
    d.compression = compression;
    d.rows = height;
    d.row_bytes = uint64_t{width} * 3;
    d.held = record_bytes(width, height);
    return page_cost_acceptable(d, spans);
}

void grey_fill(uint8_t *p, size_t n) { memset(p, page_grey, n); }

// ---- JPEG ----------------------------------------------------------------------------------

[[noreturn]] void jpeg_error_exit(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    longjmp(reinterpret_cast<JpegErrorManager *>(cinfo->err)->jump, 1);
}

// Bytes of the whole-image coefficient buffer libjpeg keeps for a progressive or multi-scan
// file, whatever rows the caller reads: one 8 x 8 block of 16-bit coefficients per block of
// every component, each component padded to whole blocks of its sampling factors. 0 for a
// single-scan file, which is decoded a row band at a time.
uint64_t jpeg_buffered_bytes(j_decompress_ptr cinfo) {
    if (!jpeg_has_multiple_scans(cinfo))
        return 0;
    uint64_t total = 0;
    for (int i = 0; i < cinfo->num_components; ++i) {
        const jpeg_component_info &c = cinfo->comp_info[i];
        const uint64_t h = c.h_samp_factor > 0 ? static_cast<uint64_t>(c.h_samp_factor) : 1;
        const uint64_t v = c.v_samp_factor > 0 ? static_cast<uint64_t>(c.v_samp_factor) : 1;
        const uint64_t across = (c.width_in_blocks + h - 1) / h * h;
        const uint64_t down = (c.height_in_blocks + v - 1) / v * v;
        total += across * down * DCTSIZE2 * sizeof(JCOEF);
    }
    return total;
}

// Creates, attaches and starts a decompression object on js->file from its current position.
// Errors leave through the error manager's jump. jpeg_std_error resets error_exit, so ours is
// installed again on every pass. libjpeg may take no more than `limit` for the image buffer
// of a progressive or multi-scan file: a file that needs more is refused before that buffer
// is allocated (a few hundred bytes can declare gigabytes of it), and max_memory_to_use makes
// any other over-large request of that kind fail instead of being granted.
void jpeg_begin(JpegSource *js, size_t limit) {
    jpeg_std_error(&js->err->pub);
    js->err->pub.error_exit = jpeg_error_exit;
    js->cinfo.err = &js->err->pub;
    jpeg_CreateDecompress(&js->cinfo, JPEG_LIB_VERSION, sizeof js->cinfo);
    js->cinfo.mem->max_memory_to_use = limit > LONG_MAX ? LONG_MAX : static_cast<long>(limit);
    jpeg_stdio_src(&js->cinfo, js->file);
    jpeg_read_header(&js->cinfo, TRUE);
    if (jpeg_buffered_bytes(&js->cinfo) > limit)
        longjmp(js->err->jump, 1);
    jpeg_start_decompress(&js->cinfo);
}

// The bytes of the JPEG file: all of them may be compressed image.
std::vector<ByteSpan> jpeg_file_bytes(FILE *f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || st.st_size <= 0)
        return {};
    return {{0, static_cast<uint64_t>(st.st_size)}};
}

void jpeg_source_free(JpegSource *js) {
    if (!js)
        return;
    jpeg_destroy_decompress(&js->cinfo);
    if (js->file)
        fclose(js->file);
    free(js->err);
    free(js);
}

// Starts the first pass; false on a library error or a file over the limit.
bool jpeg_begin_guarded(JpegSource *js, size_t limit) {
    if (setjmp(js->err->jump))
        return false;
    jpeg_begin(js, limit);
    return true;
}

// Opens and starts the decoder; null on any error (the library's message goes to stderr) and
// for a file whose image buffer would exceed limit. *opened: the status of the file it opened.
JpegSource *jpeg_source_open(const char *path, size_t limit, struct stat *opened) {
    JpegSource *js = static_cast<JpegSource *>(calloc(1, sizeof(JpegSource)));
    if (!js)
        return nullptr;
    js->err = static_cast<JpegErrorManager *>(calloc(1, sizeof(JpegErrorManager)));
    js->file = fopen(path, "rb");
    if (!js->err || !js->file || fstat(fileno(js->file), opened) != 0 || !jpeg_begin_guarded(js, limit)) {
        jpeg_source_free(js);
        return nullptr;
    }
    return js;
}

// Reads forward to `row`, restarting from the file's start when it lies behind the decoder.
// Errors leave through the error manager's jump (see jpeg_read_row).
int jpeg_read_row_unguarded(PageImage *img, uint8_t *buf, int32_t row) {
    JpegSource *js = img->jpeg;
    if (js->next_row > row) {
        ++js->restarts;
        jpeg_destroy_decompress(&js->cinfo);
        js->next_row = 0;
        rewind(js->file);
        jpeg_begin(js, img->hard_limit);
        // The file may have been replaced since opening: a different size would overrun the rows.
        if (static_cast<int64_t>(js->cinfo.output_width) != img->width ||
            static_cast<int64_t>(js->cinfo.output_height) != img->height ||
            js->cinfo.output_components != 3)
            return -1;
    }
    JSAMPROW ptrs[16];
    for (JSAMPROW &p : ptrs)
        p = buf;
    // Far rows are skipped 16 per call, every one landing in buf.
    while (js->next_row + 16 < row) {
        JDIMENSION n = jpeg_read_scanlines(&js->cinfo, ptrs, 16);
        if (n == 0)
            return -1;
        js->next_row += static_cast<int32_t>(n);
    }
    while (js->next_row <= row) {
        if (jpeg_read_scanlines(&js->cinfo, ptrs, 1) != 1)
            return -1;
        ++js->next_row;
    }
    js->last_row = row;
    return 0;
}

// A failed pass leaves its row and every row after it mid grey and is not tried again; rows
// before the failure point can still be reached by a new pass.
int jpeg_read_row(PageImage *img, uint8_t *buf, int32_t row) {
    JpegSource *js = img->jpeg;
    if (js->failed && row >= js->fail_row) {
        grey_fill(buf, img->row_bytes);
        return -1;
    }
    if (setjmp(js->err->jump) == 0) {
        if (jpeg_read_row_unguarded(img, buf, row) == 0)
            return 0;
    }
    int32_t at = js->next_row < row ? js->next_row : row;
    js->fail_row = js->failed && js->fail_row < at ? js->fail_row : at;
    js->failed = 1;
    js->next_row = INT32_MAX;  // state unknown: an earlier row needs a new pass
    grey_fill(buf, img->row_bytes);
    return -1;
}

// ---- TIFF ----------------------------------------------------------------------------------

// Only what read_image_row can read row by row into width * 3 bytes: 8-bit contiguous RGB
// in strips.
bool tiff_acceptable(TIFF *tif, uint32_t *width, uint32_t *height) {
    uint32_t w = 0, h = 0;
    uint16_t bps = 0, spp = 0, photometric = 0, planar = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h))
        return false;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
        return false;
    if (bps != 8 || spp != 3 || photometric != PHOTOMETRIC_RGB || planar != PLANARCONFIG_CONTIG ||
        TIFFIsTiled(tif))
        return false;
    if (!tiff_page_acceptable(tif))
        return false;
    if (TIFFScanlineSize64(tif) != static_cast<uint64_t>(w) * 3)
        return false;
    *width = w;
    *height = h;
    return true;
}

// ---- rows ----------------------------------------------------------------------------------

void note_cached(PageImage *img, int32_t row) {
    if (row < img->scan_lo)
        img->scan_lo = row;
    if (row > img->scan_hi)
        img->scan_hi = row;
}

// A buffer for a row whose entry is empty: a far row's, the spare, a pooled one, or a new one.
uint8_t *obtain_row_buffer(PageImage *img, int32_t lo, int32_t hi) {
    uint8_t *buf = evict_far_row(img, lo, hi);
    if (buf)
        return buf;
    if (img->spare_row) {
        buf = img->spare_row;
        img->spare_row = nullptr;
        return buf;
    }
    if (img->pool_count > 0) {
        for (uint8_t *&slot : img->pool) {
            if (slot) {
                buf = slot;
                slot = nullptr;
                --img->pool_count;
                return buf;
            }
        }
    }
    buf = static_cast<uint8_t *>(malloc(img->row_bytes + row_tail));
    if (!buf)
        return nullptr;
    grey_fill(buf + img->row_bytes, row_tail);
    img->bytes_used += img->row_bytes;
    return buf;
}

// ---- view rows -----------------------------------------------------------------------------

void copy_view_row(const PageImage *img, const uint8_t *src, uint8_t *out, int32_t w) {
    int64_t n = 0;
    if (img->pan_x < img->width)
        n = img->width - img->pan_x < w ? img->width - img->pan_x : w;
    if (n > 0)
        memcpy(out, src + static_cast<size_t>(img->pan_x) * 3, static_cast<size_t>(n) * 3);
    grey_fill(out + n * 3, static_cast<size_t>(w - n) * 3);
}

// Number of view columns whose box starts inside the image at step s.
int32_t inside_boxes(const PageImage *img, int32_t w, int s) {
    if (img->pan_x >= img->width)
        return 0;
    int64_t n = (static_cast<int64_t>(img->width) - img->pan_x + s - 1) / s;
    return n < w ? static_cast<int32_t>(n) : w;
}

// Box sums are kept per source byte of the boxes that start inside the image (a plain vertical
// add the compiler vectorises; 8 rows of 255 fit 16 bits) and folded into pixels once per box
// row, when it is emitted, which also clears them. Boxes right of the image add the same
// constant on every row, so only the rows are counted.
void accumulate_row(uint16_t *__restrict acc, const uint8_t *__restrict src, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int b = 0; b < 16; ++b)
            acc[i + b] += src[i + b];
    for (; i < n; ++i)
        acc[i] += src[i];
}

template <int S>
void emit_row(uint16_t *acc, int32_t inside, int32_t rows_summed, uint8_t *out, int32_t w) {
    for (int32_t k = 0; k < inside; ++k, acc += 3 * S, out += 3) {
        int32_t r = 0, g = 0, b = 0;
        for (int i = 0; i < S; ++i) {
            r += acc[3 * i];
            g += acc[3 * i + 1];
            b += acc[3 * i + 2];
            acc[3 * i] = acc[3 * i + 1] = acc[3 * i + 2] = 0;
        }
        out[0] = static_cast<uint8_t>(r / (S * S));
        out[1] = static_cast<uint8_t>(g / (S * S));
        out[2] = static_cast<uint8_t>(b / (S * S));
    }
    const uint8_t outside = static_cast<uint8_t>(rows_summed * outside_box_sum<S>() / (S * S));
    memset(out, outside, static_cast<size_t>(w - inside) * 3);
}

void emit(int s, uint16_t *acc, int32_t inside, int32_t rows_summed, uint8_t *out, int32_t w) {
    switch (s) {
    case 2: emit_row<2>(acc, inside, rows_summed, out, w); break;
    case 4: emit_row<4>(acc, inside, rows_summed, out, w); break;
    default: emit_row<8>(acc, inside, rows_summed, out, w); break;
    }
}

PageFileStamp stamp_of(const struct stat &st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_stamp(const PageFileStamp &a, const PageFileStamp &b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
           same_time(a.ctime, b.ctime);
}

// The descriptor of the file the record reads, or -1 for a record with none.
int record_fd(const PageImage *img) {
    if (img->tiff)
        return tiff_source_fd(img->tiff);
    return img->jpeg && img->jpeg->file ? fileno(img->jpeg->file) : -1;
}

// Releases what the record holds of its file: the decoder and every row buffer. The row table,
// the column sums, the display buffer and the path stay.
void release_file(PageImage *img) {
    for (int32_t i = 0; i < img->height; ++i) {
        free(img->rows[i]);
        img->rows[i] = nullptr;
    }
    if (img->tiff)
        TIFFClose(img->tiff);
    img->tiff = nullptr;
    jpeg_source_free(img->jpeg);
    img->jpeg = nullptr;
    free(img->spare_row);
    img->spare_row = nullptr;
    for (uint8_t *&slot : img->pool) {
        free(slot);
        slot = nullptr;
    }
    img->pool_count = 0;
    img->bytes_used = 0;
    img->from_copy = 0;
    img->scan_lo = img->height;
    img->scan_hi = -1;
}

// The record of the page `path` shows, read through a copy at `copy` when it is an RGB TIFF
// with several rows per strip; null when that does not open. Its stamp is the status of path's
// file as the page was made from it; its own names are still those of the file it reads.
PageImage *open_shown(const char *path, const char *copy) {
    // Opening a FIFO or a device would wait on it, with the window.
    if (!is_regular_file(path))
        return nullptr;
    if (!copy || tiff_shape(path) != TiffShape::rgb_multi_row_strips)
        return open_page_image(path);
    struct stat st;
    PageImage *img = restrip_tiff(path, copy, &st) == 0 ? open_page_image(copy) : nullptr;
    if (img) {
        img->stamp = stamp_of(st);
        img->from_copy = 1;
    }
    return img;
}

// Moves the file that `fresh` holds into img, which holds none any more. What belongs to the
// view (its place, display buffer and limits) and the names stay img's.
void adopt(PageImage *img, PageImage *fresh) {
    free(img->rows);
    free(img->accum);
    const PageImage kept = *img;
    *img = *fresh;
    free(img->path);
    img->path = kept.path;
    img->copy = kept.copy;
    img->view_buf = kept.view_buf;
    img->view_cap_w = kept.view_cap_w;
    img->view_cap_h = kept.view_cap_h;
    img->soft_limit = kept.soft_limit;
    img->hard_limit = kept.hard_limit;
    // The view's place, within the new page as the view keeps it within any page.
    img->pan_x = std::min(kept.pan_x, img->width);
    img->pan_y = std::min(kept.pan_y, img->height);
    free(fresh);  // a new record holds nothing more: no cached rows, pool or display buffer yet
}

// Makes the page anew from the record's path, whose file now stands as `st` says. Rows cached
// from the old file and rows decoded through its strip table from the new bytes would make one
// picture of two files: the record starts anew from the file as it is now, or, when that does
// not open (cut short, half written, cannot be copied), holds no file and shows mid grey.
void remake(PageImage *img, const struct stat &st) {
    PageImage *fresh = open_shown(img->path, img->copy);
    release_file(img);
    if (fresh) {
        adopt(img, fresh);
    } else {
        // What was seen here: tried again once the file changes from it.
        img->stamp = stamp_of(st);
    }
}

// The one test of whether a record's page is made anew: its path names another file than the
// page was made from, or that file changed since. A path that names nothing leaves the page
// shown as it is.
void follow_file(PageImage *img) {
    struct stat st;
    if (!img->path || stat(img->path, &st) != 0 || same_stamp(img->stamp, stamp_of(st)))
        return;
    remake(img, st);
}

PageImage *new_record(int32_t kind, uint32_t width, uint32_t height) {
    PageImage *img = static_cast<PageImage *>(calloc(1, sizeof(PageImage)));
    if (!img)
        return nullptr;
    img->kind = kind;
    img->width = static_cast<int32_t>(width);
    img->height = static_cast<int32_t>(height);
    img->row_bytes = static_cast<size_t>(width) * 3;
    img->soft_limit = page_soft_limit;
    img->hard_limit = page_hard_limit;
    img->scan_lo = img->height;
    img->scan_hi = -1;
    img->rows = static_cast<uint8_t **>(calloc(height, sizeof(uint8_t *)));
    const size_t sums = accum_bytes(width);
    img->accum = static_cast<uint16_t *>(calloc(sums, 1));
    img->accum_cols = sums / 6;
    if (!img->rows || !img->accum) {
        free(img->rows);
        free(img->accum);
        free(img);
        return nullptr;
    }
    return img;
}

}  // namespace

bool tiff_page_acceptable(TIFF *tif) {
    uint32_t width = 0, height = 0;
    uint16_t compression = COMPRESSION_NONE;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
        return false;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    return page_demand_acceptable(compression, width, height, strip_spans(tif));
}

PageImage *open_page_image(const char *path) {
    if (!path)
        return nullptr;
    FILE *f = fopen(path, "rb");
    if (!f)
        return nullptr;
    unsigned char magic[2];
    size_t got = fread(magic, 1, 2, f);
    fclose(f);
    if (got != 2)
        return nullptr;

    // The status of the file as opened, before any of it was read: a change after that point
    // is seen at the next render.
    struct stat st;
    PageImage *img = nullptr;
    if (magic[0] == magic[1] && (magic[0] == 'M' || magic[0] == 'I')) {
        TIFF *tif = open_tiff_unmapped(path, &st);
        if (!tif)
            return nullptr;
        uint32_t width = 0, height = 0;
        if (tiff_acceptable(tif, &width, &height))
            img = new_record(page_kind_tiff, width, height);
        if (!img) {
            TIFFClose(tif);
            return nullptr;
        }
        img->tiff = tif;
    } else if (magic[0] == 0xFF && magic[1] == 0xD8) {
        JpegSource *js = jpeg_source_open(path, page_hard_limit, &st);
        if (!js)
            return nullptr;
        const jpeg_decompress_struct &ci = js->cinfo;
        if (ci.output_components == 3 &&
            page_demand_acceptable(COMPRESSION_JPEG, ci.output_width, ci.output_height, jpeg_file_bytes(js->file)))
            img = new_record(page_kind_jpeg, ci.output_width, ci.output_height);
        if (!img) {
            jpeg_source_free(js);
            return nullptr;
        }
        img->jpeg = js;
    } else {
        return nullptr;
    }
    img->stamp = stamp_of(st);
    img->path = strdup(path);
    if (!img->path) {
        free_page_image(img);
        return nullptr;
    }
    return img;
}

PageImage *open_page_image_copying(const char *path, const char *copy) {
    if (!path || !copy)
        return nullptr;
    PageImage *img = open_shown(path, copy);
    if (!img)
        return nullptr;
    char *shown = strdup(path);
    img->copy = strdup(copy);
    if (!shown || !img->copy) {
        free(shown);
        free_page_image(img);
        return nullptr;
    }
    free(img->path);
    img->path = shown;
    return img;
}

void reopen_page_image(PageImage *img) {
    if (!img)
        return;
    struct stat st;
    if (!img->path || stat(img->path, &st) != 0) {
        // Nothing at the name: mid grey until a file is there, whichever it is.
        release_file(img);
        img->stamp = PageFileStamp{};
    } else if ((img->tiff || img->jpeg) && same_stamp(img->stamp, stamp_of(st))) {
        // As it was: what it reads is opened again, a copy as it stands.
        PageImage *fresh = open_page_image(img->from_copy ? img->copy : img->path);
        const PageFileStamp made_from = img->stamp;
        const int32_t from_copy = img->from_copy;
        release_file(img);
        if (fresh) {
            adopt(img, fresh);
            img->from_copy = from_copy;
            if (from_copy)
                img->stamp = made_from;
        } else {
            remake(img, st);
        }
    } else {
        remake(img, st);
    }
    img->pan_x = 0;
    img->pan_y = 0;
}

bool page_image_rename(PageImage *img, const char *to) {
    if (!img || !img->path || !to)
        return false;
    char *name = strdup(to);
    if (!name)
        return false;
    if (img->copy) {
        // The record's own file is its copy, if it reads one; path is not the viewer's to move.
        if (img->from_copy && rename(img->copy, name) != 0) {
            free(name);
            return false;
        }
        free(img->copy);
        img->copy = name;
        return true;
    }
    if (rename(img->path, name) != 0) {
        free(name);
        return false;
    }
    free(img->path);
    img->path = name;
    // A rename changes the file's ctime: taken again from the open file, so the record's own
    // rename does not count as a change. A record that holds no file keeps what it saw.
    struct stat st;
    const int fd = record_fd(img);
    if (fd >= 0 && fstat(fd, &st) == 0)
        img->stamp = stamp_of(st);
    return true;
}

void free_page_image(PageImage *img) {
    if (!img)
        return;
    if (img->rows) {
        for (int32_t i = 0; i < img->height; ++i)
            free(img->rows[i]);
        free(img->rows);
    }
    free(img->accum);
    if (img->tiff)
        TIFFClose(img->tiff);
    jpeg_source_free(img->jpeg);
    free(img->spare_row);
    for (uint8_t *&slot : img->pool) {
        free(slot);
        slot = nullptr;
    }
    img->pool_count = 0;
    free(img->view_buf);
    free(img->path);
    free(img->copy);
    free(img);
}

int read_image_row(PageImage *img, uint8_t *buf, int32_t row) {
    if (!img || !buf)
        return -1;
    // A record whose file stopped opening holds none: its rows are grey.
    if (row < 0 || row >= img->height || (!img->tiff && !img->jpeg)) {
        grey_fill(buf, img->row_bytes);
        return -1;
    }
    if (img->kind == page_kind_jpeg)
        return jpeg_read_row(img, buf, row);
    if (tiff_source_read_row(img->tiff, buf, static_cast<uint32_t>(row)) < 0) {
        grey_fill(buf, img->row_bytes);
        return -1;
    }
    return 0;
}

uint8_t *evict_far_row(PageImage *img, int32_t lo, int32_t hi) {
    if (!img || img->bytes_used <= img->soft_limit)
        return nullptr;

    // Lowest cached row below lo; scan_lo skips the empty rows at the top.
    int32_t low = -1;
    int32_t stop = lo < img->height ? lo : img->height;
    int32_t i = img->scan_lo;
    while (i < stop && !img->rows[i])
        ++i;
    if (i < stop) {
        low = i;
        img->scan_lo = i;
    } else if (stop > img->scan_lo) {
        img->scan_lo = stop;
    }

    // Highest cached row above hi; scan_hi skips the empty rows at the bottom.
    int32_t high = -1;
    i = img->scan_hi;
    while (i > hi && i >= 0 && !img->rows[i])
        --i;
    if (i > hi && i >= 0) {
        high = i;
        img->scan_hi = i;
    } else if (hi < img->scan_hi) {
        img->scan_hi = hi;
    }

    int32_t pick;
    if (low < 0 && high < 0)
        return nullptr;
    if (low < 0) {
        pick = high;
    } else if (high < 0) {
        pick = low;
    } else {
        int64_t low_dist = static_cast<int64_t>(lo) - low;
        int64_t high_dist = static_cast<int64_t>(high) - hi;
        if (low_dist <= high_dist)
            pick = high;
        else if (img->jpeg && !(img->jpeg->last_row < low_dist))
            pick = high;  // the decoder is far down: a low row is cheap to keep
        else
            pick = low;
    }
    uint8_t *buf = img->rows[pick];
    img->rows[pick] = nullptr;
    return buf;
}

uint8_t *render_view_raster(PageImage *img, int32_t w, int32_t h, int32_t step) {
    if (!img)
        return nullptr;
    const bool prefetch = step < 0;
    const int s = prefetch ? -step : step;
    if (s != 1 && s != 2 && s != 4 && s != 8)
        return nullptr;
    if (w <= 0 || h <= 0 || img->pan_x < 0 || img->pan_y < 0)
        return nullptr;
    follow_file(img);
    const size_t row_out = static_cast<size_t>(w) * 3;

    if (!img->view_buf || img->view_cap_w < w || img->view_cap_h < h) {
        free(img->view_buf);
        img->view_cap_w = img->view_cap_h = 0;
        img->view_buf = static_cast<uint8_t *>(malloc(row_out * static_cast<size_t>(h)));
        if (!img->view_buf)
            return nullptr;
        img->view_cap_w = w;
        img->view_cap_h = h;
    }
    if (!img->tiff && !img->jpeg) {
        // The file stopped opening: no page, so no box rows either, only mid grey.
        if (!prefetch)
            grey_fill(img->view_buf, row_out * static_cast<size_t>(h));
        return img->view_buf;
    }
    const int32_t inside = s > 1 ? inside_boxes(img, w, s) : 0;
    // Source bytes the boxes inside the image cover; at most width + 7 pixels, which the buffer
    // made at opening always holds.
    const size_t box_bytes = static_cast<size_t>(inside) * s * 3;
    if (!prefetch && s > 1) {
        if (box_bytes > img->accum_cols * 3) {
            uint16_t *wider = static_cast<uint16_t *>(calloc(box_bytes, sizeof(uint16_t)));
            if (!wider)
                return nullptr;
            free(img->accum);
            img->accum = wider;
            img->accum_cols = box_bytes / 3;
        }
        memset(img->accum, 0, box_bytes * sizeof(uint16_t));
    }
    int32_t rows_summed = 0;

    const int64_t y_end = static_cast<int64_t>(img->pan_y) + static_cast<int64_t>(h) * s;
    const int32_t lo = img->pan_y;
    const int32_t hi = y_end > INT32_MAX ? INT32_MAX : static_cast<int32_t>(y_end);
    // Boxes read from pan_x on; with no box inside the image nothing is read.
    const size_t src_off = inside > 0 ? static_cast<size_t>(img->pan_x) * 3 : 0;
    uint8_t *out = img->view_buf;
    // A file whose name is gone may still change: blocks read for an earlier render must not
    // pass rows that are gone for the page's.
    tiff_source_refresh(img->tiff);

    for (int64_t j = img->pan_y; j < y_end; ++j) {
        const bool box_end = j % s == s - 1;
        if (j >= img->height) {
            if (prefetch)
                break;
            if (s == 1 || box_end) {
                grey_fill(out, row_out);
                if (s > 1) {
                    memset(img->accum, 0, box_bytes * sizeof(uint16_t));
                    rows_summed = 0;
                }
                out += row_out;
            }
            continue;
        }
        const int32_t row = static_cast<int32_t>(j);
        uint8_t *buf = img->rows[row];
        if (!buf) {
            buf = obtain_row_buffer(img, lo, hi);
            if (!buf)
                return nullptr;
            read_image_row(img, buf, row);
            img->rows[row] = buf;
            note_cached(img, row);
        }
        if (!prefetch) {
            if (s == 1) {
                copy_view_row(img, buf, out, w);
                out += row_out;
            } else {
                accumulate_row(img->accum, buf + src_off, box_bytes);
                ++rows_summed;
                if (box_end) {
                    emit(s, img->accum, inside, rows_summed, out, w);  // clears the sums
                    rows_summed = 0;
                    out += row_out;
                }
            }
        }
        if (img->pool_count == 0 && img->bytes_used > img->hard_limit) {
            img->rows[row] = nullptr;
            free(img->spare_row);
            img->spare_row = buf;
        }
    }

    if (!prefetch) {
        while (img->pool_count < page_pool_slots) {
            int slot = 0;
            while (slot < page_pool_slots && img->pool[slot])
                ++slot;
            if (slot == page_pool_slots)
                break;
            uint8_t *buf = evict_far_row(img, lo, hi);
            if (!buf)
                break;
            img->pool[slot] = buf;
            ++img->pool_count;
        }
    }
    return img->view_buf;
}
