/*
 * Builds page-file names from an output root, a page number and an extension. make_page_name
 * replaces every "@PAGE@" in a copy of the root through replace_placeholder, or else appends
 * "_<page>" when the range has several pages; page_names_fit checks the range's ends before
 * rendering.
 */
#include "naming.h"

#include <cstdio>
#include <cstring>

static const char PLACEHOLDER[] = "@PAGE@";

char *replace_placeholder(char *buf, unsigned size, const char *pattern, const char *replacement)
{
    char *at = strstr(buf, pattern);
    if (!at)
        return buf;
    size_t len = strlen(buf), plen = strlen(pattern), rlen = strlen(replacement);
    // The result needs len + rlen - plen + 1 bytes: "out@PAGE@" with "12" needs 9 + 2 - 6 + 1 = 6.
    if (len + rlen - plen + 1 > size)
        return nullptr;
    memmove(at + rlen, at + plen, len - (at - buf) - plen + 1);
    memcpy(at, replacement, rlen);
    return at + rlen;
}

bool make_page_name(char *name, const char *root, int page, bool several, const char *ext)
{
    int n;
    if (strstr(root, PLACEHOLDER)) {
        char work[PAGE_NAME_SIZE];
        if (strlen(root) >= sizeof work)
            return false;
        strcpy(work, root);
        char number[256];
        snprintf(number, sizeof number, "%d", several ? page : 1);
        // Each pass replaces the first "@PAGE@" left and digits cannot form a new one, so the loop
        // ends when the call returns work: "p@PAGE@-@PAGE@" for page 3 becomes "p3-3".
        for (;;) {
            char *r = replace_placeholder(work, sizeof work, PLACEHOLDER, number);
            if (!r)
                return false;
            if (r == work)
                break;
        }
        n = snprintf(name, PAGE_NAME_SIZE, "%s.%s", work, ext);
    } else if (several) {
        n = snprintf(name, PAGE_NAME_SIZE, "%s_%d.%s", root, page, ext);
    } else {
        n = snprintf(name, PAGE_NAME_SIZE, "%s.%s", root, ext);
    }
    // A shortened name would be another file: a page written elsewhere or over another page.
    return n >= 0 && static_cast<size_t>(n) < PAGE_NAME_SIZE;
}

bool page_names_fit(const char *root, int first, int last, bool several, const char *ext)
{
    if (last < first)
        return true;
    char name[PAGE_NAME_SIZE];
    if (!several)
        return make_page_name(name, root, first, false, ext);
    // Only the number's length changes from page to page, and it is longest at one end.
    return make_page_name(name, root, first, true, ext) && make_page_name(name, root, last, true, ext);
}
