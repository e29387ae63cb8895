// Hidden text layer of a rastered PDF page, written into the page's content stream.
#ifndef RASTERDOC_TEXT_LAYER_H
#define RASTERDOC_TEXT_LAYER_H

#include <cstdio>

// Writes the layer of the next page from `text` through out_printf (compressed with the
// content stream): the lines up to and including the next "ENDPAGE" line, or to the end of
// the file. Each text line is "[x y a b c d e f] (text) ...", drawn in /F1 inside an empty
// clip so that it is searchable but never shown. A line whose text is not one balanced PDF
// string, or whose numbers are not all finite, is skipped with a message naming it by its
// number in the file; *lines counts the lines read so far and carries over between pages.
void write_text_layer(FILE *text, long *lines);

// Inverse of the PDF matrix m (a b c d e f). The caller makes sure that a*d - b*c != 0.
void invert_matrix(float result[6], const float m[6]);
// Maps (x, y) through the linear part of m, without the translation.
void transform_point(float *x, float *y, const float m[6]);

#endif
