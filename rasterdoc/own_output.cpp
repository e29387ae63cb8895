/*
 * Records the device and inode of the file a run opened at an output path, and deletes that path
 * only while lstat still finds that same regular file there. OutputWatch puts itself in one of the
 * shared lock-free slots. OutputOpening fills the mark right after the open and copies it into
 * each watch whose path text matches.
 */
#include "own_output.h"

#include <cstring>
#include <unistd.h>

namespace {

// The watches a writer hands its file to; a run has its document and one page file at most.
constexpr int WATCH_SLOTS = 4;
// A free slot holds nullptr. When all four slots are taken, watch finds none, so no file is ever
// handed to that watch and its handler removes nothing.
std::atomic<OutputWatch *> watches[WATCH_SLOTS];

static_assert(std::atomic<OutputWatch *>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "signal handlers read the watches");

} // namespace

void mark_opened(OutputMark *mark, int fd)
{
    struct stat st;
    // An fd of -1 or a failed fstat leaves opened false, so nothing at the path will ever count as
    // written by the run.
    mark->opened = fd >= 0 && fstat(fd, &st) == 0;
    if (mark->opened) {
        mark->dev = st.st_dev;
        mark->ino = st.st_ino;
    }
}

bool output_written_by_run(const char *path, const OutputMark &mark)
{
    struct stat now;
    // lstat rather than stat, so a symbolic link at the path is never followed to the file it
    // leads to.
    return mark.opened && lstat(path, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == mark.dev &&
           now.st_ino == mark.ino;
}

bool remove_output_written_by_run(const char *path, const OutputMark &mark)
{
    return output_written_by_run(path, mark) && unlink(path) == 0;
}

void OutputWatch::watch(const char *path)
{
    forget();
    path_.store(path);
    for (std::atomic<OutputWatch *> &slot : watches) {
        OutputWatch *none = nullptr;
        if (slot.compare_exchange_strong(none, this))
            break;
    }
}

void OutputWatch::forget()
{
    path_.store(nullptr);
    opened_.store(false);
    for (std::atomic<OutputWatch *> &slot : watches) {
        OutputWatch *me = this;
        slot.compare_exchange_strong(me, nullptr);
    }
}

bool OutputWatch::remove_opened() const
{
    const char *path = path_.load();
    return path && opened_.load() && remove_output_written_by_run(path, mark_);
}

OutputOpening::OutputOpening(const char *path, OutputMark *mark) : path_(path), mark_(mark)
{
    mark_->opened = false;
    struct stat st;
    // lstat fails when nothing stands at the path yet, which is the case where the open creates
    // the file; signals are held then too.
    if (lstat(path, &st) != 0 || S_ISREG(st.st_mode))
        held_.emplace();
}

void OutputOpening::opened(int fd)
{
    mark_opened(mark_, fd);
    if (mark_->opened) {
        for (std::atomic<OutputWatch *> &slot : watches) {
            OutputWatch *w = slot.load();
            const char *watched = w ? w->path_.load() : nullptr;
            if (!watched || strcmp(watched, path_) != 0)
                continue;
            // opened_ is cleared before mark_ is rewritten and set only afterwards, so a handler
            // that loads opened_ as true reads a finished mark.
            w->opened_.store(false);
            w->mark_ = *mark_;
            w->opened_.store(true);
        }
    }
    held_.reset();
}
