// The main window's position and size, kept from one run to the next in a small text file
// beside the program.
#ifndef TARNEL_VIEW_PARAMS_H
#define TARNEL_VIEW_PARAMS_H

#include <string>

struct ViewGeometry {
    int x, y, w, h;
};

std::string view_param_file(const std::string &folder);
// Reads x, y, w, h. 1 when the file can't be opened; else 0 and *valid tells whether the
// values pass the plausibility test.
int read_view_params(const char *path, ViewGeometry *g, bool *valid);
// Keeps a restored window inside the screen's work area.
ViewGeometry clamp_to_work_area(ViewGeometry g, int wx, int wy, int ww, int wh);
// Writes "x y w h time"; 0 always, a file that can't be written is skipped silently.
int write_view_params(const char *path, const ViewGeometry &g, long when);

int load_view_params();
int save_view_params();

#endif
