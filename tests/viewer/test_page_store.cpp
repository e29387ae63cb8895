// Page raster store: recognition, pixel maths of the view at every step, JPEG row order and
// damage, and the row cache under lowered memory limits, on small fixtures made here.
#include "page_store.h"
#include "read_calls.h"
#include "test_page_store_fixtures.h"
#include "child_run.h"
#include "declared_tiff.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace store_test;

namespace {

using Record = std::unique_ptr<PageImage, decltype(&free_page_image)>;

Record open_record(const std::string &path) { return Record(open_page_image(path.c_str()), free_page_image); }

std::vector<uint8_t> render(PageImage *img, int pan_x, int pan_y, int w, int h, int step) {
    img->pan_x = pan_x;
    img->pan_y = pan_y;
    uint8_t *buf = render_view_raster(img, w, h, step);
    if (!buf)
        return {};
    return std::vector<uint8_t>(buf, buf + static_cast<size_t>(w) * h * 3);
}

// Describes the first differing byte, so a failure names the view pixel.
std::string first_difference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want,
                             int w) {
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " != " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i])
            return "view x " + std::to_string(i / 3 % w) + " y " + std::to_string(i / 3 / w) +
                   " channel " + std::to_string(i % 3) + ": " + std::to_string(got[i]) +
                   " != " + std::to_string(want[i]);
    return "";
}

struct View {
    int pan_x, pan_y, w, h;
};

// Views over a 37 x 29 image: inside, off box boundaries, past the right and bottom edges,
// wholly outside, and larger than the image.
const View kViews[] = {
    {0, 0, 10, 6},  {3, 1, 9, 5},  {5, 7, 20, 12}, {30, 3, 8, 4},   {36, 0, 4, 3},
    {37, 0, 3, 3},  {100, 0, 3, 3}, {0, 27, 5, 4}, {0, 40, 5, 3},   {2, 5, 60, 40},
    {1, 2, 5, 3},   {0, 6, 7, 2},
};

void expect_views_match(PageImage *img, const Rgb &ref) {
    for (int step : {1, 2, 4, 8})
        for (const View &v : kViews) {
            SCOPED_TRACE("step " + std::to_string(step) + " pan " + std::to_string(v.pan_x) + "," +
                         std::to_string(v.pan_y) + " view " + std::to_string(v.w) + "x" +
                         std::to_string(v.h));
            std::vector<uint8_t> got = render(img, v.pan_x, v.pan_y, v.w, v.h, step);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ("", first_difference(got, reference_view(ref, v.pan_x, v.pan_y, v.w, v.h, step), v.w));
        }
}

uint8_t *row_buffer(std::vector<uint8_t> &storage, const PageImage *img) {
    storage.assign(img->row_bytes + 256, 0);
    return storage.data();
}

size_t cached_rows(const PageImage *img) {
    size_t n = 0;
    for (int i = 0; i < img->height; ++i)
        n += img->rows[i] != nullptr;
    return n;
}

class PageStore : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    std::string tiff(const std::string &name, const Rgb &img, const TiffOptions &o = {}) {
        std::string p = dir.file(name);
        EXPECT_TRUE(write_tiff(p, img, o));
        return p;
    }
    std::string jpeg(const std::string &name, const Rgb &img, JpegKind kind = JpegKind::rgb) {
        std::string p = dir.file(name);
        EXPECT_TRUE(write_jpeg(p, img, kind));
        return p;
    }
};

// ---- pixel maths ---------------------------------------------------------------------------

TEST_F(PageStore, TiffViewsMatchReferenceAtEveryStep) {
    Rgb src = pattern(37, 29);
    Record img = open_record(tiff("p.tif", src));
    ASSERT_TRUE(img);
    EXPECT_EQ(page_kind_tiff, img->kind);
    EXPECT_EQ(37, img->width);
    EXPECT_EQ(29, img->height);
    EXPECT_EQ(37u * 3, img->row_bytes);
    expect_views_match(img.get(), src);
}

// Strips of several rows, read in the order the views ask for them (backwards, and skipping
// rows), whatever the codec: Zstd and LZMA cannot seek within a strip.
TEST_F(PageStore, TiffViewsMatchReferenceWhateverTheCodecAndStrips) {
    const struct {
        const char *what;
        int compression, rows_per_strip;
    } cases[] = {
        {"zstd, 7 rows a strip", COMPRESSION_ZSTD, 7},
        {"lzma, 7 rows a strip", COMPRESSION_LZMA, 7},
        {"deflate, 7 rows a strip", COMPRESSION_ADOBE_DEFLATE, 7},
        {"zstd, one strip", COMPRESSION_ZSTD, 29},
        {"packbits, one strip", COMPRESSION_PACKBITS, 29},
    };
    Rgb src = pattern(37, 29);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TiffOptions o;
        o.compression = c.compression;
        o.rows_per_strip = c.rows_per_strip;
        Record img = open_record(tiff("codec.tif", src, o));
        ASSERT_TRUE(img);
        expect_views_match(img.get(), src);
    }
}

TEST_F(PageStore, JpegViewsMatchReferenceAtEveryStep) {
    std::string path = jpeg("p.jpg", pattern(37, 29));
    Rgb decoded = decode_jpeg(path);
    Record img = open_record(path);
    ASSERT_TRUE(img);
    EXPECT_EQ(page_kind_jpeg, img->kind);
    EXPECT_EQ(37, img->width);
    EXPECT_EQ(29, img->height);
    expect_views_match(img.get(), decoded);
}

TEST_F(PageStore, WorkedBoxValues) {
    // One black and three white pixels make (191, 191, 191); boxes right of and below the image
    // are grey.
    Rgb quad(2, 2);
    std::fill(quad.px.begin(), quad.px.end(), 255);
    quad.px[0] = quad.px[1] = quad.px[2] = 0;
    Record img = open_record(tiff("quad.tif", quad));
    ASSERT_TRUE(img);
    std::vector<uint8_t> v = render(img.get(), 0, 0, 3, 2, 2);
    ASSERT_EQ(18u, v.size());
    EXPECT_EQ(std::vector<uint8_t>({191, 191, 191, 127, 127, 127, 127, 127, 127}),
              std::vector<uint8_t>(v.begin(), v.begin() + 9));
    EXPECT_EQ(std::vector<uint8_t>(9, 127), std::vector<uint8_t>(v.begin() + 9, v.end()));

    // pan_y = 1 at step 2: the first view row holds row 1 alone divided by 4 (63 where the box lies
    // right of the image); the second averages rows 2 and 3.
    Rgb rows(4, 4);
    for (int y = 0; y < 4; ++y)
        std::fill(rows.row(y), rows.row(y) + 12, static_cast<uint8_t>(y == 1 ? 200 : y == 2 ? 40 : 80));
    Record img2 = open_record(tiff("rows.tif", rows));
    ASSERT_TRUE(img2);
    v = render(img2.get(), 0, 1, 3, 2, 2);
    ASSERT_EQ(18u, v.size());
    EXPECT_EQ(std::vector<uint8_t>({100, 100, 100, 100, 100, 100, 63, 63, 63}),
              std::vector<uint8_t>(v.begin(), v.begin() + 9));
    EXPECT_EQ(std::vector<uint8_t>({60, 60, 60, 60, 60, 60, 127, 127, 127}),
              std::vector<uint8_t>(v.begin() + 9, v.end()));
}

TEST_F(PageStore, DisplayBufferIsReusedUntilTheViewGrowsAndWideViewsFit) {
    Rgb src = pattern(3, 5);
    Record img = open_record(tiff("narrow.tif", src));
    ASSERT_TRUE(img);
    uint8_t *first = render_view_raster(img.get(), 20, 10, 1);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, render_view_raster(img.get(), 10, 5, 2));
    EXPECT_EQ(20, img->view_cap_w);
    EXPECT_EQ(10, img->view_cap_h);
    ASSERT_NE(nullptr, render_view_raster(img.get(), 20, 11, 1));
    EXPECT_EQ(11, img->view_cap_h);

    // Wider than three 32-bit sums per column in width x 12 + 128192 bytes would cover.
    const int wide = 11000;
    for (int step : {2, 8}) {
        std::vector<uint8_t> got = render(img.get(), 1, 1, wide, 2, step);
        EXPECT_EQ("", first_difference(got, reference_view(src, 1, 1, wide, 2, step), wide)) << step;
    }
}

TEST_F(PageStore, BadArgumentsGiveNone) {
    Record img = open_record(tiff("p.tif", pattern(5, 5)));
    ASSERT_TRUE(img);
    EXPECT_EQ(nullptr, render_view_raster(nullptr, 10, 10, 1));
    for (int step : {0, 3, 16, -3})
        EXPECT_EQ(nullptr, render_view_raster(img.get(), 10, 10, step)) << step;
    EXPECT_EQ(nullptr, render_view_raster(img.get(), 0, 10, 1));
    img->pan_x = -1;
    EXPECT_EQ(nullptr, render_view_raster(img.get(), 10, 10, 1));
    free_page_image(nullptr);
}

// ---- recognition ---------------------------------------------------------------------------

TEST_F(PageStore, OnlyRgbTiffsAndColourJpegsOpen) {
    Rgb src = pattern(20, 10);
    std::vector<uint8_t> good_tiff = read_file(tiff("good.tif", src));
    ASSERT_GT(good_tiff.size(), 8u);
    std::vector<uint8_t> mi = good_tiff, im = good_tiff;
    mi[0] = 'M'; mi[1] = 'I';
    im[0] = 'I'; im[1] = 'M';
    ASSERT_TRUE(write_file(dir.file("mi.tif"), mi));
    ASSERT_TRUE(write_file(dir.file("im.tif"), im));
    std::vector<uint8_t> good_jpeg = read_file(jpeg("good.jpg", src));
    ASSERT_TRUE(write_file(dir.file("trunc.jpg"), std::vector<uint8_t>(good_jpeg.begin(), good_jpeg.begin() + 100)));
    ASSERT_TRUE(write_file(dir.file("empty"), {}));
    ASSERT_TRUE(write_file(dir.file("one"), {0xFF}));
    ASSERT_TRUE(write_file(dir.file("pdf"), {'%', 'P', 'D', 'F', '-', '1', '.', '4'}));
    ASSERT_TRUE(write_file(dir.file("mm.tif"), {'M', 'M', 0, 42, 1, 2, 3}));

    // A quantisation table selector that names no table fails when decoding starts, not in the
    // header.
    std::vector<uint8_t> noquant = good_jpeg;
    size_t sof = 0;
    for (size_t i = 0; i + 1 < noquant.size(); ++i)
        if (noquant[i] == 0xFF && noquant[i + 1] == 0xC0) {
            sof = i;
            break;
        }
    ASSERT_NE(0u, sof);
    noquant[sof + 12] = 3;
    ASSERT_TRUE(write_file(dir.file("noquant.jpg"), noquant));

    TiffOptions b16, grey, cmyk, planar, tiled, lab;
    b16.bits = 16;
    grey.samples = 1;
    grey.photometric = PHOTOMETRIC_MINISBLACK;
    cmyk.samples = 4;
    cmyk.photometric = PHOTOMETRIC_SEPARATED;
    planar.planar = PLANARCONFIG_SEPARATE;
    tiled.tiled = true;
    lab.photometric = PHOTOMETRIC_CIELAB;
    const std::pair<std::string, std::string> refused[] = {
        {"MI start", dir.file("mi.tif")},
        {"IM start", dir.file("im.tif")},
        {"16-bit", tiff("b16.tif", src, b16)},
        {"1 sample", tiff("grey.tif", src, grey)},
        {"4 samples", tiff("cmyk.tif", src, cmyk)},
        {"planar 2", tiff("planar.tif", src, planar)},
        {"tiled", tiff("tiled.tif", src, tiled)},
        {"CIELab", tiff("lab.tif", src, lab)},
        {"broken TIFF", dir.file("mm.tif")},
        {"grey JPEG", jpeg("grey.jpg", src, JpegKind::gray)},
        {"CMYK JPEG", jpeg("cmyk.jpg", src, JpegKind::cmyk)},
        {"truncated JPEG header", dir.file("trunc.jpg")},
        {"JPEG failing at start", dir.file("noquant.jpg")},
        {"empty file", dir.file("empty")},
        {"one byte", dir.file("one")},
        {"PDF", dir.file("pdf")},
        {"missing file", dir.file("missing.tif")},
    };
    for (const auto &c : refused)
        EXPECT_EQ(nullptr, open_page_image(c.second.c_str())) << c.first;
    EXPECT_EQ(nullptr, open_page_image(nullptr));

    // The same files without their fault do open.
    for (const std::string &ok : {dir.file("good.tif"), dir.file("good.jpg")}) {
        Record r = open_record(ok);
        EXPECT_TRUE(r) << ok;
    }
}

TEST_F(PageStore, MultiPageTiffShowsItsFirstPage) {
    Rgb src = pattern(11, 7);
    TiffOptions two;
    two.pages = 2;
    Record img = open_record(tiff("two.tif", src, two));
    ASSERT_TRUE(img);
    EXPECT_EQ("", first_difference(render(img.get(), 0, 0, 11, 7, 1), reference_view(src, 0, 0, 11, 7, 1), 11));
}

// A TIFF whose width makes width x 3 wrap to 2 in 32 bits (148 bytes, one strip of 8 bytes).
std::vector<uint8_t> tiny_tiff(uint32_t width) {
    std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0, 10, 0};
    auto u16 = [&](uint16_t v) { b.push_back(v & 0xFF); b.push_back(v >> 8); };
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF); };
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        u16(tag); u16(type); u32(count);
        if (type == 3 && count == 1) { u16(static_cast<uint16_t>(value)); u16(0); } else u32(value);
    };
    entry(256, 4, 1, width);
    entry(257, 4, 1, 1);
    entry(258, 3, 3, 134);  // BitsPerSample 8, 8, 8 after the directory
    entry(259, 3, 1, 1);
    entry(262, 3, 1, 2);
    entry(273, 4, 1, 140);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, 1);
    entry(279, 4, 1, 8);
    entry(284, 3, 1, 1);
    u32(0);
    u16(8); u16(8); u16(8);
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<uint8_t>(10 * (i + 1)));
    return b;
}

TEST_F(PageStore, TiffWhoseRowSizeWrapsIsRefused) {
    std::vector<uint8_t> bad = tiny_tiff(1431655766u);
    ASSERT_EQ(148u, bad.size());
    ASSERT_TRUE(write_file(dir.file("wrap.tif"), bad));
    EXPECT_EQ(nullptr, open_page_image(dir.file("wrap.tif").c_str()));

    // The same file with a sane width opens and shows its strip.
    ASSERT_TRUE(write_file(dir.file("two.tif"), tiny_tiff(2)));
    Record img = open_record(dir.file("two.tif"));
    ASSERT_TRUE(img);
    EXPECT_EQ(std::vector<uint8_t>({10, 20, 30, 40, 50, 60}), render(img.get(), 0, 0, 2, 1, 1));
}

// What a record needs whatever is shown (the row table, the column sums and the eight rows of a
// box row at step 8) must fit in what one page may hold, or the page is refused at opening: tiny files
// that declare rows of gigabytes or a table of gigabytes, and a page just too wide. A wide page
// within the limit still opens and renders. A page whose rows its strips cannot hold is refused
// as well. Run in a child, so that a store that takes the memory cannot take the test program
// down with it.
TEST_F(PageStore, PageWhoseFixedShareExceedsTheHardLimitIsRefusedAtOpening) {
    struct Case {
        const char *what;
        uint32_t width, height, rows_per_strip;
        bool opens;
        bool render;  // the widest page's eight box rows alone take 44 MB
    };
    // 36 bytes a column at step 8 (24 for the box rows, 12 for the sums), 8 bytes a row.
    const uint32_t widest = static_cast<uint32_t>((page_held_limit - 128192 - 8 * 256 - 8 * 4) / 36);
    const Case cases[] = {
        {"rows of 715,000,000 pixels", 715000000u, 4, 1, false, true},
        {"one pixel past the widest", widest + 1, 4, 1, false, true},
        {"a table of 100,000,000 rows", 1, 100000000u, 100000000u, false, true},
        {"the widest", widest, 4, 1, true, false},
        {"1,000,000 pixels wide", 1000000u, 4, 1, true, true},
        // Rows and decoded bytes count against the 16 bytes the strips really hold, however
        // many strips point at them: 172 GB of rows, or more rows than every page may have.
        {"14,000,000 rows of 4096 pixels", 4096, 14000000u, 3500000u, false, true},
        {"1,048,593 rows", 1, 1048593u, 262149u, false, true},
        {"1,048,592 rows", 1, 1048592u, 262148u, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = shared_strip_tiff(c.width, c.height, c.rows_per_strip);
        if (c.rows_per_strip == 1 && c.height == 4) {
            ASSERT_EQ(188u, bytes.size());
        }
        ASSERT_TRUE(write_file(dir.file("declared.tif"), bytes));
        const ChildEnd end = run_in_child([&] {
            const long before = peak_rss_kb();
            int fault = 0;
            PageImage *img = open_page_image(dir.file("declared.tif").c_str());
            if ((img != nullptr) != c.opens)
                fault |= 1;
            // The 16 bytes are far too few for a row: every row shows grey.
            for (int step : {1, 8})
                if (img && c.render && render(img, 0, 0, 8, 4, step) != std::vector<uint8_t>(8 * 4 * 3, page_grey))
                    fault |= 2;
            free_page_image(img);
            if (peak_rss_kb() - before > 256L * 1024)
                fault |= 4;
            return fault;
        });
        ASSERT_TRUE(end.exited) << "child ended by signal " << end.signal;
        const int fault = end.code;
        EXPECT_EQ(0, fault & 1) << (c.opens ? "the page did not open" : "the page opened");
        EXPECT_EQ(0, fault & 2) << "the page did not render grey";
        EXPECT_EQ(0, fault & 4) << "peak memory grew by more than 256 MB";
    }
}

// The strip bytes a page's rows are weighed against: each byte of the file once, however many
// strips point at it, and only as far as the file goes.
TEST_F(PageStore, StripBytesCountEachByteOfTheFileOnce) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"four strips at the same 16 bytes", shared_strip_tiff(4, 8, 2), 16},
        // (With one strip the fixture's offset lies 8 bytes into its 16: half runs past the end.)
        {"a strip running past the file's end", shared_strip_tiff(1, 4, 4), 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_file(dir.file("strips.tif"), c.bytes));
        TIFF *t = TIFFOpen(dir.file("strips.tif").c_str(), "r");
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(c.expected, strip_bytes_in_file(t));
        TIFFClose(t);
    }
    // Strips of their own add up.
    std::string path = tiff("rows.tif", pattern(12, 6));
    TIFF *t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(nullptr, t);
    uint64_t sum = 0;
    for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s)
        sum += TIFFGetStrileByteCount(t, s);
    EXPECT_EQ(sum, strip_bytes_in_file(t));
    TIFFClose(t);
}

TEST_F(PageStore, TiffRowThatFailsToDecodeIsGrey) {
    Rgb src = pattern(12, 6);
    std::string path = tiff("bad_row.tif", src);
    uint64_t offset = 0, count = 0;
    {
        TIFF *t = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(nullptr, t);
        ASSERT_EQ(6u, TIFFNumberOfStrips(t));
        offset = TIFFGetStrileOffset(t, 3);
        count = TIFFGetStrileByteCount(t, 3);
        TIFFClose(t);
    }
    std::vector<uint8_t> bytes = read_file(path);
    ASSERT_LE(offset + count, bytes.size());
    std::fill(bytes.begin() + offset, bytes.begin() + offset + count, 0x80);  // PackBits no-ops
    ASSERT_TRUE(write_file(path, bytes));

    for (int i = 0; i < 12; ++i)
        for (int c = 0; c < 3; ++c)
            src.px[(3 * 12 + i) * 3 + c] = 127;
    Record img = open_record(path);
    ASSERT_TRUE(img);
    std::vector<uint8_t> buf;
    EXPECT_EQ(-1, read_image_row(img.get(), row_buffer(buf, img.get()), 3));
    EXPECT_EQ(0, read_image_row(img.get(), row_buffer(buf, img.get()), 2));
    for (int step : {1, 2})
        EXPECT_EQ("", first_difference(render(img.get(), 0, 0, 12, 6, step), reference_view(src, 0, 0, 12, 6, step), 12));
}

// The open file, whose name is gone, cut short under another name: the record goes on showing
// the file it has open, as it is now. Every row whose strip lies past the new end shows grey at
// every step, the rows before it show the page, and nothing raises a bus error, also after the
// file is rewritten as a smaller page. Run in a child, so that a bus error is reported instead
// of ending the tests.
TEST_F(PageStore, TiffCutShortWhileOpenUnderAnotherNameShowsItsLostRowsGreyAtEveryStep) {
    const int w = 300, h = 400;
    const off_t cut = 100000;
    Rgb src = pattern(w, h);
    std::string path = tiff("shown.tif", src);
    std::vector<bool> lost(h);
    {
        TIFF *t = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(nullptr, t);
        ASSERT_EQ(static_cast<uint32_t>(h), TIFFNumberOfStrips(t));
        for (int y = 0; y < h; ++y)
            lost[y] = TIFFGetStrileOffset(t, y) + TIFFGetStrileByteCount(t, y) > static_cast<uint64_t>(cut);
        TIFFClose(t);
    }
    // Whole pages of the old file lie past the cut, and rows on both sides of it.
    ASSERT_GT(read_file(path).size(), static_cast<size_t>(cut) + 3 * 4096);
    ASSERT_FALSE(lost[0]);
    ASSERT_TRUE(lost[h - 1]);
    Rgb want = src;
    for (int y = 0; y < h; ++y)
        if (lost[y])
            std::fill(want.row(y), want.row(y) + w * 3, page_grey);

    const ChildEnd end = run_in_child([&] {
        int fault = 0;
        PageImage *img = open_page_image(path.c_str());
        const std::string other = path + ".other";
        if (!img || link(path.c_str(), other.c_str()) != 0 || unlink(path.c_str()) != 0 ||
            truncate(other.c_str(), cut) != 0)
            return 1;
        const View views[] = {{0, 0, w + 1, h + 1}, {7, 13, 61, 47}, {0, 180, w, 120}};
        for (int step : {1, 2, 4, 8})
            for (const View &v : views) {
                const int vw = (v.w + step - 1) / step, vh = (v.h + step - 1) / step;
                if (render(img, v.pan_x, v.pan_y, vw, vh, step) !=
                    reference_view(want, v.pan_x, v.pan_y, vw, vh, step))
                    fault |= 2;
            }
        // Rewritten as a smaller page under the same name: whatever the old strips now read,
        // every step renders.
        free_page_image(img);
        if (!write_tiff(path, src) || !(img = open_page_image(path.c_str())) ||
            !write_tiff(path, pattern(40, 30)))
            return 1;
        for (int step : {8, 4, 2, 1})
            for (int pan_y : {0, 200, 390})
                if (render(img, 3, pan_y, 50, 40, step).empty())
                    fault |= 4;
        free_page_image(img);
        return fault;
    });
    ASSERT_TRUE(end.exited) << "child ended by signal " << end.signal;
    const int fault = end.code;
    EXPECT_EQ(0, fault & 1) << "the page did not open, or could not be cut";
    EXPECT_EQ(0, fault & 2) << "a view of the cut page differs from the page with its lost rows grey";
    EXPECT_EQ(0, fault & 4) << "a view of the rewritten page did not render";
}

// Gives the file a modification time one nanosecond past `was`: a rewrite of the same size
// within one tick of the file system's clock would leave the times a record compares as they
// were.
void mark_changed(const std::string &path, const struct stat &was) {
    timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
    if (++times[1].tv_nsec == 1000000000) {
        times[1].tv_nsec = 0;
        ++times[1].tv_sec;
    }
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// What a record opened now on the file shows at this view: mid grey when the file does not open.
std::vector<uint8_t> fresh_view(const std::string &path, int pan_x, int pan_y, int w, int h, int step) {
    Record fresh = open_record(path);
    if (!fresh)
        return std::vector<uint8_t>(static_cast<size_t>(w) * h * 3, page_grey);
    return render(fresh.get(), std::min(pan_x, fresh->width), std::min(pan_y, fresh->height), w, h, step);
}

// A page changed after a render has cached all its rows, and viewed at each step at the top and
// further down, with the first render after the change at that view: the view is the one a
// record opened afresh on the file shows (grey for a file that no longer opens), and the pan
// stays, within the new page. A page replaced by a rename may also be shown as the old page.
TEST_F(PageStore, PageChangedWhileShownShowsTheFileAsItIsNowAtEveryStep) {
    const int w = 300, h = 400;
    const Rgb old_pic = pattern(w, h);
    auto inverted = [](Rgb p) {
        for (uint8_t &v : p.px)
            v = static_cast<uint8_t>(255 - v);
        return p;
    };
    const std::string path = dir.file("shown"), other = dir.file("made elsewhere");
    struct Case {
        const char *name;
        bool jpeg;  // the shown page is a JPEG
        std::function<bool()> change;
        bool old_page_passes;
    };
    const Case cases[] = {
        {"TIFF rewritten at a higher resolution", false, [&] { return write_tiff(path, pattern(400, 533)); }, false},
        {"TIFF rewritten at a lower resolution", false, [&] { return write_tiff(path, pattern(150, 200)); }, false},
        {"TIFF rewritten with another page", false, [&] { return write_tiff(path, inverted(old_pic)); }, false},
        {"TIFF replaced by a rename", false,
         [&] { return write_tiff(other, inverted(pattern(320, 410))) && rename(other.c_str(), path.c_str()) == 0; }, true},
        {"TIFF cut short", false, [&] { return truncate(path.c_str(), 100000) == 0; }, false},
        {"JPEG rewritten with another page", true, [&] { return write_jpeg(path, inverted(old_pic)); }, false},
        {"JPEG rewritten at a higher resolution", true, [&] { return write_jpeg(path, pattern(400, 533)); }, false},
    };
    const View places[] = {{0, 0, 90, 70}, {23, 210, 90, 70}};
    for (const Case &c : cases)
        for (int step : {1, 2, 4, 8})
            for (const View &v : places) {
                SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step) + ", pan " +
                             std::to_string(v.pan_x) + "," + std::to_string(v.pan_y));
                ASSERT_TRUE(c.jpeg ? write_jpeg(path, old_pic) : write_tiff(path, old_pic));
                Record img = open_record(path);
                ASSERT_TRUE(img);
                ASSERT_FALSE(render(img.get(), 0, 0, w / 8 + 1, h / 8 + 1, 8).empty());  // every row
                ASSERT_FALSE(render(img.get(), 0, 0, v.w, v.h, 1).empty());
                struct stat was;
                ASSERT_EQ(0, stat(path.c_str(), &was));
                ASSERT_TRUE(c.change());
                mark_changed(path, was);

                const std::vector<uint8_t> got = render(img.get(), v.pan_x, v.pan_y, v.w, v.h, step);
                const std::vector<uint8_t> want = fresh_view(path, v.pan_x, v.pan_y, v.w, v.h, step);
                if (c.old_page_passes && got == reference_view(old_pic, v.pan_x, v.pan_y, v.w, v.h, step))
                    continue;
                EXPECT_EQ("", first_difference(got, want, v.w));
                Record fresh = open_record(path);
                EXPECT_EQ(fresh ? std::min(v.pan_x, fresh->width) : v.pan_x, img->pan_x);
                EXPECT_EQ(fresh ? std::min(v.pan_y, fresh->height) : v.pan_y, img->pan_y);
                // Later views come from the page as it is now, too.
                const int pan_y = v.pan_y == 0 ? 150 : 0;
                EXPECT_EQ("", first_difference(render(img.get(), 5, pan_y, v.w, v.h, step),
                                               fresh_view(path, 5, pan_y, v.w, v.h, step), v.w));
            }
}

// A page caught half written does not open: it shows mid grey, with no row of the page it
// replaces, until it is whole. So does a FIFO put in its place, which is not waited on.
TEST_F(PageStore, PageThatNoLongerOpensShowsGreyUntilItDoes) {
    const std::string path = tiff("shown.tif", pattern(300, 400));
    const std::vector<uint8_t> whole = read_file(tiff("next.tif", pattern(280, 420)));
    Record img = open_record(path);
    ASSERT_TRUE(img);
    ASSERT_FALSE(render(img.get(), 0, 0, 38, 50, 8).empty());
    ASSERT_TRUE(write_file(path, std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2)));
    for (int step : {1, 2, 4, 8}) {
        SCOPED_TRACE("step " + std::to_string(step));
        EXPECT_EQ(std::vector<uint8_t>(60 * 50 * 3, page_grey), render(img.get(), 0, 0, 60, 50, step));
    }
    ASSERT_EQ(0, unlink(path.c_str()));
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    EXPECT_EQ(std::vector<uint8_t>(60 * 50 * 3, page_grey), render(img.get(), 0, 0, 60, 50, 1));
    ASSERT_EQ(0, unlink(path.c_str()));
    ASSERT_TRUE(write_file(path, whole));
    for (int step : {8, 1})
        EXPECT_EQ("", first_difference(render(img.get(), 0, 0, 60, 50, step), fresh_view(path, 0, 0, 60, 50, step), 60));
    EXPECT_EQ(280, img->width);
}

// While its name names nothing, a record reads on in the file it has open, also rows it has not
// read before; a page written under the name later is shown.
TEST_F(PageStore, PageWhoseNameIsGoneShowsItsOpenFileUntilTheNameReturns) {
    const Rgb pic = pattern(300, 400);
    const std::string path = tiff("shown.tif", pic);
    Record img = open_record(path);
    ASSERT_TRUE(img);
    ASSERT_FALSE(render(img.get(), 0, 0, 90, 70, 1).empty());
    ASSERT_EQ(0, unlink(path.c_str()));
    for (int step : {1, 8})
        EXPECT_EQ("", first_difference(render(img.get(), 10, 200, 90, 70, step), reference_view(pic, 10, 200, 90, 70, step), 90));
    ASSERT_TRUE(write_tiff(path, pattern(120, 100)));
    EXPECT_EQ("", first_difference(render(img.get(), 10, 200, 90, 70, 1), fresh_view(path, 10, 100, 90, 70, 1), 90));
    EXPECT_EQ(100, img->pan_y);
}

// Decodes a TIFF's first page row by row with libtiff's own mapped reading, as the reference for
// what the store must show.
Rgb decode_tiff(const std::string &path) {
    Rgb out;
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return out;
    uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    out = Rgb(static_cast<int>(w), static_cast<int>(h));
    for (uint32_t y = 0; y < h; ++y)
        if (TIFFReadScanline(t, out.row(static_cast<int>(y)), y, 0) < 0)
            out = Rgb();
    TIFFClose(t);
    return out;
}

// A page of one row per strip is read in large blocks, not with a read for each of its rows,
// whatever its codec, and shows what libtiff decodes: rows straddle the blocks here and there,
// and rows in the bit order libtiff reverses are reversed in the block and back. So is a page
// whose strips are larger than a block.
TEST_F(PageStore, TiffFirstRenderReadsTheFileInBlocksNotRowByRow) {
    if (read_calls() < 0)
        GTEST_SKIP() << "no read counts in /proc/self/io";
    const int w = 300, h = 600;
    Rgb noise(w, h);  // compresses little whatever the codec: the file spans several blocks
    uint32_t seed = 12345;
    for (uint8_t &v : noise.px)
        v = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 23);
    auto layout = [](int compression, int rows_per_strip, int predictor, int fill_order) {
        TiffOptions o;
        o.compression = compression;
        o.rows_per_strip = rows_per_strip;
        o.predictor = predictor;
        o.fill_order = fill_order;
        return o;
    };
    const struct {
        const char *name;
        TiffOptions options;
    } cases[] = {
        {"PackBits", TiffOptions{}},
        {"LZW, horizontal predictor", layout(COMPRESSION_LZW, 1, PREDICTOR_HORIZONTAL, FILLORDER_MSB2LSB)},
        {"Deflate", layout(COMPRESSION_ADOBE_DEFLATE, 1, PREDICTOR_NONE, FILLORDER_MSB2LSB)},
        {"uncompressed, low bit first", layout(COMPRESSION_NONE, 1, PREDICTOR_NONE, FILLORDER_LSB2MSB)},
        {"strips of 200 rows", layout(COMPRESSION_NONE, 200, PREDICTOR_NONE, FILLORDER_MSB2LSB)},
    };
    for (const auto &c : cases)
        for (int step : {1, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
            const std::string path = tiff("blocks.tif", noise, c.options);
            ASSERT_GT(read_file(path).size(), static_cast<size_t>(tiff_source_block));
            const Rgb ref = decode_tiff(path);
            ASSERT_EQ(h, ref.height);
            Record img = open_record(path);
            ASSERT_TRUE(img);
            const int vw = (w + step - 1) / step, vh = (h + step - 1) / step;
            const long long before = read_calls();
            std::vector<uint8_t> got = render(img.get(), 0, 0, vw, vh, step);
            const long long reads = read_calls() - before;
            EXPECT_LT(reads, h / 10) << "read system calls for " << h << " rows";
            EXPECT_EQ("", first_difference(got, reference_view(ref, 0, 0, vw, vh, step), vw));
        }
}

// ---- JPEG decoding -------------------------------------------------------------------------

TEST_F(PageStore, JpegRestartsOnlyForAnEarlierRow) {
    std::string path = jpeg("order.jpg", pattern(19, 60));
    Rgb ref = decode_jpeg(path);
    std::vector<uint8_t> buf;

    Record down = open_record(path);
    ASSERT_TRUE(down);
    uint8_t *b = row_buffer(buf, down.get());
    for (int row : {0, 1, 2, 7, 30, 31, 59}) {  // forward, with skips longer than 16 rows
        ASSERT_EQ(0, read_image_row(down.get(), b, row));
        EXPECT_EQ(0, memcmp(b, ref.row(row), down->row_bytes)) << row;
        EXPECT_EQ(row, down->jpeg->last_row);
    }
    EXPECT_EQ(0, down->jpeg->restarts);

    Record up = open_record(path);
    ASSERT_TRUE(up);
    b = row_buffer(buf, up.get());
    for (int row = 59; row >= 0; --row) {
        ASSERT_EQ(0, read_image_row(up.get(), b, row));
        EXPECT_EQ(0, memcmp(b, ref.row(row), up->row_bytes)) << row;
        EXPECT_EQ(59 - row, up->jpeg->restarts) << row;
    }

    // The same row twice in a row is behind the decoder too.
    ASSERT_EQ(0, read_image_row(up.get(), b, 0));
    EXPECT_EQ(60, up->jpeg->restarts);
}

TEST_F(PageStore, DamagedJpegDataDoesNotEndTheProcess) {
    std::vector<uint8_t> good = read_file(jpeg("good.jpg", pattern(64, 48)));
    std::vector<uint8_t> garbled = good, cut = good;
    for (size_t i = good.size() / 2; i < good.size() / 2 + 64; ++i)
        garbled[i] = static_cast<uint8_t>(i * 151 + 7);
    cut.resize(good.size() * 2 / 3);
    ASSERT_TRUE(write_file(dir.file("garbled.jpg"), garbled));
    ASSERT_TRUE(write_file(dir.file("cut.jpg"), cut));
    for (const char *name : {"garbled.jpg", "cut.jpg"}) {
        Record img = open_record(dir.file(name));
        if (!img)
            continue;  // refusing is as good as showing grey rows
        for (int step : {1, 2, 4, 8})
            EXPECT_FALSE(render(img.get(), 0, 0, 64 / step + 1, 48 / step + 1, step).empty()) << name;
    }
}

TEST_F(PageStore, JpegErrorLeavesRowsGreyAndStopsDecoding) {
    Rgb src = pattern(40, 50);
    std::string path = jpeg("page.jpg", src);
    Rgb ref = decode_jpeg(path);
    Record img = open_record(path);
    ASSERT_TRUE(img);
    std::vector<uint8_t> buf;
    uint8_t *b = row_buffer(buf, img.get());
    ASSERT_EQ(0, read_image_row(img.get(), b, 20));
    std::vector<uint8_t> view = render(img.get(), 0, 0, 40, 10, 1);  // rows 0..9 cached
    ASSERT_EQ(1, img->jpeg->restarts);
    ASSERT_EQ(0, memcmp(view.data(), ref.px.data(), 10 * img->row_bytes));

    // The open file is overwritten with garbage: the next pass fails in its header.
    ASSERT_TRUE(write_file(path, std::vector<uint8_t>(500, 0x5A)));
    const std::vector<uint8_t> grey(img->row_bytes, 127);
    EXPECT_EQ(-1, read_image_row(img.get(), b, 5));
    EXPECT_EQ(1, img->jpeg->failed);
    EXPECT_EQ(0, memcmp(b, grey.data(), grey.size()));
    EXPECT_EQ(2, img->jpeg->restarts);
    for (int row : {16, 49, 3}) {
        EXPECT_EQ(-1, read_image_row(img.get(), b, row)) << row;
        EXPECT_EQ(0, memcmp(b, grey.data(), grey.size())) << row;
    }
    EXPECT_EQ(2, img->jpeg->restarts);  // a failed pass is not tried again

    // A view finds the file changed, and it no longer opens: all grey, no row of the old page.
    view = render(img.get(), 0, 0, 40, 20, 1);
    EXPECT_EQ(std::vector<uint8_t>(40 * 20 * 3, 127), view);
}

TEST_F(PageStore, JpegReplacedByALargerOneIsNotDecodedIntoTheRows) {
    std::string path = jpeg("page.jpg", pattern(16, 40));
    Record img = open_record(path);
    ASSERT_TRUE(img);
    std::vector<uint8_t> buf;
    uint8_t *b = row_buffer(buf, img.get());
    ASSERT_EQ(0, read_image_row(img.get(), b, 30));
    ASSERT_TRUE(write_jpeg(path, pattern(300, 40)));
    EXPECT_EQ(-1, read_image_row(img.get(), b, 2));
    EXPECT_EQ(std::vector<uint8_t>(img->row_bytes, 127), std::vector<uint8_t>(b, b + img->row_bytes));
    EXPECT_EQ(1, img->jpeg->failed);
}

// A progressive JPEG of img, every component sampled 1 x 1.
std::vector<uint8_t> progressive_jpeg(const Rgb &img) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(img.width);
    c.image_height = static_cast<JDIMENSION>(img.height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    for (int i = 0; i < c.num_components; ++i)
        c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    Rgb copy = img;
    for (int y = 0; y < img.height; ++y) {
        JSAMPROW r = copy.row(y);
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> out(mem, mem + size);
    free(mem);
    return out;
}

// The same bytes with the frame header declaring width x height.
std::vector<uint8_t> declare_size(std::vector<uint8_t> jpeg, uint16_t width, uint16_t height) {
    for (size_t i = 0; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC2) {
            jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<uint8_t>(height);
            jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<uint8_t>(width);
            return jpeg;
        }
    return {};
}

TEST_F(PageStore, ProgressiveJpegOpensAndMatchesTheReference) {
    ASSERT_TRUE(write_file(dir.file("prog.jpg"), progressive_jpeg(pattern(37, 29))));
    Rgb decoded = decode_jpeg(dir.file("prog.jpg"));
    Record img = open_record(dir.file("prog.jpg"));
    ASSERT_TRUE(img);
    expect_views_match(img.get(), decoded);
}

// A progressive file keeps libjpeg's whole-image coefficient buffer (width x height x 3 x 2
// bytes here): a few hundred bytes that declare 12000 x 12000 would take 864 MB, more than the
// store's hard limit, at opening or at a later pass over a file replaced after opening. Run in
// a child, so that a store that grants it cannot take the test program down with it.
TEST_F(PageStore, ProgressiveJpegBeyondTheHardLimitIsRefusedWithoutItsBuffer) {
    std::vector<uint8_t> huge = declare_size(progressive_jpeg(pattern(8, 8)), 12000, 12000);
    ASSERT_FALSE(huge.empty());
    ASSERT_LT(huge.size(), 1000u);
    ASSERT_GT(uint64_t{12000} * 12000 * 3 * 2, static_cast<uint64_t>(page_hard_limit));
    ASSERT_TRUE(write_file(dir.file("huge.jpg"), huge));
    std::string small = jpeg("small.jpg", pattern(16, 40));

    const ChildEnd end = run_in_child([&] {
        const long before = peak_rss_kb();
        int fault = 0;
        PageImage *opened = open_page_image(dir.file("huge.jpg").c_str());
        if (opened)
            fault |= 1;  // opened: the buffer was granted
        free_page_image(opened);

        PageImage *img = open_page_image(small.c_str());
        std::vector<uint8_t> row(img ? img->row_bytes + 256 : 1);
        if (!img || read_image_row(img, row.data(), 30) != 0)
            fault |= 2;
        else if (!write_file(small, huge) || read_image_row(img, row.data(), 2) != -1 ||
                 row[0] != page_grey || !img->jpeg->failed)
            fault |= 4;  // the new pass over the replaced file was not refused
        free_page_image(img);
        if (peak_rss_kb() - before > 256L * 1024)
            fault |= 8;
        return fault;
    });
    ASSERT_TRUE(end.exited) << "child ended by signal " << end.signal;
    const int fault = end.code;
    EXPECT_EQ(0, fault & 1) << "the file opened";
    EXPECT_EQ(0, fault & 2) << "the small file did not decode";
    EXPECT_EQ(0, fault & 4) << "the replaced file was decoded";
    EXPECT_EQ(0, fault & 8) << "peak memory grew by more than 256 MB";
}

// ---- row cache -----------------------------------------------------------------------------

TEST_F(PageStore, BelowTheSoftLimitEveryVisitedRowStaysCached) {
    Rgb src = pattern(21, 40);
    Record img = open_record(tiff("p.tif", src));
    ASSERT_TRUE(img);
    EXPECT_EQ(page_soft_limit, img->soft_limit);
    EXPECT_EQ(page_hard_limit, img->hard_limit);
    ASSERT_FALSE(render(img.get(), 0, 5, 10, 6, 2).empty());  // rows 5..16
    EXPECT_EQ(12u, cached_rows(img.get()));
    EXPECT_EQ(12 * img->row_bytes, img->bytes_used);
    std::vector<uint8_t *> before(img->rows, img->rows + 40);

    // Seen rows are not decoded again: the same buffers, no new bytes.
    ASSERT_FALSE(render(img.get(), 3, 8, 4, 8, 1).empty());
    EXPECT_EQ(before, std::vector<uint8_t *>(img->rows, img->rows + 40));
    EXPECT_EQ(12 * img->row_bytes, img->bytes_used);
    EXPECT_EQ(0, img->pool_count);
    EXPECT_EQ(nullptr, img->spare_row);
}

TEST_F(PageStore, PrefetchCachesRowsAndLeavesTheDisplayBufferAlone) {
    Rgb src = pattern(15, 100);
    Record img = open_record(tiff("p.tif", src));
    ASSERT_TRUE(img);
    uint8_t *buf = render_view_raster(img.get(), 15, 10, 1);
    ASSERT_NE(nullptr, buf);
    std::vector<uint8_t> before(buf, buf + 15 * 10 * 3);
    img->pan_y = 70;
    EXPECT_EQ(buf, render_view_raster(img.get(), 15, 10, -2));  // rows 70..89
    EXPECT_EQ(before, std::vector<uint8_t>(buf, buf + before.size()));
    for (int row = 0; row < 100; ++row)
        EXPECT_EQ(row < 10 || (row >= 70 && row < 90), img->rows[row] != nullptr) << row;
    img->pan_y = 95;
    EXPECT_EQ(buf, render_view_raster(img.get(), 15, 10, -8));  // rows 95..99 inside the image
    EXPECT_EQ(35u, cached_rows(img.get()));
    EXPECT_EQ(0, img->pool_count);
}

struct FarRowCase {
    const char *name;
    bool jpeg;
    std::vector<int> cached;  // in the order they are decoded
    int lo, hi;
    int expected;  // -1: none
};

TEST_F(PageStore, FarRowChoice) {
    Rgb src = pattern(8, 300);
    std::string tif = tiff("p.tif", src), jpg = jpeg("p.jpg", src);
    const FarRowCase cases[] = {
        {"farther low row goes", false, {10, 250}, 100, 200, 10},
        {"farther high row goes", false, {60, 270}, 100, 200, 270},
        {"tie goes below the window", false, {50, 250}, 100, 200, 250},
        {"only a low row", false, {99, 150}, 100, 200, 99},
        {"only a high row", false, {150, 201}, 100, 200, 201},
        {"lowest and highest rows are the candidates", false, {20, 90, 210, 299}, 100, 200, 299},
        {"rows lo..hi never go", false, {100, 150, 200}, 100, 200, -1},
        {"JPEG decoder near the top: low row", true, {250, 10}, 100, 200, 10},
        {"JPEG decoder far down: high row", true, {10, 250}, 100, 200, 250},
    };
    for (const FarRowCase &c : cases) {
        SCOPED_TRACE(c.name);
        Record img = open_record(c.jpeg ? jpg : tif);
        ASSERT_TRUE(img);
        for (int row : c.cached)
            ASSERT_FALSE(render(img.get(), 0, row, 1, 1, 1).empty());
        EXPECT_EQ(nullptr, evict_far_row(img.get(), c.lo, c.hi));  // within the soft limit
        img->soft_limit = img->bytes_used - 1;
        uint8_t *expected_buf = c.expected >= 0 ? img->rows[c.expected] : nullptr;
        uint8_t *got = evict_far_row(img.get(), c.lo, c.hi);
        EXPECT_EQ(expected_buf, got);
        if (c.expected >= 0) {
            EXPECT_EQ(nullptr, img->rows[c.expected]);
            EXPECT_EQ(c.cached.size() - 1, cached_rows(img.get()));
        }
        free(got);
    }
}

TEST_F(PageStore, PoolTakesFarRowsUpTo1280AndFeedsTheNextRender) {
    Rgb src = pattern(4, 3000);
    Record img = open_record(tiff("tall.tif", src));
    ASSERT_TRUE(img);
    ASSERT_FALSE(render(img.get(), 0, 0, 1, 3000, 1).empty());
    const size_t all = img->bytes_used;
    EXPECT_EQ(3000 * img->row_bytes, all);
    img->soft_limit = 0;

    // After a render near the top, the 1280 rows farthest below move to the pool.
    ASSERT_FALSE(render(img.get(), 0, 0, 4, 10, 1).empty());
    EXPECT_EQ(page_pool_slots, img->pool_count);
    for (int row = 0; row < 3000; ++row)
        ASSERT_EQ(row < 3000 - page_pool_slots, img->rows[row] != nullptr) << row;
    EXPECT_EQ(all, img->bytes_used);

    // A render over every cached row and the emptied ones takes the pooled buffers, with no new
    // allocation, and still shows the right pixels.
    std::vector<uint8_t> got = render(img.get(), 0, 0, 4, 3000, 1);
    EXPECT_EQ("", first_difference(got, reference_view(src, 0, 0, 4, 3000, 1), 4));
    EXPECT_EQ(0, img->pool_count);
    EXPECT_EQ(all, img->bytes_used);
    EXPECT_EQ(3000u, cached_rows(img.get()));
}

TEST_F(PageStore, AboveTheHardLimitOneSpareRowCarriesTheRender) {
    Rgb src = pattern(10, 300);
    for (bool use_jpeg : {false, true}) {
        SCOPED_TRACE(use_jpeg ? "JPEG" : "TIFF");
        std::string path = use_jpeg ? jpeg("p.jpg", src) : tiff("p.tif", src);
        Rgb ref = use_jpeg ? decode_jpeg(path) : src;
        Record img = open_record(path);
        ASSERT_TRUE(img);
        img->soft_limit = 0;
        img->hard_limit = 0;
        for (int step : {1, 4}) {
            std::vector<uint8_t> got = render(img.get(), 2, 3, 5, 50, step);
            EXPECT_EQ("", first_difference(got, reference_view(ref, 2, 3, 5, 50, step), 5));
            EXPECT_EQ(0u, cached_rows(img.get()));
            EXPECT_NE(nullptr, img->spare_row);
            EXPECT_EQ(img->row_bytes, img->bytes_used);
        }
    }
}

TEST_F(PageStore, PanningUnderLowLimitsStaysWithinTheHardLimitAndShowsThePage) {
    Rgb src = pattern(23, 400);
    for (bool use_jpeg : {false, true}) {
        SCOPED_TRACE(use_jpeg ? "JPEG" : "TIFF");
        std::string path = use_jpeg ? jpeg("p.jpg", src) : tiff("p.tif", src);
        Rgb ref = use_jpeg ? decode_jpeg(path) : src;
        Record img = open_record(path);
        ASSERT_TRUE(img);
        img->soft_limit = 40 * img->row_bytes;
        img->hard_limit = 80 * img->row_bytes;
        const int w = 9, h = 12;
        bool pooled = false, spared = false;
        for (int pass = 0; pass < 2; ++pass)
            for (int step : {1, 2, 4, 8, 2}) {
                const int move = h * step / 2;
                for (int i = 0; i * move < 400 + move; ++i) {
                    int pan_y = pass == 0 ? i * move : std::max(0, 400 - i * move);
                    int pan_x = (i * 5) % 20;
                    SCOPED_TRACE("pass " + std::to_string(pass) + " step " + std::to_string(step) +
                                 " pan " + std::to_string(pan_x) + "," + std::to_string(pan_y));
                    std::vector<uint8_t> got = render(img.get(), pan_x, pan_y, w, h, step);
                    ASSERT_EQ("", first_difference(got, reference_view(ref, pan_x, pan_y, w, h, step), w));
                    ASSERT_LE(img->bytes_used, img->hard_limit + img->row_bytes);
                    pooled |= img->pool_count > 0;
                    spared |= img->spare_row != nullptr;
                }
            }
        EXPECT_TRUE(pooled);
        EXPECT_TRUE(spared);
    }
}

}  // namespace
