// Shared helpers of the rasterdoc tests: TIFF fixtures written with libtiff, running the real
// PDF tools and reading their images.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "temp_dir.h"

namespace rdtest {

using Bytes = std::vector<unsigned char>;

inline bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::string &path)
{
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

struct RunResult {
    int status;
    std::string out;
};

// Runs a shell command; stdout and stderr together.
inline RunResult run(const std::string &cmd)
{
    RunResult r{-1, ""};
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

constexpr uint16_t no_photometric = 0xffff;

// One directory of a fixture TIFF. `data` holds the rows packed as libtiff's scanlines.
struct Page {
    uint32_t width = 8, height = 8;
    uint16_t spp = 3, bps = 8;
    uint16_t photometric = PHOTOMETRIC_RGB;  // no_photometric: the tag is left out
    uint16_t compression = COMPRESSION_PACKBITS;
    uint16_t fillorder = FILLORDER_MSB2LSB;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint32_t rows_per_strip = 0;  // 0: no tag, one strip
    bool tiled = false;
    bool t6_options = false;      // write a T6Options tag as fax files do
    uint32_t t6_value = 0;        // its value
    float xres = 72, yres = 72;   // 0: no resolution tags
    uint16_t resunit = RESUNIT_INCH;  // written without a resolution too when not inch
    std::vector<uint16_t> cmap;   // 768 entries (r, g, b) for palette pages
    std::vector<uint16_t> extra;  // ExtraSamples types, when the tag is written
    Bytes raw_strip;              // when set: the one strip, stored as it is whatever the size
    Bytes data;

    size_t row_bytes() const { return (static_cast<size_t>(width) * spp * bps + 7) / 8; }
};

inline bool write_tiff(const std::string &path, const std::vector<Page> &pages)
{
    TIFF *t = TIFFOpen(path.c_str(), "w");
    if (!t)
        return false;
    bool ok = true;
    for (const Page &p : pages) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.spp);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bps);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, p.planar);
        if (p.photometric != no_photometric)
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.photometric);
        TIFFSetField(t, TIFFTAG_COMPRESSION, p.compression);
        // YCbCr JPEG (what tiffcp -c jpeg writes): the fixture's rows are RGB.
        if (p.compression == COMPRESSION_JPEG && p.photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        if (p.t6_options)
            TIFFSetField(t, TIFFTAG_T6OPTIONS, p.t6_value);
        if (p.fillorder != FILLORDER_MSB2LSB)
            TIFFSetField(t, TIFFTAG_FILLORDER, p.fillorder);
        if (p.xres > 0) {
            TIFFSetField(t, TIFFTAG_XRESOLUTION, p.xres);
            TIFFSetField(t, TIFFTAG_YRESOLUTION, p.yres);
            TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, p.resunit);
        } else if (p.resunit != RESUNIT_INCH) {
            TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, p.resunit);  // a unit without a resolution
        }
        if (!p.cmap.empty()) {
            size_t n = p.cmap.size() / 3;  // 2^bps entries per colour
            TIFFSetField(t, TIFFTAG_COLORMAP, p.cmap.data(), p.cmap.data() + n, p.cmap.data() + 2 * n);
        }
        if (p.photometric == PHOTOMETRIC_SEPARATED)
            TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
        if (!p.extra.empty())
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(p.extra.size()), p.extra.data());
        if (!p.raw_strip.empty()) {
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.height);
            ok = ok && TIFFWriteRawStrip(t, 0, const_cast<unsigned char *>(p.raw_strip.data()),
                                         static_cast<tmsize_t>(p.raw_strip.size())) >= 0;
        } else if (p.tiled) {
            TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
            TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
            Bytes tile(TIFFTileSize(t), 0);
            for (uint32_t y = 0; y < p.height; y += 16)
                for (uint32_t x = 0; x < p.width; x += 16)
                    ok = ok && TIFFWriteTile(t, tile.data(), x, y, 0, 0) >= 0;
        } else {
            if (p.rows_per_strip)
                TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.rows_per_strip);
            size_t rb = p.row_bytes();
            if (p.planar == PLANARCONFIG_SEPARATE)
                rb = (static_cast<size_t>(p.width) * p.bps + 7) / 8;
            int planes = p.planar == PLANARCONFIG_SEPARATE ? p.spp : 1;
            for (int s = 0; s < planes; ++s)
                for (uint32_t y = 0; y < p.height; ++y) {
                    Bytes row(p.data.begin() + (y * rb) % p.data.size(),
                              p.data.begin() + (y * rb) % p.data.size() + rb);
                    ok = ok && TIFFWriteScanline(t, row.data(), y, s) >= 0;
                }
        }
        ok = ok && TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    return ok;
}

// Sets entry `index` of field `tag` in every directory of a classic little-endian TIFF (as
// libtiff writes them here) to `value`, or only in the directories (counted from 1) for which
// `only(directory)` is true: headers no writer of ours would make.
template <typename Only = bool (*)(uint32_t)>
inline bool patch_tiff_field(const std::string &path, uint16_t tag, uint32_t index, uint32_t value,
                             Only only = [](uint32_t) { return true; })
{
    Bytes b = read_file(path);
    auto u16 = [&](size_t at) { return static_cast<uint32_t>(b.at(at) | b.at(at + 1) << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (b.size() < 8 || b[0] != 'I' || b[1] != 'I')
        return false;
    bool found = false;
    uint32_t directory = 0;
    for (uint32_t ifd = u32(4); ifd != 0; ifd = u32(ifd + 2 + 12 * u16(ifd))) {
        if (!only(++directory))
            continue;
        for (uint32_t e = 0; e < u16(ifd); ++e) {
            size_t entry = ifd + 2 + 12 * e;
            if (u16(entry) != tag)
                continue;
            const uint32_t type = u16(entry + 2), count = u32(entry + 4);
            const size_t size = type == TIFF_SHORT ? 2 : 4;
            if (index >= count || (type != TIFF_SHORT && type != TIFF_LONG))
                return false;
            size_t at = count * size <= 4 ? entry + 8 : u32(entry + 8);
            at += index * size;
            for (size_t i = 0; i < size; ++i)
                b.at(at + i) = static_cast<unsigned char>(value >> (8 * i));
            found = true;
        }
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(b.data()), b.size());
    return found;
}

// Points the one strip of every directory after the first at the first directory's strip: a
// file whose directories share their data, as no writer of ours makes it.
inline bool share_first_strip(const std::string &path)
{
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return false;
    const uint64_t first = TIFFGetStrileOffset(t, 0);
    TIFFClose(t);
    return first > 0 && patch_tiff_field(path, TIFFTAG_STRIPOFFSETS, 0, static_cast<uint32_t>(first),
                                         [](uint32_t dir) { return dir > 1; });
}

// `n` zero bytes in a zlib stream: a few bytes that decode to as many as asked (made a
// megabyte at a time, so that large ones cost no more memory than small ones).
inline Bytes zlib_zeros(size_t n)
{
    z_stream z{};
    deflateInit(&z, 9);
    Bytes zeros(std::min<size_t>(n, 1 << 20), 0), out, block(1 << 16);
    size_t left = n;
    int r = Z_OK;
    while (r != Z_STREAM_END) {
        const size_t piece = std::min(left, zeros.size());
        left -= piece;
        z.next_in = zeros.data();
        z.avail_in = static_cast<uInt>(piece);
        do {
            z.next_out = block.data();
            z.avail_out = static_cast<uInt>(block.size());
            r = deflate(&z, left ? Z_NO_FLUSH : Z_FINISH);
            out.insert(out.end(), block.data(), block.data() + (block.size() - z.avail_out));
        } while (z.avail_out == 0 || (!left && r != Z_STREAM_END));
    }
    deflateEnd(&z);
    return out;
}

// One column of `rows` gray pixels, Deflate, in one strip of zeros.
inline Page column_of_rows(uint32_t rows)
{
    Page p;
    p.width = 1;
    p.height = rows;
    p.spp = 1;
    p.photometric = PHOTOMETRIC_MINISBLACK;
    p.compression = COMPRESSION_ADOBE_DEFLATE;
    p.raw_strip = zlib_zeros(rows);
    return p;
}

// Deterministic image content: smooth gradients with some edges, so that the colour
// channels differ and a swap or inversion shows.
inline Bytes pattern(uint32_t w, uint32_t h, int spp, unsigned seed = 0)
{
    Bytes b(static_cast<size_t>(w) * h * spp);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < spp; ++c)
            {
                // Triangle waves (no wrap-around edges) plus a mild checkerboard.
                unsigned v = (x * (c + 1) * 5 + y * (3 - c % 3) * 3 + seed * 31) % 400;
                v = v < 200 ? v : 399 - v;
                b[(static_cast<size_t>(y) * w + x) * spp + c] =
                    static_cast<unsigned char>(v + ((x / 8 + y / 8) % 2) * 40);
            }
    return b;
}

// 1-bit rows (MSB first): a frame, a diagonal and some text-like blocks.
inline Bytes bilevel(uint32_t w, uint32_t h)
{
    size_t rb = (w + 7) / 8;
    Bytes b(rb * h, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            bool on = x == 0 || y == 0 || x == w - 1 || y == h - 1 || x == y ||
                      ((x / 6) % 3 == 0 && (y / 5) % 4 == 1);
            if (on)
                b[y * rb + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
        }
    return b;
}

// Sample c with alpha a as it shows on paper whose sample value is `paper` (255; 0 where the
// samples count ink): premultiplied (associated alpha) or straight (unassociated).
inline unsigned char on_paper(unsigned c, unsigned a, bool associated, unsigned paper)
{
    const double v = associated ? c + paper * (255.0 - a) / 255 : (c * a + paper * (255.0 - a)) / 255;
    return static_cast<unsigned char>(std::lround(std::min(v, 255.0)));
}

struct Pnm {
    int width = 0, height = 0, channels = 0;
    Bytes pixels;
};

// Reads the P5/P6 files pdftoppm writes.
inline Pnm read_pnm(const std::string &path)
{
    Pnm img;
    Bytes b = read_file(path);
    std::string head(b.begin(), b.begin() + std::min<size_t>(b.size(), 64));
    std::istringstream in(head);
    std::string magic;
    int maxval = 0;
    in >> magic >> img.width >> img.height >> maxval;
    if (magic != "P5" && magic != "P6")
        return Pnm{};
    img.channels = magic == "P5" ? 1 : 3;
    size_t start = static_cast<size_t>(in.tellg()) + 1;
    img.pixels.assign(b.begin() + start, b.end());
    return img;
}

// Renders page `page` of a PDF at `dpi` with pdftoppm (gray or RGB) and reads it back.
inline Pnm render(const std::string &pdf, int page, int dpi, bool gray, const std::string &dir)
{
    std::string root = dir + "/render";
    std::string cmd = "pdftoppm -r " + std::to_string(dpi) + " -f " + std::to_string(page) + " -l " +
                      std::to_string(page) + " -singlefile " + (gray ? "-gray " : "") + "'" + pdf +
                      "' '" + root + "'";
    if (run(cmd).status != 0)
        return Pnm{};
    return read_pnm(root + (gray ? ".pgm" : ".ppm"));
}

// Mean absolute difference of two equally long byte images (huge when they differ in size).
inline double mean_abs_diff(const Bytes &a, const Bytes &b)
{
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / a.size();
}

// A private folder and TIFF page files written into it.
class TiffFixture : public ::testing::Test {
protected:
    TempDir dir;
    std::string tif(const std::string &name, const std::vector<Page> &pages)
    {
        std::string path = dir / name;
        EXPECT_TRUE(write_tiff(path, pages)) << path;
        return path;
    }
};

} // namespace rdtest
