/* Test helper: a minimal XDND drag source, as a file manager would be.
 *   xdnd_drop drop WINDOW ROOT_X ROOT_Y URI_LIST   drops URI_LIST (text/uri-list) on WINDOW
 *   xdnd_drop close WINDOW                         asks WINDOW to close (WM_DELETE_WINDOW)
 * Exit 0 when the target finished the drop (or the close was sent), 1 otherwise. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>

/* The state is shared by the helpers below. src is the 1 by 1 window that owns XdndSelection,
   target comes from the command line, the atoms are interned once in main, and payload points into
   argv. */
static Display *dpy;
static Window src, target;
static Atom a_enter, a_position, a_status, a_drop, a_finished, a_selection, a_uri_list, a_copy;
static const char *payload;

/* Every XDND message carries the source window in l[0]; the other four longs depend on the
   message. XFlush sends it before the caller starts waiting. */
static void send_client(Atom type, long l1, long l2, long l3, long l4) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.display = dpy;
    e.xclient.window = target;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)src;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(dpy, target, False, NoEventMask, &e);
    XFlush(dpy);
}

/* The target asks for the dropped data by converting XdndSelection. The payload is stored as 8-bit
   data in the requestor's property and a SelectionNotify is sent to say it is there. A property of
   None falls back to the target atom. */
static void answer_selection(const XSelectionRequestEvent *r) {
    XEvent reply;
    memset(&reply, 0, sizeof reply);
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy;
    reply.xselection.requestor = r->requestor;
    reply.xselection.selection = r->selection;
    reply.xselection.target = r->target;
    reply.xselection.time = r->time;
    reply.xselection.property = r->property ? r->property : r->target;
    XChangeProperty(dpy, r->requestor, reply.xselection.property, r->target, 8, PropModeReplace,
                    (const unsigned char *)payload, (int)strlen(payload));
    XSendEvent(dpy, r->requestor, False, NoEventMask, &reply);
    XFlush(dpy);
}

/* Waits up to a minute (a busy machine may be slow to answer) for a client message of the given
 * type, answering selection requests. */
static int wait_for(Atom type, long *data1) {
    time_t end = time(NULL) + 60;
    while (time(NULL) < end) {
        /* Queued events are drained first. Selection requests arrive between XdndDrop and
           XdndFinished, so they must be answered here or the target would never finish. */
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == SelectionRequest) answer_selection(&e.xselectionrequest);
            else if (e.type == ClientMessage && e.xclient.message_type == type) {
                /* For XdndStatus, l[1] holds the flags, and bit 0 says whether the drop is
                   accepted. */
                if (data1) *data1 = e.xclient.data.l[1];
                return 1;
            }
        }
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(ConnectionNumber(dpy), &fds);
        /* The wait sleeps up to 100 ms on the connection instead of spinning, then checks the
           deadline again. */
        struct timeval tv = {0, 100000};
        select(ConnectionNumber(dpy) + 1, &fds, NULL, NULL, &tv);
    }
    return 0;
}

/* Sends the same WM_DELETE_WINDOW request a window manager sends. No reply is expected, so the
   result is always 0. */
static int close_window(void) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = target;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, target, False, NoEventMask, &e);
    XFlush(dpy);
    return 0;
}

/* Exit codes: 2 for bad arguments, 1 for failure, 0 for success. */
int main(int argc, char **argv) {
    if (argc < 3) return 2;
    dpy = XOpenDisplay(NULL);
    if (!dpy) return 1;
    /* Base 0 lets the window id be given in hex, as "0x..." ids usually are. */
    target = (Window)strtoul(argv[2], NULL, 0);
    if (strcmp(argv[1], "close") == 0) {
        int r = close_window();
        XCloseDisplay(dpy);
        return r;
    }
    /* This check comes after the close branch, so close needs only three arguments. */
    if (strcmp(argv[1], "drop") != 0 || argc != 6) return 2;
    int x = atoi(argv[3]), y = atoi(argv[4]);
    payload = argv[5];
    a_enter = XInternAtom(dpy, "XdndEnter", False);
    a_position = XInternAtom(dpy, "XdndPosition", False);
    a_status = XInternAtom(dpy, "XdndStatus", False);
    a_drop = XInternAtom(dpy, "XdndDrop", False);
    a_finished = XInternAtom(dpy, "XdndFinished", False);
    a_selection = XInternAtom(dpy, "XdndSelection", False);
    a_uri_list = XInternAtom(dpy, "text/uri-list", False);
    a_copy = XInternAtom(dpy, "XdndActionCopy", False);
    src = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy, a_selection, src, CurrentTime);
    /* If another client kept the selection, the target would fetch someone else's data. */
    if (XGetSelectionOwner(dpy, a_selection) != src) return 1;

    /* Version 5 in the top byte; at most three types, given in the message itself. */
    send_client(a_enter, 5L << 24, (long)a_uri_list, 0, 0);
    /* Root coordinates are packed as x in the high 16 bits and y in the low ones, so (300, 200)
       becomes 19660800 + 200 = 19661000. l[4] asks for the copy action. */
    send_client(a_position, 0, ((long)x << 16) | (y & 0xFFFF), CurrentTime, (long)a_copy);
    long accepted = 0;
    /* A missing status and a refusal both end the run before any drop is sent. */
    if (!wait_for(a_status, &accepted) || !(accepted & 1)) {
        fprintf(stderr, "xdnd_drop: target did not accept the drag\n");
        return 1;
    }
    send_client(a_drop, 0, CurrentTime, 0, 0);
    /* The data is handed over inside this wait, through answer_selection. */
    int ok = wait_for(a_finished, NULL);
    if (!ok) fprintf(stderr, "xdnd_drop: no XdndFinished\n");
    XDestroyWindow(dpy, src);
    XCloseDisplay(dpy);
    return ok ? 0 : 1;
}
