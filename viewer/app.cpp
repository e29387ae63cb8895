#include "app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Light_Button.H>
#include <FL/Fl_Progress.H>
#include <FL/fl_ask.H>

#include "blink_view.h"
#include "icon.h"
#include "page_store.h"
#include "slots.h"
#include "windows.h"

int current_page = 1;
int page_ok = 0;
int rerendering = 0;
int loaded_count = 0;
int button_zoom = 3;
int tick_count = 0;
char page_label_text[16];

static const char ready_title[] =
    "Tarnel 1.0 - Drag & Drop PDF, TIFF or JPEG files onto this window to compare them";

static void message_box(const char *text) { fl_message("%s", text); }
static void alert_box(const char *text) { fl_alert("%s", text); }

int start_viewer(int argc, char **argv) {
  show_message = message_box;
  show_alert = alert_box;
  busy = 0;
  std::string why;
  const std::string tmp_dir = temp_folder(&why);
  if (tmp_dir.empty()) {
    // Before any window: without the folder no page could ever be shown.
    fprintf(stderr, "Tarnel: no folder for temporary files can be made (%s)\n", why.c_str());
    return 1;
  }
  loaded_count = 0;
  current_page = 1;
  tick_count = 0;

  main_window = make_main_window();
  goto_window = make_goto_window();
  welcome_window = make_welcome_window();
  make_progress_window();
  make_blink_control_window();

  Fl::add_handler(drop_files_handler);
  find_app_folder();

  for (int j = 0; j < 4; j++) {
    temp_base[j] = make_temp_base(tmp_dir.c_str(), app_folder.c_str(), j);
    if (!temp_base[j]) return 1;
    keep_slot_names(j, temp_base[j]);
    // Only a plain file of exactly that name.
    unlink(temp_base[j]);
  }

  main_window->icon(program_icon());
  load_view_params();
  main_window->show(argc, argv);
  // Keys belong to the view from the start; without a window manager nothing else gives it
  // the focus, and an Escape that no widget takes would close the main window.
  blink_view->take_focus();

  welcome_window->position(main_window->x() + main_window->w() / 2 - welcome_window->w() / 2,
                           main_window->y() + main_window->h() / 2 - welcome_window->h() / 2);
  blink_ctrl_window->position(main_window->x() - blink_ctrl_window->w() - 10, main_window->y());

  blink_view->set_pan(0, 0);
  blink_view->set_zoom(3);
  button_zoom = 3;

  main_window->label(ready_title);
  main_window->redraw();

  welcome_window->show(argc, argv);
  Fl::add_timeout(2.0, welcome_timeout_cb);
  return 0;
}

void finish_viewer() {
  for (int j = 0; j < 4; j++) {
    blink_view->release_slot(j);
    if (temp_base[j]) unlink(temp_base[j]);
  }
  // The slots' pages are this run's alone: they go with the run's folder.
  remove_temp_folder();
  save_view_params();
  for (int j = 0; j < 4; j++) {
    free(temp_base[j]);
    temp_base[j] = nullptr;
  }
}

void welcome_timeout_cb(void *) {
  welcome_window->hide();
  Fl::add_timeout(0.7, tick_cb);
}

// Colours the shown slot's button: green, or red when its check record differs from slot 0's.
static void colour_slot_buttons() {
  for (Fl_Button *b : slot_buttons) b->labelcolor(FL_BLACK);
  const int cur = blink_view->current_slot();
  Fl_Button *b = slot_buttons[cur];
  b->labelcolor(FL_WHITE);
  if (cur == 0) {
    if (blink_view->check_[0]) b->color(FL_GREEN);
  } else {
    b->color(compare_check_records(blink_view->check_[0], blink_view->check_[cur]) ? FL_RED
                                                                                   : FL_GREEN);
  }
}

void tick_cb(void *) {
  if (!blink_ctrl_window->shown()) {
    blink_ctrl_window->show();
  } else {
    blink_ctrl_window->position(main_window->x() - blink_ctrl_window->w() - 10, main_window->y());
    goto_window->position(main_window->x() - goto_window->w() - 10,
                          main_window->y() + blink_ctrl_window->h() + 38);
  }

  if (progress_window->shown()) {
    int v = static_cast<int>(progress_bar->value()) + 10;
    if (v > 100) v = 0;
    progress_bar->value(static_cast<float>(v));
  }

  if (auto_blink_button->value()) blink_view->next_slot();

  if (current_page == 1)
    prev_button->deactivate();
  else
    prev_button->activate();

  colour_slot_buttons();

  if (blink_view->image_[0]) {
    const char *path = blink_view->path_[blink_view->current_slot()];
    // copy_label: the slot's path may be freed while the title still shows it.
    if (path && (!main_window->label() || strcmp(main_window->label(), path) != 0))
      main_window->copy_label(path);
  }

  blink_ctrl_window->redraw();
  if (!rerendering && !progress_window->shown()) blink_view->redraw();
  if (tick_count < 10) {
    zoom_in_button->redraw();
    zoom_out_button->redraw();
    goto_button->redraw();
  }

  if (!main_window->shown()) {
    goto_window->hide();
    blink_ctrl_window->hide();
  } else if (!rerendering && !progress_window->shown() && !goto_window->shown()) {
    // Brings a hidden-behind or minimised main window back to the front.
    main_window->show();
  }

  snprintf(page_label_text, sizeof page_label_text, "%d", current_page);
  page_box->label(page_label_text);
  page_box->redraw_label();

  tick_count++;
  Fl::add_timeout(0.5, tick_cb);
}
