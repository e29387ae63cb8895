// Page writers: one rendered page bitmap to a TIFF or JPEG file, whole or cut to a crop box.
#pragma once

class SplashBitmap;

// Results: 0 when the file was written, 5 on every failure.
constexpr int PAGE_WRITE_OK = 0;
constexpr int PAGE_WRITE_FAILED = 5;

// Crop box in bitmap pixels: x1, y1 inclusive, x2, y2 exclusive; a 0,0 pair keeps its axis
// whole. Gray, RGB and CMYK bitmaps honour it; 1-bit bitmaps are written whole.
int writeTIFFFile(SplashBitmap *bitmap, const char *fileName, double dpi, int x1, int y1, int x2, int y2);

// Writes only RGB bitmaps; quality is clamped to 10..100.
int writeJPEGFile(SplashBitmap *bitmap, const char *fileName, double dpi, int quality, int x1, int y1, int x2, int y2);
