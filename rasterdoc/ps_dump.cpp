/*
 * Writes TIFF page files as one DSC PostScript or EPS document through the out_stream layer.
 * ps_dump opens the output and makes a counting pass over every file to total the pages, find the
 * largest box and set a colour flag. It then writes the header and prolog, and walks the pages
 * forward again, handing each one to write_page. write_page asks tiff_layout how the page is laid
 * out, writes the page setup and image dictionary, and streams the rows through Flate or the DCT
 * compressor. The file-scope page holds the open TIFF, its ledger and its row buffers, so ps_exit
 * can release them on any failure.
 */
#include "ps_dump.h"

#include "dct_memory.h"
#include "out_stream.h"
#include "tiff_layout.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

const char *ps_title = nullptr;

namespace {

// What a page holds while it is written; released before the process ends on a failure.
struct PageState {
    // Null between files: ps_dump keeps at most one file open here, and release_page closes it.
    TIFF *tif = nullptr;
    PageLedger ledger;  // what the pages of tif read so far cost
    // Allocated by write_page for each page and freed at the end of that page.
    ImageRows rows;
};
PageState page;

// Closes only a non-null tif and then nulls it, so the page walk and ps_exit can both call it
// whatever state the page is in.
void release_page()
{
    if (page.tif)
        TIFFClose(page.tif);
    page.tif = nullptr;
    page.rows.release();
}

// Ends the process: the output keeps what was written so far.
[[noreturn]] void ps_exit(int status)
{
    release_page();
    // An open Flate stream is closed before out_close, so a failure in the middle of a page still
    // ends that stream.
    if (flate_is_open)
        stream_flate_close();
    free(dct_buffer);
    dct_buffer = nullptr;
    out_close();
    out_reset_error();
    fflush(stdout);
    exit(status);
}

const char *name_of(const char *file)
{
    return file ? file : "(null)";
}

// The Title comment must stay one comment line of bounded length.
std::string title_text(int nFiles, const char *const *files)
{
    // With no ps_title and files {"a.tif"} the title is a.tif; with no files, or a null first
    // name, it is empty.
    std::string t = ps_title ? ps_title : (nFiles > 0 && files[0] ? files[0] : "");
    if (t.size() > 1024)
        t.resize(1024);
    // A newline in a file name would otherwise start a new DSC line.
    for (char &c : t)
        if (static_cast<unsigned char>(c) < 32)
            c = '?';
    return t;
}

// Writes page n from the directory page.tif has selected; box_w and box_h are used only for
// setpagedevice outside EPS mode. Every failure ends the process through ps_exit.
void write_page(long n, int box_w, int box_h, const char *name, int jpegQuality, int indexedFlag,
                int eps_mode)
{
    // checked_page_size reads the tf_ globals this call fills, so it must come first.
    read_size_fields(page.tif);
    LayoutRequest request;
    request.format = "PS";
    request.file = name;
    request.jpeg_quality = jpegQuality;
    request.indexed = indexedFlag != 0;
    request.ledger = &page.ledger;
    const TiffLayout layout = tiff_layout(page.tif, request);
    if (layout.result) {
        printf("%s", layout.message.c_str());
        ps_exit(1);
    }
    PageSize size;
    if (checked_page_size("PS", name, &size))
        ps_exit(1);
    // allocate returns 1 when the decode buffer fails and 2 when the written row fails; ps_exit
    // never returns, so neither case falls through.
    switch (page.rows.allocate(layout)) {
    case 1:
        printf("ERROR: Out of memory in malloc() for palette_bufsize (%lld)\n", static_cast<long long>(layout.scanline));
        ps_exit(1);
    case 2:
        printf("ERROR: Out of memory in malloc() for tf_bytesperrowin (%lld)\n", static_cast<long long>(layout.row_size));
        ps_exit(1);
    }

    flate_is_open = 0;
    // Each %% in a format prints one %, so "%%%%Page" becomes the DSC comment %%Page.
    out_printf(out_file, "%%%%Page: %ld %ld\n", n, n);
    out_printf(out_file, "%%%%BeginPageSetup\n");
    // EPS pages get no setpagedevice.
    if (eps_mode == 0)
        out_printf(out_file, "<< /PageSize [%d %d] /ImagingBBox null /Policies << /PageSize 3 >> >> setpagedevice\n",
                   box_w, box_h);
    out_printf(out_file, "%%%%EndPageSetup\n");
    out_printf(out_file, "/PSave save def\n");
    // Binds systemdict's setcolorspace and image under their own names in userdict, so the page
    // reaches the system operators even if the plain names were redefined.
    if (eps_mode > 1) {
        out_printf(out_file, "userdict begin\n");
        out_printf(out_file, "/sys_setcolorspace systemdict /setcolorspace get def\n");
        out_printf(out_file, "/sys_image systemdict /image get def\n");
        out_printf(out_file, "end\n");
    }
    const char *setcolorspace = eps_mode > 1 ? "sys_setcolorspace" : "setcolorspace";

    const char *decode;
    if (layout.palette && layout.expand) {
        out_printf(out_file, "/DeviceRGB %s\n", setcolorspace);
        decode = "/Decode [0 1 0 1 0 1]\n";
    } else if (layout.palette) {
        out_printf(out_file, "[ /Indexed /DeviceRGB 255 <\n");
        // Always 256 entries of six hex digits; a line break follows every 24th entry except the
        // last, so ">" closes the final line.
        for (int i = 0; i < 256; ++i) {
            out_printf(out_file, "%02x%02x%02x", layout.pal[0][i], layout.pal[1][i], layout.pal[2][i]);
            if ((i + 1) % 24 == 0 && i != 255)
                out_printf(out_file, "\n");
        }
        out_printf(out_file, "> ] %s\n", setcolorspace);
        decode = "/Decode [0 255]\n";
    } else if (layout.components == 1) {
        out_printf(out_file, "/DeviceGray %s\n", setcolorspace);
        decode = "/Decode [0 1]\n";
    } else if (layout.components == 3) {
        out_printf(out_file, "/DeviceRGB %s\n", setcolorspace);
        decode = "/Decode [0 1 0 1 0 1]\n";
    } else {
        out_printf(out_file, "/DeviceCMYK %s\n", setcolorspace);
        decode = "/Decode [0 1 0 1 0 1 0 1]\n";
    }

    // Each pixel is one user unit scaled to points; ImageMatrix flips y so that TIFF row 0 lands
    // at the top of the image.
    out_printf(out_file, "%f %f scale\n", size.sx, size.sy);
    out_printf(out_file, "<<\n");
    out_printf(out_file, "/ImageType 1\n");
    out_printf(out_file, "/ImageMatrix [1 0 0 -1 0 %ld]\n", static_cast<long>(layout.length));
    out_printf(out_file, "/Width %ld\n", static_cast<long>(layout.width));
    out_printf(out_file, "/Height %ld\n", static_cast<long>(layout.length));
    out_printf(out_file, "/BitsPerComponent %d\n", layout.bits);
    out_printf(out_file, "%s", decode);

    const bool dct = layout.filter == ImageFilter::Dct;
    const size_t row_size = layout.row_size;
    dct_width = static_cast<int>(layout.width);
    dct_height = static_cast<int>(layout.length);
    dct_components = layout.components;
    dct_quality = jpegQuality;
    if (dct)
        out_printf(out_file, "/DataSource currentfile /DCTDecode filter\n");
    else
        out_printf(out_file, "/DataSource currentfile /FlateDecode {filter} stopped {showL3Error} if\n");
    out_printf(out_file, eps_mode > 1 ? ">> sys_image\n" : ">> image\n");
    // max(length, 1) keeps a zero-height page from dividing by zero.
    if (dct && row_size > SIZE_MAX / 2 / std::max<uint64_t>(layout.length, 1)) {
        printf("ERROR: Out of memory for DCT (JPEG) Compression, please use Deflate instead\n");
        ps_exit(1);
    }
    if (dct) {
        // Row by row into the compressor: no buffer of the whole image.
        RowReader reader{page.tif, &layout, &page.rows};
        if (dct_write_rows(next_image_row, &reader))
            ps_exit(1);
    } else {
        // Each row is read, inverted or composited as the layout asks, and fed to the stream; the
        // stream is closed after the last row.
        for (uint32_t y = 0; y < layout.length; ++y) {
            read_image_row(page.tif, y, layout, page.rows);
            stream_flate(page.rows.row, row_size);
        }
        stream_flate_close();
    }

    out_printf(out_file, "\n%%%%%%%%%%%%%%%%%%\n");
    out_printf(out_file, "showpage\n");
    out_printf(out_file, "PSave restore\n");
    out_printf(out_file, "%%%%PageTrailer\n");
    // Only the rows are freed: the TIFF stays open for the file's next page.
    page.rows.release();
}

} // namespace

int ps_dump(const char *psPath, int nFiles, const char *const *files, int jpegQuality, int indexedFlag,
            int eps_mode)
{
    // Null files become zero files: a document with no pages.
    if (!files)
        nFiles = 0;
    reset_page_fields();
    out_through_flate = 0;
    flate_is_open = 0;
    // A null path fails like an unopenable one, returning 1 before anything is written.
    out_file = psPath ? fopen(psPath, "wb") : nullptr;
    if (!out_file) {
        printf("ERROR: Unable to open PS file for writing? Please check if still opened!\n");
        return 1;
    }
    out_reset_error();
    // Large blocks: the data leaves in 16 KB pieces and lines in many small ones.
    setvbuf(out_file, nullptr, _IOFBF, 1 << 16);

    // Counting pass: pages, the box of the largest width and height of all pages, and the
    // colour flag of the first pages.
    long pages = 0;
    int box_w = 0, box_h = 0;
    bool colour = false;
    for (int i = 0; i < nFiles; ++i) {
        page.tif = files[i] ? TIFFOpen(files[i], "r") : nullptr;
        if (!page.tif) {
            printf("PS Dump Error: Unable to read input file '%s'\n", name_of(files[i]));
            ps_exit(3);
        }
        const uint16_t photometric = tiff_photometric(page.tif);
        if (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK)
            colour = true;
        long n = 0;
        // Counts directories: with 3 in a file, selecting 2 and 3 succeeds and selecting 4 fails,
        // so n ends at 3.
        do {
            read_size_fields(page.tif);
            PageSize size;
            if (checked_page_size("PS", name_of(files[i]), &size))
                ps_exit(1);
            box_w = std::max(box_w, size.box_width());
            box_h = std::max(box_h, size.box_height());
            ++n;
        } while (tiff_select_page(page.tif, n + 1));
        pages += n;
        release_page();
    }
    // The pages are measured again as they are written, from the same start: a directory without
    // a resolution takes the one read last in both passes alike.
    reset_page_fields();
    // Checked after counting, so an EPS error happens before any header is written.
    if (eps_mode > 0 && pages > 1) {
        printf("Error: EPS output is only possible for single page input\n");
        ps_exit(1);
    }

    out_printf(out_file, eps_mode > 0 ? "%%!PS-Adobe-3.0 EPSF-3.0\n" : "%%!PS-Adobe-3.0\n");
    out_printf(out_file, "%%%%Title: (LowRes of %s)\n", title_text(nFiles, files).c_str());
    out_printf(out_file, "%%%%Creator: (%s)\n", "Morvex/Plend");
    out_printf(out_file, "%%%%BoundingBox: 0 0 %d %d\n", box_w, box_h);
    out_printf(out_file, "%%%%CreationDate: (%s)\n", creation_date().c_str());
    out_printf(out_file, "%%%%Pages: %ld\n", pages);
    out_printf(out_file, colour ? "%%%%DocumentProcessColors: Cyan Magenta Yellow Black\n"
                                : "%%%%DocumentProcessColors: Black\n");
    out_printf(out_file, "%%%%LanguageLevel: 3\n");
    out_printf(out_file, "%%%%EndComments\n\n");

    out_printf(out_file, "%%%%BeginProlog\n");
    out_printf(out_file, "%%%%BeginProcSet: PLEND_ShowL3Error 1.0 1\n");
    out_printf(out_file, "<00> cvn {} def <04> cvn {} def <1b> cvn {} def\n");
    // Prints the message, ejects the page and quits the job.
    out_printf(out_file, "/showL3Error {initgraphics 20 100 moveto /Times-Roman findfont 18 scalefont setfont\n");
    out_printf(out_file, "(*** Unable to print: This printer does not handle Level 3 PostScript ***) show showpage quit} bind def\n");
    out_printf(out_file, "%%%%EndProcSet\n");
    out_printf(out_file, "%%%%EndProlog\n\n");

    int file_index = 0;
    long page_in_file = 1;
    for (long n = 1; n <= pages; ++n) {
        for (;;) {
            // Running past the last file means the files now hold fewer pages than the counting
            // pass found.
            if (file_index >= nFiles) {
                printf("ERROR: Page files changed while the PS file was written\n");
                ps_exit(3);
            }
            const char *name = files[file_index];
            // Each file stays open from its first page to its last: the walk goes forward.
            if (!page.tif) {
                page.tif = name ? TIFFOpen(name, "r") : nullptr;
                // The ledger accounts for the pages of one tif, so it starts fresh with each file.
                page.ledger = PageLedger();
                if (!page.tif) {
                    printf("PS Dump Error: Unable to read input file %s\n", name_of(name));
                    ps_exit(3);
                }
            }
            // Example with files of 2 and 1 pages: pages 1 and 2 come from file 0. Selecting its
            // page 3 fails, so file 0 is closed and page 3 is page 1 of file 1.
            if (tiff_select_page(page.tif, page_in_file++))
                break;
            release_page();
            ++file_index;
            page_in_file = 1;
        }
        write_page(n, box_w, box_h, name_of(files[file_index]), jpegQuality, indexedFlag, eps_mode);
        // A full disk fails every later write as well: stop early.
        if (out_error)
            break;
    }

    release_page();
    // The trailer is written only when no write has failed; out_close may still report an error
    // afterwards.
    if (!out_error) {
        out_printf(out_file, "%%%%Trailer\n");
        out_printf(out_file, "%%%%EOF\n");
    }
    out_close();
    int result = 0;
    if (out_error) {
        // psPath is not null here, since a null path returned earlier.
        printf("ERROR: Unable to write PS file '%s' completely (disk full?)\n", psPath);
        result = 1;
    }
    // Clears the error flag so that the next call starts clean.
    out_reset_error();
    return result;
}
