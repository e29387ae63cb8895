// The one decision every document writer and the compress-ahead workers take for a page.
#include "helpers.h"
#include "tiff_layout.h"

#include <gtest/gtest.h>

using namespace rdtest;

namespace {

Page gray(uint32_t w, uint32_t h, uint16_t photometric = PHOTOMETRIC_MINISBLACK)
{
    Page p;
    p.width = w;
    p.height = h;
    p.spp = 1;
    p.photometric = photometric;
    p.data = pattern(w, h, 1);
    return p;
}

Page rgb(uint32_t w, uint32_t h)
{
    Page p;
    p.width = w;
    p.height = h;
    p.data = pattern(w, h, 3);
    return p;
}

// 1-bit G4 without a Photometric tag, as fax software writes it.
Page fax(uint32_t w, uint32_t h, uint32_t rows_per_strip)
{
    Page p = gray(w, h, no_photometric);
    p.bps = 1;
    p.compression = COMPRESSION_CCITTFAX4;
    p.t6_options = true;
    p.rows_per_strip = rows_per_strip;
    p.data = bilevel(w, h);
    return p;
}

Page palette(uint32_t w, uint32_t h)
{
    Page p = gray(w, h, PHOTOMETRIC_PALETTE);
    p.cmap.resize(768);
    for (int i = 0; i < 768; ++i)
        p.cmap[i] = static_cast<uint16_t>((i % 256) * 257);
    return p;
}

Page ycbcr_jpeg(uint32_t w, uint32_t h)
{
    Page p = rgb(w, h);
    p.compression = COMPRESSION_JPEG;
    p.photometric = PHOTOMETRIC_YCBCR;
    p.rows_per_strip = 16;
    return p;
}

Page with(Page p, void (*change)(Page &))
{
    change(p);
    return p;
}

struct LayoutCase {
    const char *name;
    Page page;
    const char *format;
    int quality;
    bool indexed;
    bool passthrough;
    // Expected decision.
    int result;
    const char *message;  // part of the refusal; '@' stands for the file name
    ImageFilter filter;
    int components;
    uint16_t photometric;
    bool invert, expand;
    size_t row_size;
    bool (*patch)(const std::string &path);  // makes the header hostile, or null
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

LayoutCase refused(const char *name, Page page, const char *format, bool indexed, int result, const char *message,
                   bool (*patch)(const std::string &) = nullptr)
{
    return {name, page, format, 0, indexed, format[1] == 'D', result, message, ImageFilter::Flate, 0, 0, false, false,
            0, patch};
}

bool strip_beyond_file(const std::string &path)
{
    return patch_tiff_field(path, TIFFTAG_STRIPBYTECOUNTS, 1, 3000000000u);
}

bool palette_65281_samples(const std::string &path)
{
    return patch_tiff_field(path, TIFFTAG_SAMPLESPERPIXEL, 0, 65281);
}

bool eight_bits(const std::string &path)
{
    return patch_tiff_field(path, TIFFTAG_BITSPERSAMPLE, 0, 8);
}

Page with_alpha(Page p, uint16_t kind, uint16_t bits = 8)
{
    p.spp = static_cast<uint16_t>(p.spp + 1);
    p.bps = bits;
    p.extra = {kind};
    p.data = pattern(p.width, p.height * bits / 8, p.spp);
    return p;
}

// A page whose one strip is `data` as it is, whatever the header declares.
Page stored(uint32_t w, uint32_t h, uint16_t spp, uint16_t bits, uint16_t compression, Bytes data)
{
    Page p = gray(8, 8);
    p.width = w;
    p.height = h;
    p.spp = spp;
    p.bps = bits;
    p.photometric = spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISWHITE;
    p.compression = compression;
    p.raw_strip = std::move(data);
    return p;
}

// A blank fax page: a bit a row whatever the width.
Page blank_fax(uint32_t w, uint32_t h)
{
    Page p = fax(8, 8, 0);
    p.width = w;
    p.height = h;
    p.data = Bytes((w + 7) / 8, 0);
    return p;
}

// A palette page whose one strip is `data` as it is.
Page stored_palette(uint32_t w, uint32_t h, Bytes data)
{
    Page p = palette(8, 8);
    p.width = w;
    p.height = h;
    p.compression = COMPRESSION_ADOBE_DEFLATE;
    p.raw_strip = std::move(data);
    return p;
}

// A blank page as real tools write it: one blank row repeated, through the library's codec.
Page blank(uint32_t w, uint32_t h, uint16_t spp, uint16_t compression, uint32_t rows_per_strip = 0)
{
    Page p = spp == 3 ? rgb(8, 8) : gray(8, 8);
    p.width = w;
    p.height = h;
    p.compression = compression;
    p.rows_per_strip = rows_per_strip;
    p.data = Bytes(p.row_bytes(), 0xFF);
    return p;
}

Page palette_alpha(uint32_t w, uint32_t h)
{
    Page p = palette(w, h);
    p.spp = 2;
    p.extra = {EXTRASAMPLE_UNASSALPHA};
    p.data = pattern(w, h, 2);
    return p;
}

class Layout : public TiffFixture, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(Layout, DecidesFilterColourRowsAndRefusals)
{
    const LayoutCase &c = GetParam();
    std::string path = tif("page.tif", {c.page});
    if (c.patch) {
        ASSERT_TRUE(c.patch(path));
    }
    TIFFSetWarningHandler(nullptr);
    TIFF *t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    LayoutRequest request;
    request.format = c.format;
    request.file = path.c_str();
    request.jpeg_quality = c.quality;
    request.indexed = c.indexed;
    request.passthrough = c.passthrough;
    TiffLayout l = tiff_layout(t, request);
    EXPECT_EQ(l.result, c.result);
    if (c.result) {
        std::string msg = c.message;
        if (size_t at = msg.find('@'); at != std::string::npos)
            msg.replace(at, 1, path);
        EXPECT_NE(l.message.find(msg), std::string::npos) << l.message;
        EXPECT_EQ(l.message.substr(l.message.size() - 1), "\n");
        TIFFClose(t);
        return;
    }
    EXPECT_EQ(l.message, "");
    EXPECT_EQ(l.filter, c.filter);
    EXPECT_EQ(l.components, c.components);
    EXPECT_EQ(l.photometric, c.photometric);
    EXPECT_EQ(l.invert, c.invert);
    EXPECT_EQ(l.expand, c.expand);
    EXPECT_EQ(l.row_size, c.row_size);

    // The rows come out as the layout says: row_size bytes of samples.
    ImageRows rows;
    ASSERT_EQ(rows.allocate(l), 0);
    for (uint32_t y = 0; y < l.length; ++y)
        ASSERT_GE(read_image_row(t, y, l, rows), 0) << "row " << y;
    TIFFClose(t);
}

// T6Options is a 32-bit field: all of it is read (a 16-bit read would lose the high bits and
// let the library write past the variable), and its uncompressed-mode bit stops the pass-through.
TEST_F(TiffFixture, G4OptionsAreReadWholeAndDecideThePassThrough)
{
    struct Case {
        uint32_t options;
        ImageFilter filter;
    } cases[] = {{0x10000u, ImageFilter::G4}, {0x10000u | GROUP4OPT_UNCOMPRESSED, ImageFilter::Flate}};
    for (const Case &c : cases) {
        Page p = fax(64, 8, 0);
        p.t6_value = c.options;
        std::string path = tif("fax.tif", {p});
        TIFF *t = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(t, nullptr);
        LayoutRequest request;
        request.passthrough = true;
        TiffLayout l = tiff_layout(t, request);
        TIFFClose(t);
        EXPECT_EQ(l.result, 0) << l.message;
        EXPECT_EQ(l.t6_options, c.options);
        EXPECT_EQ(l.filter, c.filter) << std::hex << c.options;
    }
}

constexpr auto Flate = ImageFilter::Flate;
constexpr auto Dct = ImageFilter::Dct;
constexpr auto G4 = ImageFilter::G4;

LayoutCase usable(const char *name, Page page, const char *format, int quality, bool indexed, ImageFilter filter,
                  int components, uint16_t photometric, bool invert, bool expand, size_t row_size)
{
    return {name, page, format, quality, indexed, format[1] == 'D', 0, "", filter, components, photometric, invert,
            expand, row_size, nullptr};
}

INSTANTIATE_TEST_SUITE_P(
    Pages, Layout,
    ::testing::Values(
        usable("rgb", rgb(10, 4), "PDF", 0, true, Flate, 3, PHOTOMETRIC_RGB, false, false, 30),
        usable("rgb_quality", rgb(10, 4), "PS", 85, true, Dct, 3, PHOTOMETRIC_RGB, false, false, 30),
        usable("gray_min_is_white", gray(10, 4, PHOTOMETRIC_MINISWHITE), "PDF", 0, true, Flate, 1,
               PHOTOMETRIC_MINISWHITE, true, false, 10),
        // Without Photometric a 1-bit page is min-is-white, whether its one strip is passed
        // through or its rows are decoded (several strips, or PostScript).
        usable("fax_one_strip", fax(203, 20, 0), "PDF", 85, true, G4, 1, PHOTOMETRIC_MINISWHITE, true, false, 26),
        usable("fax_two_strips", fax(203, 20, 10), "PDF", 0, true, Flate, 1, PHOTOMETRIC_MINISWHITE, true, false, 26),
        usable("fax_postscript", fax(203, 20, 0), "PS", 0, true, Flate, 1, PHOTOMETRIC_MINISWHITE, true, false, 26),
        usable("gray_no_photometric", gray(10, 4, no_photometric), "PS", 0, true, Flate, 1, PHOTOMETRIC_MINISBLACK,
               false, false, 10),
        usable("palette_indexed", palette(10, 4), "PDF", 85, true, Flate, 1, PHOTOMETRIC_PALETTE, false, false, 10),
        usable("palette_expanded", palette(10, 4), "PS", 85, false, Dct, 3, PHOTOMETRIC_PALETTE, false, true, 30),
        // Read as RGB by the JPEG codec: three bytes per pixel, not the subsampled rows.
        usable("ycbcr_jpeg", ycbcr_jpeg(40, 20), "PDF", 0, true, Flate, 3, PHOTOMETRIC_YCBCR, false, false, 120),
        usable("ycbcr_jpeg_quality", ycbcr_jpeg(40, 20), "PS", 90, true, Dct, 3, PHOTOMETRIC_YCBCR, false, false, 120),
        refused("ycbcr_packbits", with(rgb(10, 4), [](Page &p) { p.photometric = PHOTOMETRIC_YCBCR; }), "PS", true,
                99, "ERROR: YCbCr images other than JPEG-compressed are not supported for PS, File: '@'\n"),
        refused("sixteen_bits", with(gray(8, 8), [](Page &p) { p.bps = 16; p.data = pattern(8, 16, 1); }), "PS", true,
                99, "ERROR: 16 bits per sample are not supported for PS, File: '@'\n"),
        refused("five_samples", with(gray(8, 8), [](Page &p) { p.spp = 5; p.data = pattern(8, 8, 5); }), "PDF", true,
                99, "ERROR: UNSUPPORTED COLORSPACE FOR PDF (SPP = 5)\n"),
        refused("palette_three_samples", with(palette(8, 8), [](Page &p) { p.spp = 3; p.data = pattern(8, 8, 3); }),
                "PDF", false, 99, "ERROR: UNSUPPORTED COLORSPACE FOR PDF (SPP = 3)\n"),
        refused("palette_65281_samples", palette(8, 8), "PS", false, 99,
                "ERROR: UNSUPPORTED COLORSPACE FOR PS (SPP = 65281)\n", palette_65281_samples),
        refused("strip_larger_than_file", with(gray(8, 8), [](Page &p) { p.rows_per_strip = 4; }), "PDF", true, 1,
                "ERROR: TIFF strip # 1 is larger than its file, File: '@'\n", strip_beyond_file),
        // Colour follows Photometric: an 8-bit alpha is composited, other extra samples refused.
        usable("rgb_alpha", with_alpha(rgb(10, 4), EXTRASAMPLE_UNASSALPHA), "PDF", 0, true, Flate, 3, PHOTOMETRIC_RGB,
               false, false, 30),
        usable("rgb_associated_alpha", with_alpha(rgb(10, 4), EXTRASAMPLE_ASSOCALPHA), "PS", 85, true, Dct, 3,
               PHOTOMETRIC_RGB, false, false, 30),
        usable("gray_alpha_min_is_white", with_alpha(gray(10, 4, PHOTOMETRIC_MINISWHITE), EXTRASAMPLE_UNASSALPHA),
               "PS", 0, true, Flate, 1, PHOTOMETRIC_MINISWHITE, true, false, 10),
        refused("rgb_unspecified_extra", with_alpha(rgb(8, 8), EXTRASAMPLE_UNSPECIFIED), "PDF", true, 99,
                "ERROR: UNSUPPORTED COLORSPACE FOR PDF (SPP = 4, PHOTOMETRIC = 2)\n"),
        refused("rgb_alpha_4_bits", with_alpha(rgb(8, 8), EXTRASAMPLE_UNASSALPHA, 4), "PS", true, 99,
                "ERROR: UNSUPPORTED COLORSPACE FOR PS (SPP = 4, PHOTOMETRIC = 2)\n"),
        refused("cielab", with(rgb(8, 8), [](Page &p) { p.photometric = PHOTOMETRIC_CIELAB; }), "PDF", true, 99,
                "ERROR: UNSUPPORTED COLORSPACE FOR PDF (SPP = 3, PHOTOMETRIC = 8)\n"),
        refused("min_is_black_three_samples", with(rgb(8, 8), [](Page &p) { p.photometric = PHOTOMETRIC_MINISBLACK; }),
                "PS", true, 99, "ERROR: UNSUPPORTED COLORSPACE FOR PS (SPP = 3, PHOTOMETRIC = 1)\n"),
        refused("rgb_one_sample", with(gray(8, 8), [](Page &p) { p.photometric = PHOTOMETRIC_RGB; }), "PDF", true, 99,
                "ERROR: UNSUPPORTED COLORSPACE FOR PDF (SPP = 1, PHOTOMETRIC = 2)\n"),
        refused("cmyk_three_samples", with(rgb(8, 8), [](Page &p) { p.photometric = PHOTOMETRIC_SEPARATED; }), "PDF",
                true, 99, "ERROR: UNSUPPORTED COLORSPACE FOR PDF (SPP = 3, PHOTOMETRIC = 5)\n"),
        // Fax pages are one 1-bit sample, whether passed through or decoded.
        refused("g4_eight_bits", fax(64, 8, 0), "PDF", true, 99,
                "ERROR: CCITT fax images of 8 bits and 1 samples per pixel are not supported for PDF, File: '@'\n",
                eight_bits),
        refused("g4_eight_bits_postscript", fax(64, 8, 4), "PS", true, 99,
                "ERROR: CCITT fax images of 8 bits and 1 samples per pixel are not supported for PS, File: '@'\n",
                eight_bits),
        // The rows a header declares must be able to come from its strips' bytes.
        refused("deflate_100000_square", stored(100000, 100000, 1, 8, COMPRESSION_ADOBE_DEFLATE, zlib_zeros(100000)),
                "PDF", true, 1, "ERROR: A TIFF image of 100000 x 100000 pixels cannot come from its "),
        refused("rgb_row_of_500000000", stored(500000000, 1, 3, 8, COMPRESSION_ADOBE_DEFLATE, zlib_zeros(100000)),
                "PS", true, 1, "ERROR: A TIFF image of 500000000 x 1 pixels cannot come from its "),
        refused("packbits_two_bytes", stored(30000, 30000, 1, 8, COMPRESSION_PACKBITS, Bytes{0x81, 0x00}), "PDF", true,
                1, "ERROR: A TIFF image of 30000 x 30000 pixels cannot come from its 2 bytes of strips, File: '@'\n"),
        // (The library takes an uncompressed strip as long as its rows, which the file is not.)
        refused("uncompressed_short", stored(10000, 10000, 1, 8, COMPRESSION_NONE, Bytes(100, 0)), "PS", true, 1,
                "ERROR: TIFF strip # 0 is larger than its file, File: '@'\n"),
        refused("g4_billion_pixel_rows", stored(1000000000, 64, 1, 1, COMPRESSION_CCITTFAX4, Bytes(8, 0)), "PDF",
                true, 1, "ERROR: A TIFF image of 1000000000 x 64 pixels cannot come from its 8 bytes"),
        refused("many_one_byte_rows", stored(8, 10000000, 1, 1, COMPRESSION_ADOBE_DEFLATE, zlib_zeros(10000000)),
                "PS", true, 1, "ERROR: A TIFF image of 8 x 10000000 pixels cannot come from its "),
        // What a page's reader holds counts, palette expansion included: a row of 20,000,000
        // indices is 20 MB kept as indices and 80 MB expanded to RGB.
        usable("palette_long_row_indexed", stored_palette(20000000, 1, zlib_zeros(20000000)), "PDF", 0, true, Flate,
               1, PHOTOMETRIC_PALETTE, false, false, 20000000),
        refused("palette_long_row_expanded", stored_palette(20000000, 1, zlib_zeros(20000000)), "PS", false, 1,
                "ERROR: A TIFF image of 20000000 x 1 pixels cannot come from its "),
        refused("gray_row_of_90_mb", stored(90000000, 1, 1, 8, COMPRESSION_ADOBE_DEFLATE, zlib_zeros(90000000)),
                "PDF", true, 1, "ERROR: A TIFF image of 90000000 x 1 pixels cannot come from its "),
        // Pages real tools write are taken whatever their compression, up to the decoded size
        // of the largest page the rasterizer writes: a blank A4 page at 600 dpi in Zstd or LZMA,
        // a blank 1000 x 100000 fax page in one strip or in the library's default strips.
        usable("zstd_a4_600_dpi", blank(4960, 7016, 3, COMPRESSION_ZSTD), "PDF", 0, true, Flate, 3, PHOTOMETRIC_RGB,
               false, false, 14880),
        usable("lzma_a4_600_dpi", blank(4960, 7016, 3, COMPRESSION_LZMA, 64), "PS", 0, true, Flate, 3,
               PHOTOMETRIC_RGB, false, false, 14880),
        usable("g4_100000_rows", blank_fax(1000, 100000), "PS", 0, true, Flate, 1, PHOTOMETRIC_MINISWHITE, true,
               false, 125),
        usable("g4_100000_rows_default_strips", with(blank_fax(1000, 100000), [](Page &p) { p.rows_per_strip = 65; }),
               "PDF", 0, true, Flate, 1, PHOTOMETRIC_MINISWHITE, true, false, 125),
        // A palette with an alpha is composited as RGB, indexed or not: an index cannot be.
        usable("palette_alpha_indexed", palette_alpha(10, 4), "PDF", 85, true, Dct, 3, PHOTOMETRIC_PALETTE, false,
               true, 30),
        usable("palette_alpha_expanded", palette_alpha(10, 4), "PS", 85, false, Dct, 3, PHOTOMETRIC_PALETTE, false,
               true, 30),
        refused("palette_two_samples_no_alpha", with(palette(8, 8), [](Page &p) { p.spp = 2; p.data = pattern(8, 8, 2); }),
                "PDF", true, 99, "ERROR: UNSUPPORTED COLORSPACE FOR PDF (SPP = 2)\n"),
        // What a blank page of the largest size the rasterizer writes holds: a few kilobytes of
        // fax data, or deflate data near its best ratio beyond the allowance every page has.
        usable("fax_blank_16000", blank_fax(16000, 16000), "PDF", 0, true, G4, 1, PHOTOMETRIC_MINISWHITE, true, false,
               2000),
        usable("fax_blank_16000_decoded", blank_fax(16000, 16000), "PS", 0, true, Flate, 1, PHOTOMETRIC_MINISWHITE,
               true, false, 2000),
        usable("deflate_blank_80_mb", stored(16000, 5000, 1, 8, COMPRESSION_ADOBE_DEFLATE, zlib_zeros(80000000)), "PS",
               0, true, Flate, 1, PHOTOMETRIC_MINISWHITE, true, false, 16000)),
    [](const ::testing::TestParamInfo<LayoutCase> &i) { return std::string(i.param.name); });

} // namespace

// An alpha composites each pixel onto the paper: white is sample value 255 in RGB, min-is-black
// gray and palette colours, 0 in min-is-white gray and CMYK, which count ink. Associated alpha
// (premultiplied) adds the paper's share, c + paper * (255 - a) / 255, at most 255;
// unassociated mixes, (c * a + paper * (255 - a)) / 255 rounded to the nearest.
TEST_F(TiffFixture, AlphaIsCompositedOntoThePaper)
{
    struct Case {
        const char *name;
        uint16_t photometric;
        uint16_t extra;
        Bytes samples;  // one row: colour samples (or an index) and an alpha per pixel
        Bytes shown;    // the row written
    } cases[] = {
        {"rgb_associated", PHOTOMETRIC_RGB, EXTRASAMPLE_ASSOCALPHA,
         {10, 20, 30, 255, 0, 0, 0, 0, 64, 32, 0, 128, 200, 90, 0, 100},
         {10, 20, 30, 255, 255, 255, 191, 159, 127, 255, 245, 155}},
        {"rgb_unassociated", PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA,
         {10, 20, 30, 255, 0, 0, 0, 0, 64, 32, 0, 128, 200, 90, 0, 100},
         {10, 20, 30, 255, 255, 255, 159, 143, 127, 233, 190, 155}},
        {"gray_associated", PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_ASSOCALPHA, {0, 0, 100, 51, 40, 255},
         {255, 255, 40}},
        {"gray_unassociated", PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA, {0, 0, 100, 51, 40, 255},
         {255, 224, 40}},
        // Min-is-white: the paper is 0, then the row is inverted as every min-is-white row.
        {"min_is_white_associated", PHOTOMETRIC_MINISWHITE, EXTRASAMPLE_ASSOCALPHA, {0, 0, 100, 128, 40, 255},
         {255, 155, 215}},
        {"min_is_white_unassociated", PHOTOMETRIC_MINISWHITE, EXTRASAMPLE_UNASSALPHA, {255, 0, 200, 128, 40, 255},
         {255, 155, 215}},
        {"cmyk_associated", PHOTOMETRIC_SEPARATED, EXTRASAMPLE_ASSOCALPHA,
         {0, 0, 0, 0, 0, 100, 50, 25, 13, 128, 255, 128, 0, 9, 255}, {0, 0, 0, 0, 100, 50, 25, 13, 255, 128, 0, 9}},
        {"cmyk_unassociated", PHOTOMETRIC_SEPARATED, EXTRASAMPLE_UNASSALPHA,
         {255, 255, 255, 255, 0, 200, 100, 50, 25, 128, 255, 128, 0, 9, 255},
         {0, 0, 0, 0, 100, 50, 25, 13, 255, 128, 0, 9}},
        // Index 1 is red 10, green 245, blue 128 (palette() below).
        {"palette_associated", PHOTOMETRIC_PALETTE, EXTRASAMPLE_ASSOCALPHA, {1, 255, 1, 0, 1, 128},
         {10, 245, 128, 255, 255, 255, 137, 255, 255}},
        {"palette_unassociated", PHOTOMETRIC_PALETTE, EXTRASAMPLE_UNASSALPHA, {1, 255, 1, 0, 1, 128},
         {10, 245, 128, 255, 255, 255, 132, 250, 191}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Page p = gray(1, 1, c.photometric);
        p.spp = static_cast<uint16_t>(c.photometric == PHOTOMETRIC_RGB ? 4 : c.photometric == PHOTOMETRIC_SEPARATED ? 5 : 2);
        p.width = static_cast<uint32_t>(c.samples.size() / p.spp);
        p.extra = {c.extra};
        p.data = c.samples;
        if (c.photometric == PHOTOMETRIC_PALETTE) {
            p.cmap.assign(768, 0);
            p.cmap[1] = 10 * 257;
            p.cmap[256 + 1] = 245 * 257;
            p.cmap[512 + 1] = 128 * 257;
        }
        std::string path = tif("alpha.tif", {p});
        TIFF *t = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(t, nullptr);
        LayoutRequest request;  // indexed: the palette is expanded all the same
        TiffLayout l = tiff_layout(t, request);
        ASSERT_EQ(l.result, 0) << l.message;
        ASSERT_EQ(l.row_size, c.shown.size());
        ImageRows rows;
        ASSERT_EQ(rows.allocate(l), 0);
        EXPECT_GE(read_image_row(t, 0, l, rows), 0);
        TIFFClose(t);
        EXPECT_EQ(Bytes(rows.row, rows.row + l.row_size), c.shown);
    }
}

// What the pages of one file may cost together: each byte of strip data buys once, whichever
// directories point at it; a refused page costs nothing.
TEST(PageLedger, PagesOfAFileShareWhatTheirStripsCanGive)
{
    struct Step {
        uint64_t rows, row_bytes;
        std::vector<ByteSpan> spans;
        bool admitted;
        uint16_t compression = COMPRESSION_ADOBE_DEFLATE;
    };
    auto deflate = [](uint64_t rows, uint64_t row_bytes, std::vector<ByteSpan> spans, bool admitted) {
        return Step{rows, row_bytes, std::move(spans), admitted};
    };
    auto stored = [](uint64_t rows, uint64_t row_bytes, std::vector<ByteSpan> spans, bool admitted) {
        return Step{rows, row_bytes, std::move(spans), admitted, COMPRESSION_NONE};
    };
    // Two of them pass the free share and what 300,000 bytes buy, not what 600,000 do.
    const uint64_t large = 600000000;
    const struct {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"two large pages on the same bytes", {deflate(1, large, {{100, 300100}}, true),
                                               deflate(1, large, {{100, 300100}}, false)}},
        {"two large pages on bytes of their own", {deflate(1, large, {{100, 300100}}, true),
                                                   deflate(1, large, {{300100, 600100}}, true)}},
        {"overlapping strips buy their new bytes only", {deflate(1, large, {{100, 200100}}, true),
                                                         deflate(1, large, {{100, 200101}}, false),
                                                         deflate(1, large, {{100, 500100}}, true)}},
        {"rows beyond the free ones", {stored(page_free_rows, 1, {{0, 10}}, true),
                                       stored(11, 1, {{0, 10}}, false),
                                       stored(10, 1, {{0, 10}}, true)}},
        // Narrow rows of a compression that fills many from a byte: at most eight a byte.
        {"eight narrow rows a byte", {deflate(page_free_rows + 80, 1, {{0, 10}}, true),
                                      deflate(1, 1, {{0, 10}}, false)}},
        {"a refused page costs nothing", {deflate(1, page_free_decoded + 2000, {{0, 1}}, false),
                                          deflate(1, page_free_decoded, {{0, 1}}, true)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PageLedger ledger;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step &s = c.steps[i];
            PageDemand d;
            d.compression = s.compression;
            d.rows = s.rows;
            d.row_bytes = s.row_bytes;
            EXPECT_EQ(s.admitted, ledger.admit(d, s.spans)) << "page " << i + 1;
        }
    }
    // What one page holds is bounded on its own.
    PageDemand held;
    held.rows = 1;
    held.row_bytes = 1;
    held.held = page_held_limit + 1;
    EXPECT_FALSE(page_cost_acceptable(held, {{0, 1000000}}));
    held.held = page_held_limit;
    EXPECT_TRUE(page_cost_acceptable(held, {{0, 1000000}}));
}

// Pages whose own strip bytes can code them at their compression's best cost a file nothing of
// its free share, however many there are: the blank A4 pages of real fax files (sizes as
// Ghostscript's tiffg4 device and tiffcp write them). Pages that their bytes cannot pay for
// still share it, and so are refused once it is spent.
TEST(PageLedger, LongFilesOfPagesTheirBytesPayForAreTakenWhole)
{
    const struct {
        const char *name;
        uint16_t compression;
        uint64_t rows, row_bytes, strip_bytes;
        uint32_t pages;
        uint32_t admitted;  // pages admitted, in order
    } cases[] = {
        {"G4 blank A4 300 dpi", COMPRESSION_CCITTFAX4, 3508, 310, 442, 5000, 5000},
        {"G4 blank A4 600 dpi", COMPRESSION_CCITTFAX4, 7017, 620, 881, 2000, 2000},
        {"G3 2D blank A4 300 dpi", COMPRESSION_CCITTFAX3, 3508, 310, 8528, 5000, 5000},
        {"Deflate blank A4 300 dpi", COMPRESSION_ADOBE_DEFLATE, 3508, 310, 1408, 5000, 5000},
        {"LZW blank A4 300 dpi", COMPRESSION_LZW, 3508, 310, 2198, 5000, 5000},
        {"PackBits blank A4 300 dpi", COMPRESSION_PACKBITS, 3508, 310, 21342, 5000, 5000},
        // More than eight rows a byte: the free rows are spent by the 388th page.
        {"G4 rows beyond a bit each", COMPRESSION_CCITTFAX4, 3508, 310, 100, 1000, 387},
        // Rows of a page wider than the rasterizer writes: the free bytes last one page.
        {"G4 blank rows of a million pixels", COMPRESSION_CCITTFAX4, 3536, 125000, 442, 10, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PageLedger ledger;
        PageDemand d;
        d.compression = c.compression;
        d.rows = c.rows;
        d.row_bytes = c.row_bytes;
        uint32_t admitted = 0;
        for (uint64_t page = 0; page < c.pages; ++page) {
            const uint64_t at = 1000 + page * (c.strip_bytes + 1000);
            if (!ledger.admit(d, {{at, at + c.strip_bytes}}))
                break;
            ++admitted;
        }
        EXPECT_EQ(c.admitted, admitted);
    }
}
