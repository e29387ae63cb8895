/*
 * Builds the program's 32 by 32 RGB icon on the first call and returns the same image afterwards:
 * the pixel buffer is filled grey, then two ruled sheets are painted into it, the blue one first
 * and the red one over it.
 */
#include "icon.h"

#include <FL/Fl_RGB_Image.H>

namespace {
const int icon_size = 32;
unsigned char icon_pixels[icon_size * icon_size * 3];

// Paints a 17 by 22 sheet with its corner at (x0, y0). The red sheet at (12, 8) reaches x 28 and y
// 29, so it stays inside the 32-pixel buffer.
void paint_page(int x0, int y0, unsigned char r, unsigned char g, unsigned char b) {
  for (int y = y0; y < y0 + 22; y++)
    for (int x = x0; x < x0 + 17; x++) {
      const bool edge = x == x0 || x == x0 + 16 || y == y0 || y == y0 + 21;
      // Text lines on the sheet every third row.
      const bool line = !edge && x > x0 + 2 && x < x0 + 14 && (y - y0) % 3 == 0 && y > y0 + 2;
      unsigned char *p = icon_pixels + (y * icon_size + x) * 3;
      p[0] = edge || line ? r : 255;
      p[1] = edge || line ? g : 255;
      p[2] = edge || line ? b : 255;
    }
}
}  // namespace

const Fl_RGB_Image *program_icon() {
  static Fl_RGB_Image *icon = nullptr;
  // The buffer is painted only once, so every caller gets the same image.
  if (!icon) {
    for (unsigned char &c : icon_pixels) c = 96;
    paint_page(3, 3, 30, 60, 200);
    paint_page(12, 8, 200, 30, 30);
    icon = new Fl_RGB_Image(icon_pixels, icon_size, icon_size, 3);
  }
  return icon;
}
