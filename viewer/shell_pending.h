// Globals of the viewer's shell that the launch and the slots read. Temporary: the shell's
// own headers replace this file once the shell is merged.
#ifndef TARNEL_SHELL_PENDING_H
#define TARNEL_SHELL_PENDING_H

class Fl_Window;
class Fl_Progress;

extern int current_page;
extern int rerendering;
extern int page_ok;
extern int loaded_count;
extern Fl_Window *main_window;
extern Fl_Window *progress_window;
extern Fl_Progress *progress_bar;

#endif
