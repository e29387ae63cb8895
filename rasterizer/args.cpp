/*
 * Separates a command line into the options of an ArgDesc table and the other words, and prints
 * the table as usage text. parseArgs looks each word up with find_arg, lets take_option check and
 * store its value through the row's val pointer, and closes the gap in argv; words not in the
 * table are stepped over and keep their order.
 */
#include "args.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool parse_int_value(const char *s, int *out)
{
    // The text must be an optional sign and at least one digit, so "", "+", " 5" and "5x" fail
    // before strtol runs; *out is written only on success.
    const char *p = s;
    if (*p == '+' || *p == '-')
        ++p;
    if (!*p)
        return false;
    for (; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
    errno = 0;
    long v = strtol(s, nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

bool parse_fp_value(const char *s, double *out)
{
    // Digits with an optional point and an optional exponent with digits of its own: ".5", "5."
    // and "1e-3" pass, while ".", "1e", "inf" and "0x1" fail here.
    const char *p = s;
    int digits = 0;
    if (*p == '+' || *p == '-')
        ++p;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p)
        ++digits;
    if (*p == '.')
        for (++p; isdigit(static_cast<unsigned char>(*p)); ++p)
            ++digits;
    if (digits == 0)
        return false;
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-')
            ++p;
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
        while (isdigit(static_cast<unsigned char>(*p)))
            ++p;
    }
    if (*p)
        return false;
    errno = 0;
    double v = strtod(s, nullptr);
    // An overflow such as "1e999" is refused through ERANGE.
    if (errno == ERANGE || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

static const ArgDesc *find_arg(const ArgDesc *args, const char *word)
{
    for (const ArgDesc *a = args; a->arg; ++a)
        if (strcmp(a->arg, word) == 0)
            return a;
    return nullptr;
}

// Takes the value of option a from argv[i + 1] when it is well formed; returns the number of
// words the option used (1 or 2) and sets *ok false on a missing or malformed value.
static int take_option(const ArgDesc *a, int i, int argc, char *argv[], bool *ok)
{
    // A missing or malformed value returns 1, so only the option word is removed and the value
    // stays as an ordinary word; the value is never checked for being an option, so a string
    // option followed by "-dpi" stores "-dpi".
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    switch (a->kind) {
    case argFlag:
        *static_cast<int *>(a->val) = 1;
        return 1;
    case argInt:
        if (next && parse_int_value(next, static_cast<int *>(a->val)))
            return 2;
        break;
    case argFP:
        if (next && parse_fp_value(next, static_cast<double *>(a->val)))
            return 2;
        break;
    case argWholeString:
        if (next && strlen(next) >= static_cast<size_t>(a->size)) {
            fprintf(stderr, "Error: The %s value is longer than %d bytes\n", a->arg, a->size - 1);
            break;
        }
        [[fallthrough]];
    case argString:
        if (next) {
            snprintf(static_cast<char *>(a->val), a->size, "%s", next);
            return 2;
        }
        break;
    }
    *ok = false;
    return 1;
}

bool parseArgs(const ArgDesc *args, int *argc, char *argv[])
{
    bool ok = true;
    int n = *argc;
    int i = 1;
    while (i < n) {
        if (strcmp(argv[i], "--") == 0) {
            memmove(&argv[i], &argv[i + 1], (n - i) * sizeof(char *));
            --n;
            break;
        }
        const ArgDesc *a = find_arg(args, argv[i]);
        if (!a) {
            ++i;
            continue;
        }
        int used = take_option(a, i, n, argv, &ok);
        // Moving n - i - used + 1 pointers also brings argv[n] down, which is null in an argv as
        // main receives it; i is not advanced because the next word now sits at index i.
        memmove(&argv[i], &argv[i + used], (n - i - used + 1) * sizeof(char *));
        n -= used;
    }
    *argc = n;
    return ok;
}

void printUsage(const char *program, const char *otherArgs, const ArgDesc *args)
{
    size_t longest = 0;
    for (const ArgDesc *a = args; a->arg; ++a)
        if (strlen(a->arg) > longest)
            longest = strlen(a->arg);
    fprintf(stderr, "Usage: %s [options]", program);
    if (otherArgs)
        fprintf(stderr, " %s", otherArgs);
    fprintf(stderr, "\n");
    for (const ArgDesc *a = args; a->arg; ++a) {
        const char *tag = a->kind == argInt ? " <int>"
                          : a->kind == argFP ? " <fp>"
                          : a->kind == argString || a->kind == argWholeString ? " <string>"
                                                                              : "";
        fprintf(stderr, "  %s", a->arg);
        // Option and tag together take longest + 9 columns, so the colons line up: " <string>",
        // the longest tag, is 9 characters and just fills the field of the longest option.
        fprintf(stderr, "%-*s", static_cast<int>(9 + longest - strlen(a->arg)), tag);
        fprintf(stderr, ": %s\n", a->usage);
    }
}
