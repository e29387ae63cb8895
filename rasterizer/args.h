// Option table parser and usage printer of quillon_ln.
#pragma once

// argString keeps what fits its buffer of a longer value; argWholeString refuses such a value
// (a path cut short would name another file).
enum ArgKind { argFlag, argInt, argFP, argString, argWholeString };

// One row of an option table; a row whose arg is null ends the table.
struct ArgDesc {
    const char *arg;   // option word, e.g. "-dpi"
    ArgKind kind;
    void *val;         // int* (flag, int), double* (fp) or char* (strings)
    int size;          // buffer size of a string option
    const char *usage;
};

// Removes every well-formed option (and its value) from argv, lowering *argc; other words stay
// in order. "--" is removed and ends the options. Returns false when any option lacked a
// valid value (that option word is still removed); an argWholeString value that does not fit
// is also reported on stderr as "Error: The <option> value is longer than <n> bytes".
bool parseArgs(const ArgDesc *args, int *argc, char *argv[]);

// The usage lines on stderr.
void printUsage(const char *program, const char *otherArgs, const ArgDesc *args);

// Number syntax the parser accepts; the value is stored only when it is also in range.
bool parse_int_value(const char *s, int *out);
bool parse_fp_value(const char *s, double *out);
