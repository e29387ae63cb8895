/*
 * Reads TIFF directory fields into process-wide globals (read_size_fields, read_page_fields) or
 * into a caller's own PageFields (page_fields), and derives page scale, palettes and image rows
 * from them. A caller makes a directory current, reads its fields, then asks page_scale or
 * page_size_points. Resolution carries over from one directory to the next, so reset_page_fields
 * has to run at the start of each document.
 */
#include "page_image.h"

#include <cstdio>

uint32_t tf_width = 0;
uint32_t tf_length = 0;
// Kept between directories: read_size_fields does not reset these two, and TIFFGetField leaves
// them untouched when the tag is absent.
float tf_xres = 0;
float tf_yres = 0;
uint16_t tf_resunit = RESUNIT_INCH;
uint16_t tf_compression = COMPRESSION_NONE;
uint16_t tf_samplesperpixel = 1;
uint16_t tf_bitspersample = 1;
uint16_t tf_photometric = PHOTOMETRIC_MINISBLACK;
uint16_t tf_planarconfig = PLANARCONFIG_CONTIG;

void tiff_error_handler(const char *, const char *, va_list)
{
    // The module, format and arguments from libtiff are dropped; each error prints the same line.
    printf("ERROR: TIFF image is corrupt or does not exist.\n");
}

void tiff_warning_handler(const char *, const char *, va_list)
{
}

void reset_page_fields()
{
    // Only resolution is cleared here, because read_size_fields resets width, length, unit and
    // compression itself before each read.
    tf_xres = tf_yres = 0;
}

void read_size_fields(TIFF *tif)
{
    // With these reset first, a directory lacking a tag reads as width 0, inch units or no
    // compression, rather than keeping the previous page's value.
    tf_width = tf_length = 0;
    tf_resunit = RESUNIT_INCH;
    tf_compression = COMPRESSION_NONE;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &tf_width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &tf_length);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &tf_xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &tf_yres);
    TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &tf_resunit);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &tf_compression);
}

PageFields page_fields(TIFF *tif)
{
    PageFields f;
    f.samplesperpixel = 0;
    f.bitspersample = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &f.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &f.length);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &f.compression);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &f.samplesperpixel);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &f.bitspersample);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &f.photometric);
    TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &f.planarconfig);
    // A field left at 0 becomes 1, so a row size computed from samples times bits is never zero.
    if (f.samplesperpixel == 0)
        f.samplesperpixel = 1;
    if (f.bitspersample == 0)
        f.bitspersample = 1;
    return f;
}

void read_page_fields(TIFF *tif)
{
    read_size_fields(tif);
    PageFields f = page_fields(tif);
    tf_samplesperpixel = f.samplesperpixel;
    tf_bitspersample = f.bitspersample;
    tf_photometric = f.photometric;
    tf_planarconfig = f.planarconfig;
}

void page_scale(double *sx, double *sy)
{
    *sx = *sy = 1.0;
    // Centimetre units keep one point per pixel. For any other unit, an xres of 200 gives sx = 72
    // / 200 = 0.36, and a width of 1700 pixels becomes 612 points.
    if (tf_resunit != RESUNIT_CENTIMETER) {
        if (tf_xres > 0)
            *sx = 72.0 / tf_xres;
        if (tf_yres > 0)
            *sy = 72.0 / tf_yres;
    }
}

void page_size_points(double *width, double *height)
{
    double sx, sy;
    page_scale(&sx, &sy);
    *width = tf_width * sx;
    *height = tf_length * sy;
}

bool read_palette(TIFF *tif, unsigned char red[256], unsigned char green[256], unsigned char blue[256])
{
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b)
        return false;
    // Callers check for 8 bits per sample first, so the maps hold 256 entries.
    for (int i = 0; i < 256; ++i) {
        // Scales 16-bit map entries to 8 bits with integer division in unsigned arithmetic, where
        // 65535 * 255 still fits. For example, 65535 gives 255 and 32768 gives 127.
        red[i] = static_cast<unsigned char>(r[i] * 255u / 65535u);
        green[i] = static_cast<unsigned char>(g[i] * 255u / 65535u);
        blue[i] = static_cast<unsigned char>(b[i] * 255u / 65535u);
    }
    return true;
}

int read_image_row(TIFF *tif, uint32_t y, unsigned char *row, unsigned char *index_row, uint32_t width,
                   bool expand, const unsigned char pal[3][256], bool invert, size_t row_size)
{
    int r;
    if (expand) {
        // Indices are read into index_row first. Each index byte then becomes three RGB bytes, so
        // row must hold 3 * width bytes.
        r = TIFFReadScanline(tif, index_row, y, 0);
        unsigned char *o = row;
        for (uint32_t x = 0; x < width; ++x) {
            unsigned i = index_row[x];
            *o++ = pal[0][i];
            *o++ = pal[1][i];
            *o++ = pal[2][i];
        }
    } else {
        r = TIFFReadScanline(tif, row, y, 0);
    }
    // Inversion runs after expansion and covers row_size bytes of the final row, not the index
    // row.
    if (invert)
        for (size_t i = 0; i < row_size; ++i)
            row[i] ^= 0xFF;
    return r;
}
