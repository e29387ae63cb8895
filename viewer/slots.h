// Filling the four slots from dropped files, re-rendering them at a page change, and the
// check records that may lie beside a rendered page. Also brings in the launch and the
// view-parameter operations that start-up and the controls call.
#ifndef TARNEL_SLOTS_H
#define TARNEL_SLOTS_H

#include <string>

#include "launch.h"
#include "view_params.h"

// First up to 64 bytes of a check record file, zero-filled, and a terminating zero.
// Allocated with malloc by read_check_record; whoever owns it releases it with free().
struct CheckRecord {
    unsigned char bytes[65];
};

// NULL when the file does not open or memory is short.
CheckRecord *read_check_record(const char *path);
// 0 when either is NULL or both are equal; else -1 or 1 by the first differing byte.
int compare_check_records(const CheckRecord *a, const CheckRecord *b);

// The first path of a dropped text/uri-list (or plain path list); empty when there is none
// or when the first file URI's path cannot be decoded.
std::string first_dropped_path(const char *text);
// A URI path with every "%" and its two hex digits turned into that byte; empty when a "%" is
// not followed by two hex digits or codes a NUL.
std::string decode_uri_path(const std::string &coded);

// Longest dropped path taken, terminator included.
constexpr int DROP_PATH_SIZE = 8192;
extern char drop_path[DROP_PATH_SIZE];

// Takes a drop: on FL_PASTE (the dropped file list in Fl::event_text()) it keeps the first
// path and schedules its load; every other event is declined. 1 when it took the event.
int drop_files_handler(int event);
// The scheduled part of a drop: existence test, load, slot buttons, pan and "Next".
void load_dropped_file(void *);

#endif
