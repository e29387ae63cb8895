// Tarnel's five windows, their widgets and the callbacks of the controls.
#ifndef TARNEL_WINDOWS_H
#define TARNEL_WINDOWS_H

#include <FL/Fl_Double_Window.H>

class BlinkView;
class RunProgress;
class Fl_Button;
class Fl_Light_Button;
class Fl_Input;
class Fl_Progress;
class Fl_Widget;

// Every top-level window of the viewer is one of these, so that behaviour all windows share
// (such as taking dropped files) lives in one place.
class TarnelWindow : public Fl_Double_Window {
public:
  TarnelWindow(int w, int h, const char *title) : Fl_Double_Window(w, h, title) {}
  // Takes files dropped from a file manager: the drag events, then the FL_PASTE with the list.
  int handle(int event) override;
};

extern TarnelWindow *main_window;
extern BlinkView *blink_view;
extern Fl_Button *zoom_in_button;
extern Fl_Button *zoom_out_button;
extern Fl_Button *goto_button;
extern TarnelWindow *goto_window;
extern Fl_Input *goto_input;
extern TarnelWindow *welcome_window;
extern TarnelWindow *progress_window;
extern Fl_Progress *progress_bar;
extern Fl_Button *abort_button;
extern TarnelWindow *blink_ctrl_window;
extern Fl_Light_Button *auto_blink_button;
extern Fl_Button *slot_buttons[4];
extern Fl_Button *prev_button;
extern Fl_Button *next_button;
extern Fl_Button *page_box;

extern const char keyboard_summary_text[];

// Builders, called once before any window is shown. Each sets its own widget globals.
TarnelWindow *make_main_window();
TarnelWindow *make_goto_window();
TarnelWindow *make_welcome_window();
void make_progress_window();
void make_blink_control_window();

void zoom_in_cb(Fl_Widget *, void *);
void zoom_out_cb(Fl_Widget *, void *);
void goto_button_cb(Fl_Widget *, void *);
void goto_ok_cb(Fl_Widget *, void *);
void prev_page_cb(Fl_Widget *, void *);
void next_page_cb(Fl_Widget *, void *);
void slot_button_cb(Fl_Widget *, void *);
void abort_button_cb(Fl_Widget *, void *);

// Page number a Goto Page text asks for: a leading decimal number clamped to 1..99999, or 1.
int parse_goto_page(const char *text);

// A rasterizer run as the user sees it: every wait pumps the event loop once, and the
// progress window, reset and centred on the main window before the start, is shown after
// every wait and hidden at the end; while all slots are re-rendered it is left alone.
RunProgress *progress_window_run();

#endif
