#include "slots.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "app.h"
#include "blink_view.h"
#include "page_store.h"
#include "windows.h"

char drop_path[DROP_PATH_SIZE];

CheckRecord *read_check_record(const char *path) {
    CheckRecord *r = static_cast<CheckRecord *>(calloc(1, sizeof(CheckRecord)));
    if (!r) return nullptr;
    FILE *f = fopen(path, "rb");
    if (!f) {
        free(r);
        return nullptr;
    }
    if (fread(r->bytes, 1, 64, f)) {}
    fclose(f);
    return r;
}

int compare_check_records(const CheckRecord *a, const CheckRecord *b) {
    if (!a || !b) return 0;
    int c = memcmp(a->bytes, b->bytes, 64);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode_uri_path(const std::string &coded) {
    std::string out;
    out.reserve(coded.size());
    for (size_t i = 0; i < coded.size(); ++i) {
        if (coded[i] != '%') {
            out += coded[i];
            continue;
        }
        // Exactly two hex digits, nothing a number parser would also take ("-0b", "0x"); a
        // coded NUL would cut the path into the name of some other file.
        const int hi = i + 2 < coded.size() ? hex_value(coded[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_value(coded[i + 2]) : -1;
        if (lo < 0 || (hi == 0 && lo == 0)) return std::string();
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string first_dropped_path(const char *text) {
    if (!text) return std::string();
    const char *p = text;
    while (*p) {
        const char *end = p;
        while (*end && *end != '\r' && *end != '\n') ++end;
        std::string line(p, end);
        p = end;
        while (*p == '\r' || *p == '\n') ++p;
        if (line.empty() || line[0] == '#') continue;
        if (line.compare(0, 7, "file://") != 0) return line;  // a plain path, taken as it is
        std::string rest = line.substr(7);
        // "file://host/path": the host part goes, the path keeps its leading "/".
        size_t slash = rest.find('/');
        if (slash == std::string::npos) continue;
        rest.erase(0, slash);
        return decode_uri_path(rest);
    }
    return std::string();
}

int drop_files_handler(int event) {
    if (event != FL_PASTE) return 0;
    // A drop while a load or a rasterizer run is under way is lost, not queued.
    if (busy) return 1;
    std::string path = first_dropped_path(Fl::event_text());
    if (path.empty() || path.size() >= sizeof drop_path) return 1;
    memcpy(drop_path, path.c_str(), path.size() + 1);
    // The file manager gets its answer only when this returns: load from the event loop.
    busy = 1;
    Fl::add_timeout(0.0, load_dropped_file);
    return 1;
}

void load_dropped_file(void *) {
    struct stat st;
    if (stat(drop_path, &st) == 0) {
        std::string path(drop_path);
        blink_view->load_file(path.c_str());
        if (loaded_count >= 1 && loaded_count <= 4) {
            for (int i = 0; i < 4; ++i) {
                if (i < loaded_count) slot_buttons[i]->activate();
                else slot_buttons[i]->deactivate();
            }
            PageImage *first = blink_view->image_[0];
            for (int i = 1; i < 4 && first; ++i) {
                if (!blink_view->image_[i]) continue;
                blink_view->image_[i]->pan_x = first->pan_x;
                blink_view->image_[i]->pan_y = first->pan_y;
            }
        }
        next_button->activate();
    }
    busy = 0;
}

static bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Releases what the slot shows before anything pumps events, so neither the tick nor draw
// can reach a freed record.
static void clear_slot_image(BlinkView *v, int slot) {
    free_page_image(v->image_[slot]);
    v->image_[slot] = nullptr;
    v->raster_[slot] = nullptr;
    v->raster_w_[slot] = 0;
    v->raster_h_[slot] = 0;
}

void BlinkView::load_file(const char *path) {
    // With all four slots loaded, the new file takes the top slot's place, but only once it
    // has loaded: until then the top slot keeps its page, which is made under a base name of
    // its own, and a file that fails to load changes nothing.
    const bool replacing = loaded_count >= 4;
    const int slot = replacing ? 3 : loaded_count;
    if (!replacing) {
        clear_slot_image(this, slot);
        free(check_[slot]);
        check_[slot] = nullptr;
    }
    if (!temp_base[slot]) return;
    const std::string base = replacing ? replacement_base_name(temp_base[slot]) : std::string(temp_base[slot]);
    const std::string page = page_tiff_name(base);
    PageImage *img = nullptr;
    bool copy = false, pdf = false;
    if (!is_regular_file(path)) {
        // A folder, FIFO or device: opening it could block the window.
        show_alert("Unable to load file, no supported format\n");
        return;
    }
    // A TIFF or JPEG slot follows its file, through a copy under the page name while the file
    // needs one; the drop alone tells the user what it refuses.
    if (tiff_needs_restrip(path)) {
        img = open_page_image_copying(path, page.c_str());
        copy = true;
    } else if (is_pdf_file(path)) {
        rasterize_pdf_page(path, base.c_str(), current_page, progress_window_run());
        if (file_exists(page)) img = open_page_image(page.c_str());
        pdf = true;
    } else {
        img = open_page_image_copying(path, page.c_str());
    }
    // A replacement's page takes the slot's name once it has opened, and its record follows the
    // page there: a later replacement made under the name it leaves must not reach the slot
    // before that one has loaded. When that fails, the load has failed: the slot keeps the page
    // it shows.
    if (img && replacing && !page_image_rename(img, page_tiff_name(temp_base[slot]).c_str())) {
        free_page_image(img);
        img = nullptr;
    }
    if (!img) {
        unlink(page.c_str());
        show_alert(copy  ? "Unable to load file, no valid TIFF\n"
                   : pdf ? "Unable to load file, no valid PDF\n"
                         : "Unable to load file, no supported format\n");
        return;
    }
    if (replacing) {
        clear_slot_image(this, slot);
        free(check_[slot]);
        check_[slot] = nullptr;
        if (current_ == slot) current_ = 0;
    }
    image_[slot] = img;
    // The record lies beside the slot's page, under the slot's own name.
    check_[slot] = pdf ? read_check_record(check_record_name(temp_base[slot]).c_str()) : nullptr;
    raster_w_[slot] = 0;
    raster_h_[slot] = 0;
    dirty_ = 1;
    free(path_[slot]);
    path_[slot] = strdup(path);
    loaded_count = slot + 1;
}

void BlinkView::rerender_pages() {
    rerendering = 1;
    page_ok = 1;
    for (int i = 0; i < loaded_count && i < 4; ++i) {
        if (!path_[i]) continue;
        std::string page = temp_base[i] ? page_tiff_name(temp_base[i]) : std::string();
        if (temp_base[i] && is_pdf_file(path_[i])) {
            clear_slot_image(this, i);
            rasterize_pdf_page(path_[i], temp_base[i], current_page, progress_window_run());
            // The page is deleted before every run: absent now means no such page.
            bool written = file_exists(page);
            if (written) image_[i] = open_page_image(page.c_str());
            free(check_[i]);
            check_[i] = read_check_record(check_record_name(temp_base[i]).c_str());
            if (!written) page_ok = 0;
        } else if (image_[i] && image_[i]->copy && strcmp(image_[i]->path, path_[i]) == 0) {
            // The slot keeps its file, also while that does not open (cut short by a rewrite):
            // it shows grey then, and its page once the file opens again.
            reopen_page_image(image_[i]);
            raster_[i] = nullptr;
        } else {
            // Another kind of file than the slot was loaded with (a PDF no more).
            clear_slot_image(this, i);
            if (!page.empty()) image_[i] = open_page_image_copying(path_[i], page.c_str());
        }
        raster_w_[i] = 0;
        raster_h_[i] = 0;
    }
    dirty_ = 1;
    rerendering = 0;
}
