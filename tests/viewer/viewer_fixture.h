// Shared test set-up for the viewer: RGB TIFF pages made with libtiff,
// the viewer's windows built once, and slots loaded straight through the page raster store.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <tiffio.h>

#include <FL/Fl_Button.H>

#include "app.h"
#include "blink_view.h"
#include "page_store.h"
#include "slots.h"
#include "windows.h"

#include "temp_dir.h"

// An 8-bit RGB page, one row per strip, whose every pixel is (r, g, b).
inline bool write_rgb_tiff(const std::string &path, int w, int h, unsigned char r,
                           unsigned char g, unsigned char b) {
  TIFF *t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
  std::vector<unsigned char> row(static_cast<size_t>(w) * 3);
  for (int x = 0; x < w; x++) {
    row[x * 3] = r;
    row[x * 3 + 1] = g;
    row[x * 3 + 2] = b;
  }
  bool ok = true;
  for (int y = 0; y < h && ok; y++) ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
  TIFFClose(t);
  return ok;
}

// The builders in start-up order; widgets live for the whole test program, as in the viewer.
inline void build_windows() {
  if (main_window) return;
  main_window = make_main_window();
  goto_window = make_goto_window();
  welcome_window = make_welcome_window();
  make_progress_window();
  make_blink_control_window();
}

// Slot base names inside dir, as start-up makes them elsewhere; page changes render there.
inline void set_temp_bases(const TempDir &dir) {
  for (int j = 0; j < 4; j++) {
    free(temp_base[j]);
    temp_base[j] = strdup(dir.file("base" + std::to_string(j)).c_str());
  }
}
inline void clear_temp_bases() {
  for (char *&base : temp_base) {
    free(base);
    base = nullptr;
  }
}

// Loads path into slot i as slot loading would, without the drop handler.
inline bool load_slot(int i, const std::string &path) {
  blink_view->image_[i] = open_page_image(path.c_str());
  if (!blink_view->image_[i]) return false;
  blink_view->path_[i] = strdup(path.c_str());
  blink_view->raster_w_[i] = blink_view->raster_h_[i] = 0;
  blink_view->dirty_ = 1;
  if (loaded_count < i + 1) loaded_count = i + 1;
  return true;
}

// Empties every slot and puts the shared state back to how start-up leaves it.
inline void reset_viewer() {
  for (int i = 0; i < 4; i++) blink_view->release_slot(i);
  blink_view->init(main_window);
  blink_view->set_zoom(3);
  button_zoom = 3;
  loaded_count = 0;
  current_page = 1;
  tick_count = 0;
  busy = 0;
  page_ok = 0;
  rerendering = 0;
  for (Fl_Button *b : slot_buttons) {
    b->color(FL_GRAY);
    b->labelcolor(FL_BLACK);
    b->deactivate();
  }
  zoom_in_button->activate();
  zoom_out_button->activate();
}
