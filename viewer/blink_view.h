// The view of the main window: four slots shown one at a time, with shared pan and zoom.
#ifndef TARNEL_BLINK_VIEW_H
#define TARNEL_BLINK_VIEW_H

#include <FL/Fl_Widget.H>

struct PageImage;
struct CheckRecord;
class Fl_Window;

// Source pixels per screen pixel for each zoom level (index 0 unused).
extern const int view_step[5];

// What the view asks of the windows around it; the main window's builder gives it one.
// Without one, the view changes only itself.
class BlinkViewHost {
public:
  virtual ~BlinkViewHost() = default;
  // Page Up and Page Down: the page change of the "Next" and "Prev" buttons.
  virtual void next_page() = 0;
  virtual void previous_page() = 0;
  // Press and drag on the view: the Goto Page dialog to the front, when it is shown.
  virtual void raise_goto_dialog() = 0;
  // End of a drag: the Goto Page text back to "1".
  virtual void drag_ended() = 0;
  // Escape or Delete emptied the top slot; slots 0 .. remaining - 1 stay loaded.
  virtual void top_slot_dropped(int remaining) = 0;
};

class BlinkView : public Fl_Widget {
public:
  BlinkView(int x, int y, int w, int h, const char *label = nullptr)
      : Fl_Widget(x, y, w, h, label) {}

  void draw() override;
  int handle(int event) override;

  void init(Fl_Window *owner);
  // Kept across init.
  void host(BlinkViewHost *h) { host_ = h; }
  // Shows slot index when it holds an image; any other index flags a new raster only.
  void select_slot(int index);
  int current_slot() const { return current_; }
  // Automatic blink: the next loaded slot, back to 0 at the first empty one.
  void next_slot();
  void set_zoom(int level);
  // Pan for every loaded slot, held within the shown image.
  void set_pan(int x, int y);
  // Loads path into slot loaded_count.
  void load_file(const char *path);
  // Frees what slot j holds (page raster, check record, path) and leaves it empty.
  void release_slot(int j);
  // Renders every slot again at current_page; clears page_ok when a PDF lacks the page.
  void rerender_pages();

  // Per slot. raster_ is borrowed from the slot's image; image_, path_ (malloc'd) and
  // check_ (malloc'd) are owned.
  unsigned char *raster_[4] = {};
  int raster_w_[4] = {};
  int raster_h_[4] = {};
  int dirty_ = 1;
  int drag_circle_ = 0;
  PageImage *image_[4] = {};
  char *path_[4] = {};
  CheckRecord *check_[4] = {};
  int current_ = 0;
  int drag_x_ = 0, drag_y_ = 0;
  int zoom_ = 1;
  int last_zoom_ = 1;
  int dragging_ = 0;
  Fl_Window *owner_ = nullptr;

private:
  BlinkViewHost *host_ = nullptr;
  void drop_top_slot();
  void spread_pan(int x, int y);
  void raise_goto_window();
};

#endif
