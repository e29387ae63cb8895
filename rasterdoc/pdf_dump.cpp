/*
 * Writes a list of TIFF page files as one PDF. pdf_dump opens the output through OutputOpening and
 * calls write_document. That writes seven fixed objects, measures every page in first_pass, writes
 * each page through write_page and write_image, and ends with the info dictionary, the
 * cross-reference table and the trailer. All state of one call lives in a Dump, and begin_object
 * records each object's offset for the table. When anything fails, the output is deleted only if
 * it is still the file this run opened.
 */
#include "rasterdoc.h"

#include "dct_memory.h"
#include "image_ahead.h"
#include "out_stream.h"
#include "own_output.h"
#include "tiff_layout.h"
#include "text_layer.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Written piece after piece into the Differences array of object 7. The opening bracket is in the
// first piece, and the closing one is written after the loop.
const char *const kEncoding[28] = {
    "[32 /space/exclam/quotedbl/numbersign/dollar/percent/ampersand/quoteright",
    "/parenleft/parenright/asterisk/plus/comma/minus/period/slash",
    "/zero/one/two/three/four/five/six/seven",
    "/eight/nine/colon/semicolon/less/equal/greater/question",
    "/at/A/B/C/D/E/F/G",
    "/H/I/J/K/L/M/N/O",
    "/P/Q/R/S/T/U/V/W",
    "/X/Y/Z/bracketleft/backslash/bracketright/asciicircum/underscore",
    "/quoteleft/a/b/c/d/e/f/g",
    "/h/i/j/k/l/m/n/o",
    "/p/q/r/s/t/u/v/w",
    "/x/y/z/braceleft/bar/braceright/asciitilde/.notdef",
    "/.notdef/.notdef/.notdef/.notdef/.notdef/.notdef/.notdef/.notdef",
    "/.notdef/.notdef/.notdef/.notdef/.notdef/.notdef/.notdef/.notdef",
    "/dotlessi/grave/acute/circumflex/tilde/macron/breve/dotaccent",
    "/dieresis/.notdef/ring/cedilla/.notdef/hungarumlaut/ogonek/caron",
    "/space/A/breve/Lslash/currency/L/broken/section",
    "/dieresis/copyright/ordfeminine/guillemotleft/logicalnot/hyphen/registered/macron",
    "/degree/plusminus/twosuperior/threesuperior/acute/mu/paragraph/periodcentered",
    "/cedilla/onesuperior/ordmasculine/guillemotright/onequarter/onehalf/threequarters/questiondown",
    "/Agrave/Aacute/Acircumflex/Atilde/Adieresis/Aring/AE/Ccedilla",
    "/Egrave/Eacute/Ecircumflex/Edieresis/Igrave/Iacute/Icircumflex/Idieresis",
    "/Eth/Ntilde/Ograve/Oacute/Ocircumflex/Otilde/Odieresis/multiply",
    "/Oslash/Ugrave/Uacute/Ucircumflex/Udieresis/Yacute/Thorn/germandbls",
    "/agrave/aacute/acircumflex/atilde/adieresis/aring/ae/ccedilla",
    "/egrave/eacute/ecircumflex/edieresis/igrave/iacute/icircumflex/idieresis",
    "/eth/ntilde/ograve/oacute/ocircumflex/otilde/odieresis/divide",
    "/oslash/ugrave/uacute/ucircumflex/udieresis/yacute/thorn/ydieresis",
};

// Everything one call holds; released on every way out.
struct Dump {
    const char *const *files = nullptr;
    int nFiles = 0;
    int jpegQuality = 0;
    int paletteFlag = 0;
    FILE *text = nullptr;
    long text_lines = 0;  // lines of the text file read so far
    std::vector<long long> offsets;  // entry n-1: file position of object n
    int obj_count = 0;
    // Number in the /ImN name of the next image. write_page names the image with this value, then
    // write_image writes the XObject under it and increments it, so the page and its image agree.
    long image_count = 1;
    // Offset just after "stream\n" of the stream being written. Each length object is the end
    // offset minus this.
    off_t stream_start = 0;
    // Walk of the second pass.
    int file_index = 0;
    // 1-based directory of the current file that next_page selects next.
    long next_dir = 1;
    TIFF *tif = nullptr;
    PageLedger ledger;  // what the pages of tif read so far cost
    ImageRows rows;
    long page_index = -1;  // page being written, counted from 0
    std::vector<ImageAhead::Page> page_list;  // every page's file and directory, from the first pass
    std::unique_ptr<ImageAhead> ahead;

    // Releases whatever an early return left open; on success write_document has already closed
    // tif and released ahead itself.
    ~Dump()
    {
        ahead.reset();
        if (tif)
            TIFFClose(tif);
        if (text)
            fclose(text);
    }
};

// Stands in for a null entry of the file list in messages.
const char *name_of(const char *file)
{
    return file ? file : "(null)";
}

// Stores the offset of the next object and writes its first line: 0, or 1 without memory.
int begin_object(Dump &d)
{
    try {
        d.offsets.push_back(out_tell(out_file));
    } catch (const std::bad_alloc &) {
        printf("ERROR: no memory for pdf directory\n");
        return 1;
    }
    ++d.obj_count;
    out_printf(out_file, "%d 0 obj\n", d.obj_count);
    return 0;
}

void end_object()
{
    out_printf(out_file, "endobj\n");
}

// Writes a length object: "<length>\nendobj\n".
int length_object(Dump &d, long long length)
{
    if (begin_object(d))
        return 1;
    out_printf(out_file, "%lld\n", length);
    end_object();
    return 0;
}

// Counts the directories of every page file and measures the page box: the largest width and
// the largest height of all pages, so that no page is cut.
int first_pass(Dump &d, long long *pages, int *box_w, int *box_h)
{
    *pages = 0;
    *box_w = *box_h = 0;
    for (int i = 0; i < d.nFiles; ++i) {
        const char *name = d.files[i];
        TIFF *tif = name ? TIFFOpen(name, "r") : nullptr;
        if (!tif) {
            printf("PDF Dump Error: Unable to read input file '%s'\n", name_of(name));
            return 3;
        }
        long n = 0;
        do {
            read_size_fields(tif);
            // Only the first directory of each file is checked for LZW.
            if (n == 0 && tf_compression == COMPRESSION_LZW) {
                printf("! Cannot compute this type of TIFF compression, File: '%s'\n", name);
                TIFFClose(tif);
                return 99;
            }
            PageSize size;
            if (checked_page_size("PDF", name, &size)) {
                TIFFClose(tif);
                return 99;
            }
            *box_w = std::max(*box_w, size.box_width());
            *box_h = std::max(*box_h, size.box_height());
            ++n;
        } while (tiff_select_page(tif, n + 1));
        TIFFClose(tif);
        try {
            for (long dir = 1; dir <= n; ++dir)
                d.page_list.push_back({i, dir});
        } catch (const std::bad_alloc &) {
            // With page_list emptied, its size no longer equals the page count, and write_document
            // does not start compression ahead.
            d.page_list.clear();  // no compression ahead; the pages are written all the same
            d.page_list.shrink_to_fit();
        }
        *pages += n;
    }
    // The pages are measured again as they are written, from the same start: a directory without
    // a resolution takes the one read last in both passes alike.
    reset_page_fields();
    return 0;
}

// Makes the next page's directory current in d.tif: 0, or 3 when its file cannot be read.
int next_page(Dump &d)
{
    for (;;) {
        if (d.file_index >= d.nFiles) {
            printf("ERROR: Page files changed while the PDF was written\n");
            return 3;
        }
        const char *name = d.files[d.file_index];
        if (!d.tif) {
            d.tif = name ? TIFFOpen(name, "r") : nullptr;
            // The ledger describes the pages of tif read so far, so each newly opened file starts
            // a fresh one.
            d.ledger = PageLedger();
            if (!d.tif) {
                printf("PDF Dump Error: Unable to read input file %s\n", name_of(name));
                return 3;
            }
        }
        if (tiff_select_page(d.tif, d.next_dir)) {
            // next_dir is now one past the current directory; write_image uses next_dir - 1 as the
            // current one.
            ++d.next_dir;
            return 0;
        }
        TIFFClose(d.tif);
        d.tif = nullptr;
        ++d.file_index;
        d.next_dir = 1;
    }
}

// Copies each strip's compressed bytes unchanged. One buffer is sized by the largest byte count,
// with 1 byte when all counts are 0, so malloc never gets zero.
int write_raw_strips(Dump &d)
{
    uint64_t *counts = nullptr;
    uint32_t strips = TIFFNumberOfStrips(d.tif);
    if (!TIFFGetField(d.tif, TIFFTAG_STRIPBYTECOUNTS, &counts) || !counts) {
        printf("ERROR: Cannot read TIFF strip # %d.", 0);
        return 1;
    }
    uint64_t largest = 0;
    for (uint32_t s = 0; s < strips; ++s)
        largest = std::max(largest, counts[s]);
    auto *buf = static_cast<unsigned char *>(malloc(largest ? largest : 1));
    if (!buf) {
        printf("ERROR: Cannot alloc %llu bytes for raw write.", static_cast<unsigned long long>(largest));
        return 1;
    }
    uint16_t fill = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(d.tif, TIFFTAG_FILLORDER, &fill);
    for (uint32_t s = 0; s < strips; ++s) {
        tmsize_t n = TIFFReadRawStrip(d.tif, s, buf, static_cast<tmsize_t>(largest));
        if (n < 0) {
            printf("ERROR: Cannot read TIFF strip # %d.", static_cast<int>(s));
            free(buf);
            return 1;
        }
        // PDF reads CCITT data most significant bit first.
        if (fill == FILLORDER_LSB2MSB)
            TIFFReverseBits(buf, n);
        out_write(buf, static_cast<size_t>(n));
    }
    free(buf);
    return 0;
}

// Image XObject (P+3), its length (P+4) and the palette or three empty objects (P+5..P+7).
int write_image(Dump &d, int P, const TiffLayout &l)
{
    if (begin_object(d))
        return 1;
    out_printf(out_file, "<<\n");
    out_printf(out_file, "/Type /XObject\n");
    out_printf(out_file, "/Subtype /Image\n");
    out_printf(out_file, "/Length %d 0 R\n", P + 4);
    out_printf(out_file, "/Name /Im%ld\n", d.image_count++);
    out_printf(out_file, "/Width %lu\n", static_cast<unsigned long>(l.width));
    out_printf(out_file, "/Height %lu\n", static_cast<unsigned long>(l.length));
    out_printf(out_file, "/BitsPerComponent %d\n", l.bits);
    // The Indexed colour space applies only when the palette is kept as indices. Expanded palettes
    // and other images take their device space from the component count: 1 is gray, 3 is RGB, and
    // any other count is CMYK.
    if (l.palette && !l.expand)
        out_printf(out_file, "/ColorSpace %d 0 R\n", P + 5);
    else if (l.components == 1)
        out_printf(out_file, "/ColorSpace /DeviceGray\n");
    else if (l.components == 3)
        out_printf(out_file, "/ColorSpace /DeviceRGB\n");
    else
        out_printf(out_file, "/ColorSpace /DeviceCMYK\n");

    if (l.filter == ImageFilter::G4)
        printf("+ CCITT Fax G4 Data looks good, using direct passthrou mode...\n");
    // Set for each image from its layout, so the DCT compressor that dct_write_rows drives below
    // never uses a previous page's size or quality.
    dct_width = static_cast<int>(l.width);
    dct_height = static_cast<int>(l.length);
    dct_components = l.components;
    dct_quality = d.jpegQuality;

    switch (l.filter) {
    case ImageFilter::Flate: out_printf(out_file, "/Filter /FlateDecode\n"); break;
    case ImageFilter::Dct: out_printf(out_file, "/Filter /DCTDecode\n"); break;
    case ImageFilter::G4:
        out_printf(out_file, "/Filter /CCITTFaxDecode\n");
        // /K -1 selects Group 4 coding in CCITTFaxDecode.
        out_printf(out_file, "/DecodeParms << /K -1 ");
        // Page files are min-is-black (1 = white paper); CCITT data codes 1 as black.
        if (l.photometric == PHOTOMETRIC_MINISBLACK)
            out_printf(out_file, "/BlackIs1 true ");
        if (l.width != 1728)
            out_printf(out_file, "/Columns %lu ", static_cast<unsigned long>(l.width));
        out_printf(out_file, "/Rows %lu >>\n", static_cast<unsigned long>(l.length));
        break;
    }
    out_printf(out_file, ">>\n");
    out_printf(out_file, "stream\n");
    d.stream_start = out_tell(out_file);

    if (l.filter == ImageFilter::G4) {
        int r = write_raw_strips(d);
        if (r)
            return r;
        fflush(out_file);
    } else {
        const size_t row_size = l.row_size;
        // Refuses a DCT image whose row_size * length would exceed half of SIZE_MAX; a length of 0
        // is divided as 1.
        if (l.filter == ImageFilter::Dct && row_size > SIZE_MAX / 2 / std::max<uint64_t>(l.length, 1)) {
            printf("ERROR: Out of memory for DCT (JPEG) Compression, please use Deflate instead\n");
            return 1;
        }
        std::vector<unsigned char> ready;
        // Takes the stream that worker threads compressed for this page, keyed by page index,
        // file, directory and layout. When ready is still empty afterwards, the page is compressed
        // here instead.
        if (d.ahead &&
            d.ahead->take(static_cast<size_t>(d.page_index), ahead_key(d.file_index, d.next_dir - 1, l), ready) &&
            out_write(ready.data(), ready.size()) && l.filter == ImageFilter::Flate)
            printf("ERROR: stream_flate() failed\n");
        if (ready.empty() && l.filter == ImageFilter::Dct) {
            // Row by row into the compressor: no buffer of the whole image.
            RowReader reader{d.tif, &l, &d.rows};
            if (dct_write_rows(next_image_row, &reader))
                return 1;
        } else if (ready.empty()) {
            // Flate data is read and compressed one row at a time; stream_flate_close ends the
            // compressed stream.
            for (uint32_t y = 0; y < l.length; ++y) {
                read_image_row(d.tif, y, l, d.rows);
                stream_flate(d.rows.row, row_size);
            }
            stream_flate_close();
        }
    }
    // Measured before "\nendstream", so the newline stays outside the counted stream data.
    long long length = out_tell(out_file) - d.stream_start;
    out_printf(out_file, "\nendstream\n");
    end_object();
    if (length_object(d, length))
        return 1;

    // Without paletteFlag 1 a page ends at five objects (P to P+4), matching per_page in
    // write_document.
    if (d.paletteFlag != 1)
        return 0;
    if (l.palette && !l.expand) {
        // 768 bytes: 256 entries of interleaved red, green and blue, as /Indexed /DeviceRGB
        // expects with the highest index 255.
        unsigned char table[768];
        for (int i = 0; i < 256; ++i) {
            table[3 * i] = l.pal[0][i];
            table[3 * i + 1] = l.pal[1][i];
            table[3 * i + 2] = l.pal[2][i];
        }
        if (begin_object(d))
            return 1;
        // The colour space (P+5) points to the lookup stream (P+6), whose length object is P+7.
        out_printf(out_file, "[/Indexed /DeviceRGB 255 %d 0 R]\n", P + 6);
        end_object();
        if (begin_object(d))
            return 1;
        out_printf(out_file, "<<\n");
        out_printf(out_file, "/Filter /FlateDecode\n");
        out_printf(out_file, "/Length %d 0 R\n", P + 7);
        out_printf(out_file, ">>\n");
        out_printf(out_file, "stream\n");
        d.stream_start = out_tell(out_file);
        stream_flate(table, sizeof table);
        stream_flate_close();
        length = out_tell(out_file) - d.stream_start;
        out_printf(out_file, "\nendstream\n");
        end_object();
        return length_object(d, length);
    }
    // Empty objects keep every page at eight objects.
    for (int i = 0; i < 3; ++i) {
        if (begin_object(d))
            return 1;
        end_object();
    }
    return 0;
}

int write_page(Dump &d)
{
    int r = next_page(d);
    if (r)
        return r;
    ++d.page_index;
    if (d.ahead)
        d.ahead->reach(static_cast<size_t>(d.page_index));
    // Refreshes the size globals that checked_page_size measures below, exactly as first_pass did,
    // so each page gets the box size both passes computed.
    read_size_fields(d.tif);
    LayoutRequest request;
    request.format = "PDF";
    request.file = name_of(d.files[d.file_index]);
    request.jpeg_quality = d.jpegQuality;
    request.indexed = d.paletteFlag == 1;  // every other flag declares DeviceRGB
    request.passthrough = true;
    request.ledger = &d.ledger;
    const TiffLayout layout = tiff_layout(d.tif, request);
    if (layout.result) {
        printf("%s", layout.message.c_str());
        return layout.result;
    }
    PageSize size;
    if (checked_page_size("PDF", request.file, &size))
        return 99;
    // 1 means the palette buffer and 2 the row buffer could not be allocated.
    switch (d.rows.allocate(layout)) {
    case 1:
        printf("ERROR: Out of memory in malloc() for palette_bufsize (%lld)\n", static_cast<long long>(layout.scanline));
        return 1;
    case 2:
        printf("ERROR: Out of memory in malloc() for tf_bytesperrowin (%lld)\n", static_cast<long long>(layout.row_size));
        return 1;
    }

    // Objects of this page follow in fixed order: page P, contents P+1, length P+2, image P+3, its
    // length P+4, and with paletteFlag 1 also P+5 to P+7.
    const int P = d.obj_count + 1;
    flate_is_open = 0;
    if (begin_object(d))
        return 1;
    out_printf(out_file, "<<\n");
    out_printf(out_file, "/Type /Page\n");
    out_printf(out_file, "/Parent 3 0 R\n");
    // Uses image_count before write_image increments it, so /Im name and object P+3 match.
    out_printf(out_file, "/Resources << /Font << /F1 6 0 R >> /XObject << /Im%ld %d 0 R >> /ProcSet 4 0 R >>\n",
               d.image_count, P + 3);
    out_printf(out_file, "/Annots [ ]\n");
    out_printf(out_file, "/Contents %d 0 R\n", P + 1);
    out_printf(out_file, ">>\n");
    end_object();

    if (begin_object(d))
        return 1;
    out_printf(out_file, "<<\n");
    out_printf(out_file, "/Length %d 0 R\n", P + 2);
    out_printf(out_file, "/Filter /FlateDecode\n");
    out_printf(out_file, ">>\n");
    out_printf(out_file, "stream\n");
    // Set while the content stream is written, which the dictionary declares FlateDecode; cleared
    // once stream_flate_close has ended it.
    out_through_flate = 1;
    d.stream_start = out_tell(out_file);
    if (d.text)
        write_text_layer(d.text, &d.text_lines);
    out_printf(out_file, "q\n");
    // The image is drawn in a unit square, and cm scales it to the page size in points; a page of
    // 612 by 792 gives "612.000000 0.0 0.0 792.000000 0.0 0.0 cm".
    out_printf(out_file, "%f 0.0 0.0 %f 0.0 0.0 cm\n", size.width, size.height);
    out_printf(out_file, "/Im%ld %c%c\n", d.image_count, 'D', 'o');
    out_printf(out_file, "Q\n");
    if (out_through_flate)
        stream_flate_close();
    out_through_flate = 0;
    long long length = out_tell(out_file) - d.stream_start;
    out_printf(out_file, "endstream\n");
    end_object();
    if (length_object(d, length))
        return 1;

    r = write_image(d, P, layout);
    // Row buffers are released whether write_image succeeded or not.
    d.rows.release();
    return r;
}

int write_document(Dump &d)
{
    out_printf(out_file, "%%PDF-1.3\n");
    // A comment of four bytes above 127, the customary second header line marking the file as
    // binary.
    out_printf(out_file, "%%%c%c%c%c\n", 198, 205, 211, 196);
    try {
        // Only a first guess of eight objects per file plus eight; push_back in begin_object still
        // grows the vector beyond it.
        d.offsets.reserve(static_cast<size_t>(d.nFiles) * 8 + 8);
    } catch (const std::exception &) {
        printf("ERROR: no memory for pdf directory\n");
        return 1;
    }
    // Fixed numbering: catalog 1, outlines 2, pages 3, procset 4, dests 5, font 6, encoding 7. The
    // catalog refers to 2, 3 and 5 before they are written.
    d.image_count = 1;
    d.obj_count = 0;

    if (begin_object(d))
        return 1;
    out_printf(out_file, "<<\n");
    out_printf(out_file, "/Type /Catalog\n");
    out_printf(out_file, "/Pages 3 0 R\n");
    out_printf(out_file, "/Outlines 2 0 R\n");
    out_printf(out_file, "/Dests 5 0 R\n");
    out_printf(out_file, "/PageMode /UseNone\n");
    out_printf(out_file, ">>\n");
    end_object();

    if (begin_object(d))
        return 1;
    out_printf(out_file, "<<\n");
    out_printf(out_file, "/Type /Outlines\n");
    out_printf(out_file, "/Count 0\n");
    out_printf(out_file, ">>\n");
    end_object();

    long long pages;
    int box_w, box_h;
    int r = first_pass(d, &pages, &box_w, &box_h);
    if (r)
        return r;
    // Kid i is object 8 + per_page * i. With paletteFlag 0, the third page (i = 2) is object 18;
    // with paletteFlag 1 it is 24.
    const int per_page = d.paletteFlag == 1 ? 8 : 5;
    // Bounds the page count so that eight objects per page plus the fixed ones keep every object
    // number within int.
    if (pages > (INT_MAX - 16) / 8) {
        printf("ERROR: Too many pages for one PDF file (%lld)\n", pages);
        return 1;
    }

    if (begin_object(d))
        return 1;
    out_printf(out_file, "<<\n");
    out_printf(out_file, "/Type /Pages\n");
    out_printf(out_file, "/MediaBox [ 0 0 %d %d ]\n", box_w, box_h);
    out_printf(out_file, "/Count %lld\n", pages);
    out_printf(out_file, "/Kids [ ");
    for (long long i = 0; i < pages; ++i)
        out_printf(out_file, "%d 0 R ", static_cast<int>(8 + per_page * i));
    out_printf(out_file, "]\n");
    out_printf(out_file, ">>\n");
    end_object();

    if (begin_object(d))
        return 1;
    out_printf(out_file, "[ /PDF /Text /ImageC ]\n");
    end_object();

    if (begin_object(d))
        return 1;
    out_printf(out_file, "<<\n>>\n");
    end_object();

    if (begin_object(d))
        return 1;
    out_printf(out_file, "<<\n");
    out_printf(out_file, "/Type /Font\n");
    out_printf(out_file, "/Subtype /Type1\n");
    out_printf(out_file, "/Name /F1\n");
    out_printf(out_file, "/BaseFont /Helvetica\n");
    out_printf(out_file, "/Encoding 7 0 R\n");
    out_printf(out_file, "/FirstChar 0\n");
    out_printf(out_file, "/LastChar 255\n");
    out_printf(out_file, ">>\n");
    end_object();

    if (begin_object(d))
        return 1;
    out_printf(out_file, "<<\n");
    out_printf(out_file, "/Type /Encoding\n");
    out_printf(out_file, "/Differences ");
    for (const char *piece : kEncoding)
        out_printf(out_file, "%s", piece);
    out_printf(out_file, "]");
    out_printf(out_file, ">>\n");
    end_object();

    // Two pages or more: compress ahead on worker threads.
    const unsigned cpus = std::thread::hardware_concurrency();
    const unsigned workers = cpus > 1 ? std::min(image_workers, cpus) : 0;
    if (workers > 0 && d.page_list.size() > 1 && static_cast<long long>(d.page_list.size()) == pages) {
        try {
            d.ahead.reset(new ImageAhead(d.files, std::move(d.page_list), d.paletteFlag, d.jpegQuality,
                                         flate_best ? 9 : 6, workers));
        } catch (const std::exception &) {
            d.ahead.reset();
        }
    }
    for (long long i = 0; i < pages; ++i) {
        if ((r = write_page(d)))
            return r;
        // A full disk fails every later write as well: stop early.
        if (out_error)
            return 1;
    }
    // next_page does not close the last file after its final directory, so it is closed here.
    if (d.tif) {
        TIFFClose(d.tif);
        d.tif = nullptr;
    }
    d.ahead.reset();

    // The info dictionary is the last object, so the trailer's /Info is obj_count.
    if (begin_object(d))
        return 1;
    const std::string date = creation_date();
    out_printf(out_file, "<<\n");
    out_printf(out_file, "/Title (%s)\n", pdf_title ? pdf_title : "");
    out_printf(out_file, "/Subject (%s)\n", pdf_subject ? pdf_subject : "");
    out_printf(out_file, "/Author (%s)\n", pdf_author ? pdf_author : "");
    out_printf(out_file, "/Keywords (%s)\n", pdf_keywords ? pdf_keywords : "");
    out_printf(out_file, "/Creator (Veltro)\n");
    out_printf(out_file, "/Producer (Veltro)\n");
    out_printf(out_file, "/CreationDate (%s)\n", date.c_str());
    out_printf(out_file, ">>\n");
    end_object();

    // Offset of "xref" itself, which startxref at the end points to.
    off_t xref = out_tell(out_file);
    out_printf(out_file, "xref\n");
    // One subsection from object 0 to obj_count. Entry 0 is the head of the free list, with
    // generation 65535.
    out_printf(out_file, "0 %d\n", d.obj_count + 1);
    out_printf(out_file, "0000000000 65535 f \n");
    // A failed write leaves no valid positions; pdf_dump reports it as a write error.
    if (out_error)
        return 1;
    for (long long offset : d.offsets) {
        char entry[21];
        if (pdf_xref_entry(entry, offset) != 0) {
            printf("ERROR: PDF file too large: object offset %lld does not fit the 10 digits of "
                   "the cross-reference table\n",
                   offset);
            return 1;
        }
        // Writes the 20 characters of the entry without the terminating NUL that snprintf added.
        out_write(entry, 20);
    }
    out_printf(out_file, "trailer\n");
    out_printf(out_file, "<<\n");
    out_printf(out_file, "/Size %d\n", d.obj_count + 1);
    out_printf(out_file, "/Root 1 0 R\n");
    out_printf(out_file, "/Info %d 0 R\n", d.obj_count);
    out_printf(out_file, ">>\n");
    out_printf(out_file, "startxref\n");
    out_printf(out_file, "%lld\n", static_cast<long long>(xref));
    out_printf(out_file, "%%%%EOF\n");
    return 0;
}

// Clears the four info strings through their setters, on every way out of pdf_dump.
void free_info_strings()
{
    set_pdf_title(nullptr);
    set_pdf_subject(nullptr);
    set_pdf_author(nullptr);
    set_pdf_keywords(nullptr);
}

} // namespace

// Accepts offsets from 0 to 9999999999, the most that ten digits hold, and returns -1 for others.
// Offset 1234 gives "0000001234 00000 n \n", 20 characters plus the NUL in 21 bytes.
int pdf_xref_entry(char buf[21], long long offset)
{
    if (offset < 0 || offset > 9999999999LL)
        return -1;
    snprintf(buf, 21, "%010lld 00000 n \n", offset);
    return 0;
}

int pdf_dump(const char *pdfPath, int nFiles, const char *const *files, int jpegQuality,
             int paletteFlag, const char *textPath)
{
    Dump d;
    d.files = files;
    // A null list or a negative count leaves no page files to write.
    d.nFiles = files ? std::max(nFiles, 0) : 0;
    d.jpegQuality = jpegQuality;
    d.paletteFlag = paletteFlag;
    // When the text file cannot be opened, text stays null and pages get no text layer.
    if (textPath)
        d.text = fopen(textPath, "r");
    // The handlers stay installed for the whole process, not only for this call.
    TIFFSetErrorHandler(tiff_error_handler);
    TIFFSetWarningHandler(tiff_warning_handler);
    reset_page_fields();
    out_through_flate = 0;
    flate_is_open = 0;
    if (!pdfPath) {
        free_info_strings();
        return 1;
    }
    OutputMark mark;
    {
        // Built before fopen and given the descriptor right after it. When fopen fails, fd -1
        // leaves mark unopened, so no later removal touches the path. The block ends the opening
        // before anything is written.
        OutputOpening opening(pdfPath, &mark);
        out_file = fopen(pdfPath, "wb");
        opening.opened(out_file ? fileno(out_file) : -1);
    }
    if (!out_file) {
        printf("ERROR: Unable to open PDF file for writing? Please check if still opened!\n");
        free_info_strings();
        return 1;
    }
    // Clears any error left by an earlier document before this one is written.
    out_reset_error();
    // Large blocks: the data leaves in 16 KB pieces and lines in many small ones.
    setvbuf(out_file, nullptr, _IOFBF, 1 << 16);

    int r = write_document(d);
    free_info_strings();
    // A stream left open by a failure is finished into the file that is deleted below.
    if (flate_is_open)
        stream_flate_close();
    out_through_flate = 0;
    // Frees a DCT buffer that a failed page may have left behind.
    if (dct_buffer) {
        free(dct_buffer);
        dct_buffer = nullptr;
    }
    // out_error is checked only after out_close, so a failure of the final flush also counts as a
    // write error.
    out_close();
    if (out_error) {
        printf("ERROR: Unable to write PDF file '%s' completely (disk full?)\n", pdfPath);
        // An earlier nonzero code from write_document is kept; only a success becomes 1.
        if (r == 0)
            r = 1;
    }
    out_reset_error();
    // Never a device such as /dev/full, a link or what it leads to: only the file made here.
    if (r != 0)
        remove_output_written_by_run(pdfPath, mark);
    return r;
}
