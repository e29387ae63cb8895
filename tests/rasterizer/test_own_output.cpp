// Which output a failed or interrupted run may delete: only a regular file at the path itself
// that the run created or truncated.
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "own_output.h"
#include "test_util.h"

namespace {

void write_text(const std::string &path, const char *text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    close(fd);
}

bool is_there(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(OwnOutput, OnlyARegularFileAtThePathThatTheRunCreatedOrTruncatedIsRemoved)
{
    enum Before { Nothing, EarlierFile, LinkToFile, Fifo };
    struct Case {
        const char *what;
        Before before;
        bool open;             // the run opens the path for writing (creating or truncating)
        bool fdKnown;          // and tells the mark which file it opened
        bool replacedAfter;    // then another file takes the path
        bool removed;
    } cases[] = {
        {"created, file known", Nothing, true, true, false, true},
        {"created, as a signal sees it", Nothing, true, false, false, true},
        {"earlier file truncated, file known", EarlierFile, true, true, false, true},
        {"earlier file not yet opened", EarlierFile, false, false, false, false},
        {"written through a link", LinkToFile, true, true, false, false},
        {"written through a link, as a signal sees it", LinkToFile, true, false, false, false},
        {"a named pipe", Fifo, true, true, false, false},  // as a device would be
        {"created, then another file put in its place", Nothing, true, true, true, false},
        {"earlier file, then another put in its place", EarlierFile, false, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("out");
        if (c.before == EarlierFile)
            write_text(path, "earlier");
        if (c.before == LinkToFile) {
            write_text(dir.file("target"), "earlier");
            ASSERT_EQ(symlink("target", path.c_str()), 0);
        }
        if (c.before == Fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        OutputMark mark;
        mark_output(&mark, path.c_str());
        if (c.open) {
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);  // O_RDWR: a pipe without reader
            ASSERT_GE(fd, 0);
            if (c.fdKnown)
                mark_opened(&mark, fd);
            close(fd);
        }
        if (c.replacedAfter) {
            write_text(dir.file("other"), "someone else's");
            ASSERT_EQ(rename(dir.file("other").c_str(), path.c_str()), 0);
        }
        EXPECT_EQ(output_written_by_run(path.c_str(), mark), c.removed);
        EXPECT_EQ(remove_output_written_by_run(path.c_str(), mark), c.removed);
        EXPECT_EQ(is_there(path), !c.removed);
        if (c.before == LinkToFile) {
            EXPECT_TRUE(is_there(dir.file("target")));
        }
    }
}

// A signal handler does not know the opened file: the earlier file counts as the run's once
// its change time has moved, as truncating it moves it.
TEST(OwnOutput, AnEarlierFileCountsOnceItsChangeTimeMoved)
{
    TempDir dir;
    const std::string path = dir.file("out");
    write_text(path, "earlier");
    OutputMark mark;
    mark_output(&mark, path.c_str());
    EXPECT_FALSE(output_written_by_run(path.c_str(), mark));
    // The change time has the kernel's coarse resolution: truncate until it moves.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat st;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
    } while (st.st_ctim.tv_sec == mark.before.st_ctim.tv_sec && st.st_ctim.tv_nsec == mark.before.st_ctim.tv_nsec &&
             std::chrono::steady_clock::now() < end);
    EXPECT_TRUE(output_written_by_run(path.c_str(), mark));
}
