// Rastered PDF writer: one PDF 1.3 document whose pages are the images of TIFF page files.
#ifndef RASTERDOC_RASTERDOC_H
#define RASTERDOC_RASTERDOC_H

#include <cstddef>

// Writes pdfPath from the directories of `files` (nFiles TIFF paths, in order), one page
// per directory. jpegQuality 0 compresses images with Flate, any other value is the JPEG
// quality for 8-bit images; paletteFlag 1 keeps palette images indexed, 0 expands them to
// RGB; textPath is an optional file of hidden page text, or null.
// Result: 0 written; 1 no path, output not creatable or not completely written, memory,
// invalid palette, unreadable strip or one larger than its file, JPEG failure; 3 a page file
// cannot be opened; 99 a page file is LZW-compressed or has a layout the writer cannot
// represent (tiff_layout decides which). On every failure after
// the output was created, the output is closed and deleted when output_written_by_run
// (own_output.h) allows it: a regular file at the path itself that this call opened.
int pdf_dump(const char *pdfPath, int nFiles, const char *const *files, int jpegQuality,
             int paletteFlag, const char *textPath);

// One cross-reference entry for an object at `offset`: 20 bytes plus a NUL into buf.
// Returns -1 (buf untouched) when the offset is negative or needs more than 10 digits.
int pdf_xref_entry(char buf[21], long long offset);

#endif
