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
    if (len + rlen - plen + 1 > size)
        return nullptr;
    memmove(at + rlen, at + plen, len - (at - buf) - plen + 1);
    memcpy(at, replacement, rlen);
    return at + rlen;
}

bool make_page_name(char *name, const char *root, int page, bool several, const char *ext)
{
    if (strstr(root, PLACEHOLDER)) {
        char work[PAGE_NAME_SIZE];
        if (strlen(root) >= sizeof work)
            return false;
        strcpy(work, root);
        char number[256];
        snprintf(number, sizeof number, "%d", several ? page : 1);
        for (;;) {
            char *r = replace_placeholder(work, sizeof work, PLACEHOLDER, number);
            if (!r)
                return false;
            if (r == work)
                break;
        }
        snprintf(name, PAGE_NAME_SIZE, "%.*s.%s", PAGE_ROOT_CUT, work, ext);
    } else if (several) {
        snprintf(name, PAGE_NAME_SIZE, "%.*s_%d.%s", PAGE_ROOT_CUT, root, page, ext);
    } else {
        snprintf(name, PAGE_NAME_SIZE, "%.*s.%s", PAGE_ROOT_CUT, root, ext);
    }
    return true;
}
