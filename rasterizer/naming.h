// Page-file names: the output root, the page number and the extension.
#pragma once
#include <cstddef>

constexpr size_t PAGE_NAME_SIZE = 1280;  // name and work buffer

// Replaces the first occurrence of pattern in buf (a text in a buffer of size bytes). Returns
// buf when there is none, NULL when the result would not fit (buf unchanged), otherwise the
// position just after the inserted replacement.
char *replace_placeholder(char *buf, unsigned size, const char *pattern, const char *replacement);

// Builds the page-file name into name (PAGE_NAME_SIZE bytes). several: the range holds more
// than one page. A name is used whole or not at all: returns false (name undefined) when the
// root holding "@PAGE@" does not fit the work buffer, a replacement does not fit, or the
// finished name does not fit.
bool make_page_name(char *name, const char *root, int page, bool several, const char *ext);

// Whether make_page_name succeeds for every page of first..last (true for an empty range):
// the run asks this once, before any page is rendered.
bool page_names_fit(const char *root, int first, int last, bool several, const char *ext);
