// Which TIFF files the viewer reads as they are and which through a copy of one row per strip,
// and that copy. A page's rows are read in any order, so a file with several rows per strip is
// copied first. Shared by the drop, which tells the user what it refuses, and by the page
// store, which makes a shown file's copy anew when the file changes.
#pragma once

#include <sys/stat.h>

// What the first directory of a file is to the viewer.
enum class TiffShape {
    other,             // no TIFF, no regular file, or a TIFF that does not open
    not_rgb,           // a TIFF of other than three RGB samples
    not_8_bit,         // RGB of three samples that are not 8 bits each
    rgb_row_strips,    // 8-bit RGB, one row per strip: read as it is
    rgb_multi_row_strips,  // 8-bit RGB, several rows per strip: read through a copy
};

// A FIFO or a device is never opened: that could block the window.
bool is_regular_file(const char *path);

TiffShape tiff_shape(const char *path);

// Copies an 8-bit RGB TIFF to dst with one row per strip (PackBits). 0 when it was copied, and
// also when the file is of another kind or a page the store would refuse (nothing is written
// then); -1 when src does not open or the copy fails. Whatever the outcome dst no longer holds
// an older page: it is removed first, so a reader that has it open keeps what it read. With
// `opened`, the status of the source as opened, before any of it was read.
int restrip_tiff(const char *src, const char *dst, struct stat *opened = nullptr);
