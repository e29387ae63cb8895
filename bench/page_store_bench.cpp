// Render times of the viewer's page raster store on a 300 dpi Letter page, TIFF and JPEG: the first
// render of a 627 x 572 view (decoding) and a render with every row cached, at steps 1, 2, 4, 8,
// against one memcpy of the bytes such a frame reads. Then the TIFF's first render as the store
// reads it (its own block reads) beside libtiff's mapped and unmapped reading of the same file,
// with the read system calls each made. With striped.tif (the page with several rows per strip),
// the same renders of it shown from its one-row-per-strip copy, as Tarnel shows such a file.
// Usage: page_store_bench page.tif page.jpg [frames [striped.tif]]
//        page_store_bench --cost FILE...   what each file costs the store at each step: opening
//                                          and a first render at the top and in the middle of
//                                          the page, each step in a child process of its own
//                                          (bench/page_cost_bench.sh makes the files)
#include "page_store.h"
#include "read_calls.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

volatile uint8_t sink;

// How the page's TIFF is read for its first render.
enum class Reading { store, unmapped, mapped };

struct FirstRender {
    double ms;
    long long reads;
};

// Opens the page, puts libtiff's own handle in place of the store's for the other readings, and
// times the first render. Reads are counted around the render alone; the count of one
// /proc/self/io reading is taken off.
FirstRender first_render(const char *path, Reading how, int w, int h, int step, long long probe) {
    PageImage *img = open_page_image(path);
    if (!img || img->kind != page_kind_tiff) {
        fprintf(stderr, "cannot open %s as a TIFF page\n", path);
        exit(1);
    }
    if (how != Reading::store) {
        TIFFClose(img->tiff);
        img->tiff = TIFFOpen(path, how == Reading::mapped ? "r" : "rm");
        if (!img->tiff) {
            fprintf(stderr, "libtiff cannot open %s\n", path);
            exit(1);
        }
    }
    const long long before = read_calls();
    auto t0 = Clock::now();
    if (!render_view_raster(img, w, h, step)) {
        fprintf(stderr, "render failed\n");
        exit(1);
    }
    FirstRender r{ms_since(t0), read_calls() - before - probe};
    free_page_image(img);
    return r;
}

}  // namespace

// Opens `path` and renders a 627 x 572 view at the top and in the middle at `step`; prints
// what it took. Runs in a child, whose peak memory is its own.
void cost_of(const char *path, int step) {
    fflush(nullptr);
    auto t0 = Clock::now();
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0)
        return;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fd[0]);
        char line[128] = "refused";
        PageImage *img = open_page_image(path);
        if (img) {
            double ms[2] = {0, 0};
            for (int i = 0; i < 2; ++i) {
                img->pan_y = i == 0 ? 0 : img->height / 2;
                auto r0 = Clock::now();
                if (!render_view_raster(img, 627, 572, step))
                    _exit(1);
                ms[i] = ms_since(r0);
            }
            snprintf(line, sizeof line, "%dx%d top %.1f ms mid %.1f ms", img->width, img->height, ms[0], ms[1]);
            free_page_image(img);
        }
        if (write(pipe_fd[1], line, strlen(line)) < 0)
            _exit(1);
        _exit(0);
    }
    close(pipe_fd[1]);
    char line[128] = {0};
    ssize_t n = read(pipe_fd[0], line, sizeof line - 1);
    close(pipe_fd[0]);
    if (n < 0)
        line[0] = 0;
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    std::string name = path;
    name = name.substr(name.find_last_of('/') + 1);
    printf("%-28s step %d  %-40s total %8.1f ms  %6ld MB peak%s\n", name.c_str(), step, line, ms_since(t0),
           u.ru_maxrss / 1024, WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  (failed)");
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--cost") == 0) {
        for (int i = 2; i < argc; ++i)
            for (int step : {1, 2, 4, 8})
                cost_of(argv[i], step);
        return 0;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: %s page.tif page.jpg [frames [striped.tif]]\n", argv[0]);
        return 2;
    }
    const int frames = argc > 3 ? atoi(argv[3]) : 200;
    // A TIFF of several rows per strip is shown from its copy, as a dropped one is; the copy
    // lies beside it.
    const std::string copy = argc > 4 ? std::string(argv[4]) + ".copy.tif" : std::string();
    const int w = 627, h = 572;
    printf("%-5s %4s %10s %10s %10s %10s %6s\n", "file", "step", "first_ms", "cached_ms", "memcpy_ms",
           "read_MB", "ratio");
    int status = 0;
    for (int f = 1; f <= (argc > 4 ? 3 : 2); ++f) {
        const char *file = f == 3 ? argv[4] : argv[f];
        for (int step : {1, 2, 4, 8}) {
            PageImage *img = f == 3 ? open_page_image_copying(file, copy.c_str()) : open_page_image(file);
            if (!img) {
                fprintf(stderr, "cannot open %s\n", file);
                return 1;
            }
            auto t0 = Clock::now();
            if (!render_view_raster(img, w, h, step)) {
                fprintf(stderr, "render failed\n");
                return 1;
            }
            double first = ms_since(t0);
            const size_t used = img->bytes_used;
            const int restarts = img->jpeg ? img->jpeg->restarts : 0;

            std::vector<double> cached;
            for (int i = 0; i < frames; ++i) {
                t0 = Clock::now();
                uint8_t *view = render_view_raster(img, w, h, step);
                cached.push_back(ms_since(t0));
                sink = view[i % (w * h * 3)];
            }
            // A blink must never decode again.
            if (img->bytes_used != used || (img->jpeg && img->jpeg->restarts != restarts)) {
                fprintf(stderr, "cached frames decoded again\n");
                status = 1;
            }

            // The bytes a frame reads: the image rows and columns the view covers.
            size_t rows = std::min<size_t>(static_cast<size_t>(h) * step, img->height);
            size_t cols = std::min<size_t>(static_cast<size_t>(w) * step, img->width);
            size_t bytes = rows * cols * 3;
            std::vector<uint8_t> src(bytes, 1), dst(bytes, 0);
            std::vector<double> copies;
            for (int i = 0; i < frames; ++i) {
                src[i % bytes] = static_cast<uint8_t>(i);
                t0 = Clock::now();
                memcpy(dst.data(), src.data(), bytes);
                copies.push_back(ms_since(t0));
                sink = dst[(i * 7919) % bytes];
            }
            double c = median(cached), m = median(copies);
            printf("%-5s %4d %10.2f %10.3f %10.3f %10.1f %6.2f\n",
                   img->from_copy ? "copy" : img->kind == page_kind_tiff ? "tiff" : "jpeg",
                   step, first, c, m, bytes / 1e6, c / m);
            free_page_image(img);
        }
    }

    // First renders of the TIFF, median of `runs` opens for each reading, taken in turn.
    const long long a = read_calls(), probe = read_calls() - a;
    const int runs = 21;
    printf("\nfirst render of the TIFF, median of %d opens (reads: read system calls of the render)\n", runs);
    printf("%4s %10s %10s %10s %8s %8s %8s\n", "step", "mapped_ms", "unmap_ms", "store_ms", "mapped_r",
           "unmap_r", "store_r");
    for (int step : {1, 2, 4, 8}) {
        std::vector<double> ms[3];
        long long reads[3] = {0, 0, 0};
        for (int i = 0; i < runs; ++i)
            for (Reading how : {Reading::mapped, Reading::unmapped, Reading::store}) {
                FirstRender r = first_render(argv[1], how, w, h, step, probe);
                ms[static_cast<int>(how)].push_back(r.ms);
                reads[static_cast<int>(how)] = r.reads;
            }
        const int m = static_cast<int>(Reading::mapped), u = static_cast<int>(Reading::unmapped),
                  st = static_cast<int>(Reading::store);
        printf("%4d %10.2f %10.2f %10.2f %8lld %8lld %8lld\n", step, median(ms[m]), median(ms[u]),
               median(ms[st]), reads[m], reads[u], reads[st]);
    }
    if (!copy.empty())
        unlink(copy.c_str());
    return status;
}
