#include "own_output.h"

#include <unistd.h>

void mark_output(OutputMark *mark, const char *path)
{
    mark->existed = lstat(path, &mark->before) == 0;
    mark->opened = false;
}

void mark_opened(OutputMark *mark, int fd)
{
    struct stat st;
    mark->opened = fd >= 0 && fstat(fd, &st) == 0;
    if (mark->opened) {
        mark->dev = st.st_dev;
        mark->ino = st.st_ino;
    }
}

bool output_written_by_run(const char *path, const OutputMark &mark)
{
    struct stat now;
    if (lstat(path, &now) != 0 || !S_ISREG(now.st_mode))
        return false;
    if (mark.opened)
        return now.st_dev == mark.dev && now.st_ino == mark.ino;
    if (!mark.existed)
        return true;
    const struct stat &was = mark.before;
    return now.st_dev == was.st_dev && now.st_ino == was.st_ino &&
           (now.st_ctim.tv_sec != was.st_ctim.tv_sec || now.st_ctim.tv_nsec != was.st_ctim.tv_nsec);
}

bool remove_output_written_by_run(const char *path, const OutputMark &mark)
{
    return output_written_by_run(path, mark) && unlink(path) == 0;
}
