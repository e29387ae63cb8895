// What the document writers read from TIFF page files: the page-size fields with their rule,
// the layout of one directory's image (filter, colour, row size, what is refused) decided in
// one place for the PDF writer, the PostScript writer and the compress-ahead workers, the rows
// themselves, and the TIFF library's message handlers.
#ifndef RASTERDOC_TIFF_LAYOUT_H
#define RASTERDOC_TIFF_LAYOUT_H

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tiffio.h>

#include "page_cost.h"

// Size fields of the directory read last (read_size_fields).
extern uint32_t tf_width;
extern uint32_t tf_length;
extern float tf_xres;
extern float tf_yres;
extern uint16_t tf_resunit;
extern uint16_t tf_compression;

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
// A page's size in points and the scale its image is drawn at, from the fields read last:
// 72 / resolution points per pixel on each axis, 72 / (resolution x 2.54) for centimetre units
// (one point per pixel for a missing or zero resolution, and for centimetre units without a
// resolution of the directory's own). A side under one point is made one point, its image
// stretched to fill it: the page box takes whole points, and a side of 0 is a page that
// readers refuse.
struct PageSize {
    double width = 0, height = 0;  // points: the image fills this size
    double sx = 1, sy = 1;         // points per pixel
    // Whole points of the page box: the size cut toward zero, at least 1 for any accepted page.
    // A size less than box_slack under a whole point is that point: a resolution is stored as a
    // float, so 150 dpi kept per centimetre (59.0551186) makes a Letter page 611.999995 points
    // wide, and cutting that would lose a point of the image. Sizes from whole dots per inch up
    // to 600 are never that close under a whole point unless they are one.
    static constexpr double box_slack = 0.001;
    int box_width() const { return whole_points(width); }
    int box_height() const { return whole_points(height); }
    static int whole_points(double side) { return static_cast<int>(std::min(side + box_slack, double(INT_MAX))); }
};
PageSize page_size();
// The page size of the fields read last: 0 when both sides are positive and finite within an
// int (the page box takes them as ints), else 99 with the refusal printed, naming the format
// ("PDF" or "PS") and the file.
int checked_page_size(const char *format, const char *file, PageSize *size);

// Photometric of the current directory. Without the tag a 1-bit image follows the fax
// convention (min-is-white) and any other is min-is-black.
uint16_t tiff_photometric(TIFF *tif);

enum class ImageFilter { Flate, Dct, G4 };

// An 8-bit alpha sample after the colour samples: the pixel is composited onto the paper.
// Associated alpha (colour premultiplied): c + paper * (255 - a) / 255, at most 255.
// Unassociated: (c * a + paper * (255 - a) + 127) / 255, rounded to the nearest.
// The paper is sample value 255 for RGB, min-is-black gray and palette colours, and 0 where
// samples count ink: min-is-white gray and CMYK (associated alpha then leaves c as it is).
enum class Alpha { None, Associated, Unassociated };

// What a writer asks of a page.
struct LayoutRequest {
    const char *format = "PDF";   // named in refusals: "PDF" or "PS"
    const char *file = "";        // named in refusals
    int jpeg_quality = 0;         // 0: Flate; else DCT for 8-bit images
    bool indexed = true;          // palette images keep their indices (else become RGB)
    bool passthrough = false;     // a one-strip G4 image may be copied as it is stored
    PageLedger *ledger = nullptr; // the cost of the file's pages read before; null: the page alone
};

// How a directory's image is written, or why it is not.
struct TiffLayout {
    int result = 0;               // 0 usable; else the PDF writer's result (1 or 99)
    std::string message;          // the refusal, as printed (with its line end)
    uint32_t width = 0, length = 0;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t samples = 1;         // samples per pixel as stored
    uint16_t bits = 1;            // bits per sample
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;  // with tiff_photometric's default
    bool palette = false;         // pixels are indices into pal
    bool expand = false;          // palette indices become RGB bytes (always with an alpha)
    bool invert = false;          // one-colour min-is-white: every byte inverted
    Alpha alpha = Alpha::None;    // the last sample of each pixel, composited and left out
    unsigned char paper = 255;    // sample value of white paper, for the alpha
    bool ycbcr_as_rgb = false;    // JPEG YCbCr decoded by the library to RGB
    uint32_t t6_options = 0;      // G4 options as stored: a 32-bit field
    int components = 1;           // colour components of the written samples (without alpha)
    ImageFilter filter = ImageFilter::Flate;
    size_t scanline = 0;          // bytes of one row as the library decodes it
    size_t row_size = 0;          // bytes of one written row (tripled when expanded, without alpha)
    unsigned char pal[3][256] = {};  // ColorMap scaled to 8 bits (palette images)
};

// Decides the layout of the current directory and prepares the handle for reading its rows
// (YCbCr JPEG is switched to RGB output, so call it after every change of directory).
// Refuses, in this order: tiles, separate planes, bits other than 1, 2, 4, 8 (99); CCITT fax
// images of other than one 1-bit sample (99); palette images of other than 8 bits or without
// ColorMap (1) or of other than one sample, or one and an alpha (99); other images whose samples
// do not fit their Photometric (99): one for min-is-white or min-is-black, three for RGB or JPEG
// YCbCr, four for CMYK, each but YCbCr with at most one 8-bit alpha sample more; a strip whose byte
// count is larger than the file (1); a row size the library cannot compute (1); a page whose
// reading would cost more than its file's ledger allows after the pages read before (1).
TiffLayout tiff_layout(TIFF *tif, const LayoutRequest &request);

// Row buffers of one page, zeroed: a row the library cannot decode must not carry heap bytes.
struct ImageRows {
    unsigned char *row = nullptr;    // row_size + 16384 bytes
    unsigned char *raw = nullptr;    // the row as decoded, only when expanding or with an alpha
    ImageRows() = default;
    ImageRows(const ImageRows &) = delete;
    ImageRows &operator=(const ImageRows &) = delete;
    ~ImageRows() { release(); }
    // Bytes allocate takes for a page of `layout`: what the writers hold to read it.
    static uint64_t bytes(const TiffLayout &layout);
    // 0, or 1 when the raw row and 2 when the row cannot be allocated.
    int allocate(const TiffLayout &layout);
    void release();
};

// Reads row y as image samples into rows.row (row_size bytes): palette indices expanded
// through the palette, an alpha composited onto the paper, min-is-white inverted. Returns
// TIFFReadScanline's result.
int read_image_row(TIFF *tif, uint32_t y, const TiffLayout &layout, ImageRows &rows);

// Rows of a page for dct_write_rows, each read with read_image_row (a row that fails to
// decode is given as the buffer holds it).
struct RowReader {
    TIFF *tif;
    const TiffLayout *layout;
    ImageRows *rows;
};
const unsigned char *next_image_row(void *reader, int y);

#endif
