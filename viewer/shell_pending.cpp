/*
 * Defines the shell's shared globals: page 1, nothing loaded, no windows yet.
 */
#include "shell_pending.h"

int current_page = 1;
int rerendering = 0;
int page_ok = 0;
int loaded_count = 0;
Fl_Window *main_window = nullptr;
Fl_Window *progress_window = nullptr;
Fl_Progress *progress_bar = nullptr;
