// quillon_ln's pages against the reference renderer: the same pixels, sizes and resolution.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "test_util.h"

namespace {

using Args = std::vector<std::string>;
using Names = std::vector<std::string>;

// Prepends the program's path, so callers pass only options and names. Relative output roots land
// in cwd, which is where each test looks for the page files.
RunResult quillon(Args args, const std::string &cwd = "")
{
    args.insert(args.begin(), bin_path("quillon_ln"));
    return run_program(args, cwd);
}

// Fixtures are named relative to tests/fixtures, so "../../samples/sample.pdf" in the document
// table reaches outside that folder.
std::string fixture(const std::string &name)
{
    return source_path("tests/fixtures/" + name);
}

// A page image reduced to what both sides can say: size, bytes per row, and rows where 1-bit
// rows use 1 for white.
struct Image {
    int width = 0, height = 0, channels = 0, bits = 0;
    // A float because libtiff hands back TIFFTAG_XRESOLUTION as a float. read_pnm never sets it,
    // so reference images keep 0.
    float resolution = 0;
    // One vector per row holding the raw row bytes. 1-bit rows pack eight pixels per byte, first
    // pixel in the top bit, and the last byte is padded.
    std::vector<std::vector<unsigned char>> rows;
};

// If the file cannot be opened, the Image stays empty (width 0, no rows), so the callers' size
// assertions fail instead of reading rows that are not there.
Image read_tiff(const std::string &path)
{
    Image im;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return im;
    uint32_t w = 0, h = 0;
    uint16_t spp = 1, bps = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    // A file without the tag leaves resolution at 0, which the resolution checks then report.
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &im.resolution);
    im.width = w;
    im.height = h;
    im.channels = spp;
    im.bits = bps;
    // One buffer is reused for every row; push_back stores each row's bytes in the image.
    std::vector<unsigned char> row(TIFFScanlineSize(tif));
    for (uint32_t y = 0; y < h; ++y) {
        // Reading stops at the first row that cannot be read, so rows.size() can fall short of
        // height. The size check in the pixel test catches that.
        if (TIFFReadScanline(tif, row.data(), y, 0) != 1)
            break;
        im.rows.push_back(row);
    }
    TIFFClose(tif);
    return im;
}

// Reads pdftoppm's P4, P5 and P6 files.
Image read_pnm(const std::string &path)
{
    Image im;
    std::string data = read_file(path);
    int maxval = 1, consumed = 0;
    char magic[3] = {0};
    // Too short to hold a magic number: an empty image.
    if (data.size() < 2)
        return im;
    magic[0] = data[0];
    magic[1] = data[1];
    // magic[2] stays 0, so strcmp sees exactly the two magic characters.
    bool bitmap = strcmp(magic, "P4") == 0;
    if (bitmap) {
        // A space in a scanf format matches any run of white space, newlines included. %n is the
        // offset just past the height. For "P4\n8 8\n" consumed is 6, and the increment below
        // makes it 7, the first data byte.
        if (sscanf(data.c_str(), "P4 %d %d%n", &im.width, &im.height, &consumed) != 2)
            return im;
    } else if (sscanf(data.c_str() + 1, "%*c %d %d %d%n", &im.width, &im.height, &maxval, &consumed) != 3) {
        return im;
    } else {
        consumed += 1;
    }
    ++consumed;  // the single white space after the header
    // Only P6 has three channels; P5 and P4 have one.
    im.channels = magic[1] == '6' ? 3 : 1;
    im.bits = bitmap ? 1 : 8;
    // PBM rows round up to whole bytes: 639 pixels take 80 bytes. A P6 row of 639 pixels takes
    // 1917 bytes.
    size_t rowBytes = bitmap ? (im.width + 7) / 8 : static_cast<size_t>(im.width) * im.channels;
    for (int y = 0; y < im.height; ++y) {
        size_t at = consumed + y * rowBytes;
        // A short file yields fewer rows than height rather than reading past the data.
        if (at + rowBytes > data.size())
            break;
        std::vector<unsigned char> row(data.begin() + at, data.begin() + at + rowBytes);
        if (bitmap)  // PBM says 1 for black
            for (unsigned char &b : row)
                b = static_cast<unsigned char>(~b);
        im.rows.push_back(row);
    }
    return im;
}

// Number of rows that differ (1-bit rows compared up to the last whole pixel).
int differing_rows(const Image &a, const Image &b)
{
    int n = 0;
    // Only rows both images have are compared. Extra or missing rows are not counted here, which
    // is why the pixel test checks the row count separately.
    for (size_t y = 0; y < a.rows.size() && y < b.rows.size(); ++y) {
        // Uses a's width and depth for both images, so the callers match sizes first. For 639
        // pixels at 1 bit, 79 whole bytes are compared and byte 79 holds the remaining 7 pixels.
        size_t len = a.bits == 1 ? a.width / 8 : a.rows[y].size();
        bool differ = memcmp(a.rows[y].data(), b.rows[y].data(), len) != 0;
        if (a.bits == 1 && a.width % 8) {
            // The shift is computed as an int and then truncated. With width 639, 0xff << 1
            // becomes 0xfe, which keeps the 7 pixel bits and drops the padding bit. The padding
            // bit differs after read_pnm inverts whole bytes.
            unsigned char mask = static_cast<unsigned char>(0xff << (8 - a.width % 8));
            differ = differ || ((a.rows[y][len] ^ b.rows[y][len]) & mask);
        }
        n += differ;
    }
    return n;
}

Image reference_page(const std::string &pdf, int page, double dpi, const std::string &modeFlag, const TempDir &dir)
{
    // -cropbox renders the crop box, the size quillon_ln's pages take. -singlefile names the
    // output "ref" plus an extension, without a page number.
    Args args{"/usr/bin/pdftoppm", "-r", std::to_string(dpi), "-cropbox", "-f", std::to_string(page), "-l",
              std::to_string(page), "-singlefile"};
    if (!modeFlag.empty())
        args.push_back(modeFlag);
    args.push_back(pdf);
    args.push_back(dir.file("ref"));
    RunResult r = run_program(args);
    EXPECT_EQ(r.code, 0) << r.err;
    // The extension shows what pdftoppm wrote: .ppm for colour, .pgm with -gray, .pbm with -mono.
    // Each mode in the pixel test has its own TempDir, so an earlier mode's file is never picked
    // up; later pages overwrite the same name.
    for (const char *ext : {".ppm", ".pgm", ".pbm"})
        if (file_exists(dir.file(std::string("ref") + ext)))
            return read_pnm(dir.file(std::string("ref") + ext));
    // No output file: an empty image, whose width fails the size assertions.
    return Image{};
}

} // namespace

TEST(Render, PagesHaveExactlyTheReferenceRenderersPixels)
{
    struct Mode {
        const char *option, *refFlag;
        int channels, bits;
    } modes[] = {{"-tiffrgb", "", 3, 8}, {"-tiffgray", "-gray", 1, 8}, {"-tiffmono", "-mono", 1, 1}};
    struct Doc {
        const char *file;
        int pages;
        double dpi;
    } docs[] = {{"text.pdf", 1, 150}, {"art.pdf", 1, 96}, {"cropbox.pdf", 1, 110},
                {"wide.pdf", 1, 72}, {"multi.pdf", 5, 75}, {"../../samples/sample.pdf", 3, 100}};
    for (const Doc &d : docs) {
        for (const Mode &m : modes) {
            TempDir dir;
            std::string pdf = fixture(d.file);
            // One run writes every page: a single-page document gives p.tif, and longer ones give
            // p_1.tif, p_2.tif and so on.
            RunResult r = quillon({m.option, "-dpi", std::to_string(d.dpi), pdf, "p"}, dir.path());
            ASSERT_EQ(r.code, 0) << d.file << " " << m.option << ": " << r.err;
            for (int page = 1; page <= d.pages; ++page) {
                SCOPED_TRACE(std::string(d.file) + " " + m.option + " page " + std::to_string(page));
                Image ours = read_tiff(dir.file(d.pages == 1 ? "p.tif" : "p_" + std::to_string(page) + ".tif"));
                Image ref = reference_page(pdf, page, d.dpi, m.refFlag, dir);
                EXPECT_EQ(ours.channels, m.channels);
                EXPECT_EQ(ours.bits, m.bits);
                EXPECT_FLOAT_EQ(ours.resolution, static_cast<float>(d.dpi));
                // Stops this page on a size mismatch, because differing_rows relies on both images
                // having one layout.
                ASSERT_EQ(ours.width, ref.width);
                ASSERT_EQ(ours.height, ref.height);
                ASSERT_EQ(ours.rows.size(), static_cast<size_t>(ours.height));
                // For -tiffmono, equality means the TIFF's 1-bit rows use 1 for white, as read_pnm
                // makes the PBM rows do.
                EXPECT_EQ(differing_rows(ours, ref), 0);
            }
        }
    }
}

TEST(Render, VerboseLinesAndTheResolutionLimits)
{
    struct Case {
        Args args;
        std::string out;
        float resolution;
        // The page file whose resolution tag is checked. For the page range 2 to 3 it is the last
        // page written.
        const char *file;
    } cases[] = {
        // Letter at 1200 dpi: no reduction, the 600 dpi warning, pages written at 600.
        {{"-tiffmono", "-verbose", "-dpi", "1200", fixture("text.pdf"), "p"},
         "Warning: Resolution cannot exceed 600 dpi, set to 600 dpi\n"
         "Rendering Page 1, PDF size 612 x 792 pts (equiv. 5100 x 6600 pix)\n",
         600, "p.tif"},
        // 2000 points wide at 600 dpi: silently lowered to 570.
        {{"-tiffmono", "-verbose", "-dpi", "600", fixture("wide.pdf"), "p"},
         "Rendering Page 1, PDF size 2000 x 400 pts (equiv. 15833 x 3166 pix)\n", 570, "p.tif"},
        {{"-tiffmono", "-verbose", fixture("wide.pdf"), "p"},
         "Rendering Page 1, PDF size 2000 x 400 pts (equiv. 4166 x 833 pix)\n", 150, "p.tif"},
        // The box is converted at the final resolution and printed after the warning.
        {{"-tiffgray", "-verbose", "-dpi", "1200", "-box", "72,72,144,144", fixture("art.pdf"), "p"},
         "Warning: Resolution cannot exceed 600 dpi, set to 600 dpi\n"
         "Box Option: Crop output to 72, 72, 144, 144 (equiv. pix: 600, 600, 1200, 1200)\n"
         "Rendering Page 1, PDF size 612 x 792 pts (equiv. 5100 x 6600 pix)\n",
         600, "p.tif"},
        // The crop-box size is what the verbose line tells; the loop has its own wording.
        {{"-tiffgray", "-verbose", "-dpi", "72", "-first", "2", "-last", "3", fixture("multi.pdf"), "p"},
         "Rendering Page 2, size 340 x 380 pts (equiv. 340 x 380 pix)\n"
         "Rendering Page 3, size 380 x 360 pts (equiv. 380 x 360 pix)\n",
         72, "p_3.tif"},
    };
    for (const Case &c : cases) {
        TempDir dir;
        RunResult r = quillon(c.args, dir.path());
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        Image im = read_tiff(dir.file(c.file));
        // The verbose pixel counts follow points / 72 × dpi, truncated: 612 pts at 600 dpi is
        // 5100; 2000 pts at 570 dpi is 15833.3, printed 15833; at the 150 dpi used without -dpi it
        // is 4166.
        EXPECT_FLOAT_EQ(im.resolution, c.resolution) << c.out;
    }
}

TEST(Render, TheBoxCutsTheRenderedPage)
{
    TempDir dir;
    // Two numbers only: x1 = y1 = 72 points (150 pixels at 150 dpi), x2 = y2 = 0: a reversed box.
    RunResult r = quillon({"-tiffrgb", "-verbose", "-box", "72,72", fixture("art.pdf"), "p"}, dir.path());
    // Exit 1 comes only after the box was parsed and the page rendered, as the verbose lines show.
    // No file is left behind.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Box Option: Crop output to 72, 72, 0, 0 (equiv. pix: 150, 150, 0, 0)\n"
                     "Rendering Page 1, PDF size 612 x 792 pts (equiv. 1275 x 1650 pix)\n"
                     "Error: Box: x1 is larger than x2\n");
    EXPECT_FALSE(file_exists(dir.file("p.tif")));

    // At 150 dpi, 72 points is 150 pixels: x runs from 150 to 450 (300 wide) and y from 150 to 300
    // (150 high).
    r = quillon({"-tiffrgb", "-box", "72,72,216,144", fixture("art.pdf"), "p"}, dir.path());
    ASSERT_EQ(r.code, 0);
    Image cut = read_tiff(dir.file("p.tif"));
    Image whole = reference_page(fixture("art.pdf"), 1, 150, "", dir);
    ASSERT_EQ(cut.width, 300);
    ASSERT_EQ(cut.height, 150);
    // Row y of the cut is row y + 150 of the whole page from byte 150 × 3 on, so the box's y is
    // counted from the top of the rendered image.
    for (int y = 0; y < cut.height; ++y)
        ASSERT_EQ(0, memcmp(cut.rows[y].data(), whole.rows[y + 150].data() + 150 * 3, cut.width * 3)) << y;

    // A reversed box: the writer's message, no file, and the run reports the failure.
    r = quillon({"-tiffgray", "-box", "100,0,50,0", fixture("art.pdf"), "q"}, dir.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Error: Box: x1 is larger than x2\n");
    EXPECT_FALSE(file_exists(dir.file("q.tif")));
}

TEST(Render, PageRangesAndNames)
{
    struct Case {
        Args args;
        int code;
        Names files;
    } cases[] = {
        {{"-first", "2", "-last", "4", fixture("multi.pdf"), "out"}, 0, {"out_2.tif", "out_3.tif", "out_4.tif"}},
        {{"-first", "4", "-last", "4", fixture("multi.pdf"), "out"}, 0, {"out.tif"}},
        {{"-first", "-3", "-last", "99", fixture("multi.pdf"), "scan-@PAGE@"}, 0,
         {"scan-1.tif", "scan-2.tif", "scan-3.tif", "scan-4.tif", "scan-5.tif"}},
        {{"-first", "5", "-last", "5", fixture("multi.pdf"), "scan-@PAGE@"}, 0, {"scan-1.tif"}},
        {{"-first", "4", "-last", "0", "-jpgrgb", fixture("multi.pdf"), "j"}, 0, {"j_4.jpg", "j_5.jpg"}},
        // A backward range renders nothing and is no error.
        {{"-first", "5", "-last", "3", fixture("multi.pdf"), "out"}, 0, {}},
        {{"-first", "6", fixture("multi.pdf"), "out"}, 1, {}},
        {{fixture("nopages.pdf"), "out"}, 1, {}},
        // -jpgrgb with a TIFF option writes TIFF pages of that option's kind.
        {{"-jpgrgb", "-tiffgray", fixture("text.pdf"), "g"}, 0, {"g.tif"}},
        // -box with -tiffmono is refused only once the document is known to be readable.
        {{"-tiffmono", "-box", "1,1,2,2", fixture("text.pdf"), "m"}, 1, {}},
        {{"-dpi", "0", fixture("text.pdf"), "z"}, 1, {}},
        {{fixture("text.pdf"), "no/such/folder/x"}, 1, {}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        Args args = c.args;
        // A later -dpi in a case takes effect over this 30, as the failure of the "-dpi 0" case
        // shows.
        args.insert(args.begin(), {"-dpi", "30"});
        RunResult r = quillon(args, dir.path());
        std::string shown;
        for (const std::string &w : c.args)
            shown += w + " ";
        EXPECT_EQ(r.code, c.code) << shown << r.out << r.err;
        EXPECT_EQ(list_dir(dir.path()), c.files) << shown;
    }
    TempDir dir;
    // Repeats the -tiffmono -box case from the table to check the message it prints.
    RunResult r = quillon({"-tiffmono", "-box", "1,1,2,2", fixture("text.pdf"), "m"}, dir.path());
    EXPECT_EQ(r.out, "Error: The -box option is incompatible to rastered output\n");
    // Page 3 of the one-page text.pdf fails before the -box refusal, with nothing on stdout.
    r = quillon({"-tiffmono", "-box", "1,1,2,2", "-first", "3", fixture("text.pdf"), "m"}, dir.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    r = quillon({"-dpi", "-5", fixture("text.pdf"), "z"}, dir.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out.rfind("Error: ", 0), 0u) << r.out;
    EXPECT_FALSE(file_exists(dir.file("z.tif")));
}

TEST(Render, EncryptedDocumentsNeedTheirPassword)
{
    TempDir dir;
    std::string owner(32, 'o');
    std::string enc = dir.file("enc.pdf");
    // 256-bit encryption with user password "user" and a 32-character owner password.
    ASSERT_EQ(run_program({"/usr/bin/qpdf", "--encrypt", "user", owner, "256", "--", fixture("text.pdf"), enc}).code, 0);
    struct Case {
        Args args;
        int code;
        const char *err;
    } cases[] = {
        {{enc, "a"}, 1, "Command Line Error: Incorrect password\n"},
        {{"-userpassword", "wrong", enc, "b"}, 1, "Command Line Error: Incorrect password\n"},
        {{"-quiet", enc, "c"}, 1, ""},
        {{"-userpassword", "user", enc, "d"}, 0, ""},
        // Only the first 32 characters of a password reach the library.
        {{"-ownerpassword", owner + "EXTRA", enc, "e"}, 0, ""},
    };
    // The unencrypted render that each decrypted page must match row for row.
    ASSERT_EQ(quillon({"-dpi", "30", fixture("text.pdf"), "plain"}, dir.path()).code, 0);
    Image plain = read_tiff(dir.file("plain.tif"));
    for (const Case &c : cases) {
        Args args = c.args;
        args.insert(args.begin(), {"-dpi", "30"});
        RunResult r = quillon(args, dir.path());
        EXPECT_EQ(r.code, c.code) << args[args.size() - 1];
        EXPECT_EQ(r.err, c.err) << args[args.size() - 1];
        // A page file exists exactly when the run succeeds; the output root is always the last
        // argument.
        EXPECT_EQ(file_exists(dir.file(args.back() + ".tif")), c.code == 0);
        if (c.code == 0) {
            // Decrypted, the page is the plain document's page.
            Image im = read_tiff(dir.file(args.back() + ".tif"));
            ASSERT_EQ(im.height, plain.height);
            EXPECT_EQ(differing_rows(im, plain), 0);
        }
    }
}

TEST(Render, DamagedDocumentsAndOverlongNames)
{
    TempDir dir;
    std::string pdf = read_file(fixture("art.pdf"));
    std::string damaged = dir.file("damaged.pdf");
    FILE *f = fopen(damaged.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(pdf.data(), 1, 300, f);  // cut off before its pages and cross-reference table
    fclose(f);
    // Without -quiet, the parser's syntax errors go to stderr while stdout stays empty.
    RunResult r = quillon({damaged, "d"}, dir.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Syntax Error"), std::string::npos) << r.err;
    // -quiet silences stderr but keeps the failing exit code.
    r = quillon({"-quiet", damaged, "d"}, dir.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");

    // A root holding the placeholder must fit the 1280-byte work buffer: refused before rendering.
    std::string root = std::string(1280, 'n') + "@PAGE@";
    // The root is 1286 bytes, 1280 plus the six-character placeholder.
    r = quillon({"-dpi", "20", fixture("multi.pdf"), root}, dir.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Error: Output name too long to hold the page number\n");
    // Only the damaged document remains: neither run left a page file.
    EXPECT_EQ(list_dir(dir.path()), (Names{"damaged.pdf"}));
}

TEST(Render, FontsFromThePSFontsFolderAndTheConfigurationFile)
{
    TempDir dir;
    RunResult r = quillon({"-dpi", "72", fixture("text.pdf"), "normal"}, dir.path());
    ASSERT_EQ(r.code, 0);
    Image normal = read_tiff(dir.file("normal.tif"));

    // A Helvetica file in ./PSFonts replaces the system's Helvetica.
    TempDir fonts;
    ASSERT_EQ(mkdir(fonts.file("PSFonts").c_str(), 0700), 0);
    ASSERT_EQ(run_program({"/bin/cp", "/usr/share/fonts/X11/Type1/NimbusMonoPS-Regular.pfb", fonts.file("PSFonts/Helvetica.pfb")}).code, 0);
    // Runs in the fonts folder so ./PSFonts is found there, and writes by absolute path into dir.
    r = quillon({"-dpi", "72", fixture("text.pdf"), dir.file("mono")}, fonts.path());
    ASSERT_EQ(r.code, 0) << r.err;
    // More than ten differing rows show that the replacement font was used.
    EXPECT_GT(differing_rows(read_tiff(dir.file("mono.tif")), normal), 10);

    // The configuration file: a known command takes effect, others are reported with their line.
    std::string conf = dir.file("conf");
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "# test configuration\n\nfontFile Helvetica /usr/share/fonts/X11/Type1/NimbusMonoPS-Regular.pfb\nbogusCommand 1\nenableFreeType perhaps\n");
    fclose(f);
    // -quiet does not silence the configuration errors checked below.
    r = quillon({"-quiet", "-config", conf, "-dpi", "72", fixture("text.pdf"), "conf"}, dir.path());
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Config Error: Unknown config file command 'bogusCommand' (" + poppler_printed(conf) + ":4)\n"
                     "Config Error: Bad 'enableFreeType' config file command (" + poppler_printed(conf) + ":5)\n");
    // Equal to the PSFonts render, so the fontFile line took effect despite the errors after it.
    EXPECT_EQ(differing_rows(read_tiff(dir.file("conf.tif")), read_tiff(dir.file("mono.tif"))), 0);
}
