// Reading of TIFF page files shared by the document writers: the fields of the directory
// read last, the page size rule, palette scaling and the TIFF library's message handlers.
#ifndef RASTERDOC_PAGE_IMAGE_H
#define RASTERDOC_PAGE_IMAGE_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <tiffio.h>

extern uint32_t tf_width;
extern uint32_t tf_length;
extern float tf_xres;
extern float tf_yres;
extern uint16_t tf_resunit;
extern uint16_t tf_compression;
extern uint16_t tf_samplesperpixel;
extern uint16_t tf_bitspersample;
extern uint16_t tf_photometric;
extern uint16_t tf_planarconfig;

// The same fields for one reader, for threads that must leave the globals alone.
struct PageFields {
    uint32_t width = 0, length = 0;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t samplesperpixel = 1, bitspersample = 1;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t planarconfig = PLANARCONFIG_CONTIG;
};

// Prints "ERROR: TIFF image is corrupt or does not exist." whatever libtiff reports.
void tiff_error_handler(const char *module, const char *format, va_list args);
// Prints nothing.
void tiff_warning_handler(const char *module, const char *format, va_list args);

// Forgets the resolution of the pages read before: each document starts with none.
void reset_page_fields();
// Reads the size, resolution and compression fields of the current directory. A missing
// resolution keeps the value read last (0 when no page of the document had one); a missing
// unit reads as 2 (inch).
void read_size_fields(TIFF *tif);
// read_size_fields plus samples, bits (1 when absent), photometry and planar configuration.
void read_page_fields(TIFF *tif);
// What read_page_fields reads, with the same defaults, into a PageFields.
PageFields page_fields(TIFF *tif);
// Page size in points of the fields read last: 72 / resolution per axis (one point per
// pixel for centimetre units and for a missing or zero resolution).
void page_size_points(double *width, double *height);
// The scale factors of that rule: points per pixel on each axis.
void page_scale(double *sx, double *sy);
// The ColorMap of the current directory scaled to 8 bits (v * 255 / 65535): false when the
// directory has none.
bool read_palette(TIFF *tif, unsigned char red[256], unsigned char green[256], unsigned char blue[256]);

// Reads row y of the current directory as PDF image samples into `row`: palette indices
// (read into index_row) expanded through pal when `expand`, every byte inverted when
// `invert` (min-is-white gray). Returns TIFFReadScanline's result.
int read_image_row(TIFF *tif, uint32_t y, unsigned char *row, unsigned char *index_row, uint32_t width,
                   bool expand, const unsigned char pal[3][256], bool invert, size_t row_size);

#endif
