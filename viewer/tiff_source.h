// The viewer's way of reading TIFF files: never mapped, read in large blocks.
#pragma once

#include <cstdint>

#include <sys/stat.h>
#include <tiffio.h>

// Size of the aligned blocks a handle reads the file in, and how many it keeps.
constexpr uint32_t tiff_source_block = 128 * 1024;
constexpr int tiff_source_blocks = 2;

// Opens a TIFF for reading without mapping it into memory: the page shown is often rewritten
// while it is open, and reading mapped strips past a new, shorter end raises SIGBUS, where a
// plain read comes up short and the row shows grey. A page has one row per strip, so libtiff's
// own unmapped reading makes a seek and a read for every row; this handle reads the file in
// aligned blocks instead and serves libtiff's small reads from the blocks it holds. Reads of a
// block or more go to the file directly. Bytes past the file's end are never made up: a read
// that meets the end comes up short. Every TIFF the viewer reads is opened here. With `opened`,
// the status of the file it opened, taken before anything of it was read.
TIFF *open_tiff_unmapped(const char *path, struct stat *opened = nullptr);

// Decodes row (sample 0) into buf, which holds a scanline, as TIFFReadScanline does and with its
// result: 0, or -1 when the row cannot be read or decoded. A page with one row per strip in a
// handle from open_tiff_unmapped is decoded straight from the block that holds its strip; rows
// of a strip whose codec cannot seek (Zstd, LZMA) are reached by decoding the strip from its
// start, in any order.
int tiff_source_read_row(TIFF *tif, void *buf, uint32_t row);

// The file descriptor a handle from open_tiff_unmapped reads; -1 for other handles.
int tiff_source_fd(TIFF *tif);

// Forgets the blocks held for a handle from open_tiff_unmapped, so the next read sees the file
// as it is now (cut short or rewritten since). Other handles are left alone.
void tiff_source_refresh(TIFF *tif);
