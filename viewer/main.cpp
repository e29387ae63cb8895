// Tarnel: flickers between up to four dropped PDF, TIFF or JPEG pages.
#include <FL/Fl.H>

#include "app.h"

int main(int argc, char **argv) {
  if (start_viewer(argc, argv) != 0) return 1;
  Fl::run();
  finish_viewer();
  return 0;
}
