#include "tiff_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

uint32_t tf_width = 0;
uint32_t tf_length = 0;
float tf_xres = 0;
float tf_yres = 0;
uint16_t tf_resunit = RESUNIT_INCH;
uint16_t tf_compression = COMPRESSION_NONE;

void tiff_error_handler(const char *, const char *, va_list)
{
    printf("ERROR: TIFF image is corrupt or does not exist.\n");
}

void tiff_warning_handler(const char *, const char *, va_list)
{
}

void reset_page_fields()
{
    tf_xres = tf_yres = 0;
}

void read_size_fields(TIFF *tif)
{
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

void page_scale(double *sx, double *sy)
{
    *sx = *sy = 1.0;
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

uint16_t tiff_photometric(TIFF *tif)
{
    uint16_t photometric = 0, bits = 0;
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
        return photometric;
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    return bits <= 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
}

namespace {

// The ColorMap scaled to 8 bits (v * 255 / 65535): false when the directory has none.
// Only called for 8-bit images, whose maps hold 256 entries.
bool read_palette(TIFF *tif, unsigned char pal[3][256])
{
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b)
        return false;
    for (int i = 0; i < 256; ++i) {
        pal[0][i] = static_cast<unsigned char>(r[i] * 255u / 65535u);
        pal[1][i] = static_cast<unsigned char>(g[i] * 255u / 65535u);
        pal[2][i] = static_cast<unsigned char>(b[i] * 255u / 65535u);
    }
    return true;
}

TiffLayout &refuse(TiffLayout &l, int result, const char *format, ...) __attribute__((format(printf, 3, 4)));

TiffLayout &refuse(TiffLayout &l, int result, const char *format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    l.result = result;
    l.message = text;
    return l;
}

} // namespace

TiffLayout tiff_layout(TIFF *tif, const LayoutRequest &q)
{
    TiffLayout l;
    uint16_t planar = PLANARCONFIG_CONTIG;
    l.samples = l.bits = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.length);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &l.compression);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &planar);
    if (l.samples == 0)
        l.samples = 1;
    if (l.bits == 0)
        l.bits = 1;
    l.photometric = tiff_photometric(tif);
    l.palette = l.photometric == PHOTOMETRIC_PALETTE;

    if (TIFFIsTiled(tif))
        return refuse(l, 99, "ERROR: Tiled TIFF images are not supported for %s, File: '%s'\n", q.format, q.file);
    if (planar == PLANARCONFIG_SEPARATE && l.samples > 1)
        return refuse(l, 99, "ERROR: Separate sample planes are not supported for %s, File: '%s'\n", q.format,
                      q.file);
    if (l.bits != 1 && l.bits != 2 && l.bits != 4 && l.bits != 8)
        return refuse(l, 99, "ERROR: %d bits per sample are not supported for %s, File: '%s'\n", l.bits, q.format,
                      q.file);
    if (l.palette) {
        if (l.bits != 8)
            return refuse(l, 1, "ERROR: BPP != 8 for PHOTOMETRIC_PALETTE images.\n");
        if (!read_palette(tif, l.pal))
            return refuse(l, 1, "ERROR: No colormap in palettized TIFF, not a valid file.\n");
        // One index per pixel: more samples would only make every row longer to decode.
        if (l.samples != 1)
            return refuse(l, 99, "ERROR: UNSUPPORTED COLORSPACE FOR %s (SPP = %d)\n", q.format, l.samples);
    } else if (l.samples != 1 && l.samples != 3 && l.samples != 4) {
        return refuse(l, 99, "ERROR: UNSUPPORTED COLORSPACE FOR %s (SPP = %d)\n", q.format, l.samples);
    }
    if (l.photometric == PHOTOMETRIC_YCBCR) {
        // Only the JPEG codec turns (subsampled) YCbCr rows into RGB ones; anything else would
        // be written as RGB samples that are not.
        if (l.samples != 3 || l.compression != COMPRESSION_JPEG ||
            !TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
            return refuse(l, 99, "ERROR: YCbCr images other than JPEG-compressed are not supported for %s, "
                                 "File: '%s'\n",
                          q.format, q.file);
        l.ycbcr_as_rgb = true;
    }

    // A byte count beyond the file is a hostile header: refused before anything is allocated.
    const uint32_t strips = TIFFNumberOfStrips(tif);
    uint64_t *counts = nullptr;
    if (strips > 0 && TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) && counts) {
        const uint64_t file_size = static_cast<uint64_t>(TIFFGetSizeProc(tif)(TIFFClientdata(tif)));
        for (uint32_t s = 0; s < strips; ++s)
            if (counts[s] > file_size)
                return refuse(l, 1, "ERROR: TIFF strip # %u is larger than its file, File: '%s'\n", s, q.file);
    }

    const tmsize_t scanline = TIFFScanlineSize(tif);
    if (scanline <= 0)
        return refuse(l, 1, "ERROR: Out of memory in malloc() for tf_bytesperrowin (%d)\n", static_cast<int>(scanline));
    l.scanline = static_cast<size_t>(scanline);
    l.expand = l.palette && !q.indexed;
    l.invert = !l.palette && l.samples == 1 && l.photometric == PHOTOMETRIC_MINISWHITE;
    l.row_size = l.scanline * (l.expand ? 3 : 1);
    l.components = l.palette ? (q.indexed ? 1 : 3) : l.samples;

    if (l.bits == 8 && q.jpeg_quality != 0 && !(l.palette && q.indexed))
        l.filter = ImageFilter::Dct;
    TIFFGetField(tif, TIFFTAG_T6OPTIONS, &l.t6_options);  // the library writes all 32 bits
    if (q.passthrough && l.compression == COMPRESSION_CCITTFAX4 && strips == 1 &&
        !(l.t6_options & GROUP4OPT_UNCOMPRESSED))
        l.filter = ImageFilter::G4;
    return l;
}

int ImageRows::allocate(const TiffLayout &layout)
{
    release();
    if (layout.expand && !(index = static_cast<unsigned char *>(calloc(std::max<size_t>(layout.scanline, layout.width), 1))))
        return 1;
    // Decoders (CCITT) also leave the pad bits at the end of a 1-bit row as they find them.
    if (!(row = static_cast<unsigned char *>(calloc(layout.row_size + 16384, 1))))
        return 2;
    return 0;
}

void ImageRows::release()
{
    free(row);
    free(index);
    row = index = nullptr;
}

int read_image_row(TIFF *tif, uint32_t y, const TiffLayout &layout, ImageRows &rows)
{
    int r;
    if (layout.expand) {
        r = TIFFReadScanline(tif, rows.index, y, 0);
        unsigned char *o = rows.row;
        for (uint32_t x = 0; x < layout.width; ++x) {
            unsigned i = rows.index[x];
            *o++ = layout.pal[0][i];
            *o++ = layout.pal[1][i];
            *o++ = layout.pal[2][i];
        }
    } else {
        r = TIFFReadScanline(tif, rows.row, y, 0);
    }
    if (layout.invert)
        for (size_t i = 0; i < layout.row_size; ++i)
            rows.row[i] ^= 0xFF;
    return r;
}
