/*
 * In-memory JPEG compression for the document writers. A gathered image is built with open_dct and
 * one stream_dct per row, and close_dct compresses it and then frees it; dct_write_rows and
 * dct_compress_rows take their rows from a callback instead. Every path goes through
 * compress_rows. It attaches DctMemoryDest, which copies libjpeg's fixed work area into a
 * realloc-grown buffer, and DctErrorMgr, which longjmps back to compress_rows instead of ending
 * the process.
 */
#include "dct_memory.h"

#include "out_stream.h"

#include <algorithm>
#include <csetjmp>
#include <jerror.h>
#include <cstdlib>
#include <cstring>

// The gathered image: stream_dct fills it from dct_write_ptr toward dct_buffer_end, and close_dct
// reads the dct_write_ptr - dct_buffer bytes filled so far.
unsigned char *dct_buffer = nullptr;
unsigned char *dct_write_ptr = nullptr;
unsigned char *dct_buffer_end = nullptr;
size_t dct_buffer_size = 0;
// The image close_dct and dct_write_rows compress; both read these and check them before
// compressing.
int dct_width = 0;
int dct_height = 0;
int dct_components = 0;
int dct_quality = 0;

static const char kNoMemory[] = "ERROR: No memory in JPEG Compress image, close_dct() failed\n";

int open_dct(uint64_t size)
{
    // Any earlier buffer is freed first, so calling open_dct again without close_dct does not leak
    // it.
    free(dct_buffer);
    dct_buffer = nullptr;
    // Refusing sizes above SIZE_MAX / 2 keeps the uint64_t request representable as a size_t for
    // malloc.
    if (size > SIZE_MAX / 2 || !(dct_buffer = static_cast<unsigned char *>(malloc(size)))) {
        printf("ERROR: Out of memory for DCT (JPEG) Compression, please use Deflate instead\n");
        // With every pointer null, each later stream_dct is refused instead of writing.
        dct_write_ptr = dct_buffer_end = nullptr;
        dct_buffer_size = 0;
        return 1;
    }
    dct_write_ptr = dct_buffer;
    dct_buffer_end = dct_buffer + size;
    dct_buffer_size = size;
    return 0;
}

int stream_dct(const unsigned char *data, size_t n)
{
    // dct_write_ptr never passes dct_buffer_end, so the room left is never negative.
    if (!dct_buffer || n > static_cast<size_t>(dct_buffer_end - dct_write_ptr)) {
        printf("ERROR: Memory overrun in DCT Encode - FATAL ERROR\n");
        return -1;
    }
    memcpy(dct_write_ptr, data, n);
    dct_write_ptr += n;
    return static_cast<int>(n);
}

static DctMemoryDest *dest_of(j_compress_ptr cinfo)
{
    return reinterpret_cast<DctMemoryDest *>(cinfo->dest);
}

// Grows the output buffer to `capacity`; on failure abandons the compression through the
// error manager, which returns to compress_rows.
static void dest_grow(j_compress_ptr cinfo, size_t capacity)
{
    // error_exit longjmps and does not return, so the code after the check only runs with a
    // non-null grown buffer; on failure the old block stays in d->buffer for compress_rows to
    // free.
    DctMemoryDest *d = dest_of(cinfo);
    auto *grown = static_cast<unsigned char *>(realloc(d->buffer, capacity));
    if (!grown) {
        d->out_of_memory = true;
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    }
    d->buffer = grown;
    d->capacity = capacity;
    d->write_ptr = d->buffer + d->used;
}

static void dct_mem_init_destination(j_compress_ptr cinfo)
{
    DctMemoryDest *d = dest_of(cinfo);
    d->work = static_cast<unsigned char *>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, DCT_WORK_SIZE));
    d->pub.next_output_byte = d->work;
    d->pub.free_in_buffer = DCT_WORK_SIZE;
}

static boolean dct_mem_empty_output_buffer(j_compress_ptr cinfo)
{
    DctMemoryDest *d = dest_of(cinfo);
    // libjpeg calls this only when the whole work area is full. One growth step of 0x20000 bytes
    // exceeds DCT_WORK_SIZE, so a single grow makes room: from capacity 1 and used 0, it grows to
    // 131073.
    if (d->used + DCT_WORK_SIZE > d->capacity)
        dest_grow(cinfo, d->capacity + DCT_GROWTH_STEP);
    memcpy(d->write_ptr, d->work, DCT_WORK_SIZE);
    d->write_ptr += DCT_WORK_SIZE;
    d->used += DCT_WORK_SIZE;
    d->pub.next_output_byte = d->work;
    d->pub.free_in_buffer = DCT_WORK_SIZE;
    return TRUE;
}

static void dct_mem_term_destination(j_compress_ptr cinfo)
{
    DctMemoryDest *d = dest_of(cinfo);
    // The bytes written into the work area since the last flush; jpeg_finish_compress calls this
    // last.
    size_t rest = DCT_WORK_SIZE - d->pub.free_in_buffer;
    if (d->used + rest > d->capacity)
        dest_grow(cinfo, d->capacity + rest + 1);
    if (rest > 0) {
        memcpy(d->write_ptr, d->work, rest);
        d->write_ptr += rest;
        d->used += rest;
    }
}

void dct_memory_dest(j_compress_ptr cinfo, unsigned char *buffer, size_t capacity)
{
    // The record comes from the permanent pool, so it is allocated once per compressor and its
    // fields are reset on every call.
    if (!cinfo->dest)
        cinfo->dest = static_cast<jpeg_destination_mgr *>((*cinfo->mem->alloc_small)(
            reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(DctMemoryDest)));
    DctMemoryDest *d = dest_of(cinfo);
    d->pub.init_destination = dct_mem_init_destination;
    d->pub.empty_output_buffer = dct_mem_empty_output_buffer;
    d->pub.term_destination = dct_mem_term_destination;
    d->buffer = buffer;
    d->write_ptr = buffer;
    d->used = 0;
    d->capacity = capacity;
    d->work = nullptr;
    d->out_of_memory = false;
}

size_t dct_mem_size(j_compress_ptr cinfo)
{
    return dest_of(cinfo)->used;
}

unsigned char *dct_mem_buffer(j_compress_ptr cinfo)
{
    return dest_of(cinfo)->buffer;
}

namespace {
struct DctErrorMgr {
    // libjpeg only knows the jpeg_error_mgr, so the record is reached by casting cinfo->err.
    jpeg_error_mgr pub;  // must stay first
    jmp_buf back;
    bool quiet;
};
}

// libjpeg's default error exit ends the process; this one reports and returns to compress_rows.
static void dct_error_exit(j_common_ptr cinfo)
{
    auto *err = reinterpret_cast<DctErrorMgr *>(cinfo->err);
    // dest is null when the error comes before dct_memory_dest has run.
    auto *d = reinterpret_cast<DctMemoryDest *>(reinterpret_cast<j_compress_ptr>(cinfo)->dest);
    if (err->quiet)
        ;
    else if (d && d->out_of_memory)
        printf("%s", kNoMemory);
    else
        (*cinfo->err->output_message)(cinfo);
    longjmp(err->back, 1);
}

static void dct_no_message(j_common_ptr)
{
}

static J_COLOR_SPACE dct_space(int components)
{
    // Only 1, 3 and 4 components map to a colour space; every public entry point rejects
    // JCS_UNKNOWN before compressing.
    switch (components) {
    case 1: return JCS_GRAYSCALE;
    case 3: return JCS_RGB;
    case 4: return JCS_CMYK;
    default: return JCS_UNKNOWN;
    }
}

// The compressor settings of every JPEG the writers make.
static void dct_setup(jpeg_compress_struct *cinfo, int width, int height, int components, int quality)
{
    cinfo->image_width = static_cast<JDIMENSION>(width);
    cinfo->image_height = static_cast<JDIMENSION>(height);
    cinfo->input_components = components;
    cinfo->in_color_space = dct_space(components);
    // jpeg_set_defaults depends on in_color_space, so that must be set first, and jpeg_set_quality
    // must come after the defaults it overrides.
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
}

// The one compressor behind close_dct, dct_write_rows and the workers: rows from next_row
// (null stops it) into a buffer of `initial` bytes grown as needed, handed back in *out.
// Quiet for the worker threads; otherwise failures print their message as close_dct's do.
// Kept free of C++ objects with destructors: dct_error_exit leaves through longjmp.
static int compress_rows(int width, int height, int components, int quality, size_t initial,
                         const unsigned char *(*next_row)(void *user, int y), void *user, unsigned char **out,
                         size_t *size, bool quiet)
{
    *out = nullptr;
    *size = 0;
    // volatile keeps the value assigned before the longjmp; a zero `initial` still gets a 1-byte
    // buffer, so the destination always starts with one.
    unsigned char *volatile buffer = static_cast<unsigned char *>(malloc(initial ? initial : 1));
    if (!buffer) {
        if (!quiet)
            printf("%s", kNoMemory);
        return 1;
    }
    jpeg_compress_struct cinfo;
    DctErrorMgr jerr;
    cinfo.err = jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = dct_error_exit;
    if (quiet)
        jerr.pub.output_message = dct_no_message;
    jerr.quiet = quiet;
    cinfo.dest = nullptr;
    // setjmp returns nonzero when dct_error_exit jumps back here.
    if (setjmp(jerr.back)) {
        // The destination may have replaced the buffer; its record holds the live one.
        if (cinfo.dest)
            buffer = dct_mem_buffer(&cinfo);
        jpeg_destroy_compress(&cinfo);
        free(buffer);
        return 1;
    }
    jpeg_CreateCompress(&cinfo, JPEG_LIB_VERSION, sizeof cinfo);
    dct_memory_dest(&cinfo, buffer, initial ? initial : 1);
    dct_setup(&cinfo, width, height, components, quality);
    jpeg_start_compress(&cinfo, TRUE);
    // next_scanline rises by one for each jpeg_write_scanlines call, because the memory
    // destination never suspends.
    while (cinfo.next_scanline < cinfo.image_height) {
        const unsigned char *row = next_row(user, static_cast<int>(cinfo.next_scanline));
        if (!row) {
            // The buffer may have been grown, so the live one is taken from the destination
            // record.
            buffer = dct_mem_buffer(&cinfo);
            jpeg_destroy_compress(&cinfo);
            free(buffer);
            return 1;
        }
        JSAMPROW rows[1] = {const_cast<unsigned char *>(row)};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    // Flushes the final partial work area through dct_mem_term_destination.
    jpeg_finish_compress(&cinfo);
    *out = dct_mem_buffer(&cinfo);
    *size = dct_mem_size(&cinfo);
    // Destroying the compressor frees its pools but not the output buffer, which now belongs to
    // the caller.
    jpeg_destroy_compress(&cinfo);
    return 0;
}

int dct_compress_rows(int width, int height, int components, int quality, size_t initial,
                      const unsigned char *(*next_row)(void *user, int y), void *user, unsigned char **out,
                      size_t *size)
{
    *out = nullptr;
    *size = 0;
    // dct_compress_rows prints nothing, so bad arguments are refused here without a message.
    if (dct_space(components) == JCS_UNKNOWN || width <= 0 || height <= 0)
        return 1;
    return compress_rows(width, height, components, quality, initial, next_row, user, out, size, true);
}

static void release_image()
{
    free(dct_buffer);
    dct_buffer = nullptr;
}

// Compresses dct_height rows of the image the module variables describe, taken from
// next_row, and writes the JPEG with out_write.
static int compress_to_output(size_t initial, const unsigned char *(*next_row)(void *user, int y), void *user)
{
    unsigned char *out = nullptr;
    size_t size = 0;
    if (compress_rows(dct_width, dct_height, dct_components, dct_quality, initial, next_row, user, &out, &size,
                      false))
        return 1;
    out_write(out, size);
    // The JPEG is freed after writing, whatever out_write did with it.
    free(out);
    return 0;
}

namespace {
// Hands out gathered rows in order and ignores y, which works because libjpeg asks for rows 0 to
// height - 1 in turn.
struct GatheredRows {
    const unsigned char *next;
    size_t stride;
};

const unsigned char *gathered_row(void *user, int)
{
    auto *g = static_cast<GatheredRows *>(user);
    const unsigned char *row = g->next;
    g->next += g->stride;
    return row;
}
} // namespace

int close_dct()
{
    if (dct_space(dct_components) == JCS_UNKNOWN) {
        printf("Error: Invalid imagecolor model for JPEG output: %d\n", dct_components);
        release_image();
        return 1;
    }
    // Example: 627 pixels wide, RGB, 572 rows: a stride of 1881 bytes, so at least 1075932 bytes
    // must have been gathered.
    const size_t stride = static_cast<size_t>(dct_width) * static_cast<size_t>(dct_components);
    if (dct_width <= 0 || dct_height <= 0 ||
        static_cast<uint64_t>(stride) * static_cast<uint64_t>(dct_height) >
            static_cast<uint64_t>(dct_write_ptr - dct_buffer)) {
        // Fewer bytes gathered than the image needs: libjpeg would read past the buffer.
        printf("%s", kNoMemory);
        release_image();
        return 1;
    }
    GatheredRows rows{dct_buffer, stride};
    // The output buffer starts at a quarter of the gathered buffer's size and grows from there if
    // needed.
    const int r = compress_to_output(dct_buffer_size / 4, gathered_row, &rows);
    release_image();
    return r;
}

int dct_write_rows(const unsigned char *(*next_row)(void *user, int y), void *user)
{
    if (dct_space(dct_components) == JCS_UNKNOWN) {
        printf("Error: Invalid imagecolor model for JPEG output: %d\n", dct_components);
        return 1;
    }
    if (dct_width <= 0 || dct_height <= 0) {
        printf("%s", kNoMemory);
        return 1;
    }
    // The output buffer starts as the gathered image's would: a quarter of its size.
    const uint64_t image = static_cast<uint64_t>(dct_width) * static_cast<uint64_t>(dct_components) *
                               static_cast<uint64_t>(dct_height) + 1024;
    return compress_to_output(static_cast<size_t>(std::min<uint64_t>(image / 4, SIZE_MAX / 2)), next_row, user);
}
