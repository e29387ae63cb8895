// Page store memory limits on a page of more than 512 MB decoded: viewed at every step and panned
// from top to bottom, the row cache stays within hard_limit plus one row and the process's peak
// memory stays below 700 MB.
#include "page_store.h"
#include "test_page_store_fixtures.h"

#include <fstream>
#include <memory>

using namespace store_test;

namespace {

constexpr int kWidth = 10000, kHeight = 20000;

// Grey runs of 256 pixels, different on every row: PackBits keeps the file near 10 MB.
uint8_t value(long x, long y) { return static_cast<uint8_t>((x / 256) * 16 + y); }

bool write_big_tiff(const std::string &path) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(kWidth));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(kHeight));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(8));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(3));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<uint16_t>(PHOTOMETRIC_RGB));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<uint16_t>(PLANARCONFIG_CONTIG));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<uint16_t>(COMPRESSION_PACKBITS));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(1));
    std::vector<uint8_t> line(static_cast<size_t>(kWidth) * 3);
    bool ok = true;
    for (int y = 0; y < kHeight && ok; ++y) {
        for (int x = 0; x < kWidth; x += 256)
            std::fill(line.begin() + x * 3, line.begin() + std::min(x + 256, kWidth) * 3, value(x, y));
        ok = TIFFWriteScanline(tif, line.data(), static_cast<uint32_t>(y), 0) >= 0;
    }
    TIFFClose(tif);
    return ok;
}

// View pixel (k, r) at step s for a view whose pan_y is a multiple of s (channels are equal).
int expected(int pan_x, int pan_y, int k, int r, int s) {
    long x0 = pan_x + static_cast<long>(k) * s, y0 = pan_y + static_cast<long>(r) * s;
    if (y0 + s - 1 >= kHeight)
        return 127;
    if (x0 >= kWidth)
        return 127;
    long sum = 0;
    for (long y = y0; y < y0 + s; ++y)
        for (long x = x0; x < x0 + s; ++x)
            sum += x < kWidth ? value(x, y) : 127;
    return static_cast<int>(sum / (s * s));
}

long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST(PageStoreBig, PanningAPageOfMoreThanTheHardLimitStaysWithinIt) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file("big.tif");
    ASSERT_TRUE(write_big_tiff(path));

    std::unique_ptr<PageImage, decltype(&free_page_image)> img(open_page_image(path.c_str()),
                                                               free_page_image);
    ASSERT_TRUE(img);
    ASSERT_GT(static_cast<uint64_t>(img->row_bytes) * kHeight, uint64_t{512} << 20);
    const int w = 627, h = 572;
    size_t most = 0;
    int most_pool = 0;
    for (int step : {1, 2, 4, 8}) {
        for (int pan_x : {0, 9000}) {
            for (int pan_y = 0; pan_y < kHeight; pan_y += h * step) {
                SCOPED_TRACE("step " + std::to_string(step) + " pan " + std::to_string(pan_x) + "," +
                             std::to_string(pan_y));
                img->pan_x = pan_x;
                img->pan_y = pan_y;
                uint8_t *view = render_view_raster(img.get(), w, h, step);
                ASSERT_NE(nullptr, view);
                ASSERT_LE(img->bytes_used, img->hard_limit + img->row_bytes);
                most = std::max(most, img->bytes_used);
                most_pool = std::max(most_pool, img->pool_count);
                for (int k : {0, 1, 124, 125, 200, w - 1})
                    for (int r : {0, 1, h / 2, h - 1})
                        ASSERT_EQ(expected(pan_x, pan_y, k, r, step),
                                  view[(static_cast<size_t>(r) * w + k) * 3 + 1])
                            << "view x " << k << " y " << r;
            }
        }
    }
    // The pan went past the soft limit, so far rows had to give up their buffers.
    EXPECT_GT(most, img->soft_limit);
    EXPECT_GT(most_pool, 0);

    // A view as tall as the page at step 8 leaves no far row: the cache grows to the hard limit
    // and one spare row carries the rest, twice over.
    const int tall = kHeight / 8 + 3;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("whole page, round " + std::to_string(round));
        img->pan_x = 0;
        img->pan_y = 0;
        uint8_t *view = render_view_raster(img.get(), w, tall, 8);
        ASSERT_NE(nullptr, view);
        ASSERT_LE(img->bytes_used, img->hard_limit + img->row_bytes);
        EXPECT_GT(img->bytes_used, img->hard_limit);
        EXPECT_NE(nullptr, img->spare_row);
        most = std::max(most, img->bytes_used);
        for (int k : {0, 300, w - 1})
            for (int r : {0, 1000, tall - 4, tall - 3, tall - 1})
                ASSERT_EQ(expected(0, 0, k, r, 8), view[(static_cast<size_t>(r) * w + k) * 3 + 1])
                    << "view x " << k << " y " << r;
    }

    const long rss = peak_rss_kb();
    printf("row cache: peak bytes_used %zu (hard_limit %zu); peak RSS %ld kB\n", most,
           static_cast<size_t>(img->hard_limit), rss);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's redzones and quarantine inflate the process; bytes_used is checked above.
#else
    ASSERT_GT(rss, 0);
    EXPECT_LT(rss, 700L * 1024);
#endif
}

}  // namespace
