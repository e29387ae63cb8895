// Minimal stand-ins for slot loading, the rasterizer launch, temporary names and the saved
// geometry, so the shell builds and runs before those land. They load nothing, start
// nothing and keep nothing. Delete this file when the real operations arrive.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app.h"
#include "blink_view.h"
#include "slots.h"

std::string app_folder;
char *temp_base[4] = {};
int busy = 0;

int find_app_folder() {
  app_folder.clear();
  return 0;
}

std::string temp_folder() { return "/tmp"; }

char *make_temp_base(const char *temp_dir, const char *, int slot) {
  char name[4096];
  snprintf(name, sizeof name, "%s/_tarnel_stub_%x_tmp", temp_dir, static_cast<unsigned>(slot));
  return strdup(name);
}

int drop_files_handler(int) { return 0; }

int compare_check_records(const CheckRecord *a, const CheckRecord *b) {
  if (!a || !b) return 0;
  const int c = memcmp(a->bytes, b->bytes, 64);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

CheckRecord *read_check_record(const char *) { return nullptr; }

int load_view_params() { return 1; }
int save_view_params() { return 0; }

void BlinkView::load_file(const char *) {}

void BlinkView::rerender_pages() {
  rerendering = 1;
  page_ok = 1;
  dirty_ = 1;
  rerendering = 0;
}
