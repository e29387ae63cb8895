// quillon_ln: renders a range of PDF pages to TIFF or JPEG page files or one rastered PDF.
#pragma once

constexpr int MAX_RASTER_PAGES = 32768;

// The whole run; returns the process exit code.
int rasterizer_main(int argc, char *argv[]);

// Lowers the resolution for very large pages (largest media-box width and height in points)
// so that a page stays within 16000 pixels; the result may fall below 36 dpi.
double reduce_resolution(double dpi, float maxWidth, float maxHeight);
