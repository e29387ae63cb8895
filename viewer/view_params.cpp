/*
 * Stores and restores the main window's geometry in the file that view_param_file names inside
 * app_folder. Loading reads four integers and keeps them only if plausible. It fits them into the
 * work area of the screen that holds their corner, then resizes main_window. Saving writes the
 * window's current geometry with a time stamp. Neither touches the window while main_window is
 * null.
 */
#include "view_params.h"

#include "launch.h"
#include "windows.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// Plain concatenation, so folder must end in a separator.
std::string view_param_file(const std::string &folder) { return folder + "marlviewparam.dat"; }

// One decimal number after optional white space; false when none can be read or it does not
// fit an int (the file may come from anywhere).
static bool read_int(const char *&p, int *out) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    char *end = nullptr;
    // strtol leaves errno untouched on success, so it is cleared to tell an overflow from an
    // earlier error.
    errno = 0;
    long v = strtol(p, &end, 10);
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    p = end;
    return true;
}

int read_view_params(const char *path, ViewGeometry *g, bool *valid) {
    *valid = false;
    FILE *f = fopen(path, "r");
    if (!f) return 1;
    char text[512];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    int v[4] = {0, 0, 0, 0};
    const char *p = text;
    // Stops at the first unreadable value. The rest stay 0 and fail the test below, and a fifth
    // value such as the saved time is ignored.
    for (int i = 0; i < 4 && read_int(p, &v[i]); ++i) {}
    *g = ViewGeometry{v[0], v[1], v[2], v[3]};
    *valid = g->x > 0 && g->x < 4096 && g->y > 0 && g->y < 4096 && g->w > 0 && g->h > 0;
    return 0;
}

ViewGeometry clamp_to_work_area(ViewGeometry g, int wx, int wy, int ww, int wh) {
    if (ww <= 0 || wh <= 0) return g;
    if (g.w > ww) g.w = ww;
    if (g.h > wh) g.h = wh;
    // The size is cut first, then the window is pushed left and up, then right and down. On a
    // 1920x1040 area at 0,0, a window 400 wide at x 1800 moves to x 1520.
    if (g.x + g.w > wx + ww) g.x = wx + ww - g.w;
    if (g.y + g.h > wy + wh) g.y = wy + wh - g.h;
    if (g.x < wx) g.x = wx;
    if (g.y < wy) g.y = wy;
    return g;
}

int write_view_params(const char *path, const ViewGeometry &g, long when) {
    FILE *f = fopen(path, "w");
    if (!f) return 0;
    fprintf(f, "%d %d %d %d %ld", g.x, g.y, g.w, g.h, when);
    fclose(f);
    return 0;
}

int load_view_params() {
    ViewGeometry g{0, 0, 0, 0};
    bool valid = false;
    if (read_view_params(view_param_file(app_folder).c_str(), &g, &valid) != 0) return 1;
    if (valid && main_window) {
        int wx, wy, ww, wh;
        Fl::screen_work_area(wx, wy, ww, wh, g.x, g.y);
        g = clamp_to_work_area(g, wx, wy, ww, wh);
        main_window->resize(g.x, g.y, g.w, g.h);
    }
    return 0;
}

int save_view_params() {
    if (!main_window) return 0;
    ViewGeometry g{main_window->x(), main_window->y(), main_window->w(), main_window->h()};
    write_view_params(view_param_file(app_folder).c_str(), g, static_cast<long>(time(nullptr)));
    return 0;
}
