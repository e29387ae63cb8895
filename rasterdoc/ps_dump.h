// PostScript and EPS writer of the same TIFF page files that pdf_dump turns into a PDF.
#ifndef RASTERDOC_PS_DUMP_H
#define RASTERDOC_PS_DUMP_H

// Shown in the Title comment as "LowRes of <ps_title>"; while null, the first input file's
// name is shown. Owned by the caller.
extern const char *ps_title;

// Writes psPath as a DSC 3.0 PostScript document (eps_mode 0) or a one-page EPS file
// (eps_mode 1; above 1 the pages call setcolorspace and image through names bound from
// systemdict), one page per directory of `files`. jpegQuality 0 compresses with Flate, any
// other value is the JPEG quality for 8-bit pages; indexedFlag nonzero keeps palette pages
// indexed, 0 expands them to RGB.
// Result: 0 written; 1 the output cannot be created or was not completely written. Every
// other failure prints its message and ends the process: status 3 for an unreadable page
// file, 1 for everything else (more than one page for EPS, a page the writer cannot
// represent, memory, JPEG compression).
int ps_dump(const char *psPath, int nFiles, const char *const *files, int jpegQuality, int indexedFlag,
            int eps_mode);

#endif
