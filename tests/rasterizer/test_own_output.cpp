// Which output a failed or interrupted run may delete: only a regular file at the path itself
// that the run created or truncated.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "own_output.h"
#include "rasterdoc.h"
#include "run_files.h"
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
        {"created, file not known", Nothing, true, false, false, false},
        {"earlier file truncated, file known", EarlierFile, true, true, false, true},
        {"earlier file not yet opened", EarlierFile, false, false, false, false},
        {"written through a link", LinkToFile, true, true, false, false},
        {"written through a link, file not known", LinkToFile, true, false, false, false},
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

namespace {

bool blocked(int sig)
{
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, sig) == 1;
}

// Changes path's change time (chmod to its own mode) until it differs from before's; the
// change time has the kernel's coarse resolution.
bool move_change_time(const std::string &path, const struct stat &before)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat st;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (chmod(path.c_str(), before.st_mode & 07777) != 0 || lstat(path.c_str(), &st) != 0)
            return false;
    } while (st.st_ctim.tv_sec == before.st_ctim.tv_sec && st.st_ctim.tv_nsec == before.st_ctim.tv_nsec &&
             std::chrono::steady_clock::now() < end);
    return st.st_ctim.tv_sec != before.st_ctim.tv_sec || st.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
}

} // namespace

// A watched path counts for nothing until a writer has opened it: an earlier file there stays
// whatever happens to it meanwhile (its change time moves with a chmod, a new link, a touch).
// The opening hands the file over with the ending signals blocked from before the open to the
// hand-over; a path holding something that no handler removes is opened with them let through.
TEST(OwnOutput, AWatchRemovesOnlyTheFileTheWriterHandedOver)
{
    TempDir dir;
    const std::string path = dir.file("out"), other = dir.file("other");
    write_text(path, "earlier");
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    OutputWatch watch, elsewhere;
    watch.watch(path.c_str());
    elsewhere.watch(other.c_str());
    ASSERT_TRUE(move_change_time(path, before));
    EXPECT_FALSE(watch.remove_opened());
    EXPECT_EQ(read_file(path), "earlier");

    ASSERT_FALSE(blocked(SIGTERM));
    OutputMark mark;
    {
        OutputOpening opening(path.c_str(), &mark);
        for (int sig : {SIGTERM, SIGHUP, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMAX})
            EXPECT_TRUE(blocked(sig)) << strsignal(sig);
        EXPECT_FALSE(blocked(SIGSEGV));
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        opening.opened(fd);
        close(fd);
        EXPECT_FALSE(blocked(SIGTERM));
        EXPECT_FALSE(blocked(SIGRTMAX));
    }
    EXPECT_TRUE(mark.opened);
    EXPECT_FALSE(elsewhere.remove_opened());
    EXPECT_TRUE(watch.remove_opened());
    EXPECT_FALSE(is_there(path));
    watch.forget();
    elsewhere.forget();

    // A named pipe may block the open until a reader comes: the signals stay deliverable.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    watch.watch(path.c_str());
    {
        OutputOpening opening(path.c_str(), &mark);
        EXPECT_FALSE(blocked(SIGTERM));
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        opening.opened(fd);
        close(fd);
    }
    EXPECT_FALSE(watch.remove_opened());
    EXPECT_TRUE(is_there(path));
    watch.forget();
}

// quillon_ln's signal clean-up judges the document by the file the PDF writer opened: ended
// while the writer has not yet opened the path (here it waits for its text file, a named pipe
// nobody writes), an earlier document whose change time moved meanwhile stays; ended once it
// has (here it waits for its page file, a named pipe), the cut document goes.
TEST(OwnOutput, ASignalRemovesTheDocumentOnlyOnceTheWriterOpenedIt)
{
    for (bool opened : {false, true}) {
        SCOPED_TRACE(opened ? "after the open" : "before the open");
        TempDir dir;
        const std::string pdf = dir.file("out.pdf"), page = dir.file("page.tif"), text = dir.file("text");
        write_text(pdf, "%PDF-1.4 earlier\n");
        ASSERT_EQ(mkfifo(page.c_str(), 0600), 0);
        ASSERT_EQ(mkfifo(text.c_str(), 0600), 0);
        struct stat before;
        ASSERT_EQ(lstat(pdf.c_str(), &before), 0);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            signal(SIGTERM, SIG_DFL);
            alarm(120);  // a child that is never ended fails the test instead of hanging it
            RunFiles files;
            files.watch_document(pdf.c_str());
            const char *pages[] = {page.c_str()};
            if (write(ready[1], "w", 1) != 1)
                _exit(2);
            pdf_dump(pdf.c_str(), 1, pages, 0, 1, opened ? nullptr : text.c_str());
            _exit(3);
        }
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        int fifo = -1;
        if (opened) {
            // The page file is opened after the document: a writer end for it opens only once
            // the child waits there.
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while ((fifo = open(page.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_GE(fifo, 0) << strerror(errno);
        } else {
            EXPECT_TRUE(move_change_time(pdf, before));
        }
        kill(pid, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (fifo >= 0)
            close(fifo);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_EQ(is_there(pdf), !opened);
        if (!opened) {
            EXPECT_EQ(read_file(pdf), "%PDF-1.4 earlier\n");
        }
    }
}
