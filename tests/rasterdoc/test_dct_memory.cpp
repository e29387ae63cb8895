/*
 * Tests the in-memory JPEG destination and the global-state JPEG writers open_dct, stream_dct,
 * close_dct and dct_write_rows. compress_into runs a libjpeg compressor of its own into
 * dct_memory_dest and reports how the buffer grew. decode reads a JPEG back through libjpeg's
 * memory source so that sizes and pixels can be checked. The CloseDct fixture opens out_file
 * before each test; afterwards it closes the file, clears the error flag and frees dct_buffer,
 * which the writers share with dct_width, dct_height, dct_components and dct_quality.
 */
#include "dct_memory.h"
#include "helpers.h"
#include "out_stream.h"

#include <gtest/gtest.h>
#include <random>

using namespace rdtest;

namespace {

// Compresses an image through dct_memory_dest on a compressor of the test's own and returns
// the destination's buffer size and data.
struct DestRun {
    // Buffer size after jpeg_finish_compress, read from the DctMemoryDest, so a buffer that grew
    // shows as a larger number than the one passed in.
    size_t capacity;
    size_t used;
    // True when the final buffer is still the block compress_into allocated, that is, the
    // destination never replaced it.
    bool same_buffer;
    Bytes jpeg;
};

DestRun compress_into(const Bytes &pixels, int w, int h, int comps, size_t capacity)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_CreateCompress(&cinfo, JPEG_LIB_VERSION, sizeof cinfo);
    auto *buf = static_cast<unsigned char *>(malloc(capacity));
    dct_memory_dest(&cinfo, buf, capacity);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = comps;
    cinfo.in_color_space = comps == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 85, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // Row y starts at y * w * comps in the packed pixels; the cast only satisfies JSAMPROW.
        JSAMPROW row = const_cast<unsigned char *>(pixels.data()) + cinfo.next_scanline * w * comps;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The capacity is read from the DctMemoryDest itself, since the dct_mem_* calls give only size
    // and buffer.
    auto *d = reinterpret_cast<DctMemoryDest *>(cinfo.dest);
    DestRun r{d->capacity, dct_mem_size(&cinfo), dct_mem_buffer(&cinfo) == buf,
              Bytes(dct_mem_buffer(&cinfo), dct_mem_buffer(&cinfo) + dct_mem_size(&cinfo))};
    // Only the destination's final buffer is freed: when nothing grew it is buf itself, so buf is
    // not freed a second time.
    free(dct_mem_buffer(&cinfo));
    jpeg_destroy_compress(&cinfo);
    return r;
}

struct Decoded {
    int width = 0, height = 0, comps = 0;
    Bytes pixels;
};

Decoded decode(const Bytes &jpeg)
{
    Decoded out;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    out.width = cinfo.output_width;
    out.height = cinfo.output_height;
    out.comps = cinfo.output_components;
    out.pixels.resize(static_cast<size_t>(out.width) * out.height * out.comps);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.pixels.data() + static_cast<size_t>(cinfo.output_scanline) * out.width * out.comps;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

TEST(DctMemoryDest, GrowthFollowsTheWorkedCases)
{
    // 10 x 10 gray: the output fits the work block; the 281-byte buffer grows once by rest + 1.
    DestRun small = compress_into(pattern(10, 10, 1), 10, 10, 1, 281);
    // 281 bytes cannot hold this JPEG, so the buffer must grow; the expected capacity is the start
    // plus the whole output plus one, e.g. 400 bytes of output give 281 + 400 + 1 = 682.
    EXPECT_GT(small.used, 281u);
    EXPECT_EQ(small.capacity, 281 + small.used + 1);
    EXPECT_EQ(decode(small.jpeg).width, 10);

    // 1000 x 1000 RGB at quality 85 into a quarter of the 3,001,024-byte image buffer.
    DestRun big = compress_into(pattern(1000, 1000, 3), 1000, 1000, 3, 750256);
    // 750256 is 3,001,024 / 4, and 3,001,024 is 1000 * 1000 * 3 + 1024; output that fits leaves
    // both capacity and buffer pointer unchanged.
    EXPECT_LT(big.used, 750256u);
    EXPECT_EQ(big.capacity, 750256u);
    EXPECT_TRUE(big.same_buffer);

    // More than one work block into a nearly full buffer: one step of 131072 bytes.
    std::mt19937 rng(1);
    Bytes noise(160 * 160);
    for (auto &b : noise)
        b = static_cast<unsigned char>(rng());
    DestRun grown = compress_into(noise, 160, 160, 1, 100);
    // The bounds put the output above 8192 bytes but below one growth step, so the capacity must
    // be exactly 100 + 131072 = 131172.
    ASSERT_GT(grown.used, 8192u);
    ASSERT_LT(grown.used, 100u + 131072u);
    EXPECT_EQ(grown.capacity, 100u + 131072u);
    EXPECT_EQ(decode(grown.jpeg).height, 160);
}

// written() closes out_file before reading it back, so a test that writes again must reopen it.
class CloseDct : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir / "out.jpg";
    void SetUp() override
    {
        out_reset_error();
        out_file = fopen(path.c_str(), "wb");
        ASSERT_NE(out_file, nullptr);
    }
    void TearDown() override
    {
        out_close();
        out_reset_error();
        // A test that stops before close_dct leaves the buffer allocated; it is freed and the
        // pointer cleared so the next test starts without it.
        free(dct_buffer);
        dct_buffer = nullptr;
    }
    Bytes written()
    {
        out_close();
        return read_file(path);
    }
};

TEST_F(CloseDct, WritesOneCompleteJpegOfTheImage)
{
    const int w = 1000, h = 1000;
    Bytes img = pattern(w, h, 3);
    dct_width = w;
    dct_height = h;
    dct_components = 3;
    dct_quality = 85;
    // Image bytes plus 1024 give the 3,001,024-byte buffer checked next; each stream_dct call must
    // return the byte count of its row.
    ASSERT_EQ(open_dct(static_cast<uint64_t>(h) * w * 3 + 1024), 0);
    EXPECT_EQ(dct_buffer_size, 3001024u);
    for (int y = 0; y < h; ++y)
        ASSERT_EQ(stream_dct(img.data() + static_cast<size_t>(y) * w * 3, w * 3), w * 3);
    EXPECT_EQ(close_dct(), 0);
    EXPECT_EQ(dct_buffer, nullptr);
    Bytes jpeg = written();
    ASSERT_GT(jpeg.size(), 4u);
    // A complete JPEG starts with the SOI marker FF D8 and ends with the EOI marker FF D9.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    Decoded d = decode(jpeg);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_EQ(d.comps, 3);
    EXPECT_LT(mean_abs_diff(d.pixels, img), 3.0);
}

TEST_F(CloseDct, OverrunDropsTheRowAndKeepsTheRest)
{
    dct_width = 4;
    dct_height = 1;
    dct_components = 1;
    dct_quality = 50;
    // Six bytes hold one 4-byte row but not two: the second row would end at byte 8, so it is
    // refused whole with -1 and the write pointer stays at 4.
    ASSERT_EQ(open_dct(6), 0);
    const unsigned char row[4] = {1, 2, 3, 4};
    EXPECT_EQ(stream_dct(row, 4), 4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(stream_dct(row, 4), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Memory overrun in DCT Encode - FATAL ERROR\n");
    EXPECT_EQ(dct_write_ptr - dct_buffer, 4);
    EXPECT_EQ(Bytes(dct_buffer, dct_buffer + 4), Bytes(row, row + 4));
    // The refused row does not spoil the output: close_dct still encodes the row already held.
    EXPECT_EQ(close_dct(), 0);
    EXPECT_EQ(decode(written()).width, 4);
}

TEST_F(CloseDct, LibjpegErrorsReturnInsteadOfEndingTheProcess)
{
    // Wider than JPEG allows: libjpeg's error comes back as result 1, nothing is written.
    dct_width = 70000;
    dct_height = 1;
    dct_components = 1;
    dct_quality = 75;
    ASSERT_EQ(open_dct(70000 + 1024), 0);
    Bytes row(70000, 128);
    stream_dct(row.data(), row.size());
    testing::internal::CaptureStderr();
    EXPECT_EQ(close_dct(), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("65500"), std::string::npos) << err;
    EXPECT_EQ(dct_buffer, nullptr);

    // A colour model libjpeg is not given.
    dct_width = 2;
    dct_components = 2;
    ASSERT_EQ(open_dct(4 + 1024), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(close_dct(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Invalid imagecolor model for JPEG output: 2\n");
    EXPECT_EQ(dct_buffer, nullptr);
    EXPECT_EQ(written().size(), 0u);
}

// The writers pass their rows one by one: the bytes are those of the gathered image, for
// each colour model, and a model libjpeg is not given is refused as close_dct refuses it.
TEST_F(CloseDct, RowsPassedOneByOneGiveTheGatheredImagesBytes)
{
    const int w = 301, h = 77;
    for (int comps : {1, 3, 4}) {
        Bytes img = pattern(w, h, comps);
        dct_width = w;
        dct_height = h;
        dct_components = comps;
        dct_quality = 80;
        // Each pass first makes the reference bytes through the gathering path, with a buffer of
        // the whole image plus 1024.
        ASSERT_EQ(open_dct(static_cast<uint64_t>(h) * w * comps + 1024), 0);
        for (int y = 0; y < h; ++y)
            stream_dct(img.data() + static_cast<size_t>(y) * w * comps, static_cast<size_t>(w) * comps);
        ASSERT_EQ(close_dct(), 0);
        Bytes gathered = written();

        // written() closed out_file, so it is reopened, truncating the file, before dct_write_rows
        // writes the same image.
        out_file = fopen(path.c_str(), "wb");
        ASSERT_NE(out_file, nullptr);
        struct Source {
            const Bytes *img;
            size_t stride;
            int calls;
        } source{&img, static_cast<size_t>(w) * comps, 0};
        // Returns a pointer to row y of the source; calls must end equal to h, one per row.
        auto next = [](void *user, int y) -> const unsigned char * {
            auto *s = static_cast<Source *>(user);
            ++s->calls;
            return s->img->data() + static_cast<size_t>(y) * s->stride;
        };
        ASSERT_EQ(dct_write_rows(next, &source), 0);
        EXPECT_EQ(source.calls, h);
        EXPECT_EQ(written(), gathered) << comps << " components";
        // Reopened once more so that the next pass, and the two-component case after the loop,
        // have a file to write to.
        out_file = fopen(path.c_str(), "wb");
        ASSERT_NE(out_file, nullptr);
    }

    dct_components = 2;
    testing::internal::CaptureStdout();
    EXPECT_EQ(dct_write_rows([](void *, int) -> const unsigned char * { return nullptr; }, nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Invalid imagecolor model for JPEG output: 2\n");
    EXPECT_EQ(written().size(), 0u);
}

TEST_F(CloseDct, ImpossibleImageBufferIsRefusedWithoutExit)
{
    testing::internal::CaptureStdout();
    // A size near UINT64_MAX cannot be allocated: open_dct must print its message and return 1
    // with dct_buffer left null.
    EXPECT_EQ(open_dct(UINT64_MAX - 5), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: Out of memory for DCT (JPEG) Compression, please use Deflate instead\n");
    EXPECT_EQ(dct_buffer, nullptr);
}

} // namespace
