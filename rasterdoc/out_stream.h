// Output layer shared by the document writers: one current output file, raw and formatted
// writes, and one zlib deflate stream at a time whose compressed bytes go to that file.
#ifndef RASTERDOC_OUT_STREAM_H
#define RASTERDOC_OUT_STREAM_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <tiffio.h>

// Largest text one out_printf call can write, terminating NUL included.
constexpr size_t OUT_PRINTF_BUFSIZE = 4100;
constexpr unsigned FLATE_BLOCK_SIZE = 16384;

extern FILE *out_file;
extern int out_through_flate;  // out_printf text goes into the deflate stream
extern int flate_is_open;      // 0: the next stream_flate opens a new stream
extern int flate_best;         // streams opened from now on use level 9
// Set once any write, flush or close of the output fails, a stream cannot be compressed, or
// out_printf text does not fit; stays set until out_reset_error. Writers check it at the end.
extern int out_error;

extern char *pdf_title;
extern char *pdf_subject;
extern char *pdf_author;
extern char *pdf_keywords;

// One fwrite to out_file: 0 when all bytes were written, else 1 (and out_error is set).
int out_write(const void *bytes, size_t count);
// printf-style text to fp, or into the deflate stream while out_through_flate is set.
// Text is cut at an embedded NUL. Text that does not fit OUT_PRINTF_BUFSIZE is not written:
// an "ERROR: " message is printed, out_error is set and EOF is returned.
int out_printf(FILE *fp, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Flushes fp and returns its position (64-bit); -1 and out_error set on failure.
off_t out_tell(FILE *fp);
// Flushes and closes out_file (if any) and sets it to null; a failure sets out_error.
void out_close();
void out_reset_error();

// Compresses bytes into the current deflate stream, opening one if none is open: 0, or 2 on
// failure ("ERROR: stream_flate() failed").
int stream_flate(const void *bytes, size_t count);
// Finishes and destroys the current stream: 0, or a negative status (-2 when none is open).
int stream_flate_close();

// Makes page `page` (counted from 1) the current directory, read afresh: nonzero when it
// exists. Pages beyond tiff_max_directories are treated as missing. Pages after the current
// one are reached by reading on, so walking a file page by page is linear in its length.
int tiff_select_page(TIFF *tif, long page);
// Directory cap of the page walk (65535); tests may lower it.
extern unsigned tiff_max_directories;

void set_best_compression(int value);
void set_pdf_title(const char *text);
void set_pdf_author(const char *text);
void set_pdf_subject(const char *text);
void set_pdf_keywords(const char *text);

// The deflate stream underneath stream_flate; exposed for the writers and tests.
struct FlateStream;
FlateStream *flate_open(const char *mode);
// A stream whose compressed blocks go to sink(user, bytes, count) (0 written, else failure)
// in place of the output file; the blocks are the same.
using FlateSink = int (*)(void *user, const void *bytes, size_t count);
FlateStream *flate_open_to(const char *mode, FlateSink sink, void *user);
long flate_write(FlateStream *stream, const void *bytes, size_t count);
int flate_flush(FlateStream *stream, int flush_mode);
int flate_finish(FlateStream *stream);
int flate_destroy(FlateStream *stream);


// The local time in asctime's form ("Sat Dec 12 19:30:09 2026"), for document dates.
std::string creation_date();

#endif
