/*
 * Keeps the program's single output file and the flags that steer writes into it. Every failed
 * write, flush, close or compression sets the sticky out_error. FlateStream wraps zlib deflate
 * with one FLATE_BLOCK_SIZE output buffer, and the buffer goes to a sink or to out_write only when
 * full or flushed. The call order is flate_open_to, then flate_write any number of times, then
 * flate_finish to end the stream or flate_destroy to drop it. stream_flate opens one shared stream
 * lazily, and stream_flate_close ends it. The file also holds a forward-walking TIFF page
 * selector, the PDF metadata setters and a date helper.
 */
#include "out_stream.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <zlib.h>

FILE *out_file = nullptr;
int out_through_flate = 0;
int flate_is_open = 0;
int flate_best = 0;
int out_error = 0;
char *pdf_title = nullptr;
char *pdf_subject = nullptr;
char *pdf_author = nullptr;
char *pdf_keywords = nullptr;
unsigned tiff_max_directories = 65535;

struct FlateStream {
    z_stream zs;
    bool started;  // deflateInit succeeded, so deflateEnd is owed
    int status;    // last zlib result, or -1 after a failed file write
    unsigned char *out;
    FlateSink sink;  // null: out_write
    void *user;
};

static FlateStream *flate_stream = nullptr;

int out_write(const void *bytes, size_t count)
{
    if (count == 0)
        return 0;
    // A null out_file counts as a failed write, and so does a short fwrite.
    if (!out_file || fwrite(bytes, 1, count, out_file) != count) {
        out_error = 1;
        return 1;
    }
    return 0;
}

int out_printf(FILE *fp, const char *format, ...)
{
    char text[OUT_PRINTF_BUFSIZE];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length it needed, so n equal to sizeof text means the text was cut.
    // The longest text accepted is therefore 4099 characters.
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
        printf("ERROR: out_printf() text longer than %zu bytes, not written\n", sizeof text - 1);
        out_error = 1;
        return EOF;
    }
    // While out_through_flate is set, fp is not used, so a null fp still succeeds here.
    if (out_through_flate)
        return stream_flate(text, strlen(text));
    if (!fp) {
        out_error = 1;
        return EOF;
    }
    int r = fputs(text, fp);
    if (r == EOF)
        out_error = 1;
    return r;
}

off_t out_tell(FILE *fp)
{
    // The flush makes a pending write error appear now, as out_error, before the position is read.
    if (!fp || fflush(fp) != 0) {
        out_error = 1;
        return -1;
    }
    off_t pos = ftello(fp);
    if (pos < 0)
        out_error = 1;
    return pos;
}

void out_close()
{
    if (!out_file)
        return;
    if (fflush(out_file) != 0)
        out_error = 1;
    if (fclose(out_file) != 0)
        out_error = 1;
    // out_file is cleared even after a failed close, so a second out_close does nothing and later
    // out_write calls fail.
    out_file = nullptr;
}

void out_reset_error()
{
    out_error = 0;
}

static int write_block(FlateStream *s, unsigned count)
{
    return s->sink ? s->sink(s->user, s->out, count) : out_write(s->out, count);
}

FlateStream *flate_open(const char *mode)
{
    return flate_open_to(mode, nullptr, nullptr);
}

FlateStream *flate_open_to(const char *mode, FlateSink sink, void *user)
{
    int level = Z_DEFAULT_COMPRESSION;
    bool writing = false;
    // 'w' is required, and the last digit gives the level; other letters are ignored. For example,
    // "w9f" gives level 9 and "r" gives null.
    for (const char *p = mode; p && *p; ++p) {
        if (*p == 'w')
            writing = true;
        else if (*p >= '0' && *p <= '9')
            level = *p - '0';
    }
    if (!writing)
        return nullptr;
    // calloc leaves zalloc, zfree and opaque null, which tells deflateInit to use zlib's default
    // allocators.
    auto *s = static_cast<FlateStream *>(calloc(1, sizeof(FlateStream)));
    if (!s)
        return nullptr;
    s->out = static_cast<unsigned char *>(malloc(FLATE_BLOCK_SIZE));
    if (!s->out) {
        free(s);
        return nullptr;
    }
    if (deflateInit(&s->zs, level) != Z_OK) {
        free(s->out);
        free(s);
        return nullptr;
    }
    s->started = true;
    s->status = Z_OK;
    s->sink = sink;
    s->user = user;
    s->zs.next_out = s->out;
    s->zs.avail_out = FLATE_BLOCK_SIZE;
    return s;
}

long flate_write(FlateStream *s, const void *bytes, size_t count)
{
    if (!s)
        return -2;
    auto *in = static_cast<const unsigned char *>(bytes);
    size_t left = count;
    // zlib counts its input in 32 bits: feed larger pieces in parts.
    while (left > 0) {
        // avail_in is a uInt, so a larger count is fed in UINT_MAX pieces.
        uInt piece = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
        s->zs.next_in = const_cast<Bytef *>(in);
        s->zs.avail_in = piece;
        while (s->zs.avail_in > 0) {
            // The buffer is emptied only when full, so every block from flate_write is exactly
            // FLATE_BLOCK_SIZE bytes. Only flushes give shorter blocks.
            if (s->zs.avail_out == 0) {
                if (write_block(s, FLATE_BLOCK_SIZE) != 0) {
                    s->status = -1;
                    break;
                }
                s->zs.next_out = s->out;
                s->zs.avail_out = FLATE_BLOCK_SIZE;
            }
            s->status = deflate(&s->zs, Z_NO_FLUSH);
            if (s->status != Z_OK)
                break;
        }
        // The return value is the number of bytes consumed, and a count short of the request means
        // failure. Clearing avail_in keeps no pointer into the caller's bytes.
        size_t used = piece - s->zs.avail_in;
        in += used;
        left -= used;
        if (s->zs.avail_in > 0)
            break;
    }
    s->zs.avail_in = 0;
    return static_cast<long>(count - left);
}

int flate_flush(FlateStream *s, int flush_mode)
{
    if (!s)
        return -2;
    s->zs.avail_in = 0;
    bool done = false;
    for (;;) {
        // Output left by the previous deflate call is written before deflate is asked for more.
        unsigned pending = FLATE_BLOCK_SIZE - s->zs.avail_out;
        if (pending != 0) {
            if (write_block(s, pending) != 0) {
                s->status = -1;
                return -1;
            }
            s->zs.next_out = s->out;
            s->zs.avail_out = FLATE_BLOCK_SIZE;
        }
        if (done)
            break;
        s->status = deflate(&s->zs, flush_mode);
        // Z_BUF_ERROR with an empty buffer means deflate had nothing further to give, for example
        // on a repeated flush, so it is not treated as an error.
        if (pending == 0 && s->status == Z_BUF_ERROR)
            s->status = Z_OK;
        // The loop stops one pass after deflate leaves room in the buffer or ends the stream. For
        // a Z_FINISH that makes 20000 bytes, the first pass fills 16384, the next gives 3616 with
        // Z_STREAM_END, and a last pass writes those 3616 bytes.
        done = s->zs.avail_out != 0 || s->status == Z_STREAM_END;
        if (s->status != Z_OK && s->status != Z_STREAM_END)
            break;
    }
    return s->status == Z_STREAM_END ? 0 : s->status;
}

int flate_destroy(FlateStream *s)
{
    if (!s)
        return -2;
    // A negative status, such as a failed write (-1) or a zlib error, is reported in place of
    // deflateEnd's result.
    int end = s->started ? deflateEnd(&s->zs) : Z_OK;
    int status = s->status;
    free(s->out);
    free(s);
    return status < 0 ? status : end;
}

int flate_finish(FlateStream *s)
{
    if (!s)
        return -2;
    // The flush result is not checked here, because a failure stays in s->status and flate_destroy
    // returns it.
    flate_flush(s, Z_FINISH);
    return flate_destroy(s);
}

int stream_flate(const void *bytes, size_t count)
{
    if (!flate_is_open) {
        // The level is fixed when the stream opens, so set_best_compression affects only the next
        // stream.
        flate_stream = flate_open(flate_best ? "w9f" : "w6f");
        flate_is_open = 1;
    }
    long done = flate_write(flate_stream, bytes, count);
    if (done >= 0 && static_cast<size_t>(done) == count)
        return 0;
    printf("ERROR: stream_flate() failed\n");
    out_error = 1;
    return 2;
}

int stream_flate_close()
{
    // The flag and pointer are cleared first, so the next stream_flate opens a fresh stream even
    // when finishing this one fails.
    flate_is_open = 0;
    FlateStream *s = flate_stream;
    flate_stream = nullptr;
    if (!s)
        return -2;
    int r = flate_finish(s);
    if (r < 0)
        out_error = 1;
    return r;
}

int tiff_select_page(TIFF *tif, long page)
{
    if (!tif || page < 1 || static_cast<unsigned long>(page) > tiff_max_directories)
        return 0;
    // TIFFSetDirectory walks from the first directory every time; a page further on is
    // reached by reading on from the current one, so a walk through a file stays linear.
    const tdir_t want = static_cast<tdir_t>(page - 1);
    tdir_t current = TIFFCurrentDirectory(tif);
    // A page at or before the current one, or a handle with no current directory, goes through
    // TIFFSetDirectory. For example, with current 2 and page 6 (want 5), the loop reads three
    // directories.
    if (want <= current || current == static_cast<tdir_t>(-1))
        return TIFFSetDirectory(tif, want);
    while (current < want) {
        const tdir_t before = current;
        // A read that fails or does not advance the index ends the walk, so a directory chain that
        // loops cannot keep it going.
        if (!TIFFReadDirectory(tif) || (current = TIFFCurrentDirectory(tif)) <= before)
            return 0;
    }
    return current == want;
}

void set_best_compression(int value)
{
    flate_best = value;
}

static void set_string(char **slot, const char *text)
{
    // The old string is freed first, and a null text clears the slot.
    free(*slot);
    *slot = text ? strdup(text) : nullptr;
}

void set_pdf_title(const char *text) { set_string(&pdf_title, text); }
void set_pdf_author(const char *text) { set_string(&pdf_author, text); }
void set_pdf_subject(const char *text) { set_string(&pdf_subject, text); }
void set_pdf_keywords(const char *text) { set_string(&pdf_keywords, text); }

// The local time as asctime writes it, without its line end.
std::string creation_date()
{
    time_t now = time(nullptr);
    struct tm local;
    char date[64] = "";
    // If either call fails, date stays empty and an empty string is returned. The loop cuts at the
    // first control character, which is asctime's line end.
    if (localtime_r(&now, &local) && asctime_r(&local, date)) {
        for (char *p = date; *p; ++p)
            if (static_cast<unsigned char>(*p) < 32) {
                *p = '\0';
                break;
            }
    }
    return date;
}
