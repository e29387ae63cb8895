// In-memory JPEG compression of one image at a time: rows are gathered with stream_dct,
// then close_dct compresses them with libjpeg into a growable buffer and writes the JPEG
// bytes to the output file with out_write.
#ifndef RASTERDOC_DCT_MEMORY_H
#define RASTERDOC_DCT_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <jpeglib.h>

constexpr size_t DCT_WORK_SIZE = 8192;
constexpr size_t DCT_GROWTH_STEP = 0x20000;

extern unsigned char *dct_buffer;
extern unsigned char *dct_write_ptr;
extern unsigned char *dct_buffer_end;
extern size_t dct_buffer_size;
extern int dct_width;
extern int dct_height;
extern int dct_components;
extern int dct_quality;

// libjpeg destination that collects the JPEG data in a heap buffer grown with realloc.
struct DctMemoryDest {
    jpeg_destination_mgr pub;  // must stay first: the record is the compressor's destination
    unsigned char *buffer;
    unsigned char *write_ptr;  // always buffer + used
    size_t used;
    size_t capacity;
    unsigned char *work;       // DCT_WORK_SIZE bytes from the per-image pool
    bool out_of_memory;        // a realloc failed; compression is abandoned
};

// Makes room for one image of `size` bytes: 0, or 1 with a message when it cannot.
int open_dct(uint64_t size);
// Appends one row: n, or -1 (with a message) when it would pass the end of the buffer.
int stream_dct(const unsigned char *data, size_t n);
// Compresses the gathered image and writes it to out_file. 0 on success; 1 when memory
// runs out or libjpeg reports an error (its message is printed, nothing is written).
// The image buffer is released in every case.
int close_dct();

// Compresses the image the module variables describe as close_dct does (same settings and
// messages, so the same bytes), taking its rows from next_row(user, y), which must give one
// for every y, instead of a gathered image: the writers' JPEG pages need no whole-image buffer.
// 0 when the JPEG was written, 1 on a failure (its message printed, nothing written).
int dct_write_rows(const unsigned char *(*next_row)(void *user, int y), void *user);

// Compresses one image as close_dct does (same settings, so the same bytes), taking its rows
// from next_row(user, y) (null stops it) instead of the gathered buffer, and prints nothing;
// for threads other than the writer's. The JPEG goes into *out (malloc'd, `initial` bytes to
// start with, grown as close_dct's); 0 on success, 1 on any failure (nothing to free).
int dct_compress_rows(int width, int height, int components, int quality, size_t initial,
                      const unsigned char *(*next_row)(void *user, int y), void *user, unsigned char **out,
                      size_t *size);

void dct_memory_dest(j_compress_ptr cinfo, unsigned char *buffer, size_t capacity);
size_t dct_mem_size(j_compress_ptr cinfo);
unsigned char *dct_mem_buffer(j_compress_ptr cinfo);

#endif
