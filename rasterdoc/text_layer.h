// Hidden text layer of a rastered PDF page, written into the page's content stream.
#ifndef RASTERDOC_TEXT_LAYER_H
#define RASTERDOC_TEXT_LAYER_H

#include <cstdio>

// Writes the layer of the next page from `text` through out_printf (compressed with the
// content stream).
void write_text_layer(FILE *text);

#endif
