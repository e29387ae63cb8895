// Small helpers shared by the viewer tests: TIFF fixtures made with libtiff.
#ifndef TARNEL_TEST_LAUNCH_FIXTURES_H
#define TARNEL_TEST_LAUNCH_FIXTURES_H

#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

// Mixes column, row and channel into one byte, so neighbouring samples differ and a misplaced copy
// shows up: at x = 1, y = 2, c = 1 it gives 7 + 26 + 71 = 104.
inline uint8_t fixture_sample(uint32_t x, uint32_t y, int c) {
    return static_cast<uint8_t>((x * 7 + y * 13 + c * 71) & 0xFF);
}

// How a fixture page is stored: size, samples, photometry, strips and compression.
struct TiffLayoutFixture {
    // The defaults are a 37 x 50 page of 8-bit RGB, one row per strip, PackBits compressed.
    uint32_t width = 37, height = 50;
    uint16_t samples = 3, bits = 8, photometric = PHOTOMETRIC_RGB;
    // A value of 0 leaves RowsPerStrip unset, so libtiff picks the strip height itself.
    uint32_t rows_per_strip = 1;  // 0: no tag
    uint16_t compression = COMPRESSION_PACKBITS;
};

// Writes a page whose samples follow fixture_sample, so a copy can be checked pixel by pixel.
inline bool write_tiff(const std::string &path, const TiffLayoutFixture &s) {
    TIFF *t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
    // With four samples, the fourth is declared as unassociated alpha.
    if (s.samples == 4) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    // A palette page gets an all-zero colour map of 2^bits entries for each of red, green and
    // blue.
    if (s.photometric == PHOTOMETRIC_PALETTE) {
        std::vector<uint16_t> map(1u << s.bits, 0);
        TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    if (s.rows_per_strip) TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip);
    // Every byte of a wider sample holds the same fixture_sample value, so a 16-bit sample at 104
    // is stored as 104, 104.
    size_t bytes_per_sample = s.bits / 8;
    std::vector<uint8_t> row(s.width * s.samples * bytes_per_sample);
    for (uint32_t y = 0; y < s.height; ++y) {
        for (uint32_t x = 0; x < s.width; ++x)
            for (int c = 0; c < s.samples; ++c)
                for (size_t b = 0; b < bytes_per_sample; ++b)
                    row[(x * s.samples + c) * bytes_per_sample + b] = fixture_sample(x, y, c);
        // libtiff returns -1 when a row cannot be written; the file is closed before false is
        // returned.
        if (TIFFWriteScanline(t, row.data(), y, 0) < 0) {
            TIFFClose(t);
            return false;
        }
    }
    TIFFClose(t);
    return true;
}

// If the file cannot be opened, nothing is written and nothing is reported.
inline void write_file(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// A file that cannot be opened reads back as an empty string, the same as an empty file.
inline std::string read_file(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// symlink_status does not follow links, so a dangling link still counts as existing; the
// error_code keeps a failed lookup from throwing.
inline bool exists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

#endif
