// Filling the four slots from dropped files, re-rendering them at a page change, and the
// check records that may lie beside a rendered page.
#ifndef TARNEL_SLOTS_H
#define TARNEL_SLOTS_H

#include <string>

// First up to 64 bytes of a check record file, zero-filled, and a terminating zero.
struct CheckRecord {
    unsigned char bytes[65];
};

// NULL when the file does not open or memory is short; release with free_check_record.
CheckRecord *read_check_record(const char *path);
void free_check_record(CheckRecord *record);
// 0 when either is NULL or both are equal; else -1 or 1 by the first differing byte.
int compare_check_records(const CheckRecord *a, const CheckRecord *b);

// The first path of a dropped text/uri-list (or plain path list); empty when there is none.
std::string first_dropped_path(const char *text);

// Longest dropped path taken, terminator included.
constexpr int DROP_PATH_SIZE = 8192;
extern char drop_path[DROP_PATH_SIZE];

#endif
