// Tarnel's application state, start-up and the periodic tick.
#ifndef TARNEL_APP_H
#define TARNEL_APP_H

// Page number shared by every slot (1 and up).
extern int current_page;
// Cleared by a re-render when a PDF slot had no such page.
extern int page_ok;
// 1 for the whole re-render of all slots.
extern int rerendering;
// Slots 0 .. loaded_count - 1 are loaded (0 to 4).
extern int loaded_count;
// Zoom level 1 to 4 as the zoom buttons see it; mirrors the view's level.
extern int button_zoom;
// Ticks since the last zoom or goto; below 10 the button bar is refreshed.
extern int tick_count;
// Label text of the page box, rewritten by every tick.
extern char page_label_text[16];

// Steps of start-up up to the event loop: builds and shows the windows and arms the
// welcome time-out. 0 when the event loop may run, 1 when a temporary name could not be made
// (when no temporary folder can be made, after one line on stderr saying why).
int start_viewer(int argc, char **argv);
// Steps after the event loop: releases the slots, deletes the temporary base names, removes
// the run's temporary folder with the slots' pages and keeps the main window's geometry.
void finish_viewer();

// 2.0 s after start: hides the welcome window and arms the tick.
void welcome_timeout_cb(void *);
// Every 0.5 s: keeps the side windows in place, blinks, refreshes controls, ends or raises.
void tick_cb(void *);

#endif
