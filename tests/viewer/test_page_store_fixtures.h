// Fixture files for the page store tests: TIFFs and JPEGs written with libtiff and libjpeg, and a
// plain reference of what a view should show.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace store_test {

// An RGB image held in memory, 3 bytes a pixel, rows packed.
struct Rgb {
    int width = 0, height = 0;
    std::vector<uint8_t> px;
    Rgb() = default;
    Rgb(int w, int h) : width(w), height(h), px(static_cast<size_t>(w) * h * 3) {}
    uint8_t at(int x, int y, int c) const { return px[(static_cast<size_t>(y) * width + x) * 3 + c]; }
    uint8_t *row(int y) { return &px[static_cast<size_t>(y) * width * 3]; }
};

// A pattern in which neighbouring pixels, rows and channels all differ.
inline Rgb pattern(int w, int h) {
    // Each byte is x*37 + y*91 + c*50 + (x*y)%13 wrapped to 8 bits: (1,1,c=0) gives 37+91+0+1 =
    // 129, and (5,2,c=0) gives 185+182+0+10 = 377, stored as 121.
    Rgb img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                img.px[(static_cast<size_t>(y) * w + x) * 3 + c] =
                    static_cast<uint8_t>(x * 37 + y * 91 + c * 50 + (x * y) % 13);
    return img;
}

// Defaults describe a single-page, 8-bit, chunky RGB file in PackBits strips of one row; tests
// change only the fields a case needs.
struct TiffOptions {
    int bits = 8;
    int samples = 3;
    int photometric = PHOTOMETRIC_RGB;
    int planar = PLANARCONFIG_CONTIG;
    int compression = COMPRESSION_PACKBITS;
    int rows_per_strip = 1;
    bool tiled = false;
    int pages = 1;  // later pages hold the inverted image
    int predictor = PREDICTOR_NONE;  // other than none: LZW and Deflate only
    int fill_order = FILLORDER_MSB2LSB;
};

// Writes img as the rasterizer writes its RGB pages (PackBits, one row per strip) unless the
// options say otherwise; other sample layouts repeat the first channels' bytes.
inline bool write_tiff(const std::string &path, const Rgb &img, const TiffOptions &o = {}) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return false;
    // Depths below 8 bits still get one byte per sample here: bits 16 gives 2 and bits 1 gives 1.
    const int bytes_per_sample = o.bits / 8 > 0 ? o.bits / 8 : 1;
    bool ok = true;
    // Pages are written in order, and the loop stops at the first page whose write fails, so ok
    // reports the whole file.
    for (int page = 0; page < o.pages && ok; ++page) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(img.width));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(img.height));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(o.bits));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(o.samples));
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<uint16_t>(o.photometric));
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<uint16_t>(o.planar));
        TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<uint16_t>(o.compression));
        // The predictor and fill order tags are set only when they differ from the defaults, so
        // the default file carries neither tag.
        if (o.predictor != PREDICTOR_NONE)
            TIFFSetField(tif, TIFFTAG_PREDICTOR, static_cast<uint16_t>(o.predictor));
        if (o.fill_order != FILLORDER_MSB2LSB)
            TIFFSetField(tif, TIFFTAG_FILLORDER, static_cast<uint16_t>(o.fill_order));
        // The page tags are written only for multi-page files, so a single-page fixture has no
        // SUBFILETYPE or PAGENUMBER.
        if (o.pages > 1) {
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(page),
                         static_cast<uint16_t>(o.pages));
        }
        // Sample s takes channel s % 3, so a fourth sample repeats red; page 0 is the image as
        // given and every later page is 255 minus it.
        auto sample_byte = [&](int x, int y, int s) -> uint8_t {
            uint8_t v = img.at(x, y, s % 3);
            return page == 0 ? v : static_cast<uint8_t>(255 - v);
        };
        // Tiles are 16 by 16, so a 37-wide image needs tile columns at 0, 16 and 32; the last one
        // covers columns 32 to 47, and columns 37 to 47 are filled with 0.
        if (o.tiled) {
            const int tw = 16, th = 16;
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(tw));
            TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<uint32_t>(th));
            std::vector<uint8_t> tile(static_cast<size_t>(tw) * th * o.samples * bytes_per_sample);
            for (int ty = 0; ty < img.height && ok; ty += th)
                for (int tx = 0; tx < img.width && ok; tx += tw) {
                    size_t i = 0;
                    for (int y = ty; y < ty + th; ++y)
                        for (int x = tx; x < tx + tw; ++x)
                            for (int s = 0; s < o.samples; ++s)
                                for (int b = 0; b < bytes_per_sample; ++b)
                                    tile[i++] = (x < img.width && y < img.height)
                                                    ? sample_byte(x, y, s) : 0;
                    ok = TIFFWriteTile(tif, tile.data(), static_cast<uint32_t>(tx),
                                       static_cast<uint32_t>(ty), 0, 0) >= 0;
                }
        } else {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(o.rows_per_strip));
            // In separate planar layout each scanline holds one sample, and the outer loop writes
            // all rows of plane 0, then plane 1, and so on; the plane index picks the channel
            // through sample_byte.
            const int per_line = o.planar == PLANARCONFIG_SEPARATE ? 1 : o.samples;
            const int planes = o.planar == PLANARCONFIG_SEPARATE ? o.samples : 1;
            std::vector<uint8_t> line(static_cast<size_t>(img.width) * per_line * bytes_per_sample);
            for (int plane = 0; plane < planes && ok; ++plane)
                for (int y = 0; y < img.height && ok; ++y) {
                    // Below 8 bits the row content is just y*29 in every byte, one byte per pixel,
                    // so only the row's shade, not the pattern, is meaningful.
                    if (o.bits < 8) {
                        std::fill(line.begin(), line.end(), static_cast<uint8_t>(y * 29));
                    } else {
                        size_t i = 0;
                        for (int x = 0; x < img.width; ++x)
                            for (int s = 0; s < per_line; ++s)
                                for (int b = 0; b < bytes_per_sample; ++b)
                                    line[i++] = sample_byte(x, y, plane + s);
                    }
                    // TIFFWriteScanline returns -1 on failure, which is what the >= 0 test
                    // catches.
                    ok = TIFFWriteScanline(tif, line.data(), static_cast<uint32_t>(y),
                                           static_cast<uint16_t>(plane)) >= 0;
                }
        }
        // Multi-page files close each directory here so that the next page starts a new one; a
        // single page's directory is written by TIFFClose.
        if (ok && o.pages > 1)
            ok = TIFFWriteDirectory(tif) != 0;
    }
    TIFFClose(tif);
    return ok;
}

enum class JpegKind { rgb, gray, cmyk };

// Writes a baseline JPEG of img (gray: the red channel; CMYK: the three channels and 0).
inline bool write_jpeg(const std::string &path, const Rgb &img, JpegKind kind = JpegKind::rgb,
                       int quality = 90) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = static_cast<JDIMENSION>(img.width);
    c.image_height = static_cast<JDIMENSION>(img.height);
    // Gray takes one component (red), CMYK takes four (red, green, blue and 0), and RGB takes
    // three.
    c.input_components = kind == JpegKind::gray ? 1 : kind == JpegKind::cmyk ? 4 : 3;
    c.in_color_space = kind == JpegKind::gray ? JCS_GRAYSCALE : kind == JpegKind::cmyk ? JCS_CMYK
                                                                                         : JCS_RGB;
    jpeg_set_defaults(&c);
    // With TRUE the quality is forced onto baseline tables, matching the baseline JPEG the
    // function promises.
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> line(static_cast<size_t>(img.width) * c.input_components);
    for (int y = 0; y < img.height; ++y) {
        size_t i = 0;
        for (int x = 0; x < img.width; ++x)
            for (int s = 0; s < c.input_components; ++s)
                line[i++] = s < 3 ? img.at(x, y, s) : 0;
        JSAMPROW r = line.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // Success depends only on fclose; the compression calls themselves return nothing checked
    // here.
    return fclose(f) == 0;
}

// Decodes a whole JPEG in one pass, as the reference for what the store must show.
inline Rgb decode_jpeg(const std::string &path) {
    // If the file cannot be opened, an Rgb of width and height 0 is returned.
    Rgb out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, f);
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    out = Rgb(static_cast<int>(d.output_width), static_cast<int>(d.output_height));
    while (d.output_scanline < d.output_height) {
        // Each scanline is decoded straight into its row of out, which is sized from the
        // decompressor's output dimensions.
        JSAMPROW r = out.row(static_cast<int>(d.output_scanline));
        jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    fclose(f);
    return out;
}

// A file that cannot be opened and an empty file both give an empty vector.
inline std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> bytes;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        uint8_t buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            bytes.insert(bytes.end(), buf, buf + n);
        fclose(f);
    }
    return bytes;
}

inline bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // Nothing is written for an empty vector, which then counts as written in full; the result is
    // true only if every byte was written and the close succeeded.
    size_t n = bytes.empty() ? 0 : fwrite(bytes.data(), 1, bytes.size(), f);
    return fclose(f) == 0 && n == bytes.size();
}

// The view as defined, pixel by pixel: step 1 copies, steps 2, 4, 8 average boxes counted from
// pan_x and from image row 0, emitted at their last row; a box's pixels past the row's end count
// as 127, a box wholly right of the image adds 255/511/1016 per row, a box ending below the image
// is grey, and the first box may be cut short at pan_y but is still divided by s * s.
inline std::vector<uint8_t> reference_view(const Rgb &img, int pan_x, int pan_y, int w, int h,
                                           int s) {
    // Output starts grey (127), so any pixel or box that falls below the image stays grey.
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3, 127);
    // Step 1 is a plain window copy: output (k, r) is image (pan_x+k, pan_y+r) wherever that lies
    // inside the image.
    if (s == 1) {
        for (int r = 0; r < h; ++r)
            for (int k = 0; k < w; ++k)
                for (int c = 0; c < 3; ++c) {
                    long x = static_cast<long>(pan_x) + k, y = static_cast<long>(pan_y) + r;
                    if (x < img.width && y < img.height)
                        out[(static_cast<size_t>(r) * w + k) * 3 + c] =
                            img.at(static_cast<int>(x), static_cast<int>(y), c);
                }
        return out;
    }
    const int outside = s == 2 ? 255 : s == 4 ? 511 : 1016;
    int r = 0;
    // Over pan_y to pan_y + h*s - 1, exactly h values of j end a box. With s=2 and pan_y=3, j=3
    // gives row 0 from image row 3 alone, still divided by 4; j=5 gives row 1 from rows 4 and 5.
    for (long j = pan_y; j < static_cast<long>(pan_y) + static_cast<long>(h) * s; ++j) {
        if (j % s != s - 1)
            continue;
        // A box ending at or past image height leaves its output row grey, but r still advances so
        // later rows keep their place.
        if (j < img.height) {
            long first = std::max<long>(pan_y, j - s + 1);
            for (int k = 0; k < w; ++k)
                for (int c = 0; c < 3; ++c) {
                    long sum = 0;
                    long x0 = static_cast<long>(pan_x) + static_cast<long>(k) * s;
                    for (long y = first; y <= j; ++y) {
                        // A box starting right of the image adds its fixed amount once per summed
                        // row, without reading any pixels.
                        if (x0 >= img.width) {
                            sum += outside;
                            continue;
                        }
                        for (long x = x0; x < x0 + s; ++x)
                            sum += x < img.width ? img.at(static_cast<int>(x), static_cast<int>(y), c)
                                                 : 127;
                    }
                    // The division is always by s*s, even when the first box spans fewer than s
                    // rows.
                    out[(static_cast<size_t>(r) * w + k) * 3 + c] =
                        static_cast<uint8_t>(sum / (s * s));
                }
        }
        ++r;
    }
    return out;
}

}  // namespace store_test
