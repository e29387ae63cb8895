#include "image_ahead.h"
#include "child_run.h"
#include "helpers.h"
#include "out_stream.h"
#include "ps_dump.h"
#include "rasterdoc.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <sys/resource.h>
#include <zlib.h>

using namespace rdtest;

namespace {

struct DumpRun {
    int result;
    std::string out;  // what pdf_dump printed
};

DumpRun dump(const std::vector<std::string> &files, const std::string &pdf, int quality = 0, int palette = 1)
{
    std::vector<const char *> names;
    for (const auto &f : files)
        names.push_back(f.c_str());
    testing::internal::CaptureStdout();
    int r = pdf_dump(pdf.c_str(), static_cast<int>(names.size()), names.data(), quality, palette, nullptr);
    return {r, testing::internal::GetCapturedStdout()};
}

Page rgb_page(uint32_t w, uint32_t h, unsigned seed = 0)
{
    Page p;
    p.width = w;
    p.height = h;
    p.rows_per_strip = 1;  // as the driver writes RGB pages
    p.data = pattern(w, h, 3, seed);
    return p;
}

Page gray_page(uint32_t w, uint32_t h, uint16_t photometric = PHOTOMETRIC_MINISBLACK)
{
    Page p;
    p.width = w;
    p.height = h;
    p.spp = 1;
    p.photometric = photometric;
    p.data = pattern(w, h, 1, 5);
    return p;
}

Page g4_page(uint32_t w, uint32_t h, uint16_t photometric = PHOTOMETRIC_MINISBLACK)
{
    Page p;
    p.width = w;
    p.height = h;
    p.spp = 1;
    p.bps = 1;
    p.photometric = photometric;
    p.compression = COMPRESSION_CCITTFAX4;
    p.data = bilevel(w, h);  // 1 bits are the marks
    if (photometric == PHOTOMETRIC_MINISBLACK)
        for (auto &b : p.data)
            b = static_cast<unsigned char>(~b);  // min-is-black: 1 = white paper
    return p;
}

Page palette_page(uint32_t w, uint32_t h)
{
    Page p;
    p.width = w;
    p.height = h;
    p.spp = 1;
    p.photometric = PHOTOMETRIC_PALETTE;
    p.cmap.resize(768);
    for (int i = 0; i < 256; ++i) {
        p.cmap[i] = static_cast<uint16_t>(i * 257);               // red = index
        p.cmap[256 + i] = static_cast<uint16_t>((255 - i) * 257); // green = 255 - index
        p.cmap[512 + i] = static_cast<uint16_t>(65535 - i * 100); // blue: scaled and truncated
    }
    p.data = pattern(w, h, 1, 9);
    return p;
}

// The page of one row per PackBits strip, except that strip `bad` ends after one byte, so
// reading that row fails part way.
bool write_broken_rows(const std::string &path, const Page &p, uint32_t bad)
{
    TIFF *t = TIFFOpen(path.c_str(), "w");
    if (!t)
        return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bps);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
    if (!p.cmap.empty())
        TIFFSetField(t, TIFFTAG_COLORMAP, p.cmap.data(), p.cmap.data() + 256, p.cmap.data() + 512);
    bool ok = true;
    for (uint32_t y = 0; y < p.height; ++y) {
        Bytes raw;  // PackBits literal runs of at most 128 bytes
        const unsigned char *row = p.data.data() + y * p.row_bytes();
        size_t n = y == bad ? 1 : p.row_bytes();
        for (size_t i = 0; i < n; i += 128) {
            size_t len = std::min<size_t>(128, n - i);
            raw.push_back(static_cast<unsigned char>(len - 1));
            raw.insert(raw.end(), row + i, row + i + len);
        }
        ok = ok && TIFFWriteRawStrip(t, y, raw.data(), static_cast<tmsize_t>(raw.size())) >= 0;
    }
    ok = ok && TIFFWriteDirectory(t);
    TIFFClose(t);
    return ok;
}

// What `tiffcp -c jpeg` makes of an RGB page: JPEG-compressed YCbCr, subsampled.
Page ycbcr_page(uint32_t w, uint32_t h)
{
    Page p = rgb_page(w, h, 6);
    p.compression = COMPRESSION_JPEG;
    p.photometric = PHOTOMETRIC_YCBCR;
    p.rows_per_strip = 16;
    return p;
}

// The file as parsed by the test: object offsets from the cross-reference section.
struct PdfFile {
    std::string bytes;
    long long startxref = -1;
    int xref_count = 0;
    std::vector<long long> offsets;  // index n: offset of object n (0 unused)
    std::string trailer;

    std::string object(int n) const
    {
        size_t start = static_cast<size_t>(offsets.at(n));
        size_t end = bytes.find("endobj\n", start);
        return bytes.substr(start, end == std::string::npos ? std::string::npos : end + 7 - start);
    }
};

// Parses the cross-reference section and checks the layout the writer guarantees; failures
// are reported through gtest.
PdfFile parse_pdf(const std::string &path)
{
    PdfFile f;
    f.bytes = read_text(path);
    const std::string &b = f.bytes;
    EXPECT_EQ(b.substr(0, 15), std::string("%PDF-1.3\n%\xC6\xCD\xD3\xC4\n", 15));
    EXPECT_GE(b.size(), 6u);
    if (b.size() < 6)
        return f;
    EXPECT_EQ(b.substr(b.size() - 6), "%%EOF\n");
    size_t sx = b.rfind("startxref\n");
    if (sx == std::string::npos) {
        ADD_FAILURE() << "no startxref";
        return f;
    }
    f.startxref = std::stoll(b.substr(sx + 10));
    EXPECT_EQ(b.substr(sx + 10), std::to_string(f.startxref) + "\n%%EOF\n");
    EXPECT_EQ(b.substr(f.startxref, 7), "xref\n0 ");
    size_t line = f.startxref + 7;
    f.xref_count = std::stoi(b.substr(line));
    size_t entries = b.find('\n', line) + 1;
    EXPECT_EQ(b.substr(entries, 20), "0000000000 65535 f \n");
    f.offsets.push_back(0);
    for (int n = 1; n < f.xref_count; ++n) {
        std::string e = b.substr(entries + 20 * n, 20);
        EXPECT_TRUE(e.find_first_not_of("0123456789") == 10 && e.substr(10) == " 00000 n \n")
            << "entry " << n << ": " << e;
        long long off = std::stoll(e.substr(0, 10));
        f.offsets.push_back(off);
        std::string head = std::to_string(n) + " 0 obj\n";
        EXPECT_EQ(b.substr(off, head.size()), head) << "entry " << n;
    }
    size_t trailer = entries + 20 * f.xref_count;
    EXPECT_EQ(b.substr(trailer, 8), "trailer\n");
    f.trailer = b.substr(trailer, sx - trailer);
    return f;
}

struct ImageInfo {
    int page;
    std::string type, color, comp, bpc, enc;
    int width, height;
};

std::vector<ImageInfo> list_images(const std::string &pdf)
{
    std::vector<ImageInfo> list;
    RunResult r = run("pdfimages -list '" + pdf + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        ImageInfo i;
        if (!(l >> i.page >> i.type))  // header lines start with words
            continue;
        std::string num = i.type;
        l >> i.type >> i.width >> i.height >> i.color >> i.comp >> i.bpc >> i.enc;
        list.push_back(i);
    }
    return list;
}

std::string qpdf_check(const std::string &pdf, int *status)
{
    RunResult r = run("qpdf --check '" + pdf + "'");
    *status = r.status;
    return r.out;
}

class PdfDump : public TiffFixture {
protected:
    std::string pdf = dir / "out.pdf";
};

// ---------------------------------------------------------------- document structure

TEST_F(PdfDump, NoPagesGivesTheEightFixedObjects)
{
    DumpRun r = dump({}, pdf);
    ASSERT_EQ(r.result, 0) << r.out;
    PdfFile f = parse_pdf(pdf);
    EXPECT_EQ(f.xref_count, 9);
    EXPECT_NE(f.trailer.find("/Size 9\n"), std::string::npos);
    EXPECT_NE(f.trailer.find("/Info 8 0 R\n"), std::string::npos);
    EXPECT_EQ(f.object(3), "3 0 obj\n<<\n/Type /Pages\n/MediaBox [ 0 0 0 0 ]\n/Count 0\n/Kids [ ]\n>>\nendobj\n");
    EXPECT_EQ(f.object(4), "4 0 obj\n[ /PDF /Text /ImageC ]\nendobj\n");
    // "/CreationDate (Www Mmm dd hh:mm:ss yyyy)", as asctime writes it, without its line end.
    std::string info = f.object(8);
    size_t at = info.find("/Creator (Veltro)\n/Producer (Veltro)\n/CreationDate (");
    ASSERT_NE(at, std::string::npos) << info;
    std::string date = info.substr(at + 52);
    char day[4], month[4];
    int dd, hh, mm, ss, yyyy, used = 0;
    EXPECT_EQ(sscanf(date.c_str(), "%3s %3s %d %d:%d:%d %d)\n>>\nendobj\n%n", day, month, &dd, &hh, &mm, &ss,
                     &yyyy, &used),
              7)
        << date;
    EXPECT_EQ(static_cast<size_t>(used), date.size()) << date;
    // The encoding: codes 32 to 255 on one line, closed by "]>>".
    std::string enc = f.object(7);
    EXPECT_EQ(enc.rfind("7 0 obj\n<<\n/Type /Encoding\n/Differences [32 /space/exclam", 0), 0u);
    EXPECT_NE(enc.find("/section/dieresis/copyright"), std::string::npos);
    EXPECT_NE(enc.find("/thorn/ydieresis]>>\nendobj\n"), std::string::npos);
    int status;
    std::string out = qpdf_check(pdf, &status);
    EXPECT_TRUE(status == 0 || status == 3) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

struct StructureCase {
    int palette_flag;
    std::vector<int> page_objects;
    int info;
};

void PrintTo(const StructureCase &c, std::ostream *os) { *os << c.palette_flag; }

class Structure : public PdfDump, public ::testing::WithParamInterface<StructureCase> {};

TEST_P(Structure, ThreeRgbPagesAreNumberedAndCrossReferenced)
{
    const StructureCase &c = GetParam();
    std::string a = tif("a.tif", {rgb_page(30, 20, 1)});
    std::string b = tif("b.tif", {rgb_page(30, 20, 2)});
    DumpRun r = dump({a, b, a}, pdf, 0, c.palette_flag);
    ASSERT_EQ(r.result, 0) << r.out;
    PdfFile f = parse_pdf(pdf);
    EXPECT_EQ(f.xref_count, c.info + 1);
    EXPECT_NE(f.trailer.find("/Size " + std::to_string(c.info + 1) + "\n"), std::string::npos);
    EXPECT_NE(f.trailer.find("/Info " + std::to_string(c.info) + " 0 R\n"), std::string::npos);
    std::string kids = "/Kids [ ";
    for (int p : c.page_objects)
        kids += std::to_string(p) + " 0 R ";
    EXPECT_NE(f.object(3).find("/MediaBox [ 0 0 30 20 ]\n/Count 3\n" + kids + "]\n"), std::string::npos)
        << f.object(3);
    for (size_t i = 0; i < c.page_objects.size(); ++i) {
        int P = c.page_objects[i];
        std::string im = "/Im" + std::to_string(i + 1);
        EXPECT_EQ(f.object(P), std::to_string(P) + " 0 obj\n<<\n/Type /Page\n/Parent 3 0 R\n"
                                   "/Resources << /Font << /F1 6 0 R >> /XObject << " + im + " " +
                                   std::to_string(P + 3) + " 0 R >> /ProcSet 4 0 R >>\n/Annots [ ]\n/Contents " +
                                   std::to_string(P + 1) + " 0 R\n>>\nendobj\n");
        // Content stream: "endstream" right behind the data; image: a line feed before it.
        long long clen = std::stoll(f.object(P + 2).substr(std::to_string(P + 2).size() + 7));
        std::string content = f.object(P + 1);
        size_t data = content.find("stream\n") + 7;
        EXPECT_EQ(content.substr(data + clen), "endstream\nendobj\n");
        long long ilen = std::stoll(f.object(P + 4).substr(std::to_string(P + 4).size() + 7));
        std::string image = f.object(P + 3);
        EXPECT_NE(image.find("/Name " + im + "\n/Width 30\n/Height 20\n/BitsPerComponent 8\n"
                             "/ColorSpace /DeviceRGB\n/Filter /FlateDecode\n>>\nstream\n"),
                  std::string::npos)
            << image;
        data = image.find("stream\n") + 7;
        EXPECT_EQ(image.substr(data + ilen), "\nendstream\nendobj\n");
        if (c.palette_flag == 1) {
            for (int e = P + 5; e <= P + 7; ++e)
                EXPECT_EQ(f.object(e), std::to_string(e) + " 0 obj\nendobj\n");
        }
    }
    int status;
    std::string out = qpdf_check(pdf, &status);
    if (c.palette_flag == 1) {
        // qpdf warns about the empty objects, and about nothing else.
        EXPECT_EQ(status, 3) << out;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line))
            if (line.find("WARNING") != std::string::npos) {
                EXPECT_NE(line.find("empty object treated as null"), std::string::npos) << line;
            }
    } else {
        EXPECT_EQ(status, 0) << out;
    }
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(PaletteFlag, Structure,
                         ::testing::Values(StructureCase{1, {8, 16, 24}, 32}, StructureCase{0, {8, 13, 18}, 23}));

TEST(PdfXref, EntriesAreTwentyBytesUpToTenDigits)
{
    char e[21];
    ASSERT_EQ(pdf_xref_entry(e, 15), 0);
    EXPECT_STREQ(e, "0000000015 00000 n \n");
    ASSERT_EQ(pdf_xref_entry(e, 1234567890LL), 0);  // above 1 GB
    EXPECT_STREQ(e, "1234567890 00000 n \n");
    ASSERT_EQ(pdf_xref_entry(e, 5000000000LL), 0);  // above 4 GB
    EXPECT_STREQ(e, "5000000000 00000 n \n");
    ASSERT_EQ(pdf_xref_entry(e, 9999999999LL), 0);
    EXPECT_EQ(strlen(e), 20u);
    std::strcpy(e, "untouched");
    EXPECT_EQ(pdf_xref_entry(e, 10000000000LL), -1);
    EXPECT_EQ(pdf_xref_entry(e, -1), -1);
    EXPECT_STREQ(e, "untouched");
}

TEST_F(PdfDump, ManyPagesFromOneFileGrowTheOffsetTable)
{
    // Each directory as wide as its number, so that every page shows which one it holds.
    std::vector<Page> pages;
    for (uint32_t i = 1; i <= 60; ++i)
        pages.push_back(gray_page(i, 4));
    std::string many = tif("many.tif", pages);
    DumpRun r = dump({many, many}, pdf);
    ASSERT_EQ(r.result, 0) << r.out;
    PdfFile f = parse_pdf(pdf);
    EXPECT_EQ(f.xref_count, 8 + 8 * 120 + 1);
    RunResult info = run("pdfinfo '" + pdf + "'");
    EXPECT_NE(info.out.find("Pages:           120\n"), std::string::npos) << info.out;
    auto images = list_images(pdf);
    ASSERT_EQ(images.size(), 120u);
    for (int i = 0; i < 120; ++i)
        EXPECT_EQ(images[i].width, i % 60 + 1) << "page " << i + 1;

    // The directory walk stops at its cap (65535; lowered here to keep the file small).
    tiff_max_directories = 7;
    r = dump({many}, pdf);
    tiff_max_directories = 65535;
    ASSERT_EQ(r.result, 0) << r.out;
    EXPECT_EQ(parse_pdf(pdf).xref_count, 8 + 8 * 7 + 1);
}

// ---------------------------------------------------------------- pixels, judged by poppler

struct PixelCase {
    const char *name;
    Page page;
    int quality;
    int palette_flag;
    const char *color, *bpc, *enc;
    const char *dict_line;  // a line the image dictionary must hold
    double tolerance;       // mean absolute difference allowed (0: exact)
};

void PrintTo(const PixelCase &c, std::ostream *os) { *os << c.name; }

// Sample v of pixel i of page p on the paper: composited with the pixel's alpha, if any.
unsigned char alpha_on_paper(const Page &p, size_t i, unsigned char v, unsigned paper)
{
    if (p.extra.empty())
        return v;
    return on_paper(v, p.data[p.spp * i + p.spp - 1], p.extra[0] == EXTRASAMPLE_ASSOCALPHA, paper);
}

// What the page must look like on screen, as gray or RGB bytes.
Bytes expected_pixels(const Page &p, bool gray)
{
    Bytes out;
    const size_t n = static_cast<size_t>(p.width) * p.height;
    for (size_t i = 0; i < n; ++i) {
        size_t x = i % p.width, y = i / p.width;
        if (p.bps == 1) {
            size_t rb = (p.width + 7) / 8;
            bool bit = p.data[y * rb + x / 8] & (0x80 >> (x % 8));
            bool white = p.photometric == PHOTOMETRIC_MINISBLACK ? bit : !bit;
            out.push_back(white ? 255 : 0);
        } else if (p.photometric == PHOTOMETRIC_PALETTE) {
            unsigned idx = p.data[p.spp * i];
            for (int c = 0; c < 3; ++c)
                out.push_back(alpha_on_paper(p, i, static_cast<unsigned char>(p.cmap[256 * c + idx] * 255u / 65535u),
                                             255));
        } else if (p.spp - p.extra.size() == 1) {
            const bool white_is_0 = p.photometric == PHOTOMETRIC_MINISWHITE;
            const unsigned char v = alpha_on_paper(p, i, p.data[p.spp * i], white_is_0 ? 0 : 255);
            out.push_back(white_is_0 ? 255 - v : v);
        } else {
            for (int c = 0; c < 3; ++c)
                out.push_back(alpha_on_paper(p, i, p.data[p.spp * i + c], 255));
        }
    }
    (void)gray;
    return out;
}

class Pixels : public PdfDump, public ::testing::WithParamInterface<PixelCase> {};

TEST_P(Pixels, RenderedPageEqualsTheSourceImage)
{
    const PixelCase &c = GetParam();
    std::string page = tif("page.tif", {c.page});
    DumpRun r = dump({page}, pdf, c.quality, c.palette_flag);
    ASSERT_EQ(r.result, 0) << r.out;
    parse_pdf(pdf);
    auto images = list_images(pdf);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].width, static_cast<int>(c.page.width));
    EXPECT_EQ(images[0].height, static_cast<int>(c.page.height));
    EXPECT_EQ(images[0].color, c.color);
    EXPECT_EQ(images[0].bpc, c.bpc);
    EXPECT_EQ(images[0].enc, c.enc);
    EXPECT_NE(read_text(pdf).find(c.dict_line), std::string::npos) << c.dict_line;

    bool gray = c.page.spp - c.page.extra.size() == 1 && c.page.photometric != PHOTOMETRIC_PALETTE;
    Bytes want = expected_pixels(c.page, gray);

    // The image as pdfimages decodes it: equal to the source (Flate, CCITT), or close (DCT).
    ASSERT_EQ(run("pdfimages -png '" + pdf + "' '" + dir / "x" + "'").status, 0);
    RunResult raw = run("convert '" + dir / "x-000.png" + "' -depth 8 " + (gray ? "gray:-" : "rgb:-"));
    Bytes extracted(raw.out.begin(), raw.out.end());
    ASSERT_EQ(extracted.size(), want.size());
    if (c.tolerance == 0)
        EXPECT_EQ(extracted, want);
    else
        EXPECT_LT(mean_abs_diff(extracted, want), c.tolerance);

    // The page as pdftoppm draws it (fixtures are 72 dpi: one pixel per point). Poppler
    // resamples even at this scale (a blend of up to a pixel's width, growing across the
    // row), so the judge is the mean difference, with bounds well below what an inverted
    // (about 100 and more) or channel-swapped image gives, and the share of light pixels.
    Pnm img = render(pdf, 1, 72, gray, dir.path());
    ASSERT_EQ(img.width, static_cast<int>(c.page.width));
    ASSERT_EQ(img.height, static_cast<int>(c.page.height));
    ASSERT_EQ(img.pixels.size(), want.size());
    EXPECT_LT(mean_abs_diff(img.pixels, want), c.page.bps == 1 ? 32 : 16 + c.tolerance);
    auto light = [](const Bytes &b) {
        return std::count_if(b.begin(), b.end(), [](unsigned char v) { return v >= 128; }) / double(b.size());
    };
    EXPECT_NEAR(light(img.pixels), light(want), 0.1);
    if (c.page.bps == 1) {
        // White paper: most of the page is white.
        EXPECT_GT(light(img.pixels), 0.6);
    }
}

Page with(Page p, void (*change)(Page &))
{
    change(p);
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Pixels,
    ::testing::Values(
        PixelCase{"rgb", rgb_page(61, 43), 0, 1, "rgb", "8", "image", "/ColorSpace /DeviceRGB\n", 0},
        PixelCase{"gray", gray_page(61, 43), 0, 1, "gray", "8", "image", "/ColorSpace /DeviceGray\n", 0},
        PixelCase{"gray_min_is_white", gray_page(61, 43, PHOTOMETRIC_MINISWHITE), 0, 1, "gray", "8", "image",
                  "/ColorSpace /DeviceGray\n", 0},
        PixelCase{"g4_min_is_black", g4_page(203, 97), 0, 1, "gray", "1", "ccitt",
                  "/DecodeParms << /K -1 /BlackIs1 true /Columns 203 /Rows 97 >>\n", 0},
        PixelCase{"g4_min_is_white", g4_page(203, 97, PHOTOMETRIC_MINISWHITE), 0, 1, "gray", "1", "ccitt",
                  "/DecodeParms << /K -1 /Columns 203 /Rows 97 >>\n", 0},
        PixelCase{"g4_fill_order_2", with(g4_page(203, 97), [](Page &p) { p.fillorder = FILLORDER_LSB2MSB; }), 0,
                  1, "gray", "1", "ccitt", "/Filter /CCITTFaxDecode\n", 0},
        PixelCase{"g4_two_strips", with(g4_page(203, 97), [](Page &p) { p.rows_per_strip = 50; }), 0, 1, "gray",
                  "1", "image", "/BitsPerComponent 1\n/ColorSpace /DeviceGray\n/Filter /FlateDecode\n", 0},
        PixelCase{"g4_fax_width", g4_page(1728, 20), 0, 1, "gray", "1", "ccitt",
                  "/DecodeParms << /K -1 /BlackIs1 true /Rows 20 >>\n", 0},
        PixelCase{"palette_indexed", palette_page(61, 43), 85, 1, "index", "8", "image", "/ColorSpace 13 0 R\n", 0},
        PixelCase{"palette_expanded", palette_page(61, 43), 0, 0, "rgb", "8", "image", "/ColorSpace /DeviceRGB\n",
                  0},
        PixelCase{"palette_expanded_jpeg", palette_page(64, 48), 90, 0, "rgb", "8", "jpeg",
                  "/Filter /DCTDecode\n", 8},
        PixelCase{"rgb_jpeg", rgb_page(64, 48), 85, 1, "rgb", "8", "jpeg", "/Filter /DCTDecode\n", 8},
        PixelCase{"gray_jpeg", gray_page(64, 48), 85, 1, "gray", "8", "jpeg", "/Filter /DCTDecode\n", 5},
        // Fax files carry T6Options, a 32-bit field; without Photometric the fax convention
        // (min-is-white) holds.
        PixelCase{"g4_fax_options_no_photometric",
                  with(g4_page(203, 97, PHOTOMETRIC_MINISWHITE), [](Page &p) {
                      p.t6_options = true;
                      p.photometric = no_photometric;
                  }),
                  0, 1, "gray", "1", "ccitt", "/DecodeParms << /K -1 /Columns 203 /Rows 97 >>\n", 0},
        // An index cannot be composited onto the paper: with an alpha the palette colours are
        // written as RGB whatever the flag.
        PixelCase{"palette_alpha_indexed", with(palette_page(61, 43), [](Page &p) {
                      p.spp = 2;
                      p.extra = {EXTRASAMPLE_UNASSALPHA};
                      p.data = pattern(61, 43, 2);
                  }), 0, 1, "rgb", "8", "image", "/ColorSpace /DeviceRGB\n", 0},
        PixelCase{"palette_alpha_expanded", with(palette_page(61, 43), [](Page &p) {
                      p.spp = 2;
                      p.extra = {EXTRASAMPLE_ASSOCALPHA};
                      p.data = pattern(61, 43, 2);
                  }), 0, 0, "rgb", "8", "image", "/ColorSpace /DeviceRGB\n", 0},
        PixelCase{"palette_flag_2", palette_page(61, 43), 0, 2, "rgb", "8", "image", "/ColorSpace /DeviceRGB\n", 0},
        PixelCase{"g4_with_quality_stays_ccitt", g4_page(100, 40), 85, 1, "gray", "1", "ccitt",
                  "/Filter /CCITTFaxDecode\n", 0},
        // Decoded rather than passed through, the fax file is still min-is-white.
        PixelCase{"g4_two_strips_fax_options_no_photometric",
                  with(g4_page(203, 97, PHOTOMETRIC_MINISWHITE), [](Page &p) {
                      p.rows_per_strip = 50;
                      p.t6_options = true;
                      p.photometric = no_photometric;
                  }),
                  0, 1, "gray", "1", "image", "/BitsPerComponent 1\n/ColorSpace /DeviceGray\n/Filter /FlateDecode\n", 0},
        // JPEG in TIFF is lossy already: the bound covers it, not a subsampled or mixed-up row.
        PixelCase{"ycbcr_jpeg", ycbcr_page(64, 48), 0, 1, "rgb", "8", "image",
                  "/Width 64\n/Height 48\n/BitsPerComponent 8\n/ColorSpace /DeviceRGB\n/Filter /FlateDecode\n", 8},
        PixelCase{"ycbcr_jpeg_dct", ycbcr_page(64, 48), 85, 1, "rgb", "8", "jpeg",
                  "/ColorSpace /DeviceRGB\n/Filter /DCTDecode\n", 10},
        // An alpha sample is composited onto white paper, not read as a fourth colour: RGB
        // stays RGB.
        PixelCase{"rgb_alpha", with(rgb_page(61, 43), [](Page &p) {
                      p.spp = 4;
                      p.extra = {EXTRASAMPLE_UNASSALPHA};
                      p.data = pattern(61, 43, 4);
                  }),
                  0, 1, "rgb", "8", "image", "/BitsPerComponent 8\n/ColorSpace /DeviceRGB\n", 0},
        PixelCase{"rgb_alpha_jpeg", with(rgb_page(64, 48), [](Page &p) {
                      p.spp = 4;
                      p.extra = {EXTRASAMPLE_ASSOCALPHA};
                      p.data = pattern(64, 48, 4);
                  }),
                  85, 1, "rgb", "8", "jpeg", "/ColorSpace /DeviceRGB\n/Filter /DCTDecode\n", 8},
        PixelCase{"gray_alpha_min_is_white", with(gray_page(61, 43, PHOTOMETRIC_MINISWHITE), [](Page &p) {
                      p.spp = 2;
                      p.extra = {EXTRASAMPLE_UNASSALPHA};
                      p.data = pattern(61, 43, 2);
                  }),
                  0, 1, "gray", "8", "image", "/ColorSpace /DeviceGray\n", 0}),
    [](const ::testing::TestParamInfo<PixelCase> &i) { return std::string(i.param.name); });

TEST_F(PdfDump, UndecodablePaletteRowsHoldNoHeapBytes)
{
    // The first row decodes one index and fails: the rest of it must not depend on what the
    // heap held, whatever that was.
    const uint32_t w = 300, h = 3;
    std::string broken = dir / "broken.tif";
    ASSERT_TRUE(write_broken_rows(broken, palette_page(w, h), 0));
    for (unsigned char dirt : {0xA5, 0x5A}) {
        SCOPED_TRACE(int(dirt));
        // Freed blocks of the index row's size, full of dirt, where the next allocations look.
        std::vector<void *> blocks;
        for (int i = 0; i < 16; ++i)
            blocks.push_back(memset(malloc(w), dirt, w));
        for (void *b : blocks)
            free(b);
        DumpRun r = dump({broken}, pdf, 0, 0);
        ASSERT_EQ(r.result, 0) << r.out;
        EXPECT_NE(r.out.find("ERROR: TIFF image is corrupt or does not exist.\n"), std::string::npos);
        RunResult data = run("qpdf --show-object=11 --filtered-stream-data '" + pdf + "'");
        ASSERT_EQ(data.out.size(), 3u * w * h);
        // Index 0 is red 0, green 255, blue 255.
        for (size_t x = 1; x < w; ++x) {
            ASSERT_EQ(static_cast<unsigned char>(data.out[3 * x]), 0) << x;
            ASSERT_EQ(static_cast<unsigned char>(data.out[3 * x + 1]), 255) << x;
            ASSERT_EQ(static_cast<unsigned char>(data.out[3 * x + 2]), 255) << x;
        }
    }
}

TEST_F(PdfDump, PaletteStreamHoldsTheScaledColorMap)
{
    Page p = palette_page(16, 16);
    DumpRun r = dump({tif("pal.tif", {p})}, pdf);
    ASSERT_EQ(r.result, 0) << r.out;
    PdfFile f = parse_pdf(pdf);
    EXPECT_EQ(f.object(13), "13 0 obj\n[/Indexed /DeviceRGB 255 14 0 R]\nendobj\n");
    RunResult table = run("qpdf --show-object=14 --filtered-stream-data '" + pdf + "'");
    ASSERT_EQ(table.status, 0);
    ASSERT_EQ(table.out.size(), 768u);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(static_cast<unsigned char>(table.out[3 * i]), i);
        EXPECT_EQ(static_cast<unsigned char>(table.out[3 * i + 1]), 255 - i);
        EXPECT_EQ(static_cast<unsigned char>(table.out[3 * i + 2]), (65535 - i * 100) * 255 / 65535);
    }
}

TEST_F(PdfDump, CmykSamplesPassUnchanged)
{
    Page p;
    p.width = 21;
    p.height = 9;
    p.spp = 4;
    p.photometric = PHOTOMETRIC_SEPARATED;
    p.data = pattern(21, 9, 4);
    DumpRun r = dump({tif("cmyk.tif", {p})}, pdf);
    ASSERT_EQ(r.result, 0) << r.out;
    auto images = list_images(pdf);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].color, "cmyk");
    EXPECT_EQ(images[0].comp, "4");
    RunResult data = run("qpdf --show-object=11 --filtered-stream-data '" + pdf + "'");
    ASSERT_EQ(data.status, 0);
    EXPECT_EQ(Bytes(data.out.begin(), data.out.end()), p.data);
}

// ---------------------------------------------------------------- pages and page box

TEST_F(PdfDump, MultiDirectoryFilesGiveOnePagePerDirectoryInTheBoxOfAllPages)
{
    // Every directory counts for the box: 90 wide from a.tif's second page, 40 high from its
    // fourth.
    std::string a = tif("a.tif", {rgb_page(40, 30, 1), rgb_page(90, 20, 2), gray_page(10, 10), gray_page(5, 40)});
    std::string b = tif("b.tif", {rgb_page(50, 20, 3)});
    DumpRun r = dump({a, b, a}, pdf);
    ASSERT_EQ(r.result, 0) << r.out;
    parse_pdf(pdf);
    RunResult info = run("pdfinfo '" + pdf + "'");
    EXPECT_NE(info.out.find("Pages:           9\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Page size:       90 x 40 pts"), std::string::npos) << info.out;
    auto images = list_images(pdf);
    ASSERT_EQ(images.size(), 9u);
    const int widths[] = {40, 90, 10, 5, 50, 40, 90, 10, 5};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(images[i].page, i + 1);
        EXPECT_EQ(images[i].width, widths[i]);
    }
    // A smaller page sits in the lower-left corner of the box.
    Pnm img = render(pdf, 3, 72, true, dir.path());
    ASSERT_EQ(img.width, 90);
    ASSERT_EQ(img.height, 40);
    Bytes src = pattern(10, 10, 1, 5);
    EXPECT_NEAR(img.pixels[30 * 90 + 0], src[0], 16);
    EXPECT_NEAR(img.pixels[39 * 90 + 9], src[9 * 10 + 9], 16);
    EXPECT_EQ(img.pixels[0], 255);  // above the image: paper
}

TEST_F(PdfDump, PageSizeFollowsResolutionAndUnit)
{
    Page a4 = g4_page(2480, 3508);
    a4.xres = a4.yres = 300;
    Page cm = gray_page(33, 22);
    cm.xres = cm.yres = 118;
    cm.resunit = RESUNIT_CENTIMETER;
    Page none = gray_page(44, 11);
    none.xres = 0;
    DumpRun r = dump({tif("a4.tif", {a4}), tif("cm.tif", {cm}), tif("none.tif", {none})}, pdf);
    ASSERT_EQ(r.result, 0) << r.out;
    EXPECT_NE(r.out.find("+ CCITT Fax G4 Data looks good, using direct passthrou mode...\n"), std::string::npos);
    PdfFile f = parse_pdf(pdf);
    EXPECT_NE(f.object(3).find("/MediaBox [ 0 0 595 841 ]\n"), std::string::npos);
    const std::pair<int, const char *> cms[] = {{9, "595.200000 0.0 0.0 841.920000 0.0 0.0 cm\n"},
                                                // 118 pixels per centimetre.
                                                {17, "7.927399 0.0 0.0 5.284933 0.0 0.0 cm\n"},
                                                // No resolution of its own: the 118 read last,
                                                // and a missing unit counts as inch.
                                                {25, "26.847458 0.0 0.0 6.711864 0.0 0.0 cm\n"}};
    for (const auto &[obj, line] : cms) {
        RunResult c = run("qpdf --show-object=" + std::to_string(obj) + " --filtered-stream-data '" + pdf + "'");
        EXPECT_EQ(c.out, std::string("q\n") + line + "/Im" + std::to_string(obj / 8) + " Do\nQ\n");
    }
    // The A4 page at 300 dpi: white paper, black frame.
    Pnm img = render(pdf, 1, 36, true, dir.path());
    ASSERT_GT(img.width, 0);
    EXPECT_EQ(img.pixels[img.width * (img.height / 2) + img.width / 3 + 1], 255);
}

// ---------------------------------------------------------------- failures

struct FailureCase {
    const char *name;
    std::vector<Page> bad;  // directories of the failing page file
    int result;
    const char *message;
    bool (*patch)(const std::string &path) = nullptr;  // makes the header hostile
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class Failures : public PdfDump, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, RefusedDocumentIsDeleted)
{
    const FailureCase &c = GetParam();
    std::string good = tif("good.tif", {rgb_page(20, 10)});
    std::string bad = tif("bad.tif", c.bad);
    if (c.patch) {
        ASSERT_TRUE(c.patch(bad));
    }
    DumpRun r = dump({good, bad}, pdf);
    EXPECT_EQ(r.result, c.result);
    std::string msg = c.message;
    if (size_t at = msg.find('@'); at != std::string::npos)
        msg.replace(at, 1, bad);
    EXPECT_NE(r.out.find(msg), std::string::npos) << r.out;
    EXPECT_FALSE(exists(pdf));
}

bool strip_beyond_file(const std::string &path)
{
    return patch_tiff_field(path, TIFFTAG_STRIPBYTECOUNTS, 0, 3000000000u);
}

bool palette_65281_samples(const std::string &path)
{
    return patch_tiff_field(path, TIFFTAG_SAMPLESPERPIXEL, 0, 65281);
}

bool eight_bits(const std::string &path)
{
    return patch_tiff_field(path, TIFFTAG_BITSPERSAMPLE, 0, 8);
}

Page lzw_page()
{
    Page p = rgb_page(20, 10);
    p.compression = COMPRESSION_LZW;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Pages, Failures,
    ::testing::Values(
        FailureCase{"lzw", {lzw_page()}, 99, "! Cannot compute this type of TIFF compression, File: '@'\n"},
        FailureCase{"two_samples",
                    {with(gray_page(8, 8), [](Page &p) { p.spp = 2; p.data = pattern(8, 8, 2); })},
                    99,
                    "ERROR: UNSUPPORTED COLORSPACE FOR PDF (SPP = 2)\n"},
        FailureCase{"sixteen_bits",
                    {with(gray_page(8, 8), [](Page &p) { p.bps = 16; p.data = pattern(8, 16, 1); })},
                    99,
                    "ERROR: 16 bits per sample are not supported for PDF, File: '@'\n"},
        FailureCase{"planar",
                    {with(rgb_page(8, 8), [](Page &p) { p.planar = PLANARCONFIG_SEPARATE; })},
                    99,
                    "ERROR: Separate sample planes are not supported for PDF, File: '@'\n"},
        FailureCase{"tiled", {with(rgb_page(32, 32), [](Page &p) { p.tiled = true; })}, 99,
                    "ERROR: Tiled TIFF images are not supported for PDF, File: '@'\n"},
        FailureCase{"palette_4_bit",
                    {with(palette_page(8, 8), [](Page &p) { p.bps = 4; p.cmap.resize(48); p.data = bilevel(16, 8); })},
                    1,
                    "ERROR: BPP != 8 for PHOTOMETRIC_PALETTE images.\n"},
        // Hostile headers end before any row is read or anything large allocated.
        FailureCase{"palette_65281_samples", {palette_page(8, 8)}, 99,
                    "ERROR: UNSUPPORTED COLORSPACE FOR PDF (SPP = 65281)\n", palette_65281_samples},
        FailureCase{"g4_strip_larger_than_file", {g4_page(64, 20)}, 1,
                    "ERROR: TIFF strip # 0 is larger than its file, File: '@'\n", strip_beyond_file},
        FailureCase{"gray_strip_larger_than_file", {with(gray_page(8, 8), [](Page &p) { p.rows_per_strip = 4; })}, 1,
                    "ERROR: TIFF strip # 0 is larger than its file, File: '@'\n", strip_beyond_file},
        FailureCase{"ycbcr_not_jpeg", {with(rgb_page(8, 8), [](Page &p) { p.photometric = PHOTOMETRIC_YCBCR; })}, 99,
                    "ERROR: YCbCr images other than JPEG-compressed are not supported for PDF, File: '@'\n"},
        // Colour follows Photometric; fax pages are one 1-bit sample, passed through or not.
        FailureCase{"cielab", {with(rgb_page(8, 8), [](Page &p) { p.photometric = PHOTOMETRIC_CIELAB; })}, 99,
                    "ERROR: UNSUPPORTED COLORSPACE FOR PDF (SPP = 3, PHOTOMETRIC = 8)\n"},
        FailureCase{"min_is_black_three_samples",
                    {with(rgb_page(8, 8), [](Page &p) { p.photometric = PHOTOMETRIC_MINISBLACK; })}, 99,
                    "ERROR: UNSUPPORTED COLORSPACE FOR PDF (SPP = 3, PHOTOMETRIC = 1)\n"},
        FailureCase{"g4_eight_bits", {g4_page(64, 20)}, 99,
                    "ERROR: CCITT fax images of 8 bits and 1 samples per pixel are not supported for PDF, File: '@'\n",
                    eight_bits},
        // The header alone buys nothing: more rows than the strips can hold end with 1.
        FailureCase{"deflate_100000_square", {with(gray_page(8, 8), [](Page &p) {
                        p.width = p.height = 100000;
                        p.compression = COMPRESSION_ADOBE_DEFLATE;
                        p.raw_strip = zlib_zeros(100000);
                    })},
                    1, "ERROR: A TIFF image of 100000 x 100000 pixels cannot come from its "},
        // Directories that share their strip buy their rows once: each page alone is taken,
        // the seventeenth is more than the file's strips can give after the sixteen before.
        FailureCase{"directories_sharing_a_strip", std::vector<Page>(17, column_of_rows(65536)), 1,
                    "ERROR: A TIFF image of 1 x 65536 pixels cannot come from its ", share_first_strip},
        // A page no int can measure: in the first pass (the box) and in a later directory.
        FailureCase{"page_too_large_in_points", {with(gray_page(8, 8), [](Page &p) { p.xres = 2e-9f; })}, 99,
                    " points is not supported for PDF, File: '@'\n"},
        FailureCase{"page_too_large_in_a_later_directory",
                    {gray_page(8, 8), with(gray_page(8, 8), [](Page &p) { p.xres = p.yres = 2e-9f; })}, 99,
                    " points is not supported for PDF, File: '@'\n"}),
    [](const ::testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

// JPEG pages go to the compressor row by row: a blank 16000 x 20000 gray page (320 MB of rows
// from 300 KB of deflate data) must not be gathered whole, by either writer. Run in a child,
// whose peak memory is its own to measure.
TEST_F(PdfDump, JpegPagesNeedNoBufferOfTheWholeImage)
{
    Page p = gray_page(8, 8);
    p.width = 16000;
    p.height = 20000;
    p.compression = COMPRESSION_ADOBE_DEFLATE;
    p.raw_strip = zlib_zeros(static_cast<size_t>(p.width) * p.height);
    std::string page = tif("blank.tif", {p});
    p.raw_strip.clear();
    p.raw_strip.shrink_to_fit();
    std::string ps = dir / "out.ps";

    const ChildEnd end = run_in_child([&] {
        freopen("/dev/null", "w", stdout);
        const long before = peak_rss_kb();
        const char *names[] = {page.c_str()};
        int fault = pdf_dump(pdf.c_str(), 1, names, 75, 1, nullptr) != 0 ? 1 : 0;
        fault |= ps_dump(ps.c_str(), 1, names, 75, 1, 0) != 0 ? 2 : 0;
        if (peak_rss_kb() - before > 256L * 1024)
            fault |= 4;
        return fault;
    });
    ASSERT_TRUE(end.exited) << "child ended by signal " << end.signal;
    const int fault = end.code;
    EXPECT_EQ(0, fault & 1) << "the PDF writer failed";
    EXPECT_EQ(0, fault & 2) << "the PostScript writer failed";
    EXPECT_EQ(0, fault & 4) << "peak memory grew by more than 256 MB";
    // Both hold one JPEG of the page's size.
    EXPECT_NE(read_text(pdf).find("/Width 16000\n/Height 20000\n/BitsPerComponent 8\n/ColorSpace /DeviceGray\n"
                                  "/Filter /DCTDecode\n"),
              std::string::npos);
    EXPECT_NE(read_text(ps).find("/Width 16000\n/Height 20000\n"), std::string::npos);
}

// The pages the workers compress ahead hold their rows within one bound together: eight pages
// of one palette row of 12,000,000 indices, 48 MB each to hold expanded, go ahead one at a
// time beside the writer's, not four. (Sanitizer builds keep freed memory: no measure there.)
TEST_F(PdfDump, PagesAheadHoldTheirRowsWithinOneBound)
{
    Page p = palette_page(8, 8);
    p.width = 12000000;
    p.height = 1;
    p.compression = COMPRESSION_ADOBE_DEFLATE;
    p.raw_strip = zlib_zeros(p.width);
    std::string page = tif("rows.tif", std::vector<Page>(8, p));
    const ChildEnd end = run_in_child([&] {
        freopen("/dev/null", "w", stdout);
        image_workers = 4;
        const long before = peak_rss_kb();
        const char *names[] = {page.c_str()};
        int fault = pdf_dump(pdf.c_str(), 1, names, 0, 0, nullptr) != 0 ? 1 : 0;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        if (peak_rss_kb() - before > 160L * 1024)
            fault |= 2;
#else
        (void)before;
#endif
        return fault;
    });
    ASSERT_TRUE(end.exited) << "child ended by signal " << end.signal;
    EXPECT_EQ(0, end.code & 1) << "the PDF writer failed";
    EXPECT_EQ(0, end.code & 2) << "peak memory grew by more than 160 MB";
    EXPECT_EQ(list_images(pdf).size(), 8u);
}

TEST_F(PdfDump, LzwInALaterDirectoryIsDecoded)
{
    std::string f = tif("mixed.tif", {rgb_page(20, 10), lzw_page()});
    DumpRun r = dump({f}, pdf);
    ASSERT_EQ(r.result, 0) << r.out;
    EXPECT_EQ(list_images(pdf).size(), 2u);
}

TEST_F(PdfDump, UnreadablePageFileGivesThreeAndNoDocument)
{
    std::string good = tif("good.tif", {rgb_page(20, 10)});
    DumpRun r = dump({good, dir / "missing.tif"}, pdf);
    EXPECT_EQ(r.result, 3);
    EXPECT_NE(r.out.find("ERROR: TIFF image is corrupt or does not exist.\n"
                         "PDF Dump Error: Unable to read input file '" + dir / "missing.tif" + "'\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(exists(pdf));
}

TEST_F(PdfDump, OutputThatCannotBeWrittenGivesOne)
{
    std::string good = tif("good.tif", {rgb_page(20, 10)});
    const char *files[] = {good.c_str()};
    EXPECT_EQ(pdf_dump(nullptr, 1, files, 0, 1, nullptr), 1);

    DumpRun r = dump({good}, dir / "no/such/folder/out.pdf");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, "ERROR: Unable to open PDF file for writing? Please check if still opened!\n");

    // A full disk: every write fails; the device itself is of course not deleted. In a /dev of
    // its own, so that a broken rule cannot delete the machine's /dev/full.
    const unsigned long long full = char_device("/dev/full");
    ASSERT_NE(full, 0u);
    const ChildEnd end = run_in_private_mounts({"full"}, [&] {
        int fault = 0;
        DumpRun r = dump({good}, "/dev/full");
        if (r.result != 1 || r.out.find("ERROR: Unable to write PDF file '/dev/full' completely") == std::string::npos)
            fault |= 1;
        if (r.out.find("too large") != std::string::npos)  // the one cause is told
            fault |= 2;
        const std::string first = r.out;
        r = dump({}, "/dev/full");
        if (r.result != 1 || r.out != "ERROR: Unable to write PDF file '/dev/full' completely (disk full?)\n")
            fault |= 4;
        if (char_device("/dev/full") != full)
            fault |= 8;
        if (out_error != 0 || dump({good}, pdf).result != 0)  // the next document starts clean
            fault |= 16;
        if (fault)
            fprintf(stderr, "printed:\n%s---\n%s", first.c_str(), r.out.c_str());
        return fault;
    });
    ASSERT_TRUE(end.exited);
    if (end.code == NO_PRIVATE_MOUNTS)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(end.code, 0) << "1, 2: message of the page's run, 4: of the empty run, 8: device gone, 16: not clean after";
}

TEST_F(PdfDump, InformationStringsApplyToOneDocumentAndMustFit)
{
    std::string good = tif("good.tif", {rgb_page(20, 10)});
    set_pdf_title("A (title)");
    set_pdf_author("%s %d");
    ASSERT_EQ(dump({good}, pdf).result, 0);
    EXPECT_NE(read_text(pdf).find("/Title (A (title))\n/Subject ()\n/Author (%s %d)\n/Keywords ()\n"),
              std::string::npos);
    EXPECT_EQ(pdf_title, nullptr);
    ASSERT_EQ(dump({good}, pdf).result, 0);
    EXPECT_NE(read_text(pdf).find("/Title ()\n"), std::string::npos);

    set_pdf_keywords(std::string(5000, 'k').c_str());
    DumpRun r = dump({good}, pdf);
    EXPECT_EQ(r.result, 1);
    EXPECT_NE(r.out.find("ERROR: out_printf() text longer than 4099 bytes"), std::string::npos) << r.out;
    EXPECT_FALSE(exists(pdf));
    EXPECT_EQ(pdf_keywords, nullptr);
}

} // namespace

// ---------------------------------------------------------------- compression ahead

namespace ahead {

// Restores the worker settings a test changes.
struct Settings {
    unsigned workers = image_workers;
    size_t limit = image_ahead_limit;
    ~Settings()
    {
        image_workers = workers;
        image_ahead_limit = limit;
    }
};

// The document without its creation date, which two runs may not share.
std::string without_date(const std::string &path)
{
    std::string s = read_text(path);
    size_t at = s.find("/CreationDate (");
    if (at != std::string::npos)
        s.erase(at, s.find(')', at) - at);
    return s;
}

} // namespace ahead

TEST_F(PdfDump, OneBitRowsDecodedFromG4HaveZeroPadBits)
{
    // Two strips: decoded and deflated. 203 pixels leave 5 pad bits in each row's last byte,
    // which the CCITT decoder never writes.
    Page p = with(g4_page(203, 97), [](Page &q) { q.rows_per_strip = 50; });
    ASSERT_EQ(dump({tif("g4.tif", {p})}, pdf).result, 0);
    RunResult data = run("qpdf --show-object=11 --filtered-stream-data '" + pdf + "'");
    ASSERT_EQ(data.status, 0);
    ASSERT_EQ(data.out.size(), 26u * 97);
    for (size_t y = 0; y < 97; ++y)
        ASSERT_EQ(static_cast<unsigned char>(data.out[y * 26 + 25]) & 0x1F, 0) << "row " << y;
}

TEST_F(PdfDump, WorkerThreadsWriteTheSameDocumentAndMessages)
{
    ahead::Settings keep;
    Page bits = with(gray_page(37, 11), [](Page &p) { p.bps = 1; p.data = bilevel(37, 11); });
    Page cmyk = with(rgb_page(21, 9), [](Page &p) { p.spp = 4; p.photometric = PHOTOMETRIC_SEPARATED; p.data = pattern(21, 9, 4); });
    Page fax = with(g4_page(203, 97, PHOTOMETRIC_MINISWHITE), [](Page &p) {
        p.rows_per_strip = 25;
        p.t6_options = true;
        p.photometric = no_photometric;
    });
    std::string broken = dir / "broken.tif";
    ASSERT_TRUE(write_broken_rows(broken, rgb_page(30, 12, 4), 5));
    // Every second page's first strip lies past the end of the file.
    std::string past = tif("past.tif", {rgb_page(12, 5), rgb_page(13, 5, 1), rgb_page(14, 5, 2), rgb_page(15, 5, 3),
                                        rgb_page(16, 5, 4)});
    ASSERT_TRUE(patch_tiff_field(past, TIFFTAG_STRIPOFFSETS, 0, 0x7FFFFF00u, [](uint32_t d) { return d % 2 == 0; }));
    // Pages with an alpha: composited in the workers as in the writer.
    Page rgba = with(rgb_page(25, 9), [](Page &p) { p.spp = 4; p.extra = {EXTRASAMPLE_ASSOCALPHA}; p.data = pattern(25, 9, 4); });
    Page palette_alpha = with(palette_page(33, 20), [](Page &p) { p.spp = 2; p.extra = {EXTRASAMPLE_UNASSALPHA}; p.data = pattern(33, 20, 2); });
    std::vector<std::string> files = {
        tif("a.tif", {rgb_page(61, 43), gray_page(40, 30, PHOTOMETRIC_MINISWHITE), palette_page(33, 20), rgba,
                      palette_alpha}),
        broken,
        tif("b.tif", {cmyk, bits, g4_page(203, 97), with(g4_page(203, 97), [](Page &p) { p.rows_per_strip = 50; })}),
        tif("c.tif", {rgb_page(64, 48, 3), lzw_page(), rgb_page(20, 300, 7)}),
        // Fax pages of several strips with T6Options (32 bits) and no Photometric, between others.
        tif("d.tif", {rgb_page(20, 10), fax, gray_page(9, 9), fax, rgb_page(21, 11, 2), fax}),
        // JPEG YCbCr rows are half as long as the RGB rows they are read as.
        tif("e.tif", {ycbcr_page(16000, 16), ycbcr_page(16000, 16)}),
        past,
    };
    struct Case {
        int quality, palette;
        size_t limit;
    } cases[] = {{0, 1, image_ahead_limit}, {0, 0, image_ahead_limit}, {85, 1, image_ahead_limit}, {0, 1, 200}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "quality " << c.quality << " palette " << c.palette << " limit " << c.limit);
        image_ahead_limit = c.limit;
        image_workers = 0;
        DumpRun alone = dump(files, pdf, c.quality, c.palette);
        std::string expected = ahead::without_date(pdf);
        image_workers = 3;
        DumpRun workers = dump(files, pdf, c.quality, c.palette);
        ASSERT_EQ(alone.result, 0) << alone.out;
        EXPECT_EQ(workers.result, 0);
        EXPECT_EQ(workers.out, alone.out);
        EXPECT_NE(alone.out.find("ERROR: TIFF image is corrupt or does not exist.\n"), std::string::npos);
        EXPECT_TRUE(ahead::without_date(pdf) == expected);
    }
}

TEST(ImageAhead, WorkersCompressPlainRowsAndLeaveTheRestToTheWriter)
{
    ahead::Settings keep;
    TempDir dir;
    Page rgb = rgb_page(40, 30);
    std::string a = dir / "a.tif";
    ASSERT_TRUE(write_tiff(a, {rgb, g4_page(64, 20), rgb_page(40, 30, 2), gray_page(50, 10, PHOTOMETRIC_MINISWHITE)}));
    const char *files[] = {a.c_str()};
    AheadKey key;
    key.file = 0;
    key.dir = 1;
    key.width = 40;
    key.length = 30;
    key.samples = 3;
    key.bits = 8;
    key.photometric = PHOTOMETRIC_RGB;
    key.row_size = 120;

    ImageAhead pool(files, {{0, 1}, {0, 2}, {0, 3}, {0, 4}}, 1, 0, 6, 2);
    ASSERT_EQ(pool.threads(), 2u);
    Bytes out;
    ASSERT_TRUE(pool.take(0, key, out));
    Bytes rows(rgb.data.size());
    uLongf size = rows.size();
    ASSERT_EQ(uncompress(rows.data(), &size, out.data(), out.size()), Z_OK);
    EXPECT_EQ(size, rgb.data.size());
    EXPECT_EQ(rows, rgb.data);
    EXPECT_EQ(out[0], 0x78);  // zlib format, level 6 (default) header
    EXPECT_EQ(out[1], 0x9C);

    AheadKey g4 = key;
    g4.dir = 2;
    EXPECT_FALSE(pool.take(1, g4, out)) << "G4 pages pass through";
    AheadKey other = key;
    other.dir = 3;
    other.row_size = 121;
    EXPECT_FALSE(pool.take(2, other, out)) << "a page read otherwise is the writer's";
    AheadKey gray = key;
    gray.dir = 4;
    gray.width = 50;
    gray.length = 10;
    gray.samples = 1;
    gray.photometric = PHOTOMETRIC_MINISWHITE;
    gray.row_size = 50;
    gray.invert = true;
    ASSERT_TRUE(pool.take(3, gray, out));
    Bytes inverted(500);
    size = inverted.size();
    ASSERT_EQ(uncompress(inverted.data(), &size, out.data(), out.size()), Z_OK);
    Bytes source = gray_page(50, 10).data;
    for (size_t i = 0; i < source.size(); ++i)
        ASSERT_EQ(inverted[i], source[i] ^ 0xFF) << i;

    // JPEG: the same rows through libjpeg.
    ImageAhead jpeg(files, {{0, 1}}, 1, 85, 6, 1);
    AheadKey dct = key;
    dct.dct = true;
    ASSERT_TRUE(jpeg.take(0, dct, out));
    ASSERT_GT(out.size(), 4u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xD8);
    EXPECT_EQ(out[out.size() - 2], 0xFF);
    EXPECT_EQ(out[out.size() - 1], 0xD9);

    // Past the size limit a worker gives the page up.
    image_ahead_limit = 64;
    ImageAhead small(files, {{0, 1}, {0, 3}}, 1, 0, 6, 1);
    EXPECT_FALSE(small.take(0, key, out));
}

TEST(ImageAhead, FailingPagesLeaveEachWorkerWhereItStands)
{
    TempDir dir;
    // Reading a page whose strip lies past the end of its file raises a libtiff message.
    const long n = 300;
    std::vector<Page> pages;
    for (long d = 1; d <= n; ++d)
        pages.push_back(rgb_page(4 + d % 5, 3, static_cast<unsigned>(d)));  // no two neighbours alike
    std::string failing = dir / "failing.tif", some = dir / "some.tif";
    ASSERT_TRUE(write_tiff(failing, pages));
    ASSERT_TRUE(patch_tiff_field(failing, TIFFTAG_STRIPOFFSETS, 0, 0x7FFFFF00u));
    ASSERT_TRUE(write_tiff(some, pages));
    ASSERT_TRUE(patch_tiff_field(some, TIFFTAG_STRIPOFFSETS, 0, 0x7FFFFF00u, [](uint32_t d) { return d % 3 == 0; }));
    const char *files[] = {failing.c_str(), some.c_str()};
    std::vector<ImageAhead::Page> list;
    for (int f = 0; f < 2; ++f)
        for (long d = 1; d <= n; ++d)
            list.push_back({f, d});

    ImageAhead pool(files, list, 1, 0, 6, 3);
    ASSERT_EQ(pool.threads(), 3u);
    for (size_t k = 0; k < list.size(); ++k) {
        const Page &p = pages[static_cast<size_t>(list[k].dir - 1)];
        AheadKey key;
        key.file = list[k].file;
        key.dir = list[k].dir;
        key.width = p.width;
        key.length = p.height;
        key.samples = 3;
        key.bits = 8;
        key.photometric = PHOTOMETRIC_RGB;
        key.row_size = p.width * 3;
        Bytes out;
        const bool good = key.file == 1 && key.dir % 3 != 0;
        ASSERT_EQ(pool.take(k, key, out), good) << "file " << key.file << " page " << key.dir;
        if (!good)
            continue;
        // The pages after a failing one are still the right ones.
        Bytes rows(p.data.size());
        uLongf size = rows.size();
        ASSERT_EQ(uncompress(rows.data(), &size, out.data(), out.size()), Z_OK);
        ASSERT_EQ(rows, p.data) << "page " << key.dir;
    }
    // Reopening the file after every failing page walks it from its first directory each
    // time: about n * n / 2 directory reads in all. Reading on needs one open per file and
    // worker.
    EXPECT_LE(pool.opens(), 2u * pool.threads());
}
