// Benchmark (not a test): pdf_dump on 300 dpi A4 page files of the driver's three kinds, on
// one file of many directories, and on one file of many failing pages with and without the
// worker threads. Prints the wall times and the output size; run by hand from the build folder.
#include "helpers.h"
#include "image_ahead.h"
#include "rasterdoc.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace rdtest;

namespace {

// A page that looks like text on white paper with one colour picture.
Bytes page_rgb(uint32_t w, uint32_t h, int spp)
{
    Bytes b(static_cast<size_t>(w) * h * spp, 255);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            size_t i = (static_cast<size_t>(y) * w + x) * spp;
            bool ink = (y % 60) < 30 && (y % 60) > 8 && ((x * 7 + y / 60 * 13) % 23) < 9 && x > 200 && x < w - 200;
            if (ink)
                for (int c = 0; c < spp; ++c)
                    b[i + c] = 0;
            if (x > 800 && x < 1600 && y > 2000 && y < 2600)
                for (int c = 0; c < spp; ++c)
                    b[i + c] = static_cast<unsigned char>((x * (c + 1) + y) & 0xFF);
        }
    return b;
}

double run_dump(const std::string &pdf, const std::vector<std::string> &files, int quality)
{
    std::vector<const char *> names;
    for (const auto &f : files)
        names.push_back(f.c_str());
    auto t0 = std::chrono::steady_clock::now();
    int r = pdf_dump(pdf.c_str(), static_cast<int>(names.size()), names.data(), quality, 1, nullptr);
    auto t1 = std::chrono::steady_clock::now();
    if (r != 0)
        fprintf(stderr, "pdf_dump failed: %d\n", r);
    return std::chrono::duration<double>(t1 - t0).count();
}

// run_dump with standard output sent to /dev/null: failing pages print a line each.
double run_dump_quiet(const std::string &pdf, const std::vector<std::string> &files)
{
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    double t = run_dump(pdf, files, 0);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return t;
}

} // namespace

// Without arguments every part runs; "pages", "walk" or "failing" picks parts.
int main(int argc, char **argv)
{
    auto wanted = [&](const char *part) {
        if (argc < 2)
            return true;
        for (int i = 1; i < argc; ++i)
            if (strcmp(argv[i], part) == 0)
                return true;
        return false;
    };
    TempDir dir;
    const uint32_t w = 2480, h = 3508;
    const int pages = 3;
    Page rgb;
    rgb.width = w;
    rgb.height = h;
    rgb.rows_per_strip = 1;
    rgb.xres = rgb.yres = 300;
    rgb.data = page_rgb(w, h, 3);
    Page gray = rgb;
    gray.spp = 1;
    gray.rows_per_strip = 0;
    gray.data = page_rgb(w, h, 1);
    Page mono = gray;
    mono.bps = 1;
    mono.compression = COMPRESSION_CCITTFAX4;
    mono.data.assign((w + 7) / 8 * h, 0);
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
        if (gray.data[i] >= 128)
            mono.data[(i / w) * ((w + 7) / 8) + (i % w) / 8] |= static_cast<unsigned char>(0x80 >> (i % w % 8));
    struct Kind {
        const char *name;
        Page *page;
        int quality;
    } kinds[] = {{"RGB Flate", &rgb, 0}, {"RGB DCT q85", &rgb, 85}, {"gray Flate", &gray, 0}, {"G4 pass", &mono, 0}};
    if (wanted("pages"))
        printf("pdf_dump, %d pages of %ux%u (300 dpi A4)\n", pages, w, h);
    for (const Kind &k : kinds) {
        if (!wanted("pages"))
            break;
        std::vector<std::string> files;
        for (int i = 0; i < pages; ++i) {
            files.push_back(dir / (std::string("p") + std::to_string(i) + ".tif"));
            write_tiff(files.back(), {*k.page});
        }
        std::string pdf = dir / "out.pdf";
        double best = 1e9;
        for (int rep = 0; rep < 3; ++rep)
            best = std::min(best, run_dump(pdf, files, k.quality));
        struct stat st;
        stat(pdf.c_str(), &st);
        printf("%-12s %7.3f s/page  %9.0f bytes/page\n", k.name, best / pages, double(st.st_size) / pages);
    }

    // The directory walk: one file of many small directories; the time should grow with the
    // count, not with its square.
    if (wanted("walk"))
        printf("pdf_dump, one file of N directories of 8x8 gray\n");
    for (int n : {2000, 16000}) {
        if (!wanted("walk"))
            break;
        Page small;
        small.width = small.height = 8;
        small.spp = 1;
        small.photometric = PHOTOMETRIC_MINISBLACK;
        small.data.assign(64, 128);
        std::string many = dir / "many.tif";
        write_tiff(many, std::vector<Page>(n, small));
        double t = run_dump(dir / "many.pdf", {many}, 0);
        printf("%6d directories %7.3f s  %7.1f us/directory\n", n, t, t * 1e6 / n);
    }

    // Failing pages: every row read raises a libtiff message. The workers must walk on as
    // the writer does, so both times grow with the count, not with its square.
    if (wanted("failing"))
        printf("pdf_dump, one file of N 1x1 pages whose strips lie past the file's end\n");
    const unsigned workers = image_workers;
    for (int n : {2000, 16000}) {
        if (!wanted("failing"))
            break;
        Page pixel;
        pixel.width = pixel.height = 1;
        pixel.spp = 1;
        pixel.photometric = PHOTOMETRIC_MINISBLACK;
        pixel.data.assign(1, 128);
        std::string broken = dir / "broken.tif";
        write_tiff(broken, std::vector<Page>(n, pixel));
        patch_tiff_field(broken, TIFFTAG_STRIPOFFSETS, 0, 0x7FFFFF00u);
        image_workers = 0;
        double alone = run_dump_quiet(dir / "broken.pdf", {broken});
        image_workers = workers;
        double ahead = run_dump_quiet(dir / "broken.pdf", {broken});
        printf("%6d pages  %7.3f s without workers  %7.3f s with %u\n", n, alone, ahead, workers);
    }
    return 0;
}
