#include "child_run.h"
#include "helpers.h"
#include "ps_dump.h"
#include "rasterdoc.h"

#include <gtest/gtest.h>
#include <fcntl.h>

using namespace rdtest;

namespace {

struct Image {
    int width = 0, height = 0, channels = 0;
    Bytes pixels;
};

// Reads the P5, P6 and P7 (CMYK) files Ghostscript writes; its header carries a comment.
Image read_netpbm(const std::string &path)
{
    Image img;
    Bytes b = read_file(path);
    size_t i = 0;
    auto token = [&]() {
        for (;;) {
            while (i < b.size() && isspace(b[i]))
                ++i;
            if (i < b.size() && b[i] == '#') {
                while (i < b.size() && b[i] != '\n')
                    ++i;
                continue;
            }
            break;
        }
        size_t s = i;
        while (i < b.size() && !isspace(b[i]))
            ++i;
        return std::string(b.begin() + s, b.begin() + i);
    };
    std::string magic = token();
    if (magic == "P5" || magic == "P6") {
        img.width = std::stoi(token());
        img.height = std::stoi(token());
        token();  // maxval
        img.channels = magic == "P5" ? 1 : 3;
    } else if (magic == "P7") {
        for (std::string t = token(); t != "ENDHDR" && !t.empty(); t = token()) {
            if (t == "WIDTH")
                img.width = std::stoi(token());
            else if (t == "HEIGHT")
                img.height = std::stoi(token());
            else if (t == "DEPTH")
                img.channels = std::stoi(token());
        }
    } else {
        return Image{};
    }
    ++i;  // the single white-space byte before the samples
    img.pixels.assign(b.begin() + i, b.end());
    return img;
}

// Renders every page of a PostScript or EPS file with Ghostscript.
std::vector<Image> render_ps(const std::string &ps, const std::string &device, double dpi, bool eps,
                             const std::string &dir)
{
    std::string cmd = "gs -q -dSAFER -dNOPAUSE -dBATCH " + std::string(eps ? "-dEPSCrop " : "") +
                      "-sDEVICE=" + device + " -r" + std::to_string(dpi) + " -sOutputFile='" + dir +
                      "/page%d.pnm' '" + ps + "'";
    RunResult r = run(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
    std::vector<Image> pages;
    for (int n = 1; exists(dir + "/page" + std::to_string(n) + ".pnm"); ++n) {
        pages.push_back(read_netpbm(dir + "/page" + std::to_string(n) + ".pnm"));
        std::remove((dir + "/page" + std::to_string(n) + ".pnm").c_str());
    }
    return pages;
}

// The page as a reader should see it: 8-bit gray (one channel), RGB or CMYK samples.
Bytes expected_pixels(const Page &p)
{
    Bytes out;
    const size_t rb = p.row_bytes();
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            const unsigned char *row = p.data.data() + y * rb;
            // A sample on the paper: composited with the pixel's alpha, if any.
            auto shown = [&](unsigned char v, unsigned paper) {
                return p.extra.empty() ? v : on_paper(v, row[x * p.spp + p.spp - 1],
                                                      p.extra[0] == EXTRASAMPLE_ASSOCALPHA, paper);
            };
            if (p.photometric == PHOTOMETRIC_PALETTE) {
                unsigned i = row[x * p.spp];
                for (int c = 0; c < 3; ++c)
                    out.push_back(shown(static_cast<unsigned char>(p.cmap[256 * c + i] * 255u / 65535u), 255));
            } else if (p.bps == 1) {
                bool one = row[x / 8] & (0x80 >> (x % 8));
                bool white = p.photometric == PHOTOMETRIC_MINISBLACK ? one : !one;
                out.push_back(white ? 255 : 0);
            } else if (p.spp - p.extra.size() == 1) {
                const bool white_is_0 = p.photometric == PHOTOMETRIC_MINISWHITE;
                const unsigned char v = shown(row[x * p.spp], white_is_0 ? 0 : 255);
                out.push_back(white_is_0 ? 255 - v : v);
            } else {
                const unsigned paper = p.photometric == PHOTOMETRIC_SEPARATED ? 0 : 255;
                for (size_t c = 0; c < p.spp - p.extra.size(); ++c)
                    out.push_back(shown(row[x * p.spp + c], paper));
            }
        }
    return out;
}

Page make_page(uint32_t w, uint32_t h, uint16_t spp, uint16_t photometric, float dpi, unsigned seed = 0)
{
    Page p;
    p.width = w;
    p.height = h;
    p.spp = spp;
    p.photometric = photometric;
    p.xres = p.yres = dpi;
    p.data = pattern(w, h, spp, seed);
    return p;
}

Page bilevel_page(uint32_t w, uint32_t h, uint16_t photometric, float dpi)
{
    Page p = make_page(w, h, 1, photometric, dpi);
    p.bps = 1;
    p.compression = COMPRESSION_CCITTFAX4;
    p.data = bilevel(w, h);
    return p;
}

Page palette_page(uint32_t w, uint32_t h, float dpi)
{
    Page p = make_page(w, h, 1, PHOTOMETRIC_PALETTE, dpi, 9);
    p.cmap.resize(768);
    for (int i = 0; i < 256; ++i) {
        p.cmap[i] = static_cast<uint16_t>(i * 257);
        p.cmap[256 + i] = static_cast<uint16_t>((255 - i) * 257);
        p.cmap[512 + i] = static_cast<uint16_t>(65535 - i * 100);  // scaled with truncation
    }
    return p;
}

// What `tiffcp -c jpeg` makes of an RGB page: JPEG-compressed YCbCr, subsampled.
Page ycbcr_page(uint32_t w, uint32_t h)
{
    Page p = make_page(w, h, 3, PHOTOMETRIC_YCBCR, 72, 6);
    p.compression = COMPRESSION_JPEG;
    p.rows_per_strip = 16;
    return p;
}

Page with_alpha(Page p, uint16_t kind)
{
    p.extra = {kind};
    return p;
}

Page palette_with_alpha(uint32_t w, uint32_t h, uint16_t kind)
{
    Page p = palette_page(w, h, 72);
    p.spp = 2;
    p.extra = {kind};
    p.data = pattern(w, h, 2, 9);
    return p;
}

// Runs ps_dump in a child process, since most of its failures end the process; its output is
// caught in a file in dir.
struct ChildRun {
    int status;        // exit status, or -1 when the child did not exit
    std::string out;   // what it printed
};

ChildRun ps_dump_child(const std::string &ps, const std::vector<std::string> &files, int quality,
                       int indexed, int eps_mode, const std::string &dir)
{
    std::string log = dir + "/child_stdout.txt";
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
        std::vector<const char *> names;
        for (const auto &f : files)
            names.push_back(f.c_str());
        int r = ps_dump(ps.empty() ? nullptr : ps.c_str(), static_cast<int>(names.size()), names.data(), quality,
                        indexed, eps_mode);
        fflush(stdout);
        _exit(r);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ChildRun r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_text(log)};
    std::remove(log.c_str());
    return r;
}

class PsDump : public TiffFixture {
protected:
    std::string ps = dir / "out.ps";
    // The header comments without the creation time, which changes between runs.
    std::string header(const std::string &path)
    {
        std::string text = read_text(path);
        std::string head = text.substr(0, text.find("%%EndComments\n"));
        size_t date = head.find("%%CreationDate: (");
        if (date != std::string::npos)
            head.erase(date, head.find('\n', date) + 1 - date);
        return head;
    }
};

// ---------------------------------------------------------------- pixels through Ghostscript

struct PixelCase {
    const char *name;
    Page page;
    int quality, indexed, eps_mode;
    const char *device;     // ppmraw renders gray pages exactly, pgmraw does not
    const char *lines;      // expected in the page's image set-up
    double tolerance;       // 0: exact; else the largest mean absolute difference per sample
};

void PrintTo(const PixelCase &c, std::ostream *os) { *os << c.name; }

class Pixels : public PsDump, public ::testing::WithParamInterface<PixelCase> {};

TEST_P(Pixels, GhostscriptDrawsTheSourcePixels)
{
    const PixelCase &c = GetParam();
    std::string page = tif("page.tif", {c.page});
    ChildRun r = ps_dump_child(ps, {page}, c.quality, c.indexed, c.eps_mode, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    std::string text = read_text(ps);
    EXPECT_NE(text.find(c.lines), std::string::npos) << c.lines;
    // The image operator is the system's own one when the page set-up saved it.
    EXPECT_NE(text.find(c.eps_mode > 1 ? ">> sys_image\n" : ">> image\n"), std::string::npos);

    // One image pixel per device pixel at the page's own resolution.
    auto pages = render_ps(ps, c.device, c.page.xres, c.eps_mode > 0, dir.path());
    ASSERT_EQ(pages.size(), 1u);
    Image &img = pages[0];
    ASSERT_EQ(img.width, static_cast<int>(c.page.width));
    ASSERT_EQ(img.height, static_cast<int>(c.page.height));
    Bytes want = expected_pixels(c.page);
    Bytes got = img.pixels;
    if (want.size() == got.size() / 3) {
        // A gray page drawn on an RGB device: three equal channels.
        Bytes gray;
        for (size_t i = 0; i < got.size(); i += 3) {
            ASSERT_TRUE(got[i] == got[i + 1] && got[i] == got[i + 2]) << "pixel " << i / 3;
            gray.push_back(got[i]);
        }
        got = gray;
    }
    ASSERT_EQ(got.size(), want.size());
    if (c.tolerance == 0)
        EXPECT_EQ(got, want) << "mean difference " << mean_abs_diff(got, want);
    else
        EXPECT_LT(mean_abs_diff(got, want), c.tolerance);
}

const char kFlate[] = "/DataSource currentfile /FlateDecode {filter} stopped {showL3Error} if\n>> image\n";
const char kDct[] = "/DataSource currentfile /DCTDecode filter\n>> image\n";

// DCT cases: the mean absolute difference per sample (0..255) stays below 6 at quality 90
// (measured 1 to 4.4, the most for the palette colours with their sharp hue steps); an
// inverted or channel-swapped image differs by far more than 20.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Pixels,
    ::testing::Values(
        PixelCase{"rgb", make_page(61, 43, 3, PHOTOMETRIC_RGB, 72), 0, 1, 0, "ppmraw",
                  "/DeviceRGB setcolorspace\n1.000000 1.000000 scale\n", 0},
        PixelCase{"rgb_150dpi_eps", make_page(100, 75, 3, PHOTOMETRIC_RGB, 150), 0, 1, 1, "ppmraw",
                  "/DeviceRGB setcolorspace\n0.480000 0.480000 scale\n", 0},
        PixelCase{"rgb_eps_system_operators", make_page(61, 43, 3, PHOTOMETRIC_RGB, 72), 0, 1, 2, "ppmraw",
                  "/PSave save def\nuserdict begin\n/sys_setcolorspace systemdict /setcolorspace get def\n"
                  "/sys_image systemdict /image get def\nend\n/DeviceRGB sys_setcolorspace\n", 0},
        PixelCase{"gray", make_page(61, 43, 1, PHOTOMETRIC_MINISBLACK, 72, 5), 0, 1, 0, "ppmraw",
                  "/DeviceGray setcolorspace\n", 0},
        PixelCase{"gray_min_is_white", make_page(50, 25, 1, PHOTOMETRIC_MINISWHITE, 150, 5), 0, 1, 0, "ppmraw",
                  "/BitsPerComponent 8\n/Decode [0 1]\n", 0},
        PixelCase{"bilevel_min_is_black", bilevel_page(203, 97, PHOTOMETRIC_MINISBLACK, 72), 85, 1, 0, "ppmraw",
                  kFlate, 0},
        PixelCase{"bilevel_min_is_white", bilevel_page(203, 97, PHOTOMETRIC_MINISWHITE, 72), 0, 1, 1, "ppmraw",
                  "/BitsPerComponent 1\n/Decode [0 1]\n", 0},
        // Without Photometric a 1-bit page follows the fax convention: min-is-white.
        PixelCase{"bilevel_no_photometric", bilevel_page(203, 97, no_photometric, 72), 0, 1, 0, "ppmraw",
                  "/DeviceGray setcolorspace\n", 0},
        // JPEG in TIFF is lossy already: the bound covers it, not a subsampled or mixed-up row.
        PixelCase{"ycbcr_jpeg", ycbcr_page(64, 48), 0, 1, 0, "ppmraw", "/DeviceRGB setcolorspace\n", 8},
        PixelCase{"ycbcr_jpeg_dct", ycbcr_page(64, 48), 90, 1, 0, "ppmraw", kDct, 10},
        PixelCase{"palette_indexed", palette_page(61, 43, 72), 85, 1, 0, "ppmraw",
                  "/BitsPerComponent 8\n/Decode [0 255]\n/DataSource currentfile /FlateDecode", 0},
        PixelCase{"palette_indexed_system_operators", palette_page(61, 43, 72), 0, 1, 2, "ppmraw",
                  "> ] sys_setcolorspace\n", 0},
        PixelCase{"palette_expanded", palette_page(61, 43, 72), 0, 0, 0, "ppmraw",
                  "/DeviceRGB setcolorspace\n", 0},
        PixelCase{"cmyk", make_page(61, 43, 4, PHOTOMETRIC_SEPARATED, 72), 0, 1, 0, "pamcmyk32",
                  "/DeviceCMYK setcolorspace\n", 0},
        PixelCase{"rgb_dct", make_page(61, 43, 3, PHOTOMETRIC_RGB, 72), 90, 1, 0, "ppmraw", kDct, 6},
        PixelCase{"gray_dct_eps", make_page(61, 43, 1, PHOTOMETRIC_MINISWHITE, 72), 90, 1, 1, "ppmraw", kDct,
                  6},
        PixelCase{"palette_expanded_dct", palette_page(61, 43, 72), 90, 0, 0, "ppmraw", kDct, 6},
        PixelCase{"cmyk_dct", make_page(61, 43, 4, PHOTOMETRIC_SEPARATED, 72), 90, 1, 0, "pamcmyk32", kDct, 6},
        // An alpha sample is composited onto the paper: the colour samples stay colour.
        PixelCase{"rgb_alpha", with_alpha(make_page(61, 43, 4, PHOTOMETRIC_RGB, 72), EXTRASAMPLE_UNASSALPHA), 0, 1,
                  0, "ppmraw", "/DeviceRGB setcolorspace\n", 0},
        PixelCase{"rgb_alpha_dct", with_alpha(make_page(61, 43, 4, PHOTOMETRIC_RGB, 72), EXTRASAMPLE_ASSOCALPHA),
                  90, 1, 0, "ppmraw", "/DeviceRGB setcolorspace\n", 6},
        PixelCase{"gray_alpha_min_is_white",
                  with_alpha(make_page(61, 43, 2, PHOTOMETRIC_MINISWHITE, 72), EXTRASAMPLE_UNASSALPHA), 0, 1, 0,
                  "ppmraw", "/DeviceGray setcolorspace\n", 0},
        // CMYK counts ink: its paper is 0.
        PixelCase{"cmyk_alpha", with_alpha(make_page(61, 43, 5, PHOTOMETRIC_SEPARATED, 72), EXTRASAMPLE_UNASSALPHA),
                  0, 1, 0, "pamcmyk32", "/DeviceCMYK setcolorspace\n", 0},
        // An index cannot be composited: the palette colours are, and written as RGB.
        PixelCase{"palette_alpha_indexed", palette_with_alpha(61, 43, EXTRASAMPLE_UNASSALPHA), 0, 1, 0, "ppmraw",
                  "/DeviceRGB setcolorspace\n", 0}),
    [](const ::testing::TestParamInfo<PixelCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- document structure

TEST_F(PsDump, LetterPageAt300DpiGivesItsBoxScaleAndComments)
{
    std::string page = tif("letter.tif", {bilevel_page(2550, 3300, PHOTOMETRIC_MINISBLACK, 300)});
    ChildRun r = ps_dump_child(ps, {page}, 0, 1, 0, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    std::string text = read_text(ps);
    EXPECT_EQ(header(ps), "%!PS-Adobe-3.0\n"
                          "%%Title: (LowRes of " + page + ")\n"
                          "%%Creator: (Morvex/Plend)\n"
                          "%%BoundingBox: 0 0 612 792\n"
                          "%%Pages: 1\n"
                          "%%DocumentProcessColors: Black\n"
                          "%%LanguageLevel: 3\n");
    EXPECT_NE(text.find("%%EndComments\n\n%%BeginProlog\n%%BeginProcSet: PLEND_ShowL3Error 1.0 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n%%EndProlog\n\n%%Page: 1 1\n%%BeginPageSetup\n"
                        "<< /PageSize [612 792] /ImagingBBox null /Policies << /PageSize 3 >> >> setpagedevice\n"
                        "%%EndPageSetup\n/PSave save def\n/DeviceGray setcolorspace\n0.240000 0.240000 scale\n"
                        "<<\n/ImageType 1\n/ImageMatrix [1 0 0 -1 0 3300]\n/Width 2550\n/Height 3300\n"),
              std::string::npos);
    const std::string tail = "\n%%%%%%%%%\nshowpage\nPSave restore\n%%PageTrailer\n%%Trailer\n%%EOF\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    const size_t date = text.find("%%CreationDate: (");
    ASSERT_NE(date, std::string::npos);
    // asctime's form without its line end: "Www Mmm dd hh:mm:ss yyyy".
    EXPECT_EQ(text.find(")\n", date) - date - 17, 24u);

    // The EPS file differs in its first line and has no page device set-up.
    std::string eps = dir / "out.eps";
    r = ps_dump_child(eps, {page}, 0, 1, 1, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    std::string ps_head = header(ps), eps_head = header(eps);
    EXPECT_EQ(eps_head.substr(0, eps_head.find('\n')), "%!PS-Adobe-3.0 EPSF-3.0");
    EXPECT_EQ(eps_head.substr(eps_head.find('\n')), ps_head.substr(ps_head.find('\n')));
    EXPECT_EQ(read_text(eps).find("setpagedevice"), std::string::npos);
}

TEST_F(PsDump, PagesOfSeveralFilesShareTheBoxOfTheLargestPages)
{
    // File a: three pages, the first 40 x 30, the third 45 x 45 points (90 pixels at 144 dpi).
    // File b: two RGB pages, the first 20 x 50. The box is 45 x 50 points.
    std::vector<Page> a = {make_page(40, 30, 1, PHOTOMETRIC_MINISBLACK, 72, 1),
                           make_page(30, 20, 1, PHOTOMETRIC_MINISBLACK, 72, 2),
                           make_page(90, 90, 1, PHOTOMETRIC_MINISBLACK, 144, 3)};
    std::vector<Page> b = {make_page(20, 50, 3, PHOTOMETRIC_RGB, 72, 4),
                           make_page(10, 10, 3, PHOTOMETRIC_RGB, 72 / 2.54f, 5)};
    b[1].resunit = RESUNIT_CENTIMETER;  // 72 dpi given per centimetre
    std::string fa = tif("a.tif", a), fb = tif("b.tif", b);
    ChildRun r = ps_dump_child(ps, {fa, fb}, 0, 1, 0, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    std::string text = read_text(ps);
    EXPECT_NE(header(ps).find("%%BoundingBox: 0 0 45 50\n%%Pages: 5\n"
                              "%%DocumentProcessColors: Cyan Magenta Yellow Black\n"),
              std::string::npos);
    size_t at = 0;
    for (int n = 1; n <= 5; ++n) {
        std::string line = "%%Page: " + std::to_string(n) + " " + std::to_string(n) + "\n";
        at = text.find(line, at);
        EXPECT_NE(at, std::string::npos) << line;
        EXPECT_NE(text.find("/PageSize [45 50]", at), std::string::npos);
    }
    EXPECT_NE(text.find("0.500000 0.500000 scale\n"), std::string::npos);

    // Every page has the box's size, its image in the lower left corner on white.
    auto pages = render_ps(ps, "ppmraw", 72, false, dir.path());
    ASSERT_EQ(pages.size(), 5u);
    std::vector<Page> all = {a[0], a[1], a[2], b[0], b[1]};
    for (size_t n = 0; n < 5; ++n) {
        SCOPED_TRACE("page " + std::to_string(n + 1));
        const Image &img = pages[n];
        ASSERT_EQ(img.width, 45);
        ASSERT_EQ(img.height, 50);
        if (n == 2)
            continue;  // 90 pixels at 144 dpi: halved
        const Page &p = all[n];
        Bytes want = expected_pixels(p);
        const int channels = p.spp == 1 ? 1 : 3;
        const int top = 50 - static_cast<int>(p.height);
        bool same = true;
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 45; ++x)
                for (int c = 0; c < 3; ++c) {
                    unsigned char got = img.pixels[(y * 45 + x) * 3 + c];
                    bool inside = y >= top && x < static_cast<int>(p.width);
                    unsigned char expect =
                        inside ? want[((y - top) * p.width + x) * channels + (channels == 1 ? 0 : c)] : 255;
                    same = same && got == expect;
                }
        EXPECT_TRUE(same);
    }
}

TEST_F(PsDump, EveryDirectoryOfALongFileIsOnePageInOrder)
{
    std::vector<Page> pages;
    for (uint32_t i = 1; i <= 150; ++i)
        pages.push_back(make_page(i, 2, 1, PHOTOMETRIC_MINISBLACK, 72));
    std::string many = tif("many.tif", pages);
    ChildRun r = ps_dump_child(ps, {many, many}, 0, 1, 0, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    std::string text = read_text(ps);
    EXPECT_NE(header(ps).find("%%Pages: 300\n"), std::string::npos);
    size_t at = 0;
    for (int n = 1; n <= 300; ++n) {
        at = text.find("%%Page: " + std::to_string(n) + " " + std::to_string(n) + "\n", at);
        ASSERT_NE(at, std::string::npos) << n;
        EXPECT_EQ(text.find("/Width " + std::to_string((n - 1) % 150 + 1) + "\n", at), text.find("/Width ", at))
            << "page " << n;
    }
}

TEST_F(PsDump, PaletteIsWrittenAsHexadecimalLinesOf24Entries)
{
    Page p = palette_page(8, 8, 72);
    ChildRun r = ps_dump_child(ps, {tif("p.tif", {p})}, 0, 1, 0, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    std::string want = "[ /Indexed /DeviceRGB 255 <\n";
    char hex[8];
    for (int i = 0; i < 256; ++i) {
        snprintf(hex, sizeof hex, "%02x%02x%02x", p.cmap[i] * 255u / 65535u, p.cmap[256 + i] * 255u / 65535u,
                 p.cmap[512 + i] * 255u / 65535u);
        want += hex;
        if ((i + 1) % 24 == 0 && i != 255)
            want += "\n";
    }
    want += "> ] setcolorspace\n1.000000 1.000000 scale\n";
    EXPECT_NE(read_text(ps).find(want), std::string::npos);
    EXPECT_NE(header(ps).find("%%DocumentProcessColors: Cyan Magenta Yellow Black\n"), std::string::npos);
}

TEST_F(PsDump, ScaleFollowsTheResolutionOfEachAxis)
{
    // 72 dpi across, 36 dpi down: every row is two points tall.
    Page p = make_page(30, 20, 1, PHOTOMETRIC_MINISBLACK, 72, 7);
    p.yres = 36;
    ChildRun r = ps_dump_child(ps, {tif("p.tif", {p})}, 0, 1, 0, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(header(ps).find("%%BoundingBox: 0 0 30 40\n"), std::string::npos);
    EXPECT_NE(read_text(ps).find("1.000000 2.000000 scale\n"), std::string::npos);
    auto pages = render_ps(ps, "ppmraw", 72, false, dir.path());
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].width, 30);
    ASSERT_EQ(pages[0].height, 40);
    Bytes want = expected_pixels(p), got;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 30; ++x)
            got.push_back(pages[0].pixels[(y * 30 + x) * 3]);
    for (int y = 0; y < 40; ++y)
        EXPECT_TRUE(std::equal(got.begin() + y * 30, got.begin() + y * 30 + 30, want.begin() + (y / 2) * 30))
            << "row " << y;

    // No resolution at all: one point per pixel.
    p.xres = p.yres = 0;
    r = ps_dump_child(ps, {tif("p0.tif", {p})}, 0, 1, 0, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(header(ps).find("%%BoundingBox: 0 0 30 20\n"), std::string::npos);
    EXPECT_NE(read_text(ps).find("1.000000 1.000000 scale\n"), std::string::npos);

    // A page without resolution after one with 300 dpi keeps the 300 dpi read last.
    Page first = p;
    first.xres = first.yres = 300;
    r = ps_dump_child(ps, {tif("p300.tif", {first}), tif("p0b.tif", {p})}, 0, 1, 0, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    std::string text = read_text(ps);
    size_t at = text.find("0.240000 0.240000 scale\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(text.find("0.240000 0.240000 scale\n", at + 1), std::string::npos) << "second page";
}

// ---------------------------------------------------------------- page sides in points

// Both writers measure a page the same way: a side under one point is one point, its image
// stretched to fill it, since a side of 0 makes a document readers refuse; every other side
// keeps its size, the box cut to whole points.
struct SideCase {
    const char *name;
    uint32_t width, height;
    float dpi;
    int box_w, box_h;     // whole points of the page box
    double draw_w, draw_h;  // points the image is drawn at
    const char *cm;       // the PDF page's image matrix
    const char *scale;    // the PostScript scale line
};

void PrintTo(const SideCase &c, std::ostream *os) { *os << c.name; }

class PageSides : public PsDump, public ::testing::WithParamInterface<SideCase> {};

// Four colours, one per quarter of the image: any part of it missing or paper beside it shows.
const unsigned char kQuarter[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};

Page quarters_page(const SideCase &c)
{
    Page p = make_page(c.width, c.height, 3, PHOTOMETRIC_RGB, c.dpi);
    for (uint32_t y = 0; y < c.height; ++y)
        for (uint32_t x = 0; x < c.width; ++x) {
            const int q = (x < c.width / 2 ? 0 : 1) + (y < c.height / 2 ? 0 : 2);
            std::copy(kQuarter[q], kQuarter[q] + 3, p.data.begin() + (static_cast<size_t>(y) * c.width + x) * 3);
        }
    return p;
}

// Device pixels of an RGB rendering at `dpi` that do not show the image's colour for their
// place: the page is the box, the image drawn from its lower left corner at draw_w x draw_h
// points. Pixels within 1.5 device pixels of a quarter's edge are left out (anti-aliasing);
// where no image is, a pixel must be paper.
long wrong_pixels(const SideCase &c, int dpi, int width, int height, const Bytes &pixels)
{
    if (width != c.box_w * dpi / 72 || height != c.box_h * dpi / 72 || pixels.size() < size_t(width) * height * 3)
        return -1;
    const double px = 72.0 / dpi;  // points per device pixel
    long wrong = 0;
    for (int dy = 0; dy < height; ++dy)
        for (int dx = 0; dx < width; ++dx) {
            // Centre of the device pixel, from the image's left edge and its top row.
            const double x = (dx + 0.5) * px, y = c.draw_h - (c.box_h - (dy + 0.5) * px);
            const double edges_x[] = {0, c.draw_w * (c.width / 2) / c.width, c.draw_w};
            const double edges_y[] = {0, c.draw_h * (c.height / 2) / c.height, c.draw_h};
            bool near = false;
            for (double e : edges_x)
                near = near || std::abs(x - e) < 1.5 * px;
            for (double e : edges_y)
                near = near || std::abs(y - e) < 1.5 * px;
            if (near)
                continue;
            const bool inside = x < c.draw_w && y >= 0;
            const unsigned char paper[3] = {255, 255, 255};
            const unsigned char *want =
                inside ? kQuarter[(x < c.draw_w * (c.width / 2) / c.width ? 0 : 1) +
                                  (y < c.draw_h * (c.height / 2) / c.height ? 0 : 2)]
                       : paper;
            const unsigned char *got = &pixels[(static_cast<size_t>(dy) * width + dx) * 3];
            for (int k = 0; k < 3; ++k)
                if (std::abs(got[k] - want[k]) > 60) {
                    ++wrong;
                    break;
                }
        }
    return wrong;
}

TEST_P(PageSides, NoSideIsZeroPointsInEitherWriter)
{
    const SideCase &c = GetParam();
    const std::string page = tif("page.tif", {quarters_page(c)});
    const std::string box = std::to_string(c.box_w) + " " + std::to_string(c.box_h);
    const int dpi = 720;

    // Rastered PDF: the box, the image matrix, Ghostscript takes it and pdftoppm draws it all.
    const std::string pdf = dir / "out.pdf";
    const char *names[] = {page.c_str()};
    testing::internal::CaptureStdout();
    const int result = pdf_dump(pdf.c_str(), 1, names, 0, 1, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(result, 0);
    EXPECT_NE(read_text(pdf).find("/MediaBox [ 0 0 " + box + " ]\n"), std::string::npos);
    RunResult content = run("qpdf --show-object=9 --filtered-stream-data '" + pdf + "'");
    EXPECT_EQ(content.out, std::string("q\n") + c.cm + " 0.0 0.0 cm\n/Im1 Do\nQ\n");
    RunResult gs = run("gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=nullpage '" + pdf + "'");
    EXPECT_EQ(gs.status, 0) << gs.out;
    EXPECT_EQ(gs.out, "");
    Pnm drawn = render(pdf, 1, dpi, false, dir.path());
    EXPECT_EQ(wrong_pixels(c, dpi, drawn.width, drawn.height, drawn.pixels), 0)
        << "pdftoppm: " << drawn.width << " x " << drawn.height;

    // PostScript and EPS: the bounding box, the page device size and the scale.
    for (int eps_mode : {0, 1}) {
        SCOPED_TRACE(eps_mode ? "EPS" : "PostScript");
        ChildRun r = ps_dump_child(ps, {page}, 0, 1, eps_mode, dir.path());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        const std::string text = read_text(ps);
        EXPECT_NE(header(ps).find("%%BoundingBox: 0 0 " + box + "\n"), std::string::npos) << header(ps);
        EXPECT_EQ(text.find("/PageSize [" + box + "] ") != std::string::npos, eps_mode == 0);
        EXPECT_NE(text.find(std::string("\n") + c.scale + " scale\n"), std::string::npos);
        auto pages = render_ps(ps, "ppmraw", dpi, eps_mode == 1, dir.path());
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(wrong_pixels(c, dpi, pages[0].width, pages[0].height, pages[0].pixels), 0)
            << "Ghostscript: " << pages[0].width << " x " << pages[0].height;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PageSides,
    ::testing::Values(
        // 0.48 points across: one point, the image stretched to it.
        SideCase{"narrow_2x300_at_300dpi", 2, 300, 300, 1, 72, 1, 72, "1.000000 0.0 0.0 72.000000",
                 "0.500000 0.240000"},
        SideCase{"low_300x2_at_300dpi", 300, 2, 300, 72, 1, 72, 1, "72.000000 0.0 0.0 1.000000",
                 "0.240000 0.500000"},
        SideCase{"tiny_2x2_at_300dpi", 2, 2, 300, 1, 1, 1, 1, "1.000000 0.0 0.0 1.000000", "0.500000 0.500000"},
        // From one point up nothing changes: the box is cut, the image keeps its size.
        SideCase{"over_one_point_5x5_at_300dpi", 5, 5, 300, 1, 1, 1.2, 1.2, "1.200000 0.0 0.0 1.200000",
                 "0.240000 0.240000"},
        SideCase{"normal_100x130_at_300dpi", 100, 130, 300, 24, 31, 24, 31.2, "24.000000 0.0 0.0 31.200000",
                 "0.240000 0.240000"}),
    [](const ::testing::TestParamInfo<SideCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- the box of all pages

// Pages of different sizes in one document, as Ghostscript's fax device and tiffcp make them:
// the box is the largest width and the largest height of every page of every file, so each
// page shows whole, as it does written alone.
struct BoxCase {
    const char *name;
    std::vector<std::vector<std::string>> files;  // the paper sizes of each file's pages
    size_t page;        // the page to look at, counted from 1
    const char *alone;  // its paper size
    int box_w, box_h;
};

void PrintTo(const BoxCase &c, std::ostream *os) { *os << c.name; }

class Boxes : public PsDump, public ::testing::WithParamInterface<BoxCase> {
protected:
    // A one-page G4 file at 72 dpi of the paper size, dark bands 30 points wide along its edges.
    std::string paper(const std::string &size)
    {
        const std::string path = dir / (size + ".tif");
        if (!exists(path)) {
            RunResult r = run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=tiffg4 -r72 -sPAPERSIZE=" + size +
                              " -dFIXEDMEDIA -sOutputFile='" + path +
                              "' -c 'clippath pathbbox newpath /h exch def /w exch def pop pop "
                              "0 0 w 30 rectfill 0 h 30 sub w 30 rectfill 0 0 30 h rectfill w 30 sub 0 30 h rectfill "
                              "w 2 div h 2 div 50 0 360 arc fill showpage'");
            EXPECT_EQ(r.status, 0) << r.out;
        }
        return path;
    }
};

long dark_pixels(const Bytes &gray)
{
    return std::count_if(gray.begin(), gray.end(), [](unsigned char v) { return v < 128; });
}

TEST_P(Boxes, EveryPageShowsWholeAsWrittenAlone)
{
    const BoxCase &c = GetParam();
    std::vector<std::string> files;
    for (const auto &sizes : c.files) {
        std::string joined = dir / ("file" + std::to_string(files.size()) + ".tif"), sources;
        for (const std::string &size : sizes)
            sources += "'" + paper(size) + "' ";
        RunResult r = run("tiffcp " + sources + "'" + joined + "'");
        ASSERT_EQ(r.status, 0) << r.out;
        files.push_back(joined);
    }
    const std::string alone = paper(c.alone);
    const std::string box = std::to_string(c.box_w) + " " + std::to_string(c.box_h);

    // Rastered PDF, drawn by pdftoppm.
    auto pdf_of = [&](const std::vector<std::string> &names, const std::string &pdf) {
        std::vector<const char *> list;
        for (const auto &n : names)
            list.push_back(n.c_str());
        testing::internal::CaptureStdout();
        const int result = pdf_dump(pdf.c_str(), static_cast<int>(list.size()), list.data(), 0, 1, nullptr);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 0);
    };
    const std::string pdf = dir / "out.pdf", pdf_alone = dir / "alone.pdf";
    pdf_of(files, pdf);
    pdf_of({alone}, pdf_alone);
    EXPECT_NE(read_text(pdf).find("/MediaBox [ 0 0 " + box + " ]\n"), std::string::npos);
    const long want_pdf = dark_pixels(render(pdf_alone, 1, 72, true, dir.path()).pixels);
    EXPECT_GT(want_pdf, 0);
    // Where the box is larger than the page, poppler may blend the image's last column or row
    // into the paper beside it; a cut page lacks a band of 30 points.
    EXPECT_NEAR(dark_pixels(render(pdf, static_cast<int>(c.page), 72, true, dir.path()).pixels), want_pdf,
                c.box_w + c.box_h);

    // PostScript, drawn by Ghostscript.
    ChildRun r = ps_dump_child(ps, {alone}, 0, 1, 0, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    auto pages = render_ps(ps, "pgmraw", 72, false, dir.path());
    ASSERT_EQ(pages.size(), 1u);
    const long want_ps = dark_pixels(pages[0].pixels);
    EXPECT_GT(want_ps, 0);
    r = ps_dump_child(ps, files, 0, 1, 0, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(header(ps).find("%%BoundingBox: 0 0 " + box + "\n"), std::string::npos) << header(ps);
    pages = render_ps(ps, "pgmraw", 72, false, dir.path());
    ASSERT_GE(pages.size(), c.page);
    EXPECT_EQ(dark_pixels(pages[c.page - 1].pixels), want_ps);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Boxes,
    ::testing::Values(BoxCase{"letter_then_a4", {{"letter", "a4"}}, 2, "a4", 612, 842},
                      BoxCase{"a4_then_letter", {{"a4", "letter"}}, 2, "letter", 612, 842},
                      BoxCase{"a4_second_in_the_second_file", {{"letter"}, {"letter", "a4"}}, 3, "a4", 612, 842}),
    [](const ::testing::TestParamInfo<BoxCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- pages with alpha

// A PDF page rendered on a transparent background, as pdftocairo -transp writes it (RGBA,
// associated alpha) or as ImageMagick rewrites that with unassociated alpha, shows in both
// writers as the same page rendered on paper. The mean difference per sample is measured on
// 0..1; a page whose alpha is dropped is black where the paper should be, far beyond 0.1.
struct AlphaCase {
    const char *name;
    const char *convert;  // ImageMagick options the rendered page is rewritten with, or null
    uint16_t extra;       // the alpha the page file then carries
    int quality;
    double bound;
};

void PrintTo(const AlphaCase &c, std::ostream *os) { *os << c.name; }

class AlphaPages : public PsDump, public ::testing::WithParamInterface<AlphaCase> {};

TEST_P(AlphaPages, ShowAsThePageRenderedOnPaper)
{
    const AlphaCase &c = GetParam();
    const int dpi = 50;
    const char *source_dir = getenv("QUILLON_SOURCE_DIR");
    ASSERT_NE(source_dir, nullptr);
    const std::string art = std::string(source_dir) + "/tests/fixtures/art.pdf";
    RunResult r = run("pdftocairo -tiff -transp -r " + std::to_string(dpi) + " -singlefile '" + art + "' '" +
                      dir / "transparent'");
    ASSERT_EQ(r.status, 0) << r.out;
    std::string page = dir / "transparent.tif";
    if (c.convert) {
        r = run("convert '" + page + "' " + c.convert + " '" + dir / "converted.tif" + "'");
        ASSERT_EQ(r.status, 0) << r.out;
        page = dir / "converted.tif";
    }
    {
        // The page file is what the case says: 8-bit RGB and an alpha of the case's kind.
        TIFF *t = TIFFOpen(page.c_str(), "r");
        ASSERT_NE(t, nullptr);
        uint16_t spp = 0, bits = 0, count = 0, *types = nullptr;
        TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
        TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &count, &types);
        const bool as_said = spp == 4 && bits == 8 && count == 1 && types && types[0] == c.extra;
        TIFFClose(t);
        ASSERT_TRUE(as_said) << spp << " samples of " << bits << " bits";
    }
    const Bytes opaque = render(art, 1, dpi, false, dir.path()).pixels;
    ASSERT_FALSE(opaque.empty());

    const std::string pdf = dir / "out.pdf";
    const char *names[] = {page.c_str()};
    testing::internal::CaptureStdout();
    const int result = pdf_dump(pdf.c_str(), 1, names, c.quality, 1, nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, 0) << printed;
    EXPECT_LT(mean_abs_diff(render(pdf, 1, dpi, false, dir.path()).pixels, opaque) / 255, c.bound) << "PDF";

    ChildRun child = ps_dump_child(ps, {page}, c.quality, 1, 0, dir.path());
    ASSERT_EQ(child.status, 0) << child.out;
    auto pages = render_ps(ps, "ppmraw", dpi, false, dir.path());
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_LT(mean_abs_diff(pages[0].pixels, opaque) / 255, c.bound) << "PostScript";
}

INSTANTIATE_TEST_SUITE_P(
    Files, AlphaPages,
    ::testing::Values(AlphaCase{"associated", nullptr, EXTRASAMPLE_ASSOCALPHA, 0, 0.03},
                      AlphaCase{"associated_jpeg", nullptr, EXTRASAMPLE_ASSOCALPHA, 75, 0.05},
                      AlphaCase{"unassociated", "-define tiff:alpha=unassociated", EXTRASAMPLE_UNASSALPHA, 0, 0.03},
                      AlphaCase{"unassociated_jpeg", "-define tiff:alpha=unassociated", EXTRASAMPLE_UNASSALPHA, 75,
                                0.05}),
    [](const ::testing::TestParamInfo<AlphaCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- resolution units

// The points each page's image fills, in page order: from the PDF's content streams and from
// the PostScript scale lines times the image's pixels.
std::vector<std::pair<double, double>> pdf_drawn(const std::string &pdf, size_t pages)
{
    std::vector<std::pair<double, double>> drawn;
    for (size_t i = 0; i < pages; ++i) {
        const std::string content =
            run("qpdf --show-object=" + std::to_string(9 + 8 * i) + " --filtered-stream-data '" + pdf + "'").out;
        double w = 0, h = 0;
        EXPECT_EQ(sscanf(content.c_str(), "q\n%lf 0.0 0.0 %lf 0.0 0.0 cm\n", &w, &h), 2) << content;
        drawn.emplace_back(w, h);
    }
    return drawn;
}

std::vector<std::pair<double, double>> ps_drawn(const std::string &text)
{
    std::vector<std::pair<double, double>> drawn;
    for (size_t at = text.find("%%Page: "); at != std::string::npos; at = text.find("%%Page: ", at + 1)) {
        const size_t scale = text.rfind('\n', text.find(" scale\n", at)) + 1;
        const size_t width = text.find("/Width ", at), height = text.find("/Height ", at);
        double sx = 0, sy = 0;
        EXPECT_EQ(sscanf(text.c_str() + scale, "%lf %lf", &sx, &sy), 2);
        drawn.emplace_back(sx * std::stol(text.substr(width + 7)), sy * std::stol(text.substr(height + 8)));
    }
    return drawn;
}

// Both writers draw a page at its resolution in the unit it is given in: a 150 dpi Letter page
// is 612 x 792 points whether its resolution is stored per inch or per centimetre.
struct UnitCase {
    const char *name;
    std::vector<Page> pages;  // the directories of the file
    const char *convert;      // ImageMagick options the file is rewritten with, or null
    int box_w, box_h;
    std::vector<std::pair<double, double>> drawn;  // points each page's image fills
};

void PrintTo(const UnitCase &c, std::ostream *os) { *os << c.name; }

class Units : public PsDump, public ::testing::WithParamInterface<UnitCase> {};

TEST_P(Units, PagesAreDrawnAtTheirResolutionPerInchOrPerCentimetre)
{
    const UnitCase &c = GetParam();
    std::string page = tif("page.tif", c.pages);
    if (c.convert) {
        const std::string converted = dir / "converted.tif";
        RunResult r = run("convert '" + page + "' " + c.convert + " '" + converted + "'");
        ASSERT_EQ(r.status, 0) << r.out;
        page = converted;
    }
    const std::string box = std::to_string(c.box_w) + " " + std::to_string(c.box_h);
    auto expect_drawn = [&](const std::vector<std::pair<double, double>> &drawn) {
        ASSERT_EQ(drawn.size(), c.drawn.size());
        for (size_t i = 0; i < drawn.size(); ++i) {
            EXPECT_NEAR(drawn[i].first, c.drawn[i].first, 0.001) << "page " << i + 1;
            EXPECT_NEAR(drawn[i].second, c.drawn[i].second, 0.001) << "page " << i + 1;
        }
    };

    const std::string pdf = dir / "out.pdf";
    const char *names[] = {page.c_str()};
    testing::internal::CaptureStdout();
    const int result = pdf_dump(pdf.c_str(), 1, names, 0, 1, nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, 0) << printed;
    EXPECT_NE(read_text(pdf).find("/MediaBox [ 0 0 " + box + " ]\n"), std::string::npos);
    expect_drawn(pdf_drawn(pdf, c.drawn.size()));

    ChildRun r = ps_dump_child(ps, {page}, 0, 1, 0, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(header(ps).find("%%BoundingBox: 0 0 " + box + "\n"), std::string::npos) << header(ps);
    EXPECT_NE(read_text(ps).find("/PageSize [" + box + "] "), std::string::npos);
    expect_drawn(ps_drawn(read_text(ps)));
}

Page letter_150_dpi()
{
    return bilevel_page(1275, 1650, PHOTOMETRIC_MINISWHITE, 150);
}

Page per_centimetre(uint32_t w, uint32_t h, float resolution)
{
    Page p = make_page(w, h, 1, PHOTOMETRIC_MINISBLACK, resolution);
    p.resunit = RESUNIT_CENTIMETER;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Files, Units,
    ::testing::Values(
        UnitCase{"letter_per_inch", {letter_150_dpi()}, nullptr, 612, 792, {{612, 792}}},
        // As ImageMagick stores it: 59.0551 pixels per centimetre.
        UnitCase{"letter_per_centimetre", {letter_150_dpi()}, "-units PixelsPerCentimeter", 612, 792,
                 {{612, 792}}},
        UnitCase{"per_centimetre", {per_centimetre(100, 60, 50)}, nullptr, 56, 34, {{56.692913, 34.015748}}},
        // A resolution is not carried from one unit into the other: without one of its own a
        // centimetre page is one point per pixel.
        UnitCase{"per_centimetre_without_resolution",
                 {make_page(300, 150, 1, PHOTOMETRIC_MINISBLACK, 300), per_centimetre(40, 30, 0)}, nullptr, 72, 36,
                 {{72, 36}, {40, 30}}}),
    [](const ::testing::TestParamInfo<UnitCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- failures

struct FailureCase {
    const char *name;
    std::vector<std::vector<Page>> files;  // one entry per input file
    int eps_mode;
    int status;
    const char *message;  // '@' stands for the last file's name
    bool empty_output;    // refused before anything was written
    bool (*patch)(const std::string &path) = nullptr;  // makes the last file's header hostile
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class Failures : public PsDump, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, EndTheProcessWithTheirStatus)
{
    const FailureCase &c = GetParam();
    std::vector<std::string> names;
    for (size_t i = 0; i < c.files.size(); ++i)
        names.push_back(tif("in" + std::to_string(i) + ".tif", c.files[i]));
    if (c.patch) {
        ASSERT_TRUE(c.patch(names.back()));
    }
    ChildRun r = ps_dump_child(ps, names, 0, 1, c.eps_mode, dir.path());
    EXPECT_EQ(r.status, c.status);
    std::string msg = c.message;
    if (size_t at = msg.find('@'); at != std::string::npos)
        msg.replace(at, 1, names.back());
    EXPECT_NE(r.out.find(msg), std::string::npos) << r.out;
    ASSERT_TRUE(exists(ps));
    if (c.empty_output)
        EXPECT_EQ(read_text(ps), "");
    else
        EXPECT_EQ(read_text(ps).find("%%EOF"), std::string::npos);
}

Page with(Page p, void (*change)(Page &))
{
    change(p);
    return p;
}

const Page kGray = make_page(8, 8, 1, PHOTOMETRIC_MINISBLACK, 72);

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

// A gray page of side n whose one strip is a few hundred bytes of zlib data.
Page deflate_square(uint32_t n)
{
    Page p = make_page(8, 8, 1, PHOTOMETRIC_MINISBLACK, 72);
    p.width = p.height = n;
    p.compression = COMPRESSION_ADOBE_DEFLATE;
    p.raw_strip = zlib_zeros(n);
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Pages, Failures,
    ::testing::Values(
        FailureCase{"eps_two_pages_in_one_file", {{kGray, kGray}}, 1, 1,
                    "Error: EPS output is only possible for single page input\n", true},
        FailureCase{"eps_two_files", {{kGray}, {kGray}}, 2, 1,
                    "Error: EPS output is only possible for single page input\n", true},
        FailureCase{"two_samples",
                    {{kGray}, {with(kGray, [](Page &p) { p.spp = 2; p.data = pattern(8, 8, 2); })}},
                    0, 1, "ERROR: UNSUPPORTED COLORSPACE FOR PS (SPP = 2)\n", false},
        FailureCase{"five_samples",
                    {{with(kGray, [](Page &p) { p.spp = 5; p.data = pattern(8, 8, 5); })}},
                    0, 1, "ERROR: UNSUPPORTED COLORSPACE FOR PS (SPP = 5)\n", false},
        FailureCase{"palette_4_bit",
                    {{with(palette_page(8, 8, 72), [](Page &p) { p.bps = 4; p.cmap.resize(48); p.data = bilevel(16, 8); })}},
                    0, 1, "ERROR: BPP != 8 for PHOTOMETRIC_PALETTE images.\n", false},
        FailureCase{"sixteen_bits",
                    {{with(kGray, [](Page &p) { p.bps = 16; p.data = pattern(8, 16, 1); })}},
                    0, 1, "ERROR: 16 bits per sample are not supported for PS, File: '@'\n", false},
        FailureCase{"planar",
                    {{with(make_page(8, 8, 3, PHOTOMETRIC_RGB, 72), [](Page &p) { p.planar = PLANARCONFIG_SEPARATE; })}},
                    0, 1, "ERROR: Separate sample planes are not supported for PS, File: '@'\n", false},
        FailureCase{"tiled",
                    {{with(make_page(32, 32, 3, PHOTOMETRIC_RGB, 72), [](Page &p) { p.tiled = true; })}},
                    0, 1, "ERROR: Tiled TIFF images are not supported for PS, File: '@'\n", false},
        // Hostile headers end before any row is read or anything large allocated.
        FailureCase{"palette_65281_samples", {{palette_page(8, 8, 72)}}, 0, 1,
                    "ERROR: UNSUPPORTED COLORSPACE FOR PS (SPP = 65281)\n", false, palette_65281_samples},
        FailureCase{"strip_larger_than_file", {{kGray}}, 0, 1,
                    "ERROR: TIFF strip # 0 is larger than its file, File: '@'\n", false, strip_beyond_file},
        FailureCase{"ycbcr_not_jpeg", {{make_page(8, 8, 3, PHOTOMETRIC_YCBCR, 72)}}, 0, 1,
                    "ERROR: YCbCr images other than JPEG-compressed are not supported for PS, File: '@'\n", false},
        // Colour follows Photometric; fax pages are one 1-bit sample.
        FailureCase{"cielab", {{make_page(8, 8, 3, PHOTOMETRIC_CIELAB, 72)}}, 0, 1,
                    "ERROR: UNSUPPORTED COLORSPACE FOR PS (SPP = 3, PHOTOMETRIC = 8)\n", false},
        FailureCase{"g4_eight_bits", {{bilevel_page(64, 8, PHOTOMETRIC_MINISWHITE, 72)}}, 0, 1,
                    "ERROR: CCITT fax images of 8 bits and 1 samples per pixel are not supported for PS, File: '@'\n",
                    false, eight_bits},
        // A header that declares more than its strips can hold, or a page no int can measure,
        // is refused in the counting pass, before the document starts.
        FailureCase{"deflate_100000_square", {{deflate_square(100000)}}, 0, 1,
                    "ERROR: A TIFF image of 100000 x 100000 pixels cannot come from its ", false},
        // Directories that share their strip buy their rows once.
        FailureCase{"directories_sharing_a_strip", {std::vector<Page>(17, column_of_rows(65536))}, 0, 1,
                    "ERROR: A TIFF image of 1 x 65536 pixels cannot come from its ", false, share_first_strip},
        FailureCase{"page_too_large_in_points", {{make_page(8, 8, 1, PHOTOMETRIC_MINISBLACK, 2e-9f)}}, 0, 1,
                    " points is not supported for PS, File: '@'\n", true},
        FailureCase{"page_too_large_in_a_later_directory",
                    {{kGray, make_page(8, 8, 1, PHOTOMETRIC_MINISBLACK, 2e-9f)}}, 0, 1,
                    " points is not supported for PS, File: '@'\n", true}),
    [](const ::testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

// A long fax file of blank pages, each coded at a bit a row, is taken whole by both writers,
// whatever the rows of all its pages together: here 1,600,000 rows from 200 KB.
TEST_F(PsDump, LongFaxFileGivesEveryPageInBothWriters)
{
    Page blank;
    blank.width = 100;
    blank.height = 20000;
    blank.spp = 1;
    blank.bps = 1;
    blank.photometric = PHOTOMETRIC_MINISWHITE;
    blank.compression = COMPRESSION_CCITTFAX4;
    blank.xres = blank.yres = 300;
    blank.data = Bytes(blank.row_bytes(), 0);
    const int pages = 80;
    const std::string fax = tif("fax.tif", std::vector<Page>(pages, blank));

    ChildRun r = ps_dump_child(ps, {fax}, 0, 1, 0, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    const std::string text = read_text(ps);
    EXPECT_NE(text.find("%%Pages: " + std::to_string(pages) + "\n"), std::string::npos);
    size_t shown = 0;
    for (size_t at = text.find("\n%%Page: "); at != std::string::npos; at = text.find("\n%%Page: ", at + 1))
        ++shown;
    EXPECT_EQ(shown, static_cast<size_t>(pages));

    const std::string pdf = dir / "out.pdf";
    const char *names[] = {fax.c_str()};
    ASSERT_EQ(pdf_dump(pdf.c_str(), 1, names, 0, 1, nullptr), 0);
    RunResult count = run("qpdf --show-npages '" + pdf + "'");
    EXPECT_EQ(count.out, std::to_string(pages) + "\n");
}

TEST_F(PsDump, UnreadableInputEndsWithThreeAndUnwritableOutputGivesOne)
{
    std::string missing = dir / "missing.tif";
    ChildRun r = ps_dump_child(ps, {missing}, 0, 1, 0, dir.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("PS Dump Error: Unable to read input file '" + missing + "'\n"), std::string::npos)
        << r.out;

    std::string good = tif("good.tif", {kGray});
    r = ps_dump_child(dir / "no/such/folder/out.ps", {good}, 0, 1, 0, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: Unable to open PS file for writing? Please check if still opened!\n");

    // A full disk is a failure too, not a written document; the device is not deleted. In a
    // /dev of its own, so that a broken rule cannot delete the machine's /dev/full.
    const unsigned long long full = char_device("/dev/full");
    ASSERT_NE(full, 0u);
    const ChildEnd end = run_in_private_mounts({"full"}, [&] {
        r = ps_dump_child("/dev/full", {good}, 0, 1, 0, dir.path());
        const int fault =
            (r.status != 1 ? 1 : 0) |
            (r.out.find("ERROR: Unable to write PS file '/dev/full' completely (disk full?)\n") == std::string::npos ? 2 : 0) |
            (char_device("/dev/full") != full ? 4 : 0);
        if (fault)
            fprintf(stderr, "status %d, printed:\n%s", r.status, r.out.c_str());
        return fault;
    });
    ASSERT_TRUE(end.exited);
    if (end.code == NO_PRIVATE_MOUNTS)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(end.code, 0) << "1: status, 2: message, 4: device gone";
}

} // namespace
