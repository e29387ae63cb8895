/*
 * Tests the text layer that pdf_dump writes over a page image. SetUp writes a one-page grayscale
 * TIFF, and the fixture's layers helper writes a text file of positioned runs, runs pdf_dump on
 * it, then inflates each page's content stream and keeps only the part before the image drawing.
 * Tests compare that part with exact PDF operators and check the error lines pdf_dump printed.
 * Other tests check the matrix helpers directly, or run pdftotext to confirm a text client finds
 * the words where the layer placed them.
 */
#include "helpers.h"
#include "rasterdoc.h"
#include "text_layer.h"

#include <gtest/gtest.h>
#include <cmath>
#include <zlib.h>

using namespace rdtest;

namespace {

// Every non-empty layer starts with this: it saves the graphics state, sets black fill and stroke,
// clips to a zero-area path, begins a text object and selects font F1 at size 1.
const std::string kSetup = "q\n0 g 0 G\nn 0 0 m 0 0 l 0 0 l 0 0 l h W n\nBT\n/F1 1 Tf\n";
// Closes the text object and restores the state saved by kSetup.
const std::string kEnd = "ET\nQ\n";

// Inflates the zlib stream that follows "stream\n" of object `obj`.
std::string inflate_object(const std::string &pdf, int obj)
{
    // The leading newline keeps object 9 from matching inside "19 0 obj".
    size_t at = pdf.find("\n" + std::to_string(obj) + " 0 obj\n");
    if (at == std::string::npos)
        return "<no object " + std::to_string(obj) + ">";
    // The 7 skips the "stream\n" keyword itself, so inflation starts at the first compressed byte.
    at = pdf.find("stream\n", at) + 7;
    z_stream zs{};
    inflateInit(&zs);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(pdf.data() + at));
    // The input runs to the end of the file; inflate stops by itself at the end of the zlib
    // stream.
    zs.avail_in = static_cast<uInt>(pdf.size() - at);
    std::string out;
    char buf[4096];
    int r;
    // Inflates 4096 bytes at a time for as long as inflate returns Z_OK; Z_STREAM_END or any error
    // ends the loop.
    do {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof buf;
        r = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (r == Z_OK);
    inflateEnd(&zs);
    // A truncated or corrupt stream yields a marker string, so the test comparison fails with a
    // readable value.
    return r == Z_STREAM_END ? out : "<bad zlib stream>";
}

// The part of a page's content stream before the image drawing ("q\n<matrix> cm\n...").
std::string layer_of(const std::string &content)
{
    // The image drawing's "q\n" is the last one, so rfind finds it. When there is no text layer,
    // this is the only "q\n", at offset 0, and the result is empty.
    size_t image = content.rfind("q\n");
    return image == std::string::npos ? content : content.substr(0, image);
}

class TextLayer : public ::testing::Test {
protected:
    TempDir dir;
    std::string pdf = dir / "out.pdf";
    std::string page_file;
    // Captured stdout, where pdf_dump reports the text lines it skipped.
    std::string printed;  // what the last pdf_dump printed

    void SetUp() override
    {
        // 306 x 396 pixels at 36 dpi: a Letter page of 612 x 792 points.
        Page p;
        p.width = 306;
        p.height = 396;
        p.spp = 1;
        p.photometric = PHOTOMETRIC_MINISBLACK;
        p.xres = p.yres = 36;
        // 230 is the gray level the render check later expects near the page centre.
        p.data = Bytes(306, 230);
        page_file = dir / "page.tif";
        ASSERT_TRUE(write_tiff(page_file, {p}));
    }

    // Writes a document of `pages` pages (one file listed that often) with `text` as the
    // text file (none when text_path is given instead) and returns the layer of each page.
    std::vector<std::string> layers(const std::string &text, int pages = 1, const char *text_path = nullptr)
    {
        std::string path = dir / "text.txt";
        // `path` stays in scope until return, so text_path may point into it during pdf_dump.
        if (!text_path) {
            FILE *f = fopen(path.c_str(), "wb");
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
            text_path = path.c_str();
        }
        // Listing the same TIFF `pages` times gives a document of identical pages.
        std::vector<const char *> files(pages, page_file.c_str());
        testing::internal::CaptureStdout();
        int r = pdf_dump(pdf.c_str(), pages, files.data(), 0, 1, text_path);
        std::string out = testing::internal::GetCapturedStdout();
        // EXPECT rather than ASSERT, so the layers are still read and compared after a failure.
        EXPECT_EQ(r, 0) << out;
        printed = out;
        std::string bytes = read_text(pdf);
        std::vector<std::string> result;
        for (int i = 0; i < pages; ++i)
            result.push_back(layer_of(inflate_object(bytes, 9 + 8 * i)));
        return result;
    }
};

// The second run is 130 - 72 = 58 units right on the same baseline with the same matrix; divided
// by the scale of 10, that is a Td of 5.800.
TEST_F(TextLayer, TwoRunsOnOneBaselineGiveOneTmAndOneTd)
{
    auto l = layers("72 700 10 0 0 10 0 0 (first run)\n130 700 10 0 0 10 0 0 (second run)\nENDPAGE\n");
    EXPECT_EQ(l[0], kSetup +
                        "10.0 0.0 0.0 10.0 72.00 700.00 Tm\n"
                        "(first run) Tj\n"
                        "5.800 0 Td (second run) Tj\n"
                        "ET\n"
                        "Q\n");
}

TEST_F(TextLayer, LinesAreCutAtControlBytesAndPlacedByTheContinuationRule)
{
    struct Case {
        const char *name, *text, *layer;
    };
    // Sheared case: with matrix 2 0 1 4 the 6-unit step has determinant 8, and solving 2tx + ty =
    // 6 with 4ty = 0 gives a Td of 3.000. Float-range case: 100 / 1e-38 cannot be held in a float,
    // so a fresh Tm is written instead of a Td. The "no closing parenthesis" case shows a broken
    // line leaves the continuation from "(one)" in place.
    const Case cases[] = {
        {"only ENDPAGE", "ENDPAGE\n", ""},
        {"no numbers: off the page with the unit matrix", "(x)\n",
         "1.0 0.0 0.0 1.0 -100.00 -100.00 Tm\n(x) Tj\n"},
        {"tab before the closing parenthesis", "72 700 (ab\tcd)\n", ""},
        {"tab after the closing parenthesis", "72 700 (ab)\tcd)\n", "1.0 0.0 0.0 1.0 72.00 700.00 Tm\n(ab) Tj\n"},
        {"no closing parenthesis leaves the line start alone",
         "72 700 10 0 0 10 0 0 (one)\n100 700 10 0 0 10 0 0 (broken\n130 700 10 0 0 10 0 0 (two)\n",
         "10.0 0.0 0.0 10.0 72.00 700.00 Tm\n(one) Tj\n5.800 0 Td (two) Tj\n"},
        {"parenthesis order", "72 700 ) wrong (\n", ""},
        {"first ( to last ), the rest ignored", "72 700 (a (b) c) tail\n",
         "1.0 0.0 0.0 1.0 72.00 700.00 Tm\n(a (b) c) Tj\n"},
        {"high bytes reach the text", "72 700 (caf\xe9 \x90)\n", "1.0 0.0 0.0 1.0 72.00 700.00 Tm\n(caf\xe9 \x90) Tj\n"},
        {"new y or new matrix: new Tm",
         "72 700 10 0 0 10 0 0 (a)\n90 690 10 0 0 10 0 0 (b)\n99 690 12 0 0 12 0 0 (c)\n",
         "10.0 0.0 0.0 10.0 72.00 700.00 Tm\n(a) Tj\n10.0 0.0 0.0 10.0 90.00 690.00 Tm\n(b) Tj\n"
         "12.0 0.0 0.0 12.0 99.00 690.00 Tm\n(c) Tj\n"},
        {"offset e f: the run starts at x + e, y + f",
         "0 700 10 0 0 10 72 0 (a)\n58 700 10 0 0 10 72 0 (b)\n",
         "10.0 0.0 0.0 10.0 72.00 700.00 Tm\n(a) Tj\n5.800 0 Td (b) Tj\n"},
        {"zero determinant: Tm, no division", "0 0 0 0 0 0 0 0 (z)\n0 0 0 0 0 0 0 0 (w)\n",
         "0.0 0.0 0.0 0.0 0.00 0.00 Tm\n(z) Tj\n0.0 0.0 0.0 0.0 0.00 0.00 Tm\n(w) Tj\n"},
        {"continuation through a scaled, sheared matrix",
         "10 20 2 0 1 4 0 0 (a)\n16 20 2 0 1 4 0 0 (b)\n",
         "2.0 0.0 1.0 4.0 10.00 20.00 Tm\n(a) Tj\n3.000 0 Td (b) Tj\n"},
        {"no line end at the end of the file", "5 6 (last)", "1.0 0.0 0.0 1.0 5.00 6.00 Tm\n(last) Tj\n"},
        {"a step out of float range: a new Tm", "0 0 1e-38 0 0 1e-7 0 0 (a)\n100 0 1e-38 0 0 1e-7 0 0 (b)\n",
         "0.0 0.0 0.0 0.0 0.00 0.00 Tm\n(a) Tj\n0.0 0.0 0.0 0.0 100.00 0.00 Tm\n(b) Tj\n"},
    };
    for (const Case &c : cases) {
        // Names the failing case in gtest's output.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(layers(c.text)[0], kSetup + c.layer + kEnd);
    }
}

TEST_F(TextLayer, LongLinesAreReadInPiecesOf1022Bytes)
{
    // The first piece holds "(" without ")", the second the rest: only the rest is a line.
    std::string text = "1 2 (" + std::string(1017, 'a') + "3 4 (tail)\n";
    // "1 2 (" is 5 bytes plus 1017 'a's, so "3 4" starts exactly at the second 1022-byte piece.
    ASSERT_EQ(text.find("3 4"), 1022u);
    EXPECT_EQ(layers(text)[0], kSetup + "1.0 0.0 0.0 1.0 3.00 4.00 Tm\n(tail) Tj\n" + kEnd);
}

TEST_F(TextLayer, BlocksFollowThePagesAndLaterPagesGetAnEmptyLayer)
{
    // Two ENDPAGE blocks for four pages: pages 3 and 4 get a layer with nothing between kSetup and
    // kEnd. Words after ENDPAGE do not stop it from ending the block.
    auto l = layers("1 2 (one)\nENDPAGE\n3 4 (two)\nENDPAGE trailing words\n", 4);
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], kSetup + "1.0 0.0 0.0 1.0 1.00 2.00 Tm\n(one) Tj\n" + kEnd);
    EXPECT_EQ(l[1], kSetup + "1.0 0.0 0.0 1.0 3.00 4.00 Tm\n(two) Tj\n" + kEnd);
    EXPECT_EQ(l[2], kSetup + kEnd);
    EXPECT_EQ(l[3], kSetup + kEnd);

    // A last block without ENDPAGE ends with the file.
    l = layers("1 2 (one)\n", 2);
    EXPECT_EQ(l[0], kSetup + "1.0 0.0 0.0 1.0 1.00 2.00 Tm\n(one) Tj\n" + kEnd);
    EXPECT_EQ(l[1], kSetup + kEnd);
}

TEST_F(TextLayer, LinesThatWouldBreakTheContentAreSkippedByNumber)
{
    const std::string text = "72 700 10 0 0 10 0 0 (one)\n"            // 1
                             "10 50 12 0 0 12 0 0 (a)b(c)\n"           // 2: ends early
                             "10 50 (lone \\)\n"                      // 3: escapes its end
                             "(x) Tj ET Q 0 0 1 1 re W n q BT (y)\n"   // 4: operators between strings
                             "10 50 (open (inner)\n"                   // 5: one ( never closed
                             "10 nan (n)\n"                            // 6
                             "1e39 50 (big)\n"                         // 7: out of float range
                             "10 50 inf 0 0 1 0 0 (m)\n"               // 8
                             "3e38 0 1 0 0 1 3e38 0 (far)\n"           // 9: x + e overflows
                             "10 50 (a (b\n"                           // 10: no ), silent as before
                             "130 700 10 0 0 10 0 0 (two)\n"           // 11: the line goes on
                             "72 650 (a \\( b \\\\ \\101\\) (c) d)\n"  // 12: escapes kept
                             "72 640 (x) tail (\n"                     // 13: after the last )
                             "ENDPAGE\n";
    auto l = layers(text);
    EXPECT_EQ(l[0], kSetup +
                        "10.0 0.0 0.0 10.0 72.00 700.00 Tm\n(one) Tj\n"
                        "5.800 0 Td (two) Tj\n"
                        "1.0 0.0 0.0 1.0 72.00 650.00 Tm\n(a \\( b \\\\ \\101\\) (c) d) Tj\n"
                        "1.0 0.0 0.0 1.0 72.00 640.00 Tm\n(x) Tj\n" +
                        kEnd);
    // Builds the exact message pdf_dump prints for a skipped line; `numbers` picks the
    // non-finite-number wording.
    auto skipped = [](int line, bool numbers) {
        return "ERROR: Line " + std::to_string(line) + " of the text file " +
               (numbers ? "has a number that is not finite" : "is not a valid PDF string") + ", not written\n";
    };
    EXPECT_EQ(printed, skipped(2, false) + skipped(3, false) + skipped(4, false) + skipped(5, false) +
                           skipped(6, true) + skipped(7, true) + skipped(8, true) + skipped(9, true));

    // The page keeps its content: its image shows (a dropped stream renders white) and its
    // text is found.
    Pnm image = render(pdf, 1, 9, true, dir.path());
    ASSERT_EQ(image.pixels.size(), 77u * 99u);
    // Row 50, column 38 lies near the middle of the 77 x 99 render; a value within 3 of 230 shows
    // the image was drawn.
    EXPECT_NEAR(image.pixels[77 * 50 + 38], 230, 3);
    const std::string words = run("pdftotext '" + pdf + "' -").out;
    // The \101 escape reaches pdftotext as "A", and the escaped parentheses and backslash come
    // through as plain characters.
    for (const char *word : {"one", "two", "a ( b \\ A) (c) d", "x"})
        EXPECT_NE(words.find(word), std::string::npos) << word << " in " << words;

    // Numbers count the lines of the whole file, a long line read in pieces once.
    l = layers("1 2 (" + std::string(1500, 'a') + ")\nENDPAGE\n5 6 (a)b(c)\n7 8 (ok)\n", 2);
    EXPECT_EQ(l[1], kSetup + "1.0 0.0 0.0 1.0 7.00 8.00 Tm\n(ok) Tj\n" + kEnd);
    EXPECT_EQ(printed, skipped(3, false));
}

TEST_F(TextLayer, UnreadableTextFileGivesNoLayer)
{
    std::string missing = dir / "missing.txt";
    // With no readable text file, the content holds only the image drawing, and layer_of returns
    // an empty string.
    auto l = layers("", 1, missing.c_str());
    EXPECT_EQ(l[0], "");
}

TEST(TextLayerMatrix, InverseUndoesTheMatrix)
{
    const float m[6] = {2, 1, -3, 4, 5, -6};
    float inv[6];
    invert_matrix(inv, m);
    // m followed by its inverse maps every point back.
    const float points[][2] = {{0, 0}, {1, 0}, {0, 1}, {7.5f, -3}};
    for (const auto &p : points) {
        float x = p[0] * m[0] + p[1] * m[2] + m[4];
        float y = p[0] * m[1] + p[1] * m[3] + m[5];
        float bx = x, by = y;
        transform_point(&bx, &by, inv);
        // transform_point applies only the linear part, so the inverse's translation is added
        // here.
        bx += inv[4];
        by += inv[5];
        EXPECT_NEAR(bx, p[0], 1e-5);
        EXPECT_NEAR(by, p[1], 1e-5);
    }
    // transform_point leaves out the translation.
    float x = 1, y = 1;
    // 1 * 2 + 1 * (-3) = -1 and 1 * 1 + 1 * 4 = 5; the translation 5, -6 is left out.
    transform_point(&x, &y, m);
    EXPECT_FLOAT_EQ(x, -1);
    EXPECT_FLOAT_EQ(y, 5);
}

struct Word {
    std::string text;
    double xmin, ymin, xmax, ymax;
};

// Parses pdftotext -bbox output into words with their boxes; tags whose four coordinates do not
// parse are skipped.
std::vector<Word> bbox_words(const std::string &pdf, int page)
{
    std::string p = std::to_string(page);
    RunResult r = run("pdftotext -f " + p + " -l " + p + " -bbox '" + pdf + "' -");
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<Word> words;
    size_t at = 0;
    while ((at = r.out.find("<word ", at)) != std::string::npos) {
        Word w;
        size_t end = r.out.find("</word>", at);
        // The word's text lies between the end of the opening tag and "</word>".
        size_t gt = r.out.find('>', at);
        if (sscanf(r.out.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &w.xmin,
                   &w.ymin, &w.xmax, &w.ymax) == 4)
            words.push_back({r.out.substr(gt + 1, end - gt - 1), w.xmin, w.ymin, w.xmax, w.ymax});
        at = end;
    }
    return words;
}

TEST_F(TextLayer, ATextClientFindsTheWordsWhereTheLayerPutsThem)
{
    layers("72 700 12 0 0 12 0 0 (Hello world)\n"
           "150 700 12 0 0 12 0 0 (again)\n"
           "72 650 20 0 0 20 0 0 (Second \xe9t\xe9)\n"
           "ENDPAGE\n"
           "300 100 9 0 0 9 0 0 (Page two)\n"
           "ENDPAGE\n",
           2);
    RunResult plain = run("pdftotext '" + pdf + "' -");
    // The Latin-1 byte E9 comes back as UTF-8, and a form feed ends each page.
    EXPECT_EQ(plain.out, "Hello world\n\nagain\n\nSecond \xc3\xa9t\xc3\xa9\n\n\fPage two\n\n\f");

    // pdftotext gives boxes from the top of the page; Helvetica's descender (0.207 em) hangs
    // below the baseline. "world" follows "Hello " by Helvetica's widths (2556/1000 em).
    struct Expect {
        const char *text;
        double x, baseline, size;
    };
    // "world" is expected at 72 + 2.556 * 12, about 102.67.
    const Expect page1[] = {{"Hello", 72, 700, 12}, {"world", 72 + 2.556 * 12, 700, 12},
                            {"again", 150, 700, 12}, {"Second", 72, 650, 20}, {"\xc3\xa9t\xc3\xa9", 0, 650, 20}};
    const Expect page2[] = {{"Page", 300, 100, 9}, {"two", 0, 100, 9}};
    for (int page = 1; page <= 2; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        std::vector<Word> words = bbox_words(pdf, page);
        const Expect *want = page == 1 ? page1 : page2;
        size_t n = page == 1 ? 5 : 2;
        ASSERT_EQ(words.size(), n);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(words[i].text, want[i].text);
            // An x of 0 marks words whose horizontal start is not checked.
            if (want[i].x > 0) {
                EXPECT_NEAR(words[i].xmin, want[i].x, 1.0) << want[i].text;
            }
            // ymax is measured from the top; removing the descender should leave 792 - baseline,
            // which is 92 for "Hello".
            EXPECT_NEAR(words[i].ymax - 0.207 * want[i].size, 792 - want[i].baseline, 1.0) << want[i].text;
        }
    }
}

} // namespace
