// Option table parser and usage printer of quillon_ln.
#pragma once

enum ArgKind { argFlag, argInt, argFP, argString };

// One row of an option table; a row whose arg is null ends the table.
struct ArgDesc {
    const char *arg;   // option word, e.g. "-dpi"
    ArgKind kind;
    void *val;         // int* (flag, int), double* (fp) or char* (string)
    int size;          // buffer size of a string option
    const char *usage;
};

// Removes every well-formed option (and its value) from argv, lowering *argc; other words stay
// in order. "--" is removed and ends the options. Returns false when any option lacked a
// valid value (that option word is still removed).
bool parseArgs(const ArgDesc *args, int *argc, char *argv[]);

// The usage lines on stderr.
void printUsage(const char *program, const char *otherArgs, const ArgDesc *args);

// Number syntax the parser accepts; the value is stored only when it is also in range.
bool parse_int_value(const char *s, int *out);
bool parse_fp_value(const char *s, double *out);
