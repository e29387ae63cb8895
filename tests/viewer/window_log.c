/* Logs every top-level window mapped or unmapped on the X server, one line each:
 * "map MS NAME" or "unmap MS NAME", MS the wall clock in milliseconds when the event was read.
 * Prints "ready" once it listens. A window that lives only a moment is logged however busy the
 * machine is, where a search that runs after it would miss it. Runs until killed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <X11/Xlib.h>

static int ignore_errors(Display *d, XErrorEvent *e) {
  (void)d;
  (void)e;
  return 0;
}

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Names as they were at the map: at the unmap the window may already be gone. */
static struct {
  Window w;
  char name[256];
} known[256];
static int known_count;

static const char *remember(Display *d, Window w) {
  int i = 0;
  while (i < known_count && known[i].w != w) i++;
  if (i == known_count) {
    if (known_count == 256) i = 255;
    else known_count++;
  }
  known[i].w = w;
  known[i].name[0] = 0;
  char *name = NULL;
  if (XFetchName(d, w, &name) && name) {
    snprintf(known[i].name, sizeof known[i].name, "%s", name);
    XFree(name);
  }
  return known[i].name;
}

static const char *recall(Window w) {
  for (int i = 0; i < known_count; i++)
    if (known[i].w == w) return known[i].name;
  return "";
}

int main(void) {
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "cannot open display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("ready\n");
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) {
      printf("map %lld %s\n", now_ms(), remember(d, e.xmap.window));
    } else if (e.type == UnmapNotify) {
      printf("unmap %lld %s\n", now_ms(), recall(e.xunmap.window));
    } else if (e.type == DestroyNotify) {
      /* The server may give the id to a new window. */
      for (int i = 0; i < known_count; i++)
        if (known[i].w == e.xdestroywindow.window) known[i].w = 0;
    }
  }
}
