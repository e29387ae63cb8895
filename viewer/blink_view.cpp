#include "blink_view.h"

#include <cstdlib>

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include "app.h"
#include "launch.h"
#include "page_store.h"

const int view_step[5] = {1, 1, 2, 4, 8};

void BlinkView::init(Fl_Window *owner) {
  owner_ = owner;
  for (int i = 0; i < 4; i++) {
    raster_[i] = nullptr;
    raster_w_[i] = 0;
    raster_h_[i] = 0;
    image_[i] = nullptr;
    path_[i] = nullptr;
    check_[i] = nullptr;
  }
  dragging_ = 0;
  drag_x_ = 0;
  drag_y_ = 0;
  dirty_ = 1;
  zoom_ = 1;
  last_zoom_ = 1;
  drag_circle_ = 0;
  current_ = 0;
}

void BlinkView::select_slot(int index) {
  if (index < 0 || index > 3 || index == current_) return;
  dirty_ = 1;
  if (image_[index]) current_ = index;
}

void BlinkView::next_slot() {
  current_++;
  if (current_ >= 4 || !image_[current_]) current_ = 0;
  if (image_[current_]) dirty_ = 1;
}

void BlinkView::set_zoom(int level) {
  if (level < 1 || level > 4) return;
  zoom_ = level;
  dirty_ = 1;
}

void BlinkView::set_pan(int x, int y) {
  const PageImage *shown = image_[current_];
  if (!shown) return;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  if (x > shown->width) x = shown->width;
  if (y > shown->height) y = shown->height;
  spread_pan(x, y);
  dirty_ = 1;
}

// Every loaded slot shares one pan so the slots stay aligned while they blink.
void BlinkView::spread_pan(int x, int y) {
  for (int i = 0; i < loaded_count && i < 4; i++) {
    if (!image_[i]) continue;
    image_[i]->pan_x = x;
    image_[i]->pan_y = y;
  }
}

void BlinkView::raise_goto_window() {
  if (host_) host_->raise_goto_dialog();
}

void BlinkView::release_slot(int j) {
  free_page_image(image_[j]);
  image_[j] = nullptr;
  raster_[j] = nullptr;
  free(check_[j]);
  check_[j] = nullptr;
  free(path_[j]);
  path_[j] = nullptr;
}

void BlinkView::drop_top_slot() {
  if (loaded_count <= 0) return;
  const int n = --loaded_count;
  release_slot(n);
  if (host_) host_->top_slot_dropped(n);
  current_ = 0;
}

void BlinkView::draw() {
  fl_push_clip(x(), y(), w(), h());
  fl_rectf(x(), y(), w(), h(), 127, 127, 127);
  const int c = current_;
  if (dirty_ || raster_w_[c] != w() || raster_h_[c] != h()) {
    PageImage *im = image_[c];
    if (im && last_zoom_ > 1 && zoom_ == 1) {
      // Back to full resolution: decode a band around the view once, so that panning
      // nearby finds its rows cached.
      const int saved = im->pan_y;
      im->pan_y = saved - h() / 2 < 0 ? 0 : saved - h() / 2;
      render_view_raster(im, w(), h(), -2);
      // The band's render may have found the page changed and opened it again at a new size.
      im->pan_y = saved < im->height ? saved : im->height;
    }
    raster_[c] = render_view_raster(im, w(), h(), view_step[zoom_]);
    raster_w_[c] = w();
    raster_h_[c] = h();
    dirty_ = 0;
    last_zoom_ = zoom_;
  }
  if (raster_[c]) fl_draw_image(raster_[c], x(), y(), w(), h(), 3, 0);
  if (drag_circle_) {
    fl_color(255, 0, 0);
    const int cx = x() + w() / 2, cy = y() + h() / 2;
    fl_begin_loop();
    fl_circle(cx, cy, 10);
    fl_end_loop();
    fl_begin_loop();
    fl_circle(cx, cy, 12);
    fl_end_loop();
  }
  fl_pop_clip();
  // The button bar lies over the view: when only the view was damaged, the window would
  // draw the view alone and paint over the bar. Widgets after the view are drawn after it
  // in this same pass when they are damaged too.
  if (Fl_Group *g = parent()) {
    for (int i = g->find(this) + 1; i < g->children(); i++) {
      Fl_Widget *above = g->child(i);
      if (above->visible()) above->damage(FL_DAMAGE_ALL);
    }
  }
}

int BlinkView::handle(int event) {
  switch (event) {
  case FL_PUSH: {
    // The view keeps the keyboard, so Escape drops a slot instead of closing the window.
    if (window() && window()->shown()) take_focus();
    if (busy) return 1;
    if (!image_[current_] || Fl::event_x() <= 0 || Fl::event_y() <= 0) return 0;
    drag_x_ = Fl::event_x();
    drag_y_ = Fl::event_y();
    owner_->cursor(FL_CURSOR_MOVE, FL_BLACK, FL_WHITE);
    dragging_ = 1;
    drag_circle_ = 1;
    owner_->redraw();
    raise_goto_window();
    return 1;
  }
  case FL_DRAG:
    if (busy) return 1;
    if (!dragging_) return 0;
    raise_goto_window();
    return 1;
  case FL_RELEASE: {
    if (busy) return 1;
    drag_circle_ = 0;
    PageImage *shown = image_[current_];
    if (!shown || !dragging_) return 0;
    const int step = view_step[zoom_];
    int px = shown->pan_x - (Fl::event_x() - drag_x_) * step;
    int py = shown->pan_y - (Fl::event_y() - drag_y_) * step;
    if (px < 0) px = 0;
    if (py < 0) py = 0;
    if (px > shown->width) px = shown->width;
    if (py > shown->height) py = shown->height;
    dirty_ = 1;
    spread_pan(px, py);
    owner_->redraw();
    owner_->cursor(FL_CURSOR_DEFAULT, FL_BLACK, FL_WHITE);
    if (host_) host_->drag_ended();
    if (path_[current_]) owner_->copy_label(path_[current_]);
    owner_->redraw();
    dragging_ = 0;
    tick_count = 5;
    raise_goto_window();
    return 1;
  }
  case FL_FOCUS:
  case FL_UNFOCUS:
    return 1;
  case FL_KEYBOARD: {
    if (busy || !image_[current_]) return 1;
    int px = image_[current_]->pan_x;
    int py = image_[current_]->pan_y;
    const int pan_step = 10 * view_step[zoom_];
    int taken = 1;
    switch (Fl::event_key()) {
    case FL_Left: px -= pan_step; break;
    case FL_Right: px += pan_step; break;
    case FL_Up: py -= pan_step; break;
    case FL_Down: py += pan_step; break;
    // The page change opens new images; the write-back below keeps the pan on them.
    case FL_Page_Up: if (host_) host_->next_page(); break;
    case FL_Page_Down: if (host_) host_->previous_page(); break;
    case '1': button_zoom = 4; set_zoom(4); break;
    case '2': button_zoom = 3; set_zoom(3); break;
    case '3': button_zoom = 2; set_zoom(2); break;
    case '4': button_zoom = 1; set_zoom(1); break;
    case FL_Escape:
    case FL_Delete: drop_top_slot(); break;
    default: taken = 0; break;
    }
    if (px < 0) px = 0;
    if (py < 0) py = 0;
    spread_pan(px, py);
    dirty_ = 1;
    owner_->redraw();
    return taken;
  }
  default:
    return 0;
  }
}
