// Read system calls a process has made, for tests and benchmarks of how a file is read.
#pragma once

#include <cstdio>
#include <cstring>

// Read system calls this process has made so far (every thread), or -1 where the system does
// not count them.
inline long long read_calls() {
    FILE *f = fopen("/proc/self/io", "r");
    if (!f)
        return -1;
    char key[64];
    long long value, calls = -1;
    while (fscanf(f, "%63s %lld", key, &value) == 2)
        if (strcmp(key, "syscr:") == 0)
            calls = value;
    fclose(f);
    return calls;
}
