// Which output file a run may delete when it cannot finish it or is stopped by a signal: only
// the file the run itself opened for writing (created or truncated), and only while that file
// is a regular file standing at the path itself (never a link, a device, or the file a link
// leads to). A file the run has not opened stays whole, whatever happened to it meanwhile. The
// document writer, the page writers and the signal handlers all decide it here.
#ifndef RASTERDOC_OWN_OUTPUT_H
#define RASTERDOC_OWN_OUTPUT_H

#include <atomic>
#include <optional>
#include <sys/stat.h>

#include "ending_signals.h"

// The file a run opened at an output path for writing.
struct OutputMark {
    bool opened = false;  // known: the open succeeded and the file could be looked at
    dev_t dev = 0;
    ino_t ino = 0;
};

// Takes note of the file the run opened at the path (created or truncated) through fd.
void mark_opened(OutputMark *mark, int fd);

// Whether path holds the regular file that the run opened there. Async-signal-safe (lstat).
bool output_written_by_run(const char *path, const OutputMark &mark);

// Deletes path when output_written_by_run holds; returns whether it did. Async-signal-safe.
bool remove_output_written_by_run(const char *path, const OutputMark &mark);

// An output path that a signal handler removes when the run ends while writing there. The
// handler learns which file that is only from the writer, which hands it over as it opens the
// path (OutputOpening); until then the handler removes nothing at the path.
class OutputWatch {
public:
    OutputWatch() = default;
    OutputWatch(const OutputWatch &) = delete;
    OutputWatch &operator=(const OutputWatch &) = delete;

    // From now until forget, the file a writer opens at path (the same text) is handed over
    // here. path must outlive the watch.
    void watch(const char *path);
    void forget();
    // Deletes the handed-over file if it still stands at the path; returns whether it did.
    // Async-signal-safe.
    bool remove_opened() const;

private:
    friend class OutputOpening;
    std::atomic<const char *> path_{nullptr};
    std::atomic<bool> opened_{false};  // mark_ is complete
    OutputMark mark_;
};

// The one way a writer opens an output: make one before the open, call opened() right after
// it. It notes the file in mark and hands it to a watch of the path; from before the open
// until the hand-over the ending signals (ending_signals.h) are blocked, so that a handler
// sees either no file of the run or the very file it opened. A path that already holds
// something else than a regular file (a named pipe may block the open until a reader comes)
// is opened with the signals let through: no handler would remove what stands there.
class OutputOpening {
public:
    OutputOpening(const char *path, OutputMark *mark);
    OutputOpening(const OutputOpening &) = delete;
    OutputOpening &operator=(const OutputOpening &) = delete;

    // fd: the opened file's descriptor, or -1 when the open failed.
    void opened(int fd);

private:
    const char *path_;
    OutputMark *mark_;
    std::optional<EndingSignalsHeld> held_;
};

#endif
