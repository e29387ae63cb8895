// Page-file names: the output root, the page number and the extension.
#pragma once
#include <cstddef>

constexpr size_t PAGE_NAME_SIZE = 1280;  // name and work buffer
constexpr int PAGE_ROOT_CUT = 1248;      // room left for "_<page>.<ext>" and the NUL

// Replaces the first occurrence of pattern in buf (a text in a buffer of size bytes). Returns
// buf when there is none, NULL when the result would not fit (buf unchanged), otherwise the
// position just after the inserted replacement.
char *replace_placeholder(char *buf, unsigned size, const char *pattern, const char *replacement);

// Builds the page-file name into name (PAGE_NAME_SIZE bytes). several: the range holds more
// than one page. Returns false (name undefined) when a root holding "@PAGE@" does not fit the
// work buffer or a replacement does not fit.
bool make_page_name(char *name, const char *root, int page, bool several, const char *ext);
