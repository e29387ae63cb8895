// Slot loading, page re-rendering, the rasterizer launch, temporary names and the saved
// window geometry: the operations the viewer's start-up, tick and controls call.
#ifndef TARNEL_SLOTS_H
#define TARNEL_SLOTS_H

#include <string>

// The 64 bytes that may lie beside a rendered page, plus a terminating zero. Allocated with
// malloc by read_check_record; whoever owns it releases it with free().
struct CheckRecord {
  unsigned char bytes[65];
};

// Program folder with its trailing separator; empty when the system cannot tell.
extern std::string app_folder;
// Temporary base name of each slot (malloc'd text, NULL until start-up has made it).
extern char *temp_base[4];
// 1 while the rasterizer runs: input handlers ignore their events then.
extern int busy;

// Fills app_folder. Always 0.
int find_app_folder();
// The per-user temporary folder, without a trailing separator ("" when there is none).
std::string temp_folder();
// Slot's temporary base name from the two folders (malloc'd; NULL when out of memory).
char *make_temp_base(const char *temp_dir, const char *program_dir, int slot);

// Global toolkit handler that takes the first file of each drop. 1 when it took one.
int drop_files_handler(int event);

// 0 when either record is missing or both hold the same 64 bytes; else -1 or 1.
int compare_check_records(const CheckRecord *a, const CheckRecord *b);
// The record read from path, or NULL.
CheckRecord *read_check_record(const char *path);

// Main window geometry kept beside the program. load: 1 when there is no file, else 0.
int load_view_params();
int save_view_params();

#endif
