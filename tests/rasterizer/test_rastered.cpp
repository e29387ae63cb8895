// quillon_ln's rastered-PDF modes, judged by poppler-utils and ImageMagick: the images in the
// document are the pages the TIFF modes write, and no temporary page file outlives the run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pdf_pages.h"
#include "test_util.h"

namespace {

using Args = std::vector<std::string>;
using Names = std::vector<std::string>;

// Runs quillon_ln in folder cwd with TMPDIR pointing at tmp, so that its temporary files show.
RunResult quillon(Args args, const std::string &cwd, const std::string &tmp)
{
    const std::string own = getenv("TMPDIR");
    setenv("TMPDIR", tmp.c_str(), 1);
    args.insert(args.begin(), bin_path("quillon_ln"));
    RunResult r = run_program(args, cwd);
    setenv("TMPDIR", own.c_str(), 1);
    return r;
}

std::string fixture(const std::string &name)
{
    return source_path("tests/fixtures/" + name);
}

// Number of pixels that differ, as ImageMagick counts them (-1 when it cannot compare).
long differing_pixels(const std::string &a, const std::string &b, const std::string &fuzz = "0%")
{
    RunResult r = run_program({"/usr/bin/compare", "-fuzz", fuzz, "-metric", "AE", a, b, "null:"});
    if (r.code > 1 || r.err.empty())
        return -1;
    return std::atol(r.err.c_str());
}

} // namespace

TEST(RasteredPdf, ImagesEqualThePagesOfTheTiffModes)
{
    struct Mode {
        Args rastered;
        const char *tiffOption, *pdfimagesColor, *enc;
    } modes[] = {
        {{"-rasterpdf"}, "-tiffrgb", "rgb", "image"},
        {{"-rastermonopdf"}, "-tiffgray", "gray", "image"},
        {{"-tiffmono", "-rasterpdf"}, "-tiffmono", "gray", "ccitt"},
        {{"-tiffmono", "-rastermonopdf"}, "-tiffmono", "gray", "ccitt"},
        {{"-rasterpdfjpg", "-quality", "0"}, "-tiffrgb", "rgb", "image"},  // quality 0 selects Flate
    };
    for (const Mode &m : modes) {
        TempDir dir, tmp;
        SCOPED_TRACE(m.tiffOption);
        Args args = m.rastered;
        args.insert(args.end(), {"-dpi", "100", fixture("multi.pdf"), "r.pdf"});
        RunResult r = quillon(args, dir.path(), tmp.path());
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("*** Creating rastered PDF output for 5 pages...\n"), 0u) << r.out;
        EXPECT_TRUE(list_dir(tmp.path()).empty());
        EXPECT_EQ(list_dir(dir.path()), (Names{"r.pdf"}));

        RunResult info = run_program({"/usr/bin/pdfinfo", dir.file("r.pdf")});
        EXPECT_NE(info.out.find("Pages:           5\n"), std::string::npos) << info.out;
        // The page box holds the largest page: 639 pixels wide (page 5) and 584 high (page 4).
        EXPECT_NE(info.out.find("Page size:       460 x 420 pts"), std::string::npos) << info.out;
        RunResult list = run_program({"/usr/bin/pdfimages", "-list", dir.file("r.pdf")});
        EXPECT_NE(list.out.find(std::string(m.pdfimagesColor)), std::string::npos) << list.out;
        EXPECT_NE(list.out.find(std::string(m.enc)), std::string::npos) << list.out;

        ASSERT_EQ(run_program({"/usr/bin/pdfimages", "-png", dir.file("r.pdf"), dir.file("img")}).code, 0);
        ASSERT_EQ(quillon({m.tiffOption, "-dpi", "100", fixture("multi.pdf"), "page"}, dir.path(), tmp.path()).code, 0);
        for (int page = 1; page <= 5; ++page) {
            std::string img = dir.file("img-00" + std::to_string(page - 1) + ".png");
            EXPECT_EQ(differing_pixels(img, dir.file("page_" + std::to_string(page) + ".tif")), 0) << page;
        }
    }
}

TEST(RasteredPdf, JpegImagesFollowTheQuality)
{
    TempDir dir, tmp;
    Names sizes;
    long small = 0, large = 0;
    for (const char *q : {"30", "95"}) {
        std::string out = std::string("q") + q + ".pdf";
        RunResult r = quillon({"-rasterpdfjpg", "-quality", q, "-dpi", "100", fixture("art.pdf"), out}, dir.path(), tmp.path());
        ASSERT_EQ(r.code, 0) << r.out;
        RunResult list = run_program({"/usr/bin/pdfimages", "-list", dir.file(out)});
        EXPECT_NE(list.out.find("jpeg"), std::string::npos) << list.out;
        long size = static_cast<long>(read_file(dir.file(out)).size());
        (q[0] == '3' ? small : large) = size;
        ASSERT_EQ(run_program({"/usr/bin/pdfimages", "-j", dir.file(out), dir.file(std::string("j") + q)}).code, 0);
    }
    EXPECT_LT(small, large);
    ASSERT_EQ(quillon({"-tiffrgb", "-dpi", "100", fixture("art.pdf"), "page"}, dir.path(), tmp.path()).code, 0);
    // Lossy, but close: at most 2% of the pixels differ by more than 10% at quality 95.
    long total = 850L * 1100L;
    long off = differing_pixels(dir.file("j95-000.jpg"), dir.file("page.tif"), "10%");
    EXPECT_GE(off, 0);
    EXPECT_LT(off, total / 50);
    EXPECT_TRUE(list_dir(tmp.path()).empty());
}

TEST(RasteredPdf, ModeCombinationsAndFailures)
{
    struct Case {
        Args args;
        int code;
        Names files;
        std::string outStart;  // how stdout begins; empty: the run prints nothing
    } cases[] = {
        // -jpgrgb cancels -rasterpdf: JPEG page files named from the output argument.
        {{"-jpgrgb", "-rasterpdf", "-first", "1", "-last", "2", fixture("multi.pdf"), "j"}, 0, {"j_1.jpg", "j_2.jpg"}, ""},
        // -rasterpdfjpg wins over -jpgrgb: one document, no JPEG files.
        {{"-jpgrgb", "-rasterpdfjpg", fixture("text.pdf"), "d.pdf"}, 0, {"d.pdf"}, "*** Creating"},
        // A backward range: nothing rendered, no document.
        {{"-rasterpdf", "-first", "5", "-last", "3", fixture("multi.pdf"), "none.pdf"}, 0, {}, ""},
        // The writer cannot create the document: its result is the exit code.
        {{"-rasterpdf", fixture("text.pdf"), "no/such/folder/x.pdf"}, 1, {}, "*** Creating"},
        // A page that could not be written: a document without it would pass for the whole.
        {{"-rasterpdf", "-box", "100,0,50,0", fixture("text.pdf"), "boxed.pdf"}, 1, {},
         "Error: Box: x1 is larger than x2\nError: No rastered PDF written, a page could not be written\n"},
    };
    for (const Case &c : cases) {
        TempDir dir, tmp;
        Args args = c.args;
        args.insert(args.begin(), {"-dpi", "40"});
        RunResult r = quillon(args, dir.path(), tmp.path());
        std::string shown;
        for (const std::string &w : c.args)
            shown += w + " ";
        EXPECT_EQ(r.code, c.code) << shown << r.out << r.err;
        EXPECT_EQ(list_dir(dir.path()), c.files) << shown;
        if (c.outStart.empty())
            EXPECT_EQ(r.out, "") << shown;
        else
            EXPECT_EQ(r.out.compare(0, c.outStart.size(), c.outStart), 0) << shown << r.out;
        EXPECT_TRUE(list_dir(tmp.path()).empty()) << shown;
    }
}

TEST(RasteredPdf, StopsAtTheMaximumPageCount)
{
    TempDir dir, tmp;
    ASSERT_TRUE(write_pdf_pages(dir.file("many.pdf"), std::vector<std::string>(32770, "0 0 612 792")));
    RunResult r = quillon({"-rasterpdf", "-dpi", "1", "many.pdf", "r.pdf"}, dir.path(), tmp.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Warning: Maximum page limit reached, cannot create more than 32768 PDF pages\n"
                     "*** Creating rastered PDF output for 32768 pages...\n");
    RunResult info = run_program({"/usr/bin/pdfinfo", dir.file("r.pdf")});
    EXPECT_NE(info.out.find("Pages:           32768\n"), std::string::npos) << info.out;
    EXPECT_TRUE(list_dir(tmp.path()).empty());
}

// A crop box under one point at 600 dpi is 8 pixels, 0.96 points: the document's page is one
// point, which Ghostscript takes and pdftoppm draws whole, the image the page file's pixels.
TEST(RasteredPdf, PagesUnderOnePointAreOnePoint)
{
    struct Case {
        const char *pdf, *box;
    } cases[] = {
        {"text.pdf", "0,0,1,1"},    // the blank corner
        {"art.pdf", "94,600,95,601"},  // the edge of a stroke: blue, its shading and paper
    };
    for (const Case &c : cases) {
        TempDir dir, tmp;
        SCOPED_TRACE(std::string(c.pdf) + " " + c.box);
        RunResult r = quillon({"-rasterpdf", "-dpi", "600", "-box", c.box, "-first", "1", "-last", "1", fixture(c.pdf),
                               "box.pdf"},
                              dir.path(), tmp.path());
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        ASSERT_EQ(quillon({"-tiffrgb", "-dpi", "600", "-box", c.box, "-first", "1", "-last", "1", fixture(c.pdf), "p"},
                          dir.path(), tmp.path())
                      .code,
                  0);
        const std::string pdf = dir.file("box.pdf"), page = dir.file("p.tif");
        EXPECT_NE(read_file(pdf).find("/MediaBox [ 0 0 1 1 ]\n"), std::string::npos);
        RunResult gs = run_program({"/usr/bin/gs", "-q", "-dSAFER", "-dNOPAUSE", "-dBATCH", "-sDEVICE=nullpage", pdf});
        EXPECT_EQ(gs.code, 0) << gs.out << gs.err;
        EXPECT_EQ(gs.out + gs.err, "");

        ASSERT_EQ(run_program({"/usr/bin/pdfimages", "-png", pdf, dir.file("img")}).code, 0);
        EXPECT_EQ(differing_pixels(dir.file("img-000.png"), page), 0);
        // 576 dpi: 8 device pixels per point, one per image pixel. Poppler resamples even
        // then, so the drawing is close to the page file, not equal; paper in place of the
        // stroke's 16 pixels would differ by 0.1.
        ASSERT_EQ(run_program({"/usr/bin/pdftoppm", "-r", "576", "-singlefile", pdf, dir.file("drawn")}).code, 0);
        RunResult size = run_program({"/usr/bin/identify", "-format", "%wx%h", dir.file("drawn.ppm")});
        EXPECT_EQ(size.out, "8x8");
        RunResult mae = run_program({"/usr/bin/compare", "-metric", "MAE", dir.file("drawn.ppm"), page, "null:"});
        const size_t open = mae.err.find('(');
        ASSERT_NE(open, std::string::npos) << mae.err;
        EXPECT_LT(std::atof(mae.err.c_str() + open + 1), 0.05) << mae.err;
    }
}
