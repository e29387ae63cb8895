/*
 * Sorts a file, by the tags of its first directory, into the kinds the viewer reads as they are,
 * reads through a copy, or refuses, and makes that copy. tiff_shape only inspects the file.
 * restrip_tiff rewrites a page as 8-bit RGB with one row per strip, PackBits-compressed, so each
 * row decodes alone. Both open the source through open_tiff_unmapped, and the copy first asks
 * tiff_page_acceptable whether the store would take the page.
 */
#include "tiff_copy.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <tiffio.h>

#include "page_store.h"
#include "tiff_source.h"

// stat follows symbolic links, so a link to a regular file passes; a null path gives false.
bool is_regular_file(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

TiffShape tiff_shape(const char *path) {
    if (!is_regular_file(path))
        return TiffShape::other;
    FILE *f = fopen(path, "rb");
    if (!f)
        return TiffShape::other;
    unsigned char head[2] = {};
    const size_t got = fread(head, 1, 2, f);
    fclose(f);
    // Only a file whose first two bytes are the byte-order mark "II" or "MM" reaches libtiff; a
    // shorter file or any other start counts as other.
    if (got != 2 || head[0] != head[1] || (head[0] != 'I' && head[0] != 'M'))
        return TiffShape::other;
    TIFF *tif = open_tiff_unmapped(path);
    if (!tif)
        return TiffShape::other;
    uint16_t photometric = 0, bits = 0, samples = 0;
    uint32_t rows_per_strip = 0;
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    TIFFClose(tif);
    if (photometric != PHOTOMETRIC_RGB)
        return TiffShape::not_rgb;
    // Three samples of another depth give not_8_bit, and any other count gives not_rgb: 16-bit
    // with 3 samples is not_8_bit, while 8-bit with 4 samples passes this test and is not_rgb
    // below.
    if (bits != 8)
        return samples == 3 ? TiffShape::not_8_bit : TiffShape::not_rgb;
    if (samples != 3)
        return TiffShape::not_rgb;
    return rows_per_strip == 1 ? TiffShape::rgb_row_strips : TiffShape::rgb_multi_row_strips;
}

int restrip_tiff(const char *src, const char *dst, struct stat *opened) {
    unlink(dst);
    TIFF *in = open_tiff_unmapped(src, opened);
    if (!in) return -1;
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(in, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(in, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &planar);
    // Separate colour planes cannot be copied row by row as interleaved samples. A page the
    // store would refuse is not copied: its row alone could take gigabytes.
    if (bits != 8 || samples != 3 || planar != PLANARCONFIG_CONTIG || !tiff_page_acceptable(in)) {
        TIFFClose(in);
        return 0;
    }
    tmsize_t line = TIFFScanlineSize(in);
    // Room for three bytes per pixel plus slack, raised to libtiff's scanline size when that is
    // larger: a 1000-pixel row gets 3256 bytes.
    size_t row_bytes = static_cast<size_t>(width) * 3 + 256;
    if (line > 0 && static_cast<size_t>(line) > row_bytes) row_bytes = static_cast<size_t>(line);
    unsigned char *row = static_cast<unsigned char *>(malloc(row_bytes));
    if (!row) {
        TIFFClose(in);
        return -1;
    }
    // dst was unlinked above, so TIFFOpen creates a new file instead of writing into one a reader
    // may still hold open.
    TIFF *out = TIFFOpen(dst, "w");
    if (!out) {
        free(row);
        TIFFClose(in);
        return -1;
    }
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(out, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, 1);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
    int result = 0;
    for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(in, row, y, 0) < 0 || TIFFWriteScanline(out, row, y, 0) < 0) {
            result = -1;  // a half-copied page must not be shown as the file
            break;
        }
    }
    TIFFClose(out);
    TIFFClose(in);
    free(row);
    if (result != 0) unlink(dst);
    return result;
}
