// quillon_ln at its limits: names too long for the name buffer, an unusable TMPDIR, signals
// during a rastered run, pages too large for a bitmap, JPEG pages libjpeg refuses and
// configuration paths that are no regular file. Nothing may be written silently wrong, and
// nothing may be left behind.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "pdf_pages.h"
#include "test_util.h"

namespace {

using Args = std::vector<std::string>;
using Names = std::vector<std::string>;

std::string fixture(const std::string &name)
{
    return source_path("tests/fixtures/" + name);
}

// How a run is started, beyond its arguments.
struct Launch {
    Launch(std::string cwd_, std::string tmpdir_, std::string home_ = "")
        : cwd(std::move(cwd_)), tmpdir(std::move(tmpdir_)), home(std::move(home_))
    {
    }
    std::string cwd;
    std::string tmpdir;         // TMPDIR of the run
    std::string home;           // HOME of the run, when not empty
    long fileSizeLimit = -1;    // RLIMIT_FSIZE in bytes, when not negative
    std::vector<int> ignored;   // signals ignored when the run starts
    bool closedStdout = false;  // stdout is a pipe that nobody reads: writes raise SIGPIPE
    // Names of /dev that a run aims at: it runs in a mount namespace with a /dev of its own
    // holding them (enter_private_mounts), or ends at once with NO_PRIVATE_MOUNTS.
    std::vector<std::string> privateDev;
};

// A started quillon_ln whose stdout and stderr go to files of its own.
class Child {
public:
    Child(const Args &args, const Launch &how)
    {
        std::string outPath = io_.file("out"), errPath = io_.file("err");
        pid_ = fork();
        if (pid_ != 0)
            return;
        child_stdio(outPath, errPath);
        int ends[2];
        if (how.closedStdout && pipe(ends) == 0) {
            close(ends[0]);
            dup2(ends[1], 1);
            close(ends[1]);
            signal(SIGPIPE, SIG_DFL);
        }
        if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0)
            _exit(127);
        if (!how.privateDev.empty() && !enter_private_mounts(how.privateDev))
            _exit(NO_PRIVATE_MOUNTS);
        setenv("TMPDIR", how.tmpdir.c_str(), 1);
        if (!how.home.empty())
            setenv("HOME", how.home.c_str(), 1);
        for (int sig : how.ignored)
            signal(sig, SIG_IGN);
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);  // SIGXFSZ would dump core into the test's folder
        if (how.fileSizeLimit >= 0) {
            struct rlimit lim = {static_cast<rlim_t>(how.fileSizeLimit), static_cast<rlim_t>(how.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        alarm(60);  // a run that never ends fails the test instead of hanging it
        std::string program = bin_path("quillon_ln");
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ~Child() { finish(); }

    // Polls until ready() holds; false when the run ended first or a minute passed.
    bool wait_until(const std::function<bool()> &ready)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (ended())
                return false;
            if (ready())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    void send(int sig) { kill(pid_, sig); }

    // Exit code, or 128 + the signal that ended the run.
    int finish()
    {
        if (!done_ && pid_ > 0) {
            waitpid(pid_, &status_, 0);
            done_ = true;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    std::string out() const { return read_file(io_.file("out")); }
    std::string err() const { return read_file(io_.file("err")); }

private:
    bool ended()
    {
        if (!done_ && waitpid(pid_, &status_, WNOHANG) == pid_)
            done_ = true;
        return done_;
    }
    TempDir io_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool done_ = false;
};

RunResult quillon(const Args &args, const Launch &how)
{
    Child child(args, how);
    RunResult r;
    r.code = child.finish();
    r.out = child.out();
    r.err = child.err();
    return r;
}

// Makes nested folders under base whose relative path has exactly `length` characters.
std::string make_deep_folder(const std::string &base, size_t length)
{
    std::string rel;
    size_t remaining = length;
    while (remaining > 0) {
        size_t sep = rel.empty() ? 0 : 1;
        size_t n = std::min<size_t>(remaining - sep, 200);
        if (remaining - sep - n == 1)  // a lone slash cannot end the path
            --n;
        rel += (sep ? "/" : "") + std::string(n, 'd');
        mkdir((base + "/" + rel).c_str(), 0700);
        remaining -= sep + n;
    }
    return rel;
}

// Every file below path (not folders), as paths relative to it.
Names files_below(const std::string &path, const std::string &prefix = "")
{
    Names found;
    for (const std::string &name : list_dir(path)) {
        struct stat st;
        std::string full = path + "/" + name;
        if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            Names inner = files_below(full, prefix + name + "/");
            found.insert(found.end(), inner.begin(), inner.end());
        } else {
            found.push_back(prefix + name);
        }
    }
    return found;
}

int pdf_page_count(const std::string &pdf)
{
    RunResult info = run_program({"/usr/bin/pdfinfo", pdf});
    size_t at = info.out.find("Pages:");
    return at == std::string::npos ? -1 : std::atoi(info.out.c_str() + at + 6);
}

void write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

const std::string NAME_TOO_LONG = "Error: Output name too long to hold the page number\n";

} // namespace

TEST(Limits, NamesThatDoNotFitWholeAreRefusedBeforeRendering)
{
    struct Case {
        size_t length;    // of the output root: a relative name whose folders are made first
        const char *leaf; // the root's last part
        Args range;
        Names files;      // empty: refused
    } cases[] = {
        // Names up to 1279 characters are used whole, wherever the old cut would have fallen.
        {1273, "p", {}, {"p_1.tif", "p_2.tif", "p_3.tif", "p_4.tif", "p_5.tif"}},
        {1275, "p", {"-first", "2", "-last", "2"}, {"p.tif"}},
        {1273, "pg-@PAGE@", {}, {"pg-1.tif", "pg-2.tif", "pg-3.tif", "pg-4.tif", "pg-5.tif"}},
        // One character more, and the name of page 5 or of the one page does not fit.
        {1274, "p", {}, {}},
        {1276, "p", {"-first", "2", "-last", "2"}, {}},
        {1280, "pg-@PAGE@", {}, {}},
        {1424, "p", {}, {}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        std::string leaf = c.leaf;
        std::string folder = make_deep_folder(dir.path(), c.length - leaf.size() - 1);
        std::string root = folder + "/" + leaf;
        ASSERT_EQ(root.size(), c.length);
        Args args{"-dpi", "20"};
        args.insert(args.end(), c.range.begin(), c.range.end());
        args.insert(args.end(), {fixture("multi.pdf"), root});
        RunResult r = quillon(args, {dir.path(), dir.path()});
        SCOPED_TRACE(std::to_string(c.length) + " " + leaf);
        Names expected;
        for (const std::string &f : c.files)
            expected.push_back(folder + "/" + f);
        EXPECT_EQ(files_below(dir.path()), expected);
        EXPECT_EQ(r.code, c.files.empty() ? 1 : 0) << r.out << r.err;
        EXPECT_EQ(r.out, c.files.empty() ? NAME_TOO_LONG : "");
    }
}

TEST(Limits, AnUnusableTmpdirFallsBackToTmp)
{
    TempDir dir, tmps;
    std::string victim = dir.file("victim");
    write_text(victim, "precious");
    // 1240 characters: a cut page name would fall back into this folder itself as quillon_1.tif,
    // where someone planted a link.
    std::string longTmp = tmps.path() + "/" + make_deep_folder(tmps.path(), 1240 - tmps.path().size() - 1);
    ASSERT_EQ(longTmp.size(), 1240u);
    ASSERT_EQ(symlink(victim.c_str(), (longTmp + "/quillon_1.tif").c_str()), 0);
    write_text(tmps.file("a-file"), "");
    ASSERT_EQ(mkdir(tmps.file("x@PAGE@").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(tmps.file("read-only").c_str(), 0500), 0);
    struct Case {
        std::string tmpdir;
        Names left;  // in TMPDIR after the run
    } cases[] = {
        {longTmp, {"quillon_1.tif"}},
        {tmps.file("missing"), {}},
        {tmps.file("a-file"), {}},
        {tmps.file("x@PAGE@"), {}},
        {tmps.file("read-only"), {}},  // root may write there all the same
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tmpdir.substr(c.tmpdir.size() - 12));
        RunResult r = quillon({"-rasterpdf", "-dpi", "20", fixture("multi.pdf"), "r.pdf"}, {dir.path(), c.tmpdir});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "*** Creating rastered PDF output for 5 pages...\n");
        EXPECT_EQ(pdf_page_count(dir.file("r.pdf")), 5);
        EXPECT_EQ(list_dir(c.tmpdir), c.left);
        EXPECT_EQ(read_file(victim), "precious");
        unlink(dir.file("r.pdf").c_str());
    }
    chmod(tmps.file("read-only").c_str(), 0700);
}

// Read-only folders that root cannot write to either: a private mount namespace with its own
// /tmp. The program and the input may lie under the real /tmp (the tests' copies do): both are
// opened before the mounts hide them, and reached through their descriptors. `mounts` makes
// the folders; after the run the shell prints its exit code and what /tmp holds. The leak
// checker's suppressions may lie under /tmp too: it is off for these runs.
TEST(Limits, ReadOnlyTemporaryFoldersInAPrivateNamespace)
{
    struct Case {
        const char *mounts;
        const char *tmpdir;
        std::string out;
    } cases[] = {
        // TMPDIR read-only: the page files go to a private folder in /tmp, and leave.
        {"mount -t tmpfs tmpfs /tmp && mkdir /tmp/ro && mount -t tmpfs -o ro tmpfs /tmp/ro", "/tmp/ro",
         "*** Creating rastered PDF output for 5 pages...\nexit 0\n/tmp: r.pdf ro \n%PDF-"},
        // Neither TMPDIR nor /tmp: no folder for the page files, and nothing is rendered.
        {"mount -t tmpfs -o ro tmpfs /tmp", "/nonexistent/tmp",
         "Error: Cannot create a temporary folder for the page files\nexit 1\n/tmp: \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tmpdir);
        const std::string cmd = std::string("sh -c 'exec 3<\"$0\" 4<\"$1\" && ") + c.mounts +
                                " || exit 77; LSAN_OPTIONS=detect_leaks=0 TMPDIR=" + c.tmpdir +
                                " /proc/self/fd/3 -rasterpdf -dpi 20 /proc/self/fd/4 /tmp/r.pdf 2>&1; "
                                "echo \"exit $?\"; printf \"/tmp: \"; ls -A /tmp | tr \"\\n\" \" \"; echo; "
                                "ls -A /tmp/ro 2>/dev/null; head -c 5 /tmp/r.pdf 2>/dev/null' '" +
                                bin_path("quillon_ln") + "' '" + fixture("multi.pdf") + "'";
        std::string out;
        const ChildEnd end = run_shell_in_private_mounts(cmd, &out);
        ASSERT_TRUE(end.exited);
        if (end.code == NO_PRIVATE_MOUNTS)
            GTEST_SKIP() << "no private mount namespace or no tmpfs mount";
        EXPECT_EQ(out, c.out);
    }
}

TEST(Limits, SignalsEndARasteredRunWithNothingLeftBehind)
{
    TempDir src;
    ASSERT_TRUE(write_pdf_pages(src.file("many.pdf"), std::vector<std::string>(150, "0 0 612 792")));
    enum Phase { Rendering, Writing };
    struct Case {
        int sig;
        Phase phase;
        bool earlierOutput;   // the document's path holds an earlier document
        bool ignoredAtStart;  // as under nohup
    } cases[] = {
        {SIGTERM, Rendering, false, false},
        {SIGINT, Writing, false, false},
        {SIGHUP, Writing, true, false},     // the writer had already cut the earlier document
        {SIGTERM, Rendering, true, false},  // before the writer starts, the earlier one stays
        {SIGXFSZ, Rendering, false, false}, // a page file exceeds the file size limit
        {SIGXFSZ, Writing, false, false},   // the document does
        {SIGHUP, Writing, false, true},     // ignored at start: the run goes on to its end
        // Every other signal that would end the run cleans up the same way.
        {SIGQUIT, Rendering, false, false},
        {SIGALRM, Writing, false, false},
        {SIGUSR1, Writing, true, false},
        {SIGUSR2, Rendering, false, false},
        {SIGPOLL, Writing, false, false},
        {SIGPROF, Rendering, false, false},
        {SIGVTALRM, Writing, false, false},
        {SIGXCPU, Rendering, true, false},
        {SIGPWR, Writing, false, false},
        {SIGSTKFLT, Writing, true, false},
        {SIGRTMIN, Writing, false, false},
        {SIGRTMIN + 1, Rendering, false, false},
        {SIGRTMAX, Writing, false, false},
        {SIGRTMAX, Writing, false, true},
    };
    const std::string earlier = "%PDF-1.4 earlier\n";
    for (const Case &c : cases) {
        TempDir dir, tmp;
        SCOPED_TRACE(std::to_string(c.sig) + (c.phase == Rendering ? " rendering" : " writing") +
                     (c.earlierOutput ? " earlier" : "") + (c.ignoredAtStart ? " ignored" : ""));
        std::string pdf = dir.file("r.pdf");
        if (c.earlierOutput)
            write_text(pdf, earlier);
        Launch how{dir.path(), tmp.path()};
        if (c.sig == SIGXFSZ)  // page files are about 53 KB, the document about 500 KB
            how.fileSizeLimit = c.phase == Rendering ? 16384 : 262144;
        if (c.ignoredAtStart)
            how.ignored = {c.sig};
        Child run({"-rasterpdf", "-dpi", "100", src.file("many.pdf"), "r.pdf"}, how);
        if (c.sig != SIGXFSZ) {
            bool reached = run.wait_until([&] {
                if (c.phase == Writing) {
                    struct stat st;
                    return stat(pdf.c_str(), &st) == 0 && st.st_size >= 65536;
                }
                size_t pages = 0;
                for (const std::string &folder : list_dir(tmp.path()))
                    pages += list_dir(tmp.file(folder)).size();
                return pages >= 3;
            });
            ASSERT_TRUE(reached) << "the run ended before the signal: " << run.out() << run.err();
            run.send(c.sig);
        }
        int code = run.finish();
        if (c.ignoredAtStart) {
            EXPECT_EQ(code, 0) << run.err();
            EXPECT_EQ(pdf_page_count(pdf), 150);
        } else {
            EXPECT_EQ(code, 128 + c.sig) << run.out() << run.err();
            bool kept = c.earlierOutput && c.phase == Rendering;
            EXPECT_EQ(list_dir(dir.path()), kept ? Names{"r.pdf"} : Names{});
            if (kept) {
                EXPECT_EQ(read_file(pdf), earlier);
            }
        }
        EXPECT_EQ(list_dir(tmp.path()), Names{});
    }
}

TEST(Limits, AClosedPipeEndsTheRunWithNothingLeftBehind)
{
    // A reader that quits early, as "| head -1" does: the run ends by SIGPIPE at the first line
    // it flushes (after page 1 is written) or at the document's first bytes.
    for (const char *output : {"r.pdf", "/dev/stdout"}) {
        TempDir dir, tmp;
        SCOPED_TRACE(output);
        Launch how{dir.path(), tmp.path()};
        how.closedStdout = true;
        if (output == std::string("/dev/stdout"))
            how.privateDev = {"stdout"};
        Child run({"-verbose", "-rasterpdf", "-dpi", "100", fixture("multi.pdf"), output}, how);
        if (run.finish() == NO_PRIVATE_MOUNTS)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(run.finish(), 128 + SIGPIPE) << run.err();
        EXPECT_EQ(list_dir(dir.path()), Names{});
        EXPECT_EQ(list_dir(tmp.path()), Names{});
    }
}

TEST(Limits, ASignalWhileAPageFileIsWrittenRemovesThatFileAlone)
{
    // The file size limit ends the run (SIGXFSZ at its default) while page 2 is written: page 1
    // is finished and stays whole, page 2 would be cut (an earlier page 2 is cut by then as
    // well), and the earlier page 3 that the run never reached stays as it was.
    struct Case {
        const char *option, *ext;
        long limit;  // page 1 takes about 16 KB as TIFF and 4 KB as JPEG, page 2 50 KB or more
    } cases[] = {{"-tiffrgb", "tif", 65536}, {"-jpgrgb", "jpg", 16384}};
    for (const Case &c : cases) {
        TempDir ref, dir;
        SCOPED_TRACE(c.option);
        const std::string ext = c.ext;
        Args args{c.option, "-dpi", "100", fixture("multi.pdf"), "p"};
        ASSERT_EQ(quillon(args, {ref.path(), ref.path()}).code, 0);
        write_text(dir.file("p_2." + ext), "earlier page 2");
        write_text(dir.file("p_3." + ext), "earlier page 3");
        Launch how{dir.path(), dir.path()};
        how.fileSizeLimit = c.limit;
        RunResult r = quillon(args, how);
        EXPECT_EQ(r.code, 128 + SIGXFSZ) << r.out << r.err;
        EXPECT_EQ(list_dir(dir.path()), (Names{"p_1." + ext, "p_3." + ext}));
        EXPECT_TRUE(read_file(dir.file("p_1." + ext)) == read_file(ref.file("p_1." + ext)));
        EXPECT_EQ(read_file(dir.file("p_3." + ext)), "earlier page 3");
    }
}

TEST(Limits, AFullDiskDeletesOnlyTheDocumentTheRunWrote)
{
    // Writes past the limit fail (SIGXFSZ ignored). The 1-bit page files take 17 KB at most,
    // the document 39 KB: 24 KB hold every page but not the document; 12 KB not every page.
    struct Case {
        long limit;
        const char *before;  // what stands at r.pdf: nothing, an earlier document, a link
        std::string out;
        Names left;
    } cases[] = {
        // The document could not be completed: the file made or truncated for it goes.
        {24576, "", "ERROR: Unable to write PDF file 'r.pdf' completely (disk full?)\n", {}},
        {24576, "file", "ERROR: Unable to write PDF file 'r.pdf' completely (disk full?)\n", {}},
        // Written through a link: neither the link nor the file it leads to is deleted.
        {24576, "link", "ERROR: Unable to write PDF file 'r.pdf' completely (disk full?)\n",
         {"r.pdf", "target.pdf"}},
        // A page could not be written: no document, and the earlier one is not even opened.
        {12288, "file", "Error: No rastered PDF written, a page could not be written\n", {"r.pdf"}},
        {12288, "link", "Error: No rastered PDF written, a page could not be written\n", {"r.pdf", "target.pdf"}},
    };
    const std::string earlier = "%PDF-1.4 earlier\n";
    for (const Case &c : cases) {
        TempDir dir, tmp;
        const std::string kind = c.before;
        SCOPED_TRACE(std::to_string(c.limit) + " " + kind);
        if (kind == "file")
            write_text(dir.file("r.pdf"), earlier);
        if (kind == "link") {
            write_text(dir.file("target.pdf"), earlier);
            ASSERT_EQ(symlink("target.pdf", dir.file("r.pdf").c_str()), 0);
        }
        Launch how{dir.path(), tmp.path()};
        how.fileSizeLimit = c.limit;
        how.ignored = {SIGXFSZ};
        RunResult r = quillon({"-tiffmono", "-rasterpdf", "-dpi", "100", fixture("multi.pdf"), "r.pdf"}, how);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        const size_t at = r.out.rfind('\n', r.out.size() - 2);
        EXPECT_EQ(r.out.substr(at == std::string::npos ? 0 : at + 1), c.out) << r.out;
        EXPECT_EQ(list_dir(dir.path()), c.left);
        EXPECT_EQ(list_dir(tmp.path()), Names{});
        struct stat st;
        if (kind == "link") {
            EXPECT_TRUE(lstat(dir.file("r.pdf").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        }
        if (c.limit == 12288) {
            EXPECT_EQ(read_file(dir.file(kind == "link" ? "target.pdf" : "r.pdf")), earlier);
        }
    }
}

// As root, with the document written to /dev/stdout and stdout a file on a full disk, a
// failed run must not delete the /dev/stdout link: a private mount namespace with its own
// /dev and a 16 KB tmpfs for the file.
TEST(Limits, AFailedDocumentOnStdoutLeavesTheDevStdoutLink)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("full").c_str(), 0700), 0);
    const std::string cmd = "sh -c 'exec 3<\"$0\" 4<\"$1\" && "
                            "mount -t tmpfs -o size=16k tmpfs \"$2\" || exit 77; "
                            "LSAN_OPTIONS=detect_leaks=0 /proc/self/fd/3 -tiffmono -rasterpdf -dpi 100 "
                            "/proc/self/fd/4 /dev/stdout >\"$2/out\" 2>/dev/stdout; echo \"exit $?\"; "
                            "readlink /dev/stdout' '" +
                            bin_path("quillon_ln") + "' '" + fixture("multi.pdf") + "' '" + dir.file("full") + "'";
    std::string out;
    const ChildEnd end = run_shell_in_private_mounts(cmd, &out, {"stdout"});
    ASSERT_TRUE(end.exited);
    if (end.code == NO_PRIVATE_MOUNTS)
        GTEST_SKIP() << "no private mount namespace or no tmpfs mount";
    EXPECT_EQ(out, "exit 1\n/proc/self/fd/1\n");
}

TEST(Limits, PagesTooLargeForABitmapAreErrorsAndTheRunGoesOn)
{
    TempDir src;
    // 277777 pixels square at 20 dpi, the lowest the reduction reaches: no bitmap can hold it.
    ASSERT_TRUE(write_pdf_pages(src.file("huge.pdf"), {"0 0 1000000 1000000", "0 0 612 792"}));
    // One point high, so nothing lowers the resolution: 6.25e9 pixels wide, beyond an int.
    ASSERT_TRUE(write_pdf_pages(src.file("long.pdf"), {"0 0 3000000000 1", "0 0 612 792"}));
    const std::string error = "Error: Page 1 is too large to render\n";
    struct Case {
        Args args;
        int code;
        std::string outStart;
        Names files;
    } cases[] = {
        {{"-tiffrgb", "huge.pdf", "p"}, 1, error, {"p_2.tif"}},
        {{"-tiffgray", "huge.pdf", "p"}, 1, error, {"p_2.tif"}},
        {{"-tiffmono", "huge.pdf", "p"}, 1, error, {"p_2.tif"}},
        {{"-jpgrgb", "huge.pdf", "p"}, 1, error, {"p_2.jpg"}},
        {{"-tiffrgb", "-first", "1", "-last", "1", "long.pdf", "p"}, 1, error, {}},
        // A document without that page would pass for the whole one: none is written.
        {{"-rasterpdf", "huge.pdf", "r.pdf"}, 1, error + "Error: No rastered PDF written, a page could not be rendered\n", {}},
        {{"-rastermonopdf", "-tiffmono", "huge.pdf", "r.pdf"}, 1, error + "Error: No rastered PDF written, a page could not be rendered\n", {}},
    };
    for (const Case &c : cases) {
        TempDir dir, tmp;
        Args args = c.args;
        args[args.size() - 2] = src.file(args[args.size() - 2]);
        std::string shown;
        for (const std::string &w : c.args)
            shown += w + " ";
        RunResult r = quillon(args, {dir.path(), tmp.path()});
        EXPECT_EQ(r.code, c.code) << shown << r.out << r.err;
        EXPECT_EQ(r.out.compare(0, c.outStart.size(), c.outStart), 0) << shown << r.out;
        EXPECT_EQ(list_dir(dir.path()), c.files) << shown;
        EXPECT_EQ(list_dir(tmp.path()), Names{}) << shown;
    }
}

TEST(Limits, AJpegPageTheLibraryRefusesFailsAloneAndLeavesNoFile)
{
    TempDir src;
    // 83333 pixels wide at 30 dpi, where the reduction stops: beyond JPEG's 65500.
    ASSERT_TRUE(write_pdf_pages(src.file("wide.pdf"), {"0 0 200000 10", "0 0 612 792"}));
    {
        TempDir dir;
        RunResult r = quillon({"-jpgrgb", src.file("wide.pdf"), "j"}, {dir.path(), dir.path()});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(list_dir(dir.path()), Names{"j_2.jpg"});
        EXPECT_NE(r.err.find("Maximum supported image dimension is 65500 pixels\n"), std::string::npos) << r.err;
    }
    // A full disk: writes past 12 KB fail (SIGXFSZ ignored, as a shell may leave it). The pages
    // that do not fit leave no file, and every page is tried.
    TempDir dir;
    Launch full{dir.path(), dir.path()};
    full.fileSizeLimit = 12288;
    full.ignored = {SIGXFSZ};
    RunResult r = quillon({"-jpgrgb", "-dpi", "100", fixture("multi.pdf"), "j"}, full);
    EXPECT_EQ(r.code, 1) << r.err;
    // Pages 2 and 4 take about 50 KB, the others about 5 KB.
    Names files = list_dir(dir.path());
    EXPECT_EQ(files, (Names{"j_1.jpg", "j_3.jpg", "j_5.jpg"}));
    size_t failures = 0;
    for (size_t at = r.err.find("Output file write error"); at != std::string::npos;
         at = r.err.find("Output file write error", at + 1))
        ++failures;
    EXPECT_EQ(failures, 2u) << r.err;
    for (const std::string &f : files) {
        std::string jpeg = read_file(dir.file(f));
        ASSERT_GE(jpeg.size(), 2u);
        EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xff\xd9") << f;  // ends with its EOI marker
    }
}

TEST(Limits, AConfigurationPathThatIsNoRegularFileIsSkipped)
{
    TempDir home, dir;
    write_text(home.file(".xpdfrc"), "bogusInHome 1\n");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const std::string fromHome = "Config Error: Unknown config file command 'bogusInHome' (" + poppler_printed(home.file(".xpdfrc")) + ":1)\n";
    for (const std::string &config : {dir.path(), std::string("/dev/zero"), dir.file("fifo")}) {
        Launch how{dir.path(), dir.path(), home.path()};
        if (config == "/dev/zero")
            how.privateDev = {"zero"};
        RunResult r = quillon({"-config", config, "-dpi", "20", fixture("text.pdf"), "p"}, how);
        if (r.code == NO_PRIVATE_MOUNTS)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(r.code, 0) << config;
        EXPECT_EQ(r.err, fromHome) << config;
        EXPECT_TRUE(file_exists(dir.file("p.tif"))) << config;
        unlink(dir.file("p.tif").c_str());
    }
}
