#include "tiff_layout.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

uint32_t tf_width = 0;
uint32_t tf_length = 0;
float tf_xres = 0;
float tf_yres = 0;
uint16_t tf_resunit = RESUNIT_INCH;
uint16_t tf_compression = COMPRESSION_NONE;

namespace {
// Whether the directory read last holds its own resolution: a centimetre page without one is
// drawn at one point per pixel, not at a resolution per inch carried over from another page.
bool xres_here = false, yres_here = false;
} // namespace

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
    xres_here = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &tf_xres);
    yres_here = TIFFGetField(tif, TIFFTAG_YRESOLUTION, &tf_yres);
    TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &tf_resunit);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &tf_compression);
}

namespace {

// One axis of page_size: `pixels` at `scale` points each, a side under one point made one.
void fit_side(uint32_t pixels, double scale, double *side, double *per_pixel)
{
    *per_pixel = scale;
    *side = pixels * scale;
    if (*side > 0 && *side < 1) {
        *side = 1.0;  // set, not computed: (1 / pixels) * pixels can fall just under 1 and cut to 0
        *per_pixel = 1.0 / pixels;
    }
}

// Points per pixel of one axis: 72 / resolution per inch; one point without a resolution.
double points_per_pixel(float resolution, bool here)
{
    if (!(resolution > 0))
        return 1.0;
    if (tf_resunit != RESUNIT_CENTIMETER)
        return 72.0 / resolution;
    return here ? 72.0 / (resolution * 2.54) : 1.0;
}

} // namespace

PageSize page_size()
{
    const double sx = points_per_pixel(tf_xres, xres_here), sy = points_per_pixel(tf_yres, yres_here);
    PageSize size;
    fit_side(tf_width, sx, &size.width, &size.sx);
    fit_side(tf_length, sy, &size.height, &size.sy);
    return size;
}

int checked_page_size(const char *format, const char *file, PageSize *size)
{
    *size = page_size();
    const double width = size->width, height = size->height;
    // Negated comparisons: NaN fails them too.
    if (!(width > 0 && width < INT_MAX && height > 0 && height < INT_MAX)) {
        printf("ERROR: A page of %g x %g points is not supported for %s, File: '%s'\n", width, height, format,
               file);
        return 99;
    }
    return 0;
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

// Colour samples a Photometric stands for; 0 for those the writers cannot represent.
int colour_samples(TIFF *tif, uint16_t photometric)
{
    uint16_t inkset = INKSET_CMYK;
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK: return 1;
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_YCBCR: return 3;
    case PHOTOMETRIC_SEPARATED:
        TIFFGetField(tif, TIFFTAG_INKSET, &inkset);
        return inkset == INKSET_CMYK ? 4 : 0;
    default: return 0;
    }
}

// The kind of alpha the one sample beyond the colour samples is; None for any other extra.
Alpha extra_alpha(TIFF *tif)
{
    uint16_t count = 0, *types = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &types) || count != 1 || !types)
        return Alpha::None;
    switch (types[0]) {
    case EXTRASAMPLE_ASSOCALPHA: return Alpha::Associated;
    case EXTRASAMPLE_UNASSALPHA: return Alpha::Unassociated;
    default: return Alpha::None;
    }
}

bool is_fax(uint16_t compression)
{
    return compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTRLEW ||
           compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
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
    if (is_fax(l.compression) && (l.bits != 1 || l.samples != 1))
        return refuse(l, 99, "ERROR: CCITT fax images of %d bits and %d samples per pixel are not supported for %s, "
                             "File: '%s'\n",
                      l.bits, l.samples, q.format, q.file);
    int colours = 1;
    if (l.palette) {
        if (l.bits != 8)
            return refuse(l, 1, "ERROR: BPP != 8 for PHOTOMETRIC_PALETTE images.\n");
        if (!read_palette(tif, l.pal))
            return refuse(l, 1, "ERROR: No colormap in palettized TIFF, not a valid file.\n");
        // One index per pixel, with at most an alpha.
        if (l.samples == 2)
            l.alpha = extra_alpha(tif);
        if (l.samples != 1 && l.alpha == Alpha::None)
            return refuse(l, 99, "ERROR: UNSUPPORTED COLORSPACE FOR %s (SPP = %d)\n", q.format, l.samples);
    } else {
        colours = colour_samples(tif, l.photometric);
        // Only an 8-bit alpha: it is the one that leaves whole bytes behind.
        if (colours > 0 && l.samples == colours + 1 && l.bits == 8 && l.photometric != PHOTOMETRIC_YCBCR)
            l.alpha = extra_alpha(tif);
        if (l.samples != colours && l.alpha == Alpha::None) {
            if (l.samples != 1 && l.samples != 3 && l.samples != 4)
                return refuse(l, 99, "ERROR: UNSUPPORTED COLORSPACE FOR %s (SPP = %d)\n", q.format, l.samples);
            return refuse(l, 99, "ERROR: UNSUPPORTED COLORSPACE FOR %s (SPP = %d, PHOTOMETRIC = %d)\n", q.format,
                          l.samples, l.photometric);
        }
    }
    if (l.photometric == PHOTOMETRIC_YCBCR) {
        // Only the JPEG codec turns (subsampled) YCbCr rows into RGB ones; anything else would
        // be written as RGB samples that are not.
        if (l.compression != COMPRESSION_JPEG || !TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
            return refuse(l, 99, "ERROR: YCbCr images other than JPEG-compressed are not supported for %s, "
                                 "File: '%s'\n",
                          q.format, q.file);
        l.ycbcr_as_rgb = true;
    }

    // A byte count beyond the file is a hostile header: refused before anything is allocated.
    const uint32_t strips = TIFFNumberOfStrips(tif);
    const uint64_t file_size = static_cast<uint64_t>(TIFFGetSizeProc(tif)(TIFFClientdata(tif)));
    uint64_t *counts = nullptr;
    if (strips > 0 && TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) && counts) {
        for (uint32_t s = 0; s < strips; ++s)
            if (counts[s] > file_size)
                return refuse(l, 1, "ERROR: TIFF strip # %u is larger than its file, File: '%s'\n", s, q.file);
    }

    const tmsize_t scanline = TIFFScanlineSize(tif);
    if (scanline <= 0)
        return refuse(l, 1, "ERROR: Out of memory in malloc() for tf_bytesperrowin (%d)\n", static_cast<int>(scanline));
    l.scanline = static_cast<size_t>(scanline);
    // An index cannot be composited: a palette page with an alpha is written as RGB.
    l.expand = l.palette && (!q.indexed || l.alpha != Alpha::None);
    l.invert = !l.palette && colours == 1 && l.photometric == PHOTOMETRIC_MINISWHITE;
    l.paper = l.invert || l.photometric == PHOTOMETRIC_SEPARATED ? 0 : 255;
    l.components = l.palette ? (l.expand ? 3 : 1) : colours;
    l.row_size = l.alpha != Alpha::None ? static_cast<size_t>(l.width) * static_cast<size_t>(l.components)
                                        : l.scanline * (l.expand ? 3 : 1);
    // The header alone must not buy gigabytes of rows: decided before any buffer is made.
    PageDemand demand;
    demand.compression = l.compression;
    demand.rows = l.length;
    demand.row_bytes = l.scanline;
    demand.held = ImageRows::bytes(l);
    const std::vector<ByteSpan> spans = strip_spans(tif);
    const uint64_t data = span_bytes(spans);
    if (!(q.ledger ? q.ledger->admit(demand, spans) : page_cost_acceptable(demand, spans)))
        return refuse(l, 1, "ERROR: A TIFF image of %lu x %lu pixels cannot come from its %llu bytes of strips, "
                            "File: '%s'\n",
                      static_cast<unsigned long>(l.width), static_cast<unsigned long>(l.length),
                      static_cast<unsigned long long>(data), q.file);

    if (l.bits == 8 && q.jpeg_quality != 0 && !(l.palette && !l.expand))
        l.filter = ImageFilter::Dct;
    TIFFGetField(tif, TIFFTAG_T6OPTIONS, &l.t6_options);  // the library writes all 32 bits
    if (q.passthrough && l.compression == COMPRESSION_CCITTFAX4 && strips == 1 &&
        !(l.t6_options & GROUP4OPT_UNCOMPRESSED))
        l.filter = ImageFilter::G4;
    return l;
}

namespace {

// Bytes past a written row's end: decoders (CCITT) also leave the pad bits at the end of a 1-bit
// row as they find them.
constexpr size_t row_slack = 16384;

// Bytes of the row as decoded, 0 when rows are decoded straight into the written row.
size_t raw_size(const TiffLayout &layout)
{
    return layout.expand || layout.alpha != Alpha::None ? std::max<size_t>(layout.scanline, layout.width) : 0;
}

// Sample c of alpha a composited onto the paper (see Alpha).
inline unsigned char over_paper(unsigned c, unsigned a, Alpha alpha, unsigned paper)
{
    const unsigned clear = 255 - a;
    const unsigned v = alpha == Alpha::Associated ? c + paper * clear / 255 : (c * a + paper * clear + 127) / 255;
    // Premultiplied samples above their alpha are out of range: kept to a byte.
    return static_cast<unsigned char>(std::min(v, 255u));
}

} // namespace

uint64_t ImageRows::bytes(const TiffLayout &layout)
{
    return layout.row_size + row_slack + raw_size(layout);
}

int ImageRows::allocate(const TiffLayout &layout)
{
    release();
    if (const size_t n = raw_size(layout); n && !(raw = static_cast<unsigned char *>(calloc(n, 1))))
        return 1;
    if (!(row = static_cast<unsigned char *>(calloc(layout.row_size + row_slack, 1))))
        return 2;
    return 0;
}

void ImageRows::release()
{
    free(row);
    free(raw);
    row = raw = nullptr;
}

int read_image_row(TIFF *tif, uint32_t y, const TiffLayout &layout, ImageRows &rows)
{
    int r;
    if (layout.expand && layout.alpha != Alpha::None) {
        r = TIFFReadScanline(tif, rows.raw, y, 0);
        unsigned char *o = rows.row;
        for (uint32_t x = 0; x < layout.width; ++x) {
            const unsigned i = rows.raw[2 * x], a = rows.raw[2 * x + 1];
            for (int c = 0; c < 3; ++c)
                *o++ = over_paper(layout.pal[c][i], a, layout.alpha, layout.paper);
        }
    } else if (layout.expand) {
        r = TIFFReadScanline(tif, rows.raw, y, 0);
        unsigned char *o = rows.row;
        for (uint32_t x = 0; x < layout.width; ++x) {
            unsigned i = rows.raw[x];
            *o++ = layout.pal[0][i];
            *o++ = layout.pal[1][i];
            *o++ = layout.pal[2][i];
        }
    } else if (layout.alpha != Alpha::None) {
        r = TIFFReadScanline(tif, rows.raw, y, 0);
        const size_t colours = static_cast<size_t>(layout.components);
        const unsigned char *in = rows.raw;
        unsigned char *o = rows.row;
        for (uint32_t x = 0; x < layout.width; ++x, in += colours + 1)
            for (size_t c = 0; c < colours; ++c)
                *o++ = over_paper(in[c], in[colours], layout.alpha, layout.paper);
    } else {
        r = TIFFReadScanline(tif, rows.row, y, 0);
    }
    if (layout.invert)
        for (size_t i = 0; i < layout.row_size; ++i)
            rows.row[i] ^= 0xFF;
    return r;
}

const unsigned char *next_image_row(void *reader, int y)
{
    auto *r = static_cast<RowReader *>(reader);
    read_image_row(r->tif, static_cast<uint32_t>(y), *r->layout, *r->rows);
    return r->rows->row;
}
