/*
 * Tests the output layer: formatted and raw writes to out_file, the zlib stream that stream_flate
 * opens on first use and stream_flate_close ends, and the sticky out_error flag. It also covers
 * tiff_select_page with its tiff_max_directories cap, and the copying of the PDF title string. The
 * OutStream fixture resets the global flags before and after each test and closes any stream a
 * test leaves open, because those globals carry over between tests. Write failures are checked in
 * a child process with a private /dev, so that /dev/full can be used. Counting read calls through
 * libtiff client procedures measures how tiff_select_page walks directories.
 */
#include "child_run.h"
#include "helpers.h"
#include "out_stream.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <random>
#include <zlib.h>

using namespace rdtest;

namespace {

class OutStream : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir / "out.bin";

    void SetUp() override
    {
        out_reset_error();
        set_best_compression(0);
        // Each test starts with no open stream and with text going straight to the file, whatever
        // the test before left behind.
        flate_is_open = 0;
        out_through_flate = 0;
        out_file = fopen(path.c_str(), "wb");
        ASSERT_NE(out_file, nullptr);
    }
    void TearDown() override
    {
        // Closing an open stream here writes its tail to out_file before the file is closed.
        if (flate_is_open)
            stream_flate_close();
        out_through_flate = 0;
        set_best_compression(0);
        out_close();
        out_reset_error();
    }
    Bytes close_and_read()
    {
        out_close();
        return read_file(path);
    }
};

// Inflates a whole zlib stream with one uncompress call into expected + 1 bytes, so output one
// byte too long still shows as a length mismatch; any zlib error, including longer output, gives
// an empty vector.
Bytes inflate_all(const Bytes &z, size_t expected)
{
    Bytes out(expected + 1);
    uLongf len = out.size();
    if (uncompress(out.data(), &len, z.data(), z.size()) != Z_OK)
        return {};
    out.resize(len);
    return out;
}

TEST_F(OutStream, EmptyStreamIsTheEightByteZlibStream)
{
    // Zero bytes still open a stream; the close gives the 2-byte header 78 9C, a 2-byte empty
    // final block and the 4-byte Adler-32 of no data, which is 1.
    EXPECT_EQ(stream_flate("", 0), 0);
    EXPECT_EQ(flate_is_open, 1);
    EXPECT_EQ(stream_flate_close(), 0);
    EXPECT_EQ(flate_is_open, 0);
    EXPECT_EQ(close_and_read(), (Bytes{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

TEST_F(OutStream, LargeStreamLeavesInFullBlocksAndInflatesToTheInput)
{
    std::mt19937 rng(7);
    Bytes input(200000);
    for (auto &b : input)
        b = static_cast<unsigned char>(rng() % 64);  // compresses, but to far more than 16 KB
    // 200000 = 66 * 3000 + 2000, so 67 calls, the last of 2000 bytes.
    for (size_t at = 0; at < input.size(); at += 3000)
        ASSERT_EQ(stream_flate(input.data() + at, std::min<size_t>(3000, input.size() - at)), 0);
    // While the stream is open only whole blocks have reached the file.
    off_t before_close = out_tell(out_file);
    // A position that is a multiple of 16384 means only whole 16 KB blocks were written; the rest
    // goes out at close, hence the larger size afterwards.
    EXPECT_GT(before_close, 16384);
    EXPECT_EQ(before_close % 16384, 0);
    EXPECT_EQ(stream_flate_close(), 0);
    Bytes z = close_and_read();
    EXPECT_GT(z.size(), static_cast<size_t>(before_close));
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(z[1], 0x9C);
    EXPECT_EQ(inflate_all(z, input.size()), input);
    EXPECT_EQ(out_error, 0);
}

TEST_F(OutStream, BestCompressionAppliesFromTheNextStream)
{
    const char text[] = "some text some text some text";
    stream_flate(text, sizeof text - 1);
    // The second call joins the stream already open, so only the stream begun after the close,
    // starting at offset second, carries the new level.
    set_best_compression(1);
    stream_flate(text, sizeof text - 1);  // still the level 6 stream
    stream_flate_close();
    off_t second = out_tell(out_file);
    stream_flate(text, sizeof text - 1);
    stream_flate_close();
    Bytes z = close_and_read();
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(z[1], 0x9C);
    ASSERT_GT(z.size(), static_cast<size_t>(second) + 2);
    // 78 DA is the zlib header for the best level, as 78 9C is for the default.
    EXPECT_EQ(z[second], 0x78);
    EXPECT_EQ(z[second + 1], 0xDA);
    // uncompress stops at the end of one stream, so the first stream is cut off before the second
    // is inflated.
    Bytes tail(z.begin() + second, z.end());
    EXPECT_EQ(inflate_all(tail, 100), Bytes(text, text + sizeof text - 1));
}

TEST_F(OutStream, FormattedTextGoesToTheFileOrThroughTheStreamCutAtNul)
{
    // %% gives one percent sign and the NUL from %c ends the text, so only the four bytes 42%|
    // reach the file.
    EXPECT_GE(out_printf(out_file, "%d%%|%c|after", 42, 0), 0);
    out_through_flate = 1;
    // With out_through_flate set, the text opens a stream and is compressed, again only up to the
    // NUL.
    EXPECT_EQ(out_printf(out_file, "z%s%cgone", "ipped", 0), 0);
    out_through_flate = 0;
    stream_flate_close();
    Bytes all = close_and_read();
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(std::string(all.begin(), all.begin() + 4), "42%|");
    Bytes z(all.begin() + 4, all.end());
    Bytes text = inflate_all(z, 100);
    EXPECT_EQ(std::string(text.begin(), text.end()), "zipped");
}

TEST_F(OutStream, TextBeyondTheBufferIsRefusedNotOverflowed)
{
    // OUT_PRINTF_BUFSIZE - 1 characters plus the terminating NUL fill the buffer exactly; one
    // character more is refused.
    std::string fits(OUT_PRINTF_BUFSIZE - 1, 'a');
    std::string too_long(OUT_PRINTF_BUFSIZE, 'b');
    EXPECT_GE(out_printf(out_file, "%s", fits.c_str()), 0);
    EXPECT_EQ(out_error, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(out_printf(out_file, "%s", too_long.c_str()), EOF);
    std::string msg = testing::internal::GetCapturedStdout();
    EXPECT_EQ(msg.rfind("ERROR: ", 0), 0u) << msg;
    EXPECT_EQ(out_error, 1);
    out_through_flate = 1;  // refused on the compressed path as well: no stream opens
    // fits plus x is the same overlong length; it is refused before a stream opens, so the file
    // holds only the first text.
    EXPECT_EQ(out_printf(out_file, "%s%s", fits.c_str(), "x"), EOF);
    EXPECT_EQ(flate_is_open, 0);
    out_through_flate = 0;
    EXPECT_EQ(close_and_read(), Bytes(fits.begin(), fits.end()));
}

TEST_F(OutStream, NoStreamToCloseGivesMinusTwo)
{
    EXPECT_EQ(stream_flate_close(), -2);
    EXPECT_EQ(close_and_read().size(), 0u);
}

TEST(OutStreamErrors, FailedWritesSetTheStickyErrorFlag)
{
    // Aimed at /dev/full, in a /dev of its own; the checks fail in the child, which prints them.
    const ChildEnd end = run_in_private_mounts({"full"}, [] {
        out_reset_error();
        flate_is_open = 0;
        out_file = fopen("/dev/full", "wb");
        if (!out_file)
            return 1;
        // A small text only fails when it is flushed.
        out_printf(out_file, "%s\n", "hello");
        EXPECT_EQ(out_error, 0);
        // The text stays buffered until out_tell, which returns -1 and sets the flag for the
        // failed write to /dev/full.
        EXPECT_EQ(out_tell(out_file), -1);
        EXPECT_EQ(out_error, 1);
        // Both the stdio error and out_error are cleared, so the stream part is judged on its own.
        clearerr(out_file);
        out_reset_error();
        // A stream that fills a block fails inside stream_flate, which says so on stdout.
        std::mt19937 rng(3);
        // Random bytes barely compress, so 100000 of them fill a block and stream_flate has to
        // write inside the call.
        Bytes noise(100000);
        for (auto &b : noise)
            b = static_cast<unsigned char>(rng());
        testing::internal::CaptureStdout();
        EXPECT_EQ(stream_flate(noise.data(), noise.size()), 2);
        std::string msg = testing::internal::GetCapturedStdout();
        EXPECT_EQ(msg, "ERROR: stream_flate() failed\n");
        EXPECT_EQ(out_error, 1);
        EXPECT_LT(stream_flate_close(), 0);
        // The flag stays set through later successful calls.
        EXPECT_EQ(out_write("", 0), 0);
        EXPECT_EQ(out_error, 1);
        out_close();
        out_reset_error();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_TRUE(end.exited);
    // Without a private mount namespace the child cannot build its own /dev, so the test is
    // skipped rather than failed.
    if (end.code == NO_PRIVATE_MOUNTS)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(end.code, 0);
}

TEST(OutStreamErrors, NullStreamOperationsGiveMinusTwo)
{
    // A mode without the letter w opens nothing.
    EXPECT_EQ(flate_open("r6"), nullptr);
    EXPECT_EQ(flate_write(nullptr, "x", 1), -2);
    EXPECT_EQ(flate_finish(nullptr), -2);
    EXPECT_EQ(flate_destroy(nullptr), -2);
}

TEST(TiffSelectPage, SelectsByNumberFromOneAndStopsAtTheCap)
{
    TempDir dir;
    std::string f = dir / "five.tif";
    Page p;
    p.data = pattern(8, 8, 3);
    std::vector<Page> pages(5, p);
    for (int i = 0; i < 5; ++i)
        pages[i].width = 8 + i;
    for (auto &pg : pages)
        pg.data = pattern(pg.width, 8, 3);
    ASSERT_TRUE(write_tiff(f, pages));
    TIFF *t = TIFFOpen(f.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t w = 0;
    EXPECT_TRUE(tiff_select_page(t, 5));
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    EXPECT_EQ(w, 12u);
    EXPECT_TRUE(tiff_select_page(t, 1));
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    EXPECT_EQ(w, 8u);
    // Null handlers silence libtiff's messages for the out-of-range selections that follow.
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    EXPECT_FALSE(tiff_select_page(t, 6));
    // Pages are numbered from 1, so 0 is refused just as 6 is in a five-page file.
    EXPECT_FALSE(tiff_select_page(t, 0));
    EXPECT_EQ(tiff_max_directories, 65535u);
    // With the cap at 3, only the first three of the five directories can be reached.
    tiff_max_directories = 3;
    EXPECT_TRUE(tiff_select_page(t, 3));
    EXPECT_FALSE(tiff_select_page(t, 4));
    tiff_max_directories = 65535;
    TIFFClose(t);
}

// A page file read through plain reads, counted.
struct CountingFile {
    int fd = -1;
    long reads = 0;
    // Counts every read call; map_proc returns 0 and the file is opened with m, so each byte
    // libtiff reads passes through here.
    static tmsize_t read_proc(thandle_t h, void *buf, tmsize_t n)
    {
        auto *f = static_cast<CountingFile *>(h);
        ++f->reads;
        return read(f->fd, buf, static_cast<size_t>(n));
    }
    // The file is opened only for reading, so every write fails.
    static tmsize_t write_proc(thandle_t, void *, tmsize_t) { return -1; }
    static toff_t seek_proc(thandle_t h, toff_t off, int whence)
    {
        return static_cast<toff_t>(lseek(static_cast<CountingFile *>(h)->fd, static_cast<off_t>(off), whence));
    }
    // The descriptor is left open here; the test closes it after TIFFClose.
    static int close_proc(thandle_t) { return 0; }
    static toff_t size_proc(thandle_t h)
    {
        struct stat st;
        return fstat(static_cast<CountingFile *>(h)->fd, &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
    }
    static int map_proc(thandle_t, tdata_t *, toff_t *) { return 0; }
    static void unmap_proc(thandle_t, tdata_t, toff_t) {}
};

TEST(TiffSelectPage, WalkingOnReadsEachDirectoryOnceAndChoosesTheSamePages)
{
    TempDir dir;
    std::string f = dir / "many.tif";
    const long n = 1500;
    std::vector<Page> pages;
    for (long i = 0; i < n; ++i) {
        Page p;
        p.width = static_cast<uint32_t>(i + 1);  // the page number, to tell them apart
        p.height = 1;
        p.spp = 1;
        p.photometric = PHOTOMETRIC_MINISBLACK;
        p.data = pattern(p.width, 1, 1);
        pages.push_back(p);
    }
    ASSERT_TRUE(write_tiff(f, pages));
    CountingFile file;
    file.fd = open(f.c_str(), O_RDONLY);
    ASSERT_GE(file.fd, 0);
    TIFF *t = TIFFClientOpen(f.c_str(), "rm", &file, CountingFile::read_proc, CountingFile::write_proc,
                             CountingFile::seek_proc, CountingFile::close_proc, CountingFile::size_proc,
                             CountingFile::map_proc, CountingFile::unmap_proc);
    ASSERT_NE(t, nullptr);
    auto width = [&] {
        uint32_t w = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        return static_cast<long>(w);
    };
    // Reads made while opening are subtracted, so walk counts only the page selection.
    const long opened = file.reads;
    long count = 1;
    // Selecting 2, 3, ... until the first refusal counts the pages, and each page's width must
    // equal its number.
    while (tiff_select_page(t, count + 1)) {
        ++count;
        ASSERT_EQ(width(), count);
    }
    EXPECT_EQ(count, n);
    // Going back to the first directory for every page reads about n * n / 2 directory
    // headers; reading on reads each directory once, with a handful of reads each.
    const long walk = file.reads - opened;
    // Going back to the first directory for every page would take about 1500 * 1500 / 2 =
    // 1,125,000 header reads, far above the 30000 allowed.
    EXPECT_LT(walk, 20 * n) << walk << " reads";

    // Any page, in any order, is still the same page.
    for (long page : {7L, 3L, 1L, 1L, n, 2L, n - 1, 1000L}) {
        ASSERT_TRUE(tiff_select_page(t, page));
        EXPECT_EQ(width(), page);
    }
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    EXPECT_FALSE(tiff_select_page(t, n + 1));
    // A refused selection leaves the handle usable, and page 5 is still chosen correctly.
    EXPECT_TRUE(tiff_select_page(t, 5));
    EXPECT_EQ(width(), 5);
    TIFFClose(t);
    close(file.fd);
}

TEST(InfoStrings, SettingTwiceKeepsTheSecondCopy)
{
    std::string first = "first";
    set_pdf_title(first.c_str());
    // Changing the caller's string after the call must not change pdf_title.
    first[0] = 'X';
    EXPECT_STREQ(pdf_title, "first");  // a copy, not the caller's text
    set_pdf_title("second");
    EXPECT_STREQ(pdf_title, "second");
    // nullptr clears the title to nullptr, not to an empty string.
    set_pdf_title(nullptr);
    EXPECT_EQ(pdf_title, nullptr);
}

} // namespace
