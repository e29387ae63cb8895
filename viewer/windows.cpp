/*
 * Builds the viewer's windows and holds the widget pointers and callbacks that drive the view.
 * Each make_ function sets the globals its callbacks use, so a window must be built before its
 * buttons can fire. The paging callbacks change current_page and ask blink_view to re-render; when
 * page_ok comes back false they step back and render again. The zoom and page callbacks do nothing
 * while busy. ViewHost lets the view call back into these windows, and ProgressWindowRun shows the
 * progress window around a run unless rerendering.
 */
#include "windows.h"

#include <cstdint>
#include <cstdlib>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Light_Button.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

#include "app.h"
#include "blink_view.h"
#include "launch.h"
#include "page_store.h"
#include "slots.h"

// Null until the make_ functions set them; several callbacks use them without a check.
TarnelWindow *main_window = nullptr;
BlinkView *blink_view = nullptr;
Fl_Button *zoom_in_button = nullptr;
Fl_Button *zoom_out_button = nullptr;
Fl_Button *goto_button = nullptr;
TarnelWindow *goto_window = nullptr;
Fl_Input *goto_input = nullptr;
TarnelWindow *welcome_window = nullptr;
TarnelWindow *progress_window = nullptr;
Fl_Progress *progress_bar = nullptr;
Fl_Button *abort_button = nullptr;
TarnelWindow *blink_ctrl_window = nullptr;
Fl_Light_Button *auto_blink_button = nullptr;
// Index i is slot i+1, the number its button shows and passes to slot_button_cb.
Fl_Button *slot_buttons[4] = {};
Fl_Button *prev_button = nullptr;
Fl_Button *next_button = nullptr;
Fl_Button *page_box = nullptr;

const char keyboard_summary_text[] =
    "\nKeyboard summary:\n\nPage up/down to skim pages\n\n1 to 4 to zoom in/out\n\n"
    "ESC to drop last loaded file\n\nArrow keys to pan view\n\nClick&Drag pans with mouse\n\n\n"
    "Drag&Drop a PDF to display";

int TarnelWindow::handle(int event) {
  switch (event) {
  case FL_DND_ENTER:
  case FL_DND_DRAG:
    // Without this the window never gets the release, and so never the dropped list.
    Fl::belowmouse(this);
    return 1;
  case FL_DND_LEAVE:
  case FL_DND_RELEASE:
    // Accepting the release makes FLTK send the dropped text as FL_PASTE, which drop_files_handler
    // takes.
    return 1;
  case FL_PASTE:
    return drop_files_handler(event);
  default:
    return Fl_Double_Window::handle(event);
  }
}

// Colour-cube entry (63, 218, 0) of the button bar.
static const Fl_Color button_bar_colour = 70;

// Bar buttons share one row at y 5 and measure 75 by 24; callers space them 80 apart.
static Fl_Button *make_bar_button(int x, const char *label, Fl_Callback *cb) {
  Fl_Button *b = new Fl_Button(x, 5, 75, 24, label);
  b->box(FL_PLASTIC_UP_BOX);
  b->color(button_bar_colour);
  b->labelsize(12);
  b->callback(cb);
  // A focused button would take Escape away from the view and close the window.
  b->clear_visible_focus();
  return b;
}

// An Escape that no widget took would close the main window and lose every slot, whichever
// widget held the keyboard; it goes to the view instead, which drops the top slot. The
// window's close box still closes it.
static void main_window_cb(Fl_Widget *w, void *) {
  if (Fl::event_key() == FL_Escape && (Fl::event() == FL_KEYBOARD || Fl::event() == FL_SHORTCUT)) {
    // Handed to the view as a keyboard event, and the window stays open.
    blink_view->handle(FL_KEYBOARD);
    return;
  }
  w->hide();
}

namespace {
// The view's reach into the other windows: page buttons, Goto Page dialog, slot buttons.
class ViewHost : public BlinkViewHost {
public:
  // Both go through the button callbacks, so busy and the page_ok step back apply to the view's
  // paging too.
  void next_page() override { next_page_cb(nullptr, nullptr); }
  void previous_page() override { prev_page_cb(nullptr, nullptr); }
  void raise_goto_dialog() override {
    // A shown dialog is raised again; a hidden one is left hidden.
    if (goto_window && goto_window->shown()) goto_window->show();
  }
  void drag_ended() override {
    if (goto_input) goto_input->value("1");
  }
  void top_slot_dropped(int remaining) override {
    for (Fl_Button *b : slot_buttons)
      if (b) b->color(FL_GRAY);
    // With remaining 2, buttons 3 and 4 are deactivated, and all four turn grey.
    for (int i = remaining; i < 4; i++)
      if (slot_buttons[i]) slot_buttons[i]->deactivate();
  }
};
// The one host, handed to blink_view when the main window is built.
ViewHost view_host;
}  // namespace

TarnelWindow *make_main_window() {
  TarnelWindow *w = new TarnelWindow(629, 574, "Tarnel - please wait...");
  w->box(FL_BORDER_BOX);
  w->callback(main_window_cb);
  // The view sits 1 pixel inside the bordered window on each side.
  blink_view = new BlinkView(1, 1, 627, 572);
  blink_view->init(w);
  blink_view->host(&view_host);
  Fl_Group *bar = new Fl_Group(5, 5, 300, 30);
  // The bar keeps its buttons at their size when the window is resized.
  bar->resizable(nullptr);
  zoom_in_button = make_bar_button(5, "Zoom In", zoom_in_cb);
  zoom_out_button = make_bar_button(85, "Zoom Out", zoom_out_cb);
  goto_button = make_bar_button(165, "Goto Page", goto_button_cb);
  bar->end();
  w->resizable(w);
  w->end();
  return w;
}

TarnelWindow *make_goto_window() {
  TarnelWindow *w = new TarnelWindow(216, 55, "Goto Page");
  goto_input = new Fl_Input(60, 10, 85, 25, "Page:");
  Fl_Button *ok = new Fl_Button(155, 10, 50, 25, "Ok");
  ok->callback(goto_ok_cb);
  w->end();
  return w;
}

TarnelWindow *make_welcome_window() {
  TarnelWindow *w = new TarnelWindow(310, 165, "Welcome to...");
  Fl_Box *name = new Fl_Box(35, 10, 240, 55, "Tarnel");
  name->box(FL_NO_BOX);
  name->labelfont(FL_TIMES_ITALIC);
  name->labelsize(42);
  Fl_Box *version = new Fl_Box(30, 90, 230, 20, "Version 1.02 - November 2009");
  version->box(FL_NO_BOX);
  version->labelfont(FL_TIMES);
  version->labelsize(16);
  w->end();
  return w;
}

void make_progress_window() {
  progress_window = new TarnelWindow(306, 86, "Rendering files...");
  progress_bar = new Fl_Progress(20, 20, 265, 25);
  progress_bar->selection_color(FL_GREEN);
  abort_button = new Fl_Button(99, 55, 110, 20, "Abort Process");
  abort_button->box(FL_PLASTIC_THIN_DOWN_BOX);
  abort_button->selection_color(FL_RED);
  abort_button->callback(abort_button_cb);
  progress_window->end();
}

namespace {
// Text display that takes its buffer when its window is first shown: attaching a buffer
// measures the text, which needs the display, and the windows are built before one is open.
class SummaryDisplay : public Fl_Text_Display {
public:
  SummaryDisplay(int x, int y, int w, int h, Fl_Text_Buffer *text)
      : Fl_Text_Display(x, y, w, h), text_(text) {}
  int handle(int event) override {
    // The buffer is attached on the first show only; later shows keep it.
    if (event == FL_SHOW && !buffer()) buffer(text_);
    return Fl_Text_Display::handle(event);
  }

private:
  Fl_Text_Buffer *text_;
};
}  // namespace

static Fl_Button *make_plastic_button(int x, int y, int w, int h, const char *label) {
  Fl_Button *b = new Fl_Button(x, y, w, h, label);
  b->box(FL_PLASTIC_UP_BOX);
  b->down_box(FL_PLASTIC_THIN_DOWN_BOX);
  b->clear_visible_focus();
  return b;
}

void make_blink_control_window() {
  blink_ctrl_window = new TarnelWindow(162, 300, "Blink Crtl");
  auto_blink_button = new Fl_Light_Button(20, 55, 120, 25, "Automatic Blink");
  auto_blink_button->box(FL_PLASTIC_THIN_UP_BOX);
  auto_blink_button->value(1);
  auto_blink_button->clear_visible_focus();
  static const char *const slot_labels[4] = {"1", "2", "3", "4"};
  for (int i = 0; i < 4; i++) {
    Fl_Button *b = make_plastic_button(15 + 35 * i, 15, 25, 25, slot_labels[i]);
    // Each starts grey and inactive. Its data is the slot number 1 to 4, which slot_button_cb
    // turns back into index 0 to 3.
    b->color(FL_GRAY);
    b->deactivate();
    b->callback(slot_button_cb, reinterpret_cast<void *>(static_cast<intptr_t>(i + 1)));
    slot_buttons[i] = b;
  }
  prev_button = make_plastic_button(15, 90, 50, 25, "Prev");
  prev_button->deactivate();
  prev_button->callback(prev_page_cb);
  next_button = make_plastic_button(95, 90, 50, 25, "Next");
  next_button->deactivate();
  next_button->callback(next_page_cb);
  // A flat button used as the page label, starting at "0".
  page_box = new Fl_Button(65, 90, 34, 25, "0");
  page_box->box(FL_NO_BOX);
  page_box->down_box(FL_NO_BOX);
  page_box->labelsize(9);
  page_box->clear_visible_focus();
  Fl_Text_Buffer *text = new Fl_Text_Buffer(1000);
  text->insert(0, keyboard_summary_text);
  SummaryDisplay *summary = new SummaryDisplay(15, 130, 130, 155, text);
  summary->textsize(9);
  summary->color(FL_GRAY);
  summary->clear_visible_focus();  // the keyboard stays with the view
  blink_ctrl_window->end();
}

static bool current_slot_has_image() {
  return blink_view->image_[blink_view->current_slot()] != nullptr;
}

void zoom_in_cb(Fl_Widget *, void *) {
  if (busy) return;
  // button_zoom runs from 1 to 4, and Zoom In lowers it. At 1 Zoom In is disabled, and any step
  // re-enables Zoom Out.
  if (current_slot_has_image() && button_zoom > 1) {
    zoom_out_button->activate();
    button_zoom--;
    blink_view->set_zoom(button_zoom);
    if (button_zoom == 1) zoom_in_button->deactivate();
  }
  tick_count = 0;
  main_window->redraw();
}

void zoom_out_cb(Fl_Widget *, void *) {
  if (busy) return;
  if (current_slot_has_image() && button_zoom < 4) {
    zoom_in_button->activate();
    const int level = ++button_zoom;
    const PageImage *im = blink_view->image_[blink_view->current_slot()];
    // Moves back up and left, so the wider view still shows the area seen before.
    const int x = im->pan_x - blink_view->w() * level / 4;
    const int y = im->pan_y - blink_view->h() * level / 4;
    blink_view->set_zoom(level);
    blink_view->set_pan(x, y);
    if (level == 4) zoom_out_button->deactivate();
  }
  tick_count = 0;
  main_window->redraw();
}

void goto_button_cb(Fl_Widget *, void *) { goto_window->show(); }

// A null or non-numeric text, or a page below 1, gives 1. A page above 99999, overflow included,
// gives 99999. Text after the digits is ignored, so "12abc" gives 12.
int parse_goto_page(const char *text) {
  if (!text) return 1;
  char *end = nullptr;
  const long page = strtol(text, &end, 10);
  if (end == text || page < 1) return 1;
  if (page > 99999) return 99999;
  return static_cast<int>(page);
}

void goto_ok_cb(Fl_Widget *, void *) {
  // Kept before the busy check so a refused page can be rendered back.
  const int old_page = current_page;
  if (busy) return;
  current_page = parse_goto_page(goto_input->value());
  goto_window->hide();
  blink_view->rerender_pages();
  if (!page_ok) {
    current_page = old_page;
    blink_view->rerender_pages();
  }
  // Focus goes back to the view so keys reach it again, but only while the main window is shown.
  if (main_window->shown()) blink_view->take_focus();
  main_window->redraw();
  tick_count = 0;
}

void prev_page_cb(Fl_Widget *, void *) {
  // Page 1 is the lower bound here; next_page_cb has none and relies on page_ok to step back.
  if (busy || current_page <= 1) return;
  current_page--;
  blink_view->rerender_pages();
  if (!page_ok) {
    current_page++;
    blink_view->rerender_pages();
  }
  main_window->redraw();
}

void next_page_cb(Fl_Widget *, void *) {
  if (busy) return;
  current_page++;
  blink_view->rerender_pages();
  if (!page_ok) {
    current_page--;
    blink_view->rerender_pages();
  }
  main_window->redraw();
}

void slot_button_cb(Fl_Widget *, void *data) {
  blink_view->select_slot(static_cast<int>(reinterpret_cast<intptr_t>(data)) - 1);
  blink_view->redraw();
}

void abort_button_cb(Fl_Widget *, void *) { abort_button->deactivate(); }

namespace {
// Progress display for a run. It centres the progress window on the main window at the start,
// keeps events flowing and the window up while waiting, and hides it at the end. Each step does
// nothing while rerendering.
class ProgressWindowRun : public RunProgress {
public:
  void starting() override {
    if (rerendering || !progress_window) return;
    if (progress_bar) {
      progress_bar->value(0);
      progress_bar->redraw();
    }
    // A 306x86 window over a 629x574 main window at 100,100 lands at 261,344.
    if (main_window)
      progress_window->position(main_window->x() + main_window->w() / 2 - progress_window->w() / 2,
                                main_window->y() + main_window->h() / 2 - progress_window->h() / 2);
  }
  void waited() override {
    // A near-zero wait handles pending events, such as an Abort press, without blocking the run.
    Fl::wait(0.00001);
    // Shown again after every wait, which also brings it back to the front.
    if (!rerendering && progress_window) progress_window->show();
  }
  void ended() override {
    if (!rerendering && progress_window) progress_window->hide();
  }
};
}  // namespace

// Every call returns the same static instance.
RunProgress *progress_window_run() {
  static ProgressWindowRun run;
  return &run;
}
