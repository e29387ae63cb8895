// Tarnel's own window icon, drawn in code.
#ifndef TARNEL_ICON_H
#define TARNEL_ICON_H

class Fl_RGB_Image;

// A 32 x 32 picture of two offset pages, one red and one blue. Built on first use; lives
// until the process ends.
const Fl_RGB_Image *program_icon();

#endif
