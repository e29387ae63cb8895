// Page raster store: one opened TIFF or JPEG page per viewer slot, decoded a row at a time into
// a bounded row cache, and turned into an RGB display buffer at 1, 2, 4 or 8 source pixels per
// screen pixel. No toolkit dependency: the view widget draws the buffer it returns.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <sys/stat.h>

#include <jpeglib.h>
#include <tiffio.h>

#include "page_cost.h"
#include "tiff_source.h"  // how every TIFF of the viewer is opened

// PageImage::kind
constexpr int32_t page_kind_tiff = 1;
constexpr int32_t page_kind_jpeg = 2;

// Number of free row buffers a record keeps between renders.
constexpr int page_pool_slots = 1280;

// Memory limits every record starts with (the fields may be changed after opening): those of
// the rule every reader of a page follows.
constexpr size_t page_soft_limit = view_soft_limit;
constexpr size_t page_hard_limit = view_hard_limit;

// Mid grey: everything outside the image, and rows that fail to decode.
constexpr uint8_t page_grey = 127;

// libjpeg error manager that returns control to the store instead of ending the process.
struct JpegErrorManager {
    jpeg_error_mgr pub;  // first, so libjpeg's pointer to it is a pointer to the whole
    jmp_buf jump;
};

// JPEG decoder of a JPEG record; decodes forward only, restarts from the file's start for an
// earlier row.
struct JpegSource {
    FILE *file;                    // open for the record's life
    int32_t last_row;              // row read_image_row produced last
    jpeg_decompress_struct cinfo;  // created, attached to file and started
    JpegErrorManager *err;         // allocated on its own; cinfo.err points to it
    int32_t next_row;              // rows the current pass has produced (its next row)
    int32_t restarts;              // passes begun again from the file's start
    int32_t failed;                // 1 once a pass met a decoding error
    int32_t fail_row;              // with failed: rows from here on are not decoded (mid grey)
};

// Which file a record shows and how it stood when the record read it: a render that finds its
// path naming another file, or this one changed, opens the page again. Times to the nanosecond,
// so a rewrite of the same size within a second is seen; one of the same size that leaves both
// times as they were is not.
struct PageFileStamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;
};

struct PageImage {
    int32_t kind;                   // page_kind_tiff or page_kind_jpeg
    int32_t width;                  // pixels per row
    int32_t height;                 // rows
    int32_t pan_x;                  // first source column shown; set by the view, >= 0
    int32_t pan_y;                  // first source row shown; set by the view, >= 0
    uint8_t **rows;                 // one entry per row: its cached buffer or null
    TIFF *tiff;                     // TIFF records only
    JpegSource *jpeg;               // JPEG records only
    size_t row_bytes;               // width * 3; every row buffer is row_bytes + 256 long
    uint8_t *spare_row;             // one free row buffer, or null
    uint8_t *pool[page_pool_slots]; // free row buffers; null slots are empty
    int32_t pool_count;             // occupied pool slots
    uint8_t *view_buf;              // display buffer returned by render_view_raster
    int32_t view_cap_w, view_cap_h; // view size view_buf was allocated for
    size_t soft_limit;              // above it, rows far from the view give up their buffers
    size_t hard_limit;              // above it (with an empty pool), one spare row carries a render
    size_t bytes_used;              // row_bytes per row buffer ever allocated; never falls
    uint16_t *accum;                // column sums of a box row (steps 2, 4, 8): three per pixel
    size_t accum_cols;              // pixels accum holds sums for
    int32_t scan_lo;                // store-internal: no row below it is cached
    int32_t scan_hi;                // store-internal: no row above it is cached
    char *path;                     // the file shown: the page is made anew from it when it changes
    char *copy;                     // where a copy of path with one row per strip is made when it
                                    // needs one; null for a record that reads path whatever it is
    int32_t from_copy;              // 1 while the rows come from the copy
    PageFileStamp stamp;            // path's file as it was when the rows' file was made from it
};

// Whether the store takes the current directory's page as far as its cost goes: rows it can
// address, and what the rule every reader of a page follows allows (page_cost_acceptable):
// a row table, column sums and the rows of one box row at step 8 held within page_held_limit
// (a file of a few hundred bytes can declare rows of gigabytes), and its rows and decoded
// bytes against the bytes of its strips that lie in the file. Every TIFF the viewer reads rows
// of is asked.
bool tiff_page_acceptable(TIFF *tif);

// Opens a TIFF (8-bit RGB, contiguous, by strips) or colour JPEG page; null if the file cannot be
// read or is of another kind, for a page tiff_page_acceptable refuses (a JPEG's bytes count as
// its strips), and for a progressive or multi-scan JPEG whose whole-image buffer in libjpeg
// would exceed page_hard_limit. Release the record with free_page_image.
PageImage *open_page_image(const char *path);

// As open_page_image, for a file the viewer was given: an 8-bit RGB TIFF with several rows per
// strip is read through a copy with one row per strip made at `copy`. The record follows path:
// when that changes, the page is made anew from it, through a new copy while it needs one and
// from the file itself once it does not.
PageImage *open_page_image_copying(const char *path, const char *copy);

// Opens the record's page again with the view at (0, 0), as a page change does: what it reads,
// when its file is as it was; else the page is made anew from the file as it is now. When that
// does not open, the record holds no file and shows mid grey until the file changes.
void reopen_page_image(PageImage *img);

// Renames the record's own page file to `to` and has the record know it by that name from then
// on, so that whatever is later written under the old name never reaches it. For a record that
// copies, the copy is moved and is made under `to` from then on. False, with nothing renamed or
// changed, when the file cannot be renamed or memory is short.
bool page_image_rename(PageImage *img, const char *to);

// Releases the record and everything it owns; null is ignored.
void free_page_image(PageImage *img);

// Fills the record's display buffer with the w x h view at pan_x, pan_y and the given step
// (1, 2, 4 or 8 source pixels per screen pixel; RGB, top row first, rows w * 3 bytes apart) and
// returns it. It shows the file at the record's path as it is now: when that names another file,
// or the file changed since the record's page was made from it, the page is made anew in the
// same record (rows, size and kind anew, copied again when it needs it; pan kept, within the new
// width and height; display buffer and limits kept). A page that no longer opens shows mid grey, at its old size, until the file
// changes again; while the path names nothing, the open file goes on being shown. A step of -1,
// -2, -4 or -8 only decodes and caches the rows the view would cover at that step and returns
// the buffer untouched. Null when the record is null, the arguments are out
// of range, or memory runs out. The buffer belongs to the record: valid until a render that must
// enlarge it, or until the record is freed.
uint8_t *render_view_raster(PageImage *img, int32_t w, int32_t h, int32_t step);

// Takes the buffer of a cached row far from rows lo..hi out of the row table and returns it;
// null while bytes_used is within soft_limit or when no row qualifies. Used by rendering.
uint8_t *evict_far_row(PageImage *img, int32_t lo, int32_t hi);

// Decodes row (0 <= row < height) into buf (row_bytes + 256 bytes). Returns 0, or -1 when the
// row could not be decoded and buf holds mid grey instead. Used by rendering.
int read_image_row(PageImage *img, uint8_t *buf, int32_t row);
