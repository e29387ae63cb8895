// Which output file a run may delete when it cannot finish it or is stopped by a signal: only
// a regular file that stands at the path itself (never a link, a device, or the file a link
// leads to), and only one this run created or truncated. An earlier file that the run has not
// yet opened stays whole. The document writer and the signal handlers all decide it here.
#ifndef RASTERDOC_OWN_OUTPUT_H
#define RASTERDOC_OWN_OUTPUT_H

#include <sys/stat.h>

// What stood at an output path before the run opened it, and what the run opened there.
struct OutputMark {
    bool existed = false;  // anything at all stood at the path (lstat)
    struct stat before {};
    bool opened = false;   // the file the run opened for writing is known
    dev_t dev = 0;
    ino_t ino = 0;
};

// Takes note of what stands at path now; call it before the file is opened for writing.
void mark_output(OutputMark *mark, const char *path);
// Takes note of the file the run opened at the path (created or truncated) through fd.
void mark_opened(OutputMark *mark, int fd);

// Whether path holds a regular file that the run created or truncated: the file it opened,
// when that is known; otherwise a file that was absent before, or the same file as before
// whose change time has moved since (opening it for writing truncated it).
// Async-signal-safe (lstat only).
bool output_written_by_run(const char *path, const OutputMark &mark);

// Deletes path when output_written_by_run holds; returns whether it did. Async-signal-safe.
bool remove_output_written_by_run(const char *path, const OutputMark &mark);

#endif
