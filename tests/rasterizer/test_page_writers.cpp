/*
 * Tests writeTIFFFile and writeJPEGFile by handing them Splash bitmaps and reading the files back
 * with libtiff and libjpeg. The pattern bitmaps give every byte a value that depends on its row
 * and column, so a shifted crop or a swapped row shows in a byte comparison. read_tiff collects
 * the tags and every scanline. reference_jpeg compresses the same pixels with the settings the
 * writer is expected to use, so a whole JPEG file can be compared byte for byte. Both writers
 * return 0 on success and 5 on any failure, and most failures must leave no file behind.
 */
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <splash/SplashBitmap.h>
#include <tiffio.h>

#include "page_writers.h"
#include "test_util.h"

namespace {

// Mono8 is 1 byte, CMYK8 is 4 and every other mode, Mono1 included, counts as 3. So this must not
// be used for 1-bit rows, and the callers here avoid it there.
int bytes_per_pixel(SplashColorMode mode)
{
    return mode == splashModeMono8 ? 1 : mode == splashModeCMYK8 ? 4 : 3;
}

// A bitmap whose every byte tells its position, so that a wrong row or column shows.
std::unique_ptr<SplashBitmap> pattern_bitmap(int w, int h, SplashColorMode mode)
{
    // Row padding of 1 and no alpha, so a byte-mode row is exactly w * bpp bytes.
    auto b = std::make_unique<SplashBitmap>(w, h, 1, mode, false);
    for (int y = 0; y < h; ++y) {
        unsigned char *row = b->getDataPtr() + static_cast<size_t>(y) * b->getRowSize();
        if (mode == splashModeMono1) {
            // Every byte of a 1-bit row is filled, padding bits included, and "| 0x81" sets its
            // first and last bit.
            for (int i = 0; i < b->getRowSize(); ++i)
                row[i] = static_cast<unsigned char>((y * 37 + i * 11) | 0x81);
        } else {
            // Values wrap at 256. For example, row 1, byte 2 holds 7 + 6 = 13.
            int n = w * bytes_per_pixel(mode);
            for (int i = 0; i < n; ++i)
                row[i] = static_cast<unsigned char>(y * 7 + i * 3);
        }
    }
    return b;
}

// Fields start at zero, so a file that cannot be opened yields an all-zero result the assertions
// then reject.
struct TiffInfo {
    uint32_t width = 0, length = 0, rowsPerStrip = 0;
    uint16_t samples = 0, bits = 0, photometric = 0, compression = 0, planar = 0, orientation = 0, resUnit = 0;
    float xres = 0, yres = 0;
    bool hasRowsPerStrip = false;
    uint32_t strips = 0;
    std::vector<std::vector<unsigned char>> rows;
};

TiffInfo read_tiff(const std::string &path)
{
    TiffInfo t;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tif, nullptr) << path;
    if (!tif)
        return t;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.length);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &t.compression);
    TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &t.planar);
    TIFFGetField(tif, TIFFTAG_ORIENTATION, &t.orientation);
    TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &t.resUnit);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &t.xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &t.yres);
    // TIFFGetField answers only for a tag that the directory holds.
    t.hasRowsPerStrip = TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &t.rowsPerStrip) == 1;
    t.strips = TIFFNumberOfStrips(tif);
    // One buffer of TIFFScanlineSize bytes is used per row, which is 8 bytes for 61 one-bit
    // pixels. Rows are read from 0 upward, the order libtiff's scanline reading of compressed
    // strips needs.
    std::vector<unsigned char> row(TIFFScanlineSize(tif));
    for (uint32_t y = 0; y < t.length; ++y) {
        EXPECT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1);
        t.rows.push_back(row);
    }
    TIFFClose(tif);
    return t;
}

// Gives the expected bytes of one output row cut from column x with width w, for byte modes only.
std::vector<unsigned char> bitmap_row(SplashBitmap *b, int y, int x, int w)
{
    int bpp = bytes_per_pixel(b->getMode());
    unsigned char *p = b->getDataPtr() + static_cast<size_t>(y) * b->getRowSize() + static_cast<size_t>(x) * bpp;
    return std::vector<unsigned char>(p, p + static_cast<size_t>(w) * bpp);
}

} // namespace

TEST(TiffPageWriter, WritesTheTagsOfEachMode)
{
    struct Case {
        SplashColorMode mode;
        uint16_t samples, bits, photometric, compression;
        // Only RGB8 carries RowsPerStrip, giving one strip per row (23 strips). The others hold a
        // single strip and no such tag.
        bool oneRowPerStrip;
    } cases[] = {
        {splashModeMono1, 1, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_CCITTFAX4, false},
        {splashModeMono8, 1, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, false},
        {splashModeRGB8, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, true},
        {splashModeCMYK8, 4, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_PACKBITS, false},
    };
    TempDir dir;
    for (const Case &c : cases) {
        auto b = pattern_bitmap(61, 23, c.mode);
        std::string path = dir.file("p" + std::to_string(c.mode) + ".tif");
        // An all-zero box means the whole page, and the 72.5 dpi must come back as both
        // resolutions.
        ASSERT_EQ(writeTIFFFile(b.get(), path.c_str(), 72.5, 0, 0, 0, 0), 0);
        TiffInfo t = read_tiff(path);
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(t.width, 61u);
        EXPECT_EQ(t.length, 23u);
        EXPECT_EQ(t.samples, c.samples);
        EXPECT_EQ(t.bits, c.bits);
        EXPECT_EQ(t.photometric, c.photometric);
        EXPECT_EQ(t.compression, c.compression);
        EXPECT_EQ(t.planar, PLANARCONFIG_CONTIG);
        EXPECT_EQ(t.orientation, ORIENTATION_TOPLEFT);
        EXPECT_EQ(t.resUnit, RESUNIT_INCH);
        EXPECT_FLOAT_EQ(t.xres, 72.5f);
        EXPECT_FLOAT_EQ(t.yres, 72.5f);
        EXPECT_EQ(t.hasRowsPerStrip, c.oneRowPerStrip);
        EXPECT_EQ(t.strips, c.oneRowPerStrip ? 23u : 1u);
        if (c.mode == splashModeMono1) {
            // Bits are kept as they are: 1 stays white with min-is-black photometry. 61 pixels:
            // seven whole bytes and the first five bits of the eighth.
            for (int y = 0; y < 23; ++y) {
                const unsigned char *src = b->getDataPtr() + y * b->getRowSize();
                EXPECT_EQ(0, memcmp(t.rows[y].data(), src, 7)) << y;
                // 0xf8 keeps the five leftmost bits, the pixels 57 to 61, and ignores the padding
                // bits after them.
                EXPECT_EQ(t.rows[y][7] & 0xf8, src[7] & 0xf8) << y;
            }
        } else {
            for (int y = 0; y < 23; ++y)
                EXPECT_EQ(t.rows[y], bitmap_row(b.get(), y, 0, 61)) << y;
        }
    }
}

TEST(TiffPageWriter, CutsToTheCropBox)
{
    struct Case {
        SplashColorMode mode;
        int w, h, x1, y1, x2, y2;
        // The box is clamped to the bitmap, x2 and y2 are exclusive, and a zero x2 or y2 means the
        // full extent on that axis. For example, 10,10,99999,99999 on 100x80 gives 90x70 from
        // (10,10), and 5,0,20,0 gives 15 columns over all 40 rows.
        int ox, oy, ow, oh;
    } cases[] = {
        {splashModeMono8, 100, 200, 0, 0, 0, 50, 0, 0, 100, 50},
        {splashModeRGB8, 100, 80, -5, -5, 30, 30, 0, 0, 30, 30},
        {splashModeRGB8, 100, 80, 10, 10, 99999, 99999, 10, 10, 90, 70},
        {splashModeCMYK8, 50, 40, 5, 0, 20, 0, 5, 0, 15, 40},
        // 1-bit pages are always written whole.
        {splashModeMono1, 64, 30, 10, 10, 5, 5, 0, 0, 64, 30},
    };
    TempDir dir;
    // n is incremented inside the file name, so the messages show the case number counting from 1.
    int n = 0;
    for (const Case &c : cases) {
        auto b = pattern_bitmap(c.w, c.h, c.mode);
        std::string path = dir.file("box" + std::to_string(n++) + ".tif");
        ASSERT_EQ(writeTIFFFile(b.get(), path.c_str(), 150, c.x1, c.y1, c.x2, c.y2), 0);
        TiffInfo t = read_tiff(path);
        EXPECT_EQ(t.width, static_cast<uint32_t>(c.ow)) << n;
        EXPECT_EQ(t.length, static_cast<uint32_t>(c.oh)) << n;
        // A 1-bit page ignores the box, so only its size is checked.
        if (c.mode == splashModeMono1)
            continue;
        for (int r = 0; r < c.oh; ++r)
            ASSERT_EQ(t.rows[r], bitmap_row(b.get(), c.oy + r, c.ox, c.ow)) << n << " row " << r;
    }
}

TEST(PageWriters, RefuseEmptyOrReversedBoxesBeforeCreatingTheFile)
{
    struct Case {
        int x1, y1, x2, y2;
        const char *message;
    } cases[] = {
        {100, 0, 0, 0, "Error: Box: x1 is larger than x2\n"},
        {20, 0, 20, 0, "Error: Box: x1 is larger than x2\n"},
        {1200, 0, 1500, 0, "Error: Box: x1 is larger than x2\n"},  // both clamp to the width
        {0, 30, 0, 10, "Error: Box: y1 is larger than y2\n"},
        {50, 50, 10, 10, "Error: Box: x1 is larger than x2\n"},  // columns first
    };
    TempDir dir;
    auto b = pattern_bitmap(100, 60, splashModeRGB8);
    for (const Case &c : cases) {
        for (bool jpeg : {false, true}) {
            std::string path = dir.file(jpeg ? "refused.jpg" : "refused.tif");
            testing::internal::CaptureStdout();
            int r = jpeg ? writeJPEGFile(b.get(), path.c_str(), 150, 85, c.x1, c.y1, c.x2, c.y2)
                         : writeTIFFFile(b.get(), path.c_str(), 150, c.x1, c.y1, c.x2, c.y2);
            // The message goes through stdio, so it is flushed before the captured text is read.
            fflush(stdout);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
            // Both writers answer the same way: 5, the message on stdout and no file created.
            EXPECT_EQ(r, 5);
            EXPECT_FALSE(file_exists(path));
        }
    }
}

TEST(TiffPageWriter, FailuresGiveFive)
{
    // The TIFF writer does not take BGR8, yet it has already created the file when it gives up.
    TempDir dir;
    auto bgr = pattern_bitmap(10, 10, splashModeBGR8);
    std::string path = dir.file("bgr.tif");
    EXPECT_EQ(writeTIFFFile(bgr.get(), path.c_str(), 150, 0, 0, 0, 0), 5);
    EXPECT_TRUE(file_exists(path));  // created, with no image in it
    auto rgb = pattern_bitmap(10, 10, splashModeRGB8);
    testing::internal::CaptureStdout();
    EXPECT_EQ(writeTIFFFile(rgb.get(), dir.file("no/such/folder.tif").c_str(), 150, 0, 0, 0, 0), 5);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // libtiff reports on stderr
}

TEST(PageWriters, WriteErrorsAreFailuresAndLeaveNoPartialFile)
{
    // A file size limit makes every write past it fail, as a full disk would.
    TempDir dir;
    for (bool jpeg : {false, true}) {
        std::string path = dir.file(jpeg ? "big.jpg" : "big.tif");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // In the forked child only, SIGXFSZ is ignored so that a write past 4096 bytes returns
            // an error instead of killing the process.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim = {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &lim);
            auto b = std::make_unique<SplashBitmap>(400, 400, 1, splashModeRGB8, false);
            // A 400x400 RGB page is 480000 bytes of scattered values, which the test expects to
            // compress to well over the 4096-byte limit in both formats.
            for (int i = 0; i < 400 * b->getRowSize(); ++i)
                b->getDataPtr()[i] = static_cast<unsigned char>(static_cast<unsigned>(i) * 7919u % 251u);
            int r = jpeg ? writeJPEGFile(b.get(), path.c_str(), 150, 100, 0, 0, 0, 0)
                         : writeTIFFFile(b.get(), path.c_str(), 150, 0, 0, 0, 0);
            // The writer's result becomes the exit status, and _exit leaves the child without
            // running gtest's teardown.
            _exit(r);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 5) << (jpeg ? "jpeg" : "tiff");
        EXPECT_FALSE(file_exists(path));
    }
}

namespace {

struct JpegHeader {
    // unit starts at -1 so that a header never read differs from a stored unit of 0.
    int width = 0, height = 0, unit = -1, xd = 0, yd = 0;
};

JpegHeader read_jpeg_header(const std::string &path)
{
    JpegHeader h;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return h;
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, f);
    // With jpeg_std_error's handler, a fatal decoding error ends the whole test process.
    jpeg_read_header(&d, TRUE);
    h.width = d.image_width;
    h.height = d.image_height;
    h.unit = d.density_unit;
    h.xd = d.X_density;
    h.yd = d.Y_density;
    jpeg_destroy_decompress(&d);
    fclose(f);
    return h;
}

// The same pixels compressed here with the settings the writer must use.
std::string reference_jpeg(SplashBitmap *b, int x, int y, int w, int h, int quality, int density)
{
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // libjpeg allocates mem, and it is freed once the bytes are copied into the string.
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    // jpeg_set_defaults resets the density, so it is set afterwards. Unit 1 is dots per inch, and
    // the density is the dpi truncated to an integer.
    c.density_unit = 1;
    c.X_density = c.Y_density = static_cast<UINT16>(density);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    for (int r = 0; r < h; ++r) {
        std::vector<unsigned char> row = bitmap_row(b, y + r, x, w);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string s(reinterpret_cast<char *>(mem), size);
    free(mem);
    return s;
}

} // namespace

TEST(JpegPageWriter, ClampsQualityAndCropsAndStoresTheDensity)
{
    struct Case {
        int quality, expectQuality;
        double dpi;
        int x1, y1, x2, y2;
        int ox, oy, ow, oh;
    } cases[] = {
        {85, 85, 150, 0, 0, 0, 0, 0, 0, 120, 90},
        {5, 10, 150.9, 0, 0, 0, 0, 0, 0, 120, 90},
        {-3, 10, 300, 0, 0, 0, 0, 0, 0, 120, 90},
        {150, 100, 72, 10, 20, 70, 50, 10, 20, 60, 30},
    };
    TempDir dir;
    auto b = pattern_bitmap(120, 90, splashModeRGB8);
    for (const Case &c : cases) {
        std::string path = dir.file("page.jpg");
        ASSERT_EQ(writeJPEGFile(b.get(), path.c_str(), c.dpi, c.quality, c.x1, c.y1, c.x2, c.y2), 0);
        JpegHeader h = read_jpeg_header(path);
        EXPECT_EQ(h.width, c.ow);
        EXPECT_EQ(h.height, c.oh);
        EXPECT_EQ(h.unit, 1);
        EXPECT_EQ(h.xd, static_cast<int>(c.dpi));
        EXPECT_EQ(h.yd, static_cast<int>(c.dpi));
        // A byte-for-byte match means the writer uses the same defaults, baseline tables and row
        // data as reference_jpeg.
        EXPECT_EQ(read_file(path), reference_jpeg(b.get(), c.ox, c.oy, c.ow, c.oh, c.expectQuality, static_cast<int>(c.dpi)))
            << "quality " << c.quality;
    }
}

TEST(JpegPageWriter, RefusesNonRgbBitmapsSilently)
{
    TempDir dir;
    for (SplashColorMode mode : {splashModeMono1, splashModeMono8, splashModeCMYK8}) {
        auto b = pattern_bitmap(40, 30, mode);
        std::string path = dir.file("x.jpg");
        testing::internal::CaptureStdout();
        // A reversed box is not even looked at.
        EXPECT_EQ(writeJPEGFile(b.get(), path.c_str(), 150, 85, 30, 0, 10, 0), 5);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(file_exists(path));
    }
    auto rgb = pattern_bitmap(40, 30, splashModeRGB8);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Unlike the TIFF writer, an unopenable path prints nothing on either stream.
    EXPECT_EQ(writeJPEGFile(rgb.get(), dir.file("no/such/dir.jpg").c_str(), 150, 85, 0, 0, 0, 0), 5);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(JpegPageWriter, WhatTheLibraryRefusesIsReportedAndFailsThePageOnly)
{
    TempDir dir;
    // JPEG holds at most 65500 pixels a side: libjpeg's message, result 5, no file, and the
    // caller goes on (the writer must not end the process).
    auto wide = std::make_unique<SplashBitmap>(65501, 2, 1, splashModeRGB8, false);
    // Each row is 65501 * 3 bytes, and both rows are filled.
    memset(wide->getDataPtr(), 0x80, static_cast<size_t>(wide->getRowSize()) * 2);
    std::string path = dir.file("wide.jpg");
    testing::internal::CaptureStderr();
    EXPECT_EQ(writeJPEGFile(wide.get(), path.c_str(), 150, 85, 0, 0, 0, 0), 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Maximum supported image dimension is 65500 pixels\n");
    EXPECT_FALSE(file_exists(path));

    // The writer is usable again at once, and a boxed page that fits is written.
    EXPECT_EQ(writeJPEGFile(wide.get(), path.c_str(), 150, 85, 0, 0, 65500, 0), 0);
    EXPECT_EQ(read_jpeg_header(path).width, 65500);

    // A failed write is the library's error too; a device is never deleted. In a /dev of its
    // own, so that a broken rule cannot delete the machine's /dev/full.
    const unsigned long long full = char_device("/dev/full");
    ASSERT_NE(full, 0u);
    // The lambda writes to /dev/full inside its own mounts and returns a bit set. Bits are ORed,
    // so one run reports every fault, and a return of NO_PRIVATE_MOUNTS means the namespace could
    // not be made.
    const ChildEnd end = run_in_private_mounts({"full"}, [&] {
        testing::internal::CaptureStderr();
        // The box keeps the image to 100x2, and any write to /dev/full fails.
        const int result = writeJPEGFile(wide.get(), "/dev/full", 150, 85, 0, 0, 100, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        const int fault = (result != 5 ? 1 : 0) | (err != "Output file write error --- out of disk space?\n" ? 2 : 0) |
                          (char_device("/dev/full") != full ? 4 : 0);
        if (fault)
            fprintf(stderr, "result %d, printed: %s\n", result, err.c_str());
        return fault;
    });
    ASSERT_TRUE(end.exited);
    if (end.code == NO_PRIVATE_MOUNTS)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(end.code, 0) << "1: result, 2: message, 4: device gone";
}
