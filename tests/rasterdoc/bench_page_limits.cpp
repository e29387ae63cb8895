// Benchmark (not a test): what the largest pages the rasterizer writes and page files of less
// than 1 MB whose headers ask for much cost the two writers. Each run is a child process of its
// own; prints its result, wall time and peak memory. Run by hand from the build folder.
// Usage: rasterdoc_limits_bench            the pages made here
//        rasterdoc_limits_bench FILE...    each file with both writers, palette flag 0 and 1,
//                                          Flate and JPEG, and the PDF writer with 0 and 4 workers
//                                          (bench/page_cost_bench.sh makes the files)
#include "helpers.h"
#include "image_ahead.h"
#include "ps_dump.h"
#include "rasterdoc.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>

using namespace rdtest;

namespace {

Page page(uint32_t w, uint32_t h, uint16_t spp, uint16_t bits, uint16_t compression)
{
    Page p;
    p.width = w;
    p.height = h;
    p.spp = spp;
    p.bps = bits;
    p.photometric = spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    p.compression = compression;
    p.xres = p.yres = 300;
    return p;
}

// The rasterizer's own kinds at 16000 x 16000: white paper, or 120 rows of text-like marks
// repeated down the page.
Page largest(uint16_t spp, uint16_t bits, bool text)
{
    const uint32_t n = 16000;
    Page p = page(n, n, spp, bits, bits == 1 ? COMPRESSION_CCITTFAX4 : COMPRESSION_PACKBITS);
    if (spp == 3)
        p.rows_per_strip = 1;
    const size_t rb = p.row_bytes();
    p.data.assign(rb * (text ? 120 : 1), 0xFF);
    for (uint32_t y = 0; text && y < 120; ++y)
        for (uint32_t x = 200; y % 40 > 10 && x + 200 < n; ++x)
            if ((x / 7 + y / 5) % 4 == 0) {
                if (bits == 1)
                    p.data[y * rb + x / 8] &= static_cast<unsigned char>(~(0x80 >> (x % 8)));
                else
                    for (int c = 0; c < spp; ++c)
                        p.data[y * rb + static_cast<size_t>(x) * spp + c] = static_cast<unsigned char>(c * 60);
            }
    return p;
}

// A header of w x h gray pixels over one stored strip.
Page stored(uint32_t w, uint32_t h, uint16_t spp, uint16_t compression, Bytes strip)
{
    Page p = page(w, h, spp, 8, compression);
    p.raw_strip = std::move(strip);
    return p;
}

void run(const char *name, const std::string &file, bool pdf, int quality, const std::string &dir, int palette = 1,
         int workers = -1)
{
    const std::string out = dir + (pdf ? "/out.pdf" : "/out.ps");
    fflush(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        const char *names[] = {file.c_str()};
        if (workers >= 0)
            image_workers = static_cast<unsigned>(workers);
        _exit(pdf ? pdf_dump(out.c_str(), 1, names, quality, palette, nullptr)
                  : ps_dump(out.c_str(), 1, names, quality, palette, 0));
    }
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    struct stat st{};
    stat(file.c_str(), &st);
    char config[32];
    snprintf(config, sizeof config, "%s q%d p%d%s", pdf ? "PDF" : "PS", quality, palette,
             workers > 0 ? " w4" : workers == 0 ? " w0" : "");
    printf("%-28s %9lld B  %-14s result %3d  %7.2f s  %7ld MB peak\n", name, static_cast<long long>(st.st_size),
           config, WIFEXITED(status) ? WEXITSTATUS(status) : -1, s, u.ru_maxrss / 1024);
    std::remove(out.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    TempDir dir;
    if (argc > 1) {
        printf("each file with each writer configuration; the writer in a child process\n");
        for (int i = 1; i < argc; ++i) {
            std::string name = argv[i];
            name = name.substr(name.find_last_of('/') + 1);
            for (int palette : {0, 1})
                for (int quality : {0, 75}) {
                    for (int workers : {0, 4})
                        run(name.c_str(), argv[i], true, quality, dir.path(), palette, workers);
                    run(name.c_str(), argv[i], false, quality, dir.path(), palette);
                }
        }
        return 0;
    }
    Page lzw = page(16000, 85000, 1, 8, COMPRESSION_LZW);
    lzw.rows_per_strip = lzw.height;
    lzw.data.assign(16000, 0);
    Bytes broken = zlib_zeros(1050000);
    broken[3] ^= 0x55;  // fails its check: every row reports an error
    broken.resize(broken.size() + 985000, 0x5a);
    const struct {
        const char *name;
        Page page;
    } files[] = {
        {"RGB 16000 blank", largest(3, 8, false)},
        {"RGB 16000 text", largest(3, 8, true)},
        {"gray 16000 blank", largest(1, 8, false)},
        {"gray 16000 text", largest(1, 8, true)},
        {"G4 16000 blank", largest(1, 1, false)},
        {"G4 16000 text", largest(1, 1, true)},
        {"deflate 100000 x 100000", stored(100000, 100000, 1, COMPRESSION_ADOBE_DEFLATE, zlib_zeros(100000))},
        {"RGB row of 500000000", stored(500000000, 1, 3, COMPRESSION_ADOBE_DEFLATE, zlib_zeros(300000))},
        {"deflate 16000 x 62000", stored(16000, 62000, 1, COMPRESSION_ADOBE_DEFLATE, zlib_zeros(992000000))},
        {"1050000 broken 1-byte rows", stored(1, 1050000, 1, COMPRESSION_ADOBE_DEFLATE, broken)},
        {"LZW 16000 x 85000", lzw},
    };
    printf("one page file each; the writer in a child process\n");
    for (const auto &f : files) {
        const std::string path = dir / "page.tif";
        write_tiff(path, {f.page});
        for (bool pdf : {true, false})
            for (int quality : {0, 75})
                run(f.name, path, pdf, quality, dir.path());
    }
    return 0;
}
