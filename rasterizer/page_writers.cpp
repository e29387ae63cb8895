#include "page_writers.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <splash/SplashBitmap.h>
#include <tiffio.h>

#include "own_output.h"

namespace {

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};

int clamp(int v, int hi)
{
    return v < 0 ? 0 : v > hi ? hi : v;
}

// Clamps the box to the bitmap and settles its size. Prints the message and returns false for
// a box that is empty or reversed; the columns are checked before the rows.
bool settle_box(const SplashBitmap *bitmap, int x1, int y1, int x2, int y2, Box *box)
{
    int width = bitmap->getWidth(), height = bitmap->getHeight();
    x1 = clamp(x1, width);
    x2 = clamp(x2, width);
    y1 = clamp(y1, height);
    y2 = clamp(y2, height);
    if (x1 > 0 || x2 > 0) {
        box->x = x1;
        box->w = x2 - x1;
        if (box->w <= 0) {
            printf("Error: Box: x1 is larger than x2\n");
            return false;
        }
    } else {
        box->x = 0;
        box->w = width;
    }
    if (y1 > 0 || y2 > 0) {
        box->y = y1;
        box->h = y2 - y1;
        if (box->h <= 0) {
            printf("Error: Box: y1 is larger than y2\n");
            return false;
        }
    } else {
        box->y = 0;
        box->h = height;
    }
    return true;
}

struct TiffLayout {
    uint16_t samples, bits, photometric, compression;
    int bytesPerPixel;  // 0 for 1-bit rows, which are written whole
};

bool tiff_layout(SplashColorMode mode, TiffLayout *l)
{
    switch (mode) {
    case splashModeMono1:
        *l = {1, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_CCITTFAX4, 0};
        return true;
    case splashModeMono8:
        *l = {1, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS, 1};
        return true;
    case splashModeRGB8:
        *l = {3, 8, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS, 3};
        return true;
    case splashModeCMYK8:
        *l = {4, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_PACKBITS, 4};
        return true;
    default:
        return false;
    }
}

} // namespace

int writeTIFFFile(SplashBitmap *bitmap, const char *fileName, double dpi, int x1, int y1, int x2, int y2)
{
    SplashColorMode mode = bitmap->getMode();
    Box box{0, 0, bitmap->getWidth(), bitmap->getHeight()};
    bool boxed = mode == splashModeMono8 || mode == splashModeRGB8 || mode == splashModeCMYK8;
    if (boxed && !settle_box(bitmap, x1, y1, x2, y2, &box))
        return PAGE_WRITE_FAILED;

    // A page file that cannot be written whole is removed; never a device, a link or what
    // it leads to, which the output name may point at.
    OutputMark mark;
    TIFF *tif;
    {
        OutputOpening opening(fileName, &mark);
        tif = TIFFOpen(fileName, "w");
        opening.opened(tif ? TIFFFileno(tif) : -1);
    }
    if (!tif)
        return PAGE_WRITE_FAILED;
    TiffLayout l;
    if (!tiff_layout(mode, &l)) {
        TIFFClose(tif);
        return PAGE_WRITE_FAILED;
    }

    float res = static_cast<float>(dpi);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(box.w));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(box.h));
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // One row per strip lets the viewer read RGB pages in any order; 1-bit pages stay a single
    // G4 strip that the rastered-PDF writer passes through.
    if (mode == splashModeRGB8)
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1u);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, res);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, res);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);

    SplashColorPtr data = bitmap->getDataPtr();
    size_t rowSize = static_cast<size_t>(bitmap->getRowSize());
    bool ok = true;
    for (int r = 0; r < box.h && ok; ++r) {
        unsigned char *row = data + static_cast<size_t>(box.y + r) * rowSize + static_cast<size_t>(box.x) * l.bytesPerPixel;
        ok = TIFFWriteScanline(tif, row, static_cast<uint32_t>(r), 0) == 1;
    }
    // The last strip is encoded and the directory written only at close.
    if (ok)
        ok = TIFFFlush(tif) == 1;
    TIFFClose(tif);
    if (!ok) {
        remove_output_written_by_run(fileName, mark);
        return PAGE_WRITE_FAILED;
    }
    return PAGE_WRITE_OK;
}

namespace {

// libjpeg's standard error exit ends the process; this one reports and returns to the writer.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf back;
};

void jpeg_error_return(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);  // the library's message on standard error
    longjmp(reinterpret_cast<JpegError *>(cinfo->err)->back, 1);
}

// Compresses the box of an RGB bitmap into f; false after the library reported an error.
bool compress_jpeg(SplashBitmap *bitmap, const Box &box, FILE *f, int density, int quality)
{
    jpeg_compress_struct cinfo;
    JpegError jerr;
    cinfo.err = jpeg_std_error(&jerr.mgr);
    jerr.mgr.error_exit = jpeg_error_return;
    if (setjmp(jerr.back)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = static_cast<JDIMENSION>(box.w);
    cinfo.image_height = static_cast<JDIMENSION>(box.h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    cinfo.density_unit = 1;
    cinfo.X_density = static_cast<UINT16>(density);
    cinfo.Y_density = static_cast<UINT16>(density);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    SplashColorPtr data = bitmap->getDataPtr();
    size_t rowSize = static_cast<size_t>(bitmap->getRowSize());
    for (int r = 0; r < box.h; ++r) {
        JSAMPROW row = data + static_cast<size_t>(box.y + r) * rowSize + static_cast<size_t>(box.x) * 3;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // Writes the rest and flushes the file; a failed write is an error of the library's.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

} // namespace

int writeJPEGFile(SplashBitmap *bitmap, const char *fileName, double dpi, int quality, int x1, int y1, int x2, int y2)
{
    int density = static_cast<int>(dpi);
    bool rgb = bitmap->getMode() == splashModeRGB8;
    Box box;
    if (rgb && !settle_box(bitmap, x1, y1, x2, y2, &box))
        return PAGE_WRITE_FAILED;
    if (quality < 10)
        quality = 10;
    if (quality > 100)
        quality = 100;
    if (!rgb)
        return PAGE_WRITE_FAILED;
    OutputMark mark;
    FILE *f;
    {
        OutputOpening opening(fileName, &mark);
        f = fopen(fileName, "wb");
        opening.opened(f ? fileno(f) : -1);
    }
    if (!f)
        return PAGE_WRITE_FAILED;
    bool ok = compress_jpeg(bitmap, box, f, density, quality);
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        remove_output_written_by_run(fileName, mark);
        return PAGE_WRITE_FAILED;
    }
    return PAGE_WRITE_OK;
}
