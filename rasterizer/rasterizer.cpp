#include "rasterizer.h"

#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <GlobalParams.h>
#include <PDFDoc.h>
#include <SplashOutputDev.h>
#include <goo/GooString.h>
#include <splash/SplashBitmap.h>

#include "args.h"
#include "library_setup.h"
#include "naming.h"
#include "page_writers.h"
#include "run_files.h"
#include "rasterdoc.h"

namespace {

int opt_verbose;
double opt_dpi;
int opt_tiffmono;
int opt_tiffgray;
int opt_tiffrgb;
int opt_jpgrgb;
int opt_quality = 85;
int opt_rasterpdf;
int opt_rasterpdfjpg;
int opt_rastermonopdf;
char opt_box[256];
int opt_first;
int opt_last;
char opt_useft[16];
char opt_fontaa[16];
char opt_ownerpassword[33];
char opt_userpassword[33];
int opt_quiet;
char opt_config[256];

int box_x1, box_y1, box_x2, box_y2;

const ArgDesc option_table[] = {
    {"-verbose", argFlag, &opt_verbose, 0, "verbose messages (incl. page sizes)"},
    {"-dpi", argFP, &opt_dpi, 0, "resolution, in DPI (default: 72 dpi)"},
    {"-tiffmono", argFlag, &opt_tiffmono, 0, "generate monochrome (rastered) TIFF output"},
    {"-tiffgray", argFlag, &opt_tiffgray, 0, "generate grayscale TIFF output"},
    {"-tiffrgb", argFlag, &opt_tiffrgb, 0, "generate RGB TIFF output"},
    {"-jpgrgb", argFlag, &opt_jpgrgb, 0, "generate rgb JPEG output"},
    {"-quality", argInt, &opt_quality, 0, "define JPEG output quality (default 75)"},
    {"-rasterpdf", argFlag, &opt_rasterpdf, 0, "generate rastered PDF output"},
    {"-rasterpdfjpg", argFlag, &opt_rasterpdfjpg, 0, "generate rastered PDF output (JPEG compression)"},
    {"-rastermonopdf", argFlag, &opt_rastermonopdf, 0, "generate monochrome rastered PDF output"},
    {"-box", argString, opt_box, sizeof opt_box, "crop output to box (format: x1,y1,x2,y2)"},
    {"-first", argInt, &opt_first, 0, "first page to print"},
    {"-last", argInt, &opt_last, 0, "last page to print"},
    {"-useft", argString, opt_useft, sizeof opt_useft, "enable the FreeType font rasterizer: yes  or  no"},
    {"-fontaa", argString, opt_fontaa, sizeof opt_fontaa, "enable font anti-aliasing: yes  or  no"},
    {"-ownerpassword", argString, opt_ownerpassword, sizeof opt_ownerpassword, "owner password (to process encrypted files)"},
    {"-userpassword", argString, opt_userpassword, sizeof opt_userpassword, "user password (to process  encrypted files)"},
    {"-quiet", argFlag, &opt_quiet, 0, "don't show messages or errors (work quiet)"},
    {"-config", argWholeString, opt_config, sizeof opt_config, "optional configuration file"},
    {nullptr, argFlag, nullptr, 0, nullptr},
};

void set_defaults()
{
    opt_verbose = opt_tiffmono = opt_tiffgray = opt_tiffrgb = opt_jpgrgb = 0;
    opt_rasterpdf = opt_rasterpdfjpg = opt_rastermonopdf = opt_quiet = 0;
    opt_dpi = 150.0;
    opt_quality = 85;
    opt_first = 1;
    opt_last = 0;
    opt_box[0] = opt_useft[0] = opt_fontaa[0] = '\0';
    opt_ownerpassword[0] = opt_userpassword[0] = opt_config[0] = '\0';
    box_x1 = box_y1 = box_x2 = box_y2 = 0;
}

// Points to pixels at the final resolution, truncated toward zero and kept within int.
int box_to_pixels(int points, double dpi)
{
    double v = std::trunc(points * (dpi / 72.0));
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// Reads up to four integers as "%d,%d,%d,%d" would, stopping at the first that cannot be
// read; values beyond the int range are clamped instead of wrapping.
void read_box(const char *text, int v[4])
{
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (*p != ',')
                return;
            ++p;
        }
        char *end;
        errno = 0;
        long long n = strtoll(p, &end, 10);
        if (end == p)
            return;
        v[i] = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
        p = end;
    }
}

// Renders a page as a slice of its whole crop box, as the reference renderer draws it. The
// size is worked out in double: a page can be too large for an int, or for any bitmap the
// library can make (it then reports a bogus allocation size and renders into 1 x 1 pixel).
// Returns the page's bitmap, or null when the page is too large.
SplashBitmap *render_page(PDFDoc *doc, SplashOutputDev *out, int page, double dpi)
{
    double w = ceil(doc->getPageCropWidth(page) * dpi / 72);
    double h = ceil(doc->getPageCropHeight(page) * dpi / 72);
    int rotate = doc->getPageRotate(page);
    if (rotate == 90 || rotate == 270)
        std::swap(w, h);
    if (!(w <= INT_MAX && h <= INT_MAX))
        return nullptr;
    int sliceW = static_cast<int>(w), sliceH = static_cast<int>(h);
    doc->displayPageSlice(out, page, dpi, dpi, 0, false, false, false, 0, 0, sliceW, sliceH);
    SplashBitmap *bitmap = out->getBitmap();
    if (!bitmap || bitmap->getWidth() != sliceW || bitmap->getHeight() != sliceH)
        return nullptr;
    return bitmap;
}

} // namespace

double reduce_resolution(double dpi, float maxWidth, float maxHeight)
{
    if (maxWidth > 1.0f && maxHeight > 1.0f) {
        // Every resolution above 1e7 dpi makes a page over one point exceed 16000 pixels, so
        // the loop would step through 1e7 anyway; starting there in the same phase of 10 keeps
        // the result and spares a hopeless loop (a step of 10 no longer changes a huge double).
        if (dpi > 1e7)
            dpi = 1e7 + std::fmod(dpi - 1e7, 10.0);
        while (maxWidth * (dpi / 72) > 16000) {
            dpi -= 10;
            if (dpi < 36)
                break;
        }
        while (maxHeight * (dpi / 72) > 16000) {
            dpi -= 10;
            if (dpi < 36)
                break;
        }
    }
    return dpi;
}

int rasterizer_main(int argc, char *argv[])
{
    set_defaults();
    int exitCode = 99;

    bool ok = parseArgs(option_table, &argc, argv);
    if (opt_tiffmono && opt_tiffgray)
        ok = false;
    if (!ok || argc != 3) {
        fprintf(stderr, "quillon version 1.18\n");
        printUsage("quillon", "<PDFFILE> <TIFF|JPEGFILE|PDFFILE>", option_table);
        return exitCode;
    }
    const char *outputArg = argv[2];

    // Library set-up; reports made while reading the configuration appear even with -quiet.
    install_error_report();
    globalParams = std::make_unique<GlobalParams>();
    // The library's settings go last, after the device and the document, on every return.
    struct SettingsRelease {
        ~SettingsRelease() { globalParams.reset(); }
    } settingsRelease;
    DeviceSettings device;
    read_config(globalParams.get(), opt_config, &device);
    globalParams->setupBaseFonts("PSFonts");
    {
        GooString fontDir("PSFonts");
        addFontDir(globalParams.get(), &fontDir);
    }
    bool flag;
    if (opt_useft[0]) {
        if (GlobalParams::parseYesNo2(opt_useft, &flag))
            device.enableFreeType = flag;
        else
            fprintf(stderr, "Bad '-useft' value on command line\n");
    }
    if (opt_fontaa[0]) {
        if (GlobalParams::parseYesNo2(opt_fontaa, &flag))
            device.fontAntialias = flag;
        else
            fprintf(stderr, "Bad '-fontaa' value on command line\n");
    }
    if (opt_quiet)
        globalParams->setErrQuiet(true);

    std::optional<GooString> owner, user;
    if (opt_ownerpassword[0])
        owner.emplace(opt_ownerpassword);
    if (opt_userpassword[0])
        user.emplace(opt_userpassword);
    auto doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(argv[1]), owner, user);
    if (!doc->isOk())
        return 1;

    int pageCount = doc->getNumPages();
    if (opt_first < 1)
        opt_first = 1;
    if (opt_last < 1 || opt_last > pageCount)
        opt_last = pageCount;
    if (opt_first > pageCount)
        return 1;

    // Output mode.
    bool rastered = opt_rasterpdf;
    bool gray = opt_tiffgray;
    bool jpeg = false;
    if (opt_rastermonopdf) {
        rastered = true;
        gray = true;
    }
    if (opt_jpgrgb) {
        rastered = false;
        jpeg = true;
    }
    if (opt_rasterpdfjpg)
        rastered = true;
    // A TIFF option wins over -jpgrgb: the JPEG writer would refuse gray and 1-bit pages.
    if (opt_tiffmono || opt_tiffgray || opt_tiffrgb || opt_rastermonopdf)
        jpeg = false;
    if (rastered)
        jpeg = false;
    const char *ext = jpeg ? "jpg" : "tif";

    bool single = opt_first == opt_last;
    int lastPage = single ? opt_first : opt_last;
    // From here on a signal removes what the run is writing.
    RunFiles runFiles;
    const char *root = outputArg;
    if (rastered) {
        if (!runFiles.make_folder(opt_first, lastPage, !single)) {
            printf("Error: Cannot create a temporary folder for the page files\n");
            return 1;
        }
        root = runFiles.root();
    }

    if (opt_box[0] && opt_tiffmono) {
        printf("Error: The -box option is incompatible to rastered output\n");
        return 1;
    }

    float maxWidth = static_cast<float>(doc->getPageMediaWidth(opt_first));
    float maxHeight = static_cast<float>(doc->getPageMediaHeight(opt_first));
    for (int p = opt_first + 1; p <= opt_last; ++p) {
        float w = static_cast<float>(doc->getPageMediaWidth(p));
        float h = static_cast<float>(doc->getPageMediaHeight(p));
        if (w > maxWidth)
            maxWidth = w;
        if (h > maxHeight)
            maxHeight = h;
    }
    opt_dpi = reduce_resolution(opt_dpi, maxWidth, maxHeight);

    SplashColorMode colorMode = opt_tiffmono ? splashModeMono1 : gray ? splashModeMono8 : splashModeRGB8;
    SplashColor paper;
    paper[0] = paper[1] = paper[2] = 255;
    auto out = std::make_unique<SplashOutputDev>(colorMode, 1, false, paper, true);
    // Poppler keeps vector anti-aliasing off for 1-bit output by itself.
    out->setVectorAntialias(true);
    out->setEnableFreeType(device.enableFreeType);
    out->setFontAntialias(device.fontAntialias);
    out->startDoc(doc.get());

    if (opt_dpi > 600) {
        printf("Warning: Resolution cannot exceed 600 dpi, set to 600 dpi\n");
        opt_dpi = 600;
    }

    if (opt_box[0]) {
        int v[4] = {0, 0, 0, 0};
        read_box(opt_box, v);
        if (opt_verbose)
            printf("Box Option: Crop output to %d, %d, %d, %d ", v[0], v[1], v[2], v[3]);
        box_x1 = box_to_pixels(v[0], opt_dpi);
        box_y1 = box_to_pixels(v[1], opt_dpi);
        box_x2 = box_to_pixels(v[2], opt_dpi);
        box_y2 = box_to_pixels(v[3], opt_dpi);
        if (opt_verbose)
            printf("(equiv. pix: %d, %d, %d, %d)\n", box_x1, box_y1, box_x2, box_y2);
    }

    const char *nameTooLongError = "Error: Output name too long to hold the page number\n";
    if (opt_first <= lastPage) {
        const char *refusal = nullptr;
        if (!(opt_dpi > 0))
            refusal = "Error: The resolution must be above 0 dpi\n";
        else if (!page_names_fit(root, opt_first, lastPage, !single, ext))
            refusal = nameTooLongError;
        if (refusal) {
            printf("%s", refusal);
            return 1;
        }
    }

    // Why the first page that failed is missing; a rastered document would lack it, so it is
    // then not written at all, and an earlier document of that name stays as it was.
    const char *pageMissing = nullptr;
    for (int page = opt_first; page <= lastPage; ++page) {
        double cropW = doc->getPageCropWidth(page), cropH = doc->getPageCropHeight(page);
        if (opt_verbose)
            printf(single ? "Rendering Page %d, PDF size %g x %g pts (equiv. %g x %g pix)\n"
                          : "Rendering Page %d, size %g x %g pts (equiv. %g x %g pix)\n",
                   page, cropW, cropH, floor(opt_dpi / 72 * cropW), floor(opt_dpi / 72 * cropH));

        char name[PAGE_NAME_SIZE];
        if (!make_page_name(name, root, page, !single, ext)) {
            printf("%s", nameTooLongError);
            if (!pageMissing)
                pageMissing = "a page could not be written";
            continue;
        }
        // Listed before its file exists, so that an interrupting signal finds it.
        if (rastered)
            runFiles.add_page(name);

        SplashBitmap *bitmap = render_page(doc.get(), out.get(), page, opt_dpi);
        if (!bitmap) {
            printf("Error: Page %d is too large to render\n", page);
            if (!pageMissing)
                pageMissing = "a page could not be rendered";
        } else {
            // A signal during the write removes the cut file; finished pages stay.
            runFiles.watch_page_file(name);
            int result = jpeg ? writeJPEGFile(bitmap, name, opt_dpi, opt_quality, box_x1, box_y1, box_x2, box_y2)
                              : writeTIFFFile(bitmap, name, opt_dpi, box_x1, box_y1, box_x2, box_y2);
            runFiles.forget_page_file();
            if (result != PAGE_WRITE_OK) {
                if (!pageMissing)
                    pageMissing = "a page could not be written";
            }
        }
        if (rastered && !single && runFiles.page_count() >= MAX_RASTER_PAGES) {
            printf("Warning: Maximum page limit reached, cannot create more than %d PDF pages\n", MAX_RASTER_PAGES);
            break;
        }
        fflush(stdout);
    }

    out.reset();
    exitCode = 0;
    doc.reset();
    globalParams.reset();

    if (rastered && pageMissing) {
        printf("Error: No rastered PDF written, %s\n", pageMissing);
    } else if (rastered && runFiles.page_count() > 0) {
        printf("*** Creating rastered PDF output for %d pages...\n", runFiles.page_count());
        fflush(stdout);
        runFiles.watch_document(outputArg);
        exitCode += pdf_dump(outputArg, runFiles.page_count(), runFiles.pages(),
                             opt_rasterpdfjpg ? opt_quality : 0, 1, nullptr);
        runFiles.forget_document();
        fflush(stdout);
    }
    if (exitCode == 0 && pageMissing)
        exitCode = 1;
    return exitCode;
}
