// Program folder hash, temporary names and folder, input recognition, the TIFF copy and the
// start of the rasterizer (against a stand-in program that records its arguments).
#include "ending_signals.h"
#include "launch.h"
#include "launch_fixtures.h"
#include "child_run.h"
#include "declared_tiff.h"

#include <FL/Fl.H>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::vector<std::string> messages;
void record_message(const char *t) { messages.push_back(t); }

struct CaptureBoxes {
    CaptureBoxes() {
        messages.clear();
        show_message = record_message;
        show_alert = record_message;
    }
};

TEST(FolderHash, WorkedValuesAndBaseNames) {
    EXPECT_EQ(folder_hash("C:\\"), 0x5f07);
    EXPECT_EQ(static_cast<uint32_t>(folder_hash("C:\\Tools\\")), 0xffff8f33u);
    EXPECT_EQ(folder_hash(""), 0x614e);
    EXPECT_EQ(temp_base_name("/tmp/tarnel-0", folder_hash("C:\\Tools\\"), 2),
              "/tmp/tarnel-0/_tarnel_ffff8f33_2_tmp");
    EXPECT_EQ(temp_base_name("/t", 0x614e, 3), "/t/_tarnel_614e_3_tmp");
    EXPECT_EQ(page_tiff_name("/t/b"), "/t/b.tif");
    EXPECT_EQ(check_record_name("/t/b"), "/t/b.tif.chj");
}

TEST(FolderHash, BytesAboveSevenBitsCountAsNegative) {
    // 0xE9 counts as -23: the hash of "\xE9" is (12345678 << 4) ^ (12345678 >> 28) ^ -23.
    int32_t expected = static_cast<int32_t>((12345678u << 4) ^ 0u ^ 0xFFFFFFE9u) % 65536;
    EXPECT_EQ(folder_hash("\xE9"), expected);
    EXPECT_LT(expected, 0);
}

TEST(AppFolder, IsTheFolderOfThisProgramWithSlash) {
    find_app_folder();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string s(self);
    EXPECT_EQ(app_folder, s.substr(0, s.rfind('/') + 1));
}

TEST(PrivateTempFolder, MadeOnceWithOwnerOnlyModeAndReused) {
    TempDir root;
    bool fresh = true;
    std::string a = private_temp_folder(root.path().c_str(), getuid(), &fresh);
    EXPECT_EQ(a, root / ("tarnel-" + std::to_string(getuid())));
    EXPECT_FALSE(fresh);
    struct stat st;
    ASSERT_EQ(lstat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(private_temp_folder((root.path() + "///").c_str(), getuid(), &fresh), a);
    EXPECT_FALSE(fresh);
}

TEST(PrivateTempFolder, RefusesFoldersThatCanBeRedirected) {
    std::string mine = "tarnel-" + std::to_string(getuid());
    struct Case {
        const char *what;
        void (*prepare)(const std::string &dir, const std::string &target);
        uid_t uid_offset;
    };
    const Case cases[] = {
        {"symbolic link", [](const std::string &d, const std::string &t) {
             ASSERT_EQ(symlink(t.c_str(), d.c_str()), 0); }, 0},
        {"open to others", [](const std::string &d, const std::string &) {
             ASSERT_EQ(mkdir(d.c_str(), 0700), 0); ASSERT_EQ(chmod(d.c_str(), 0755), 0); }, 0},
        {"not a folder", [](const std::string &d, const std::string &) {
             write_file(d, "x"); }, 0},
        {"other owner", [](const std::string &, const std::string &) {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root, target;
        uid_t uid = getuid() + c.uid_offset;
        std::string dir = root / ("tarnel-" + std::to_string(uid));
        c.prepare(dir, target.path());
        bool fresh = false;
        std::string got = private_temp_folder(root.path().c_str(), uid, &fresh);
        EXPECT_TRUE(fresh);
        EXPECT_NE(got, dir);
        EXPECT_EQ(got.compare(0, root.path().size() + 8, root.path() + "/tarnel-"), 0);
        struct stat st;
        ASSERT_EQ(lstat(got.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(std::filesystem::is_empty(target.path()));
    }
}

TEST(PrivateTempFolder, RefusesRootsTheRasterizerWouldRewriteOrCut) {
    TempDir holder;
    std::string page_root = holder / "a@PAGE@b";
    ASSERT_EQ(mkdir(page_root.c_str(), 0700), 0);
    std::string long_root = holder.path();
    while (long_root.size() <= 1200) {
        long_root += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(long_root.c_str(), 0700), 0);
    }
    const std::string fallback = holder / "fallback";
    ASSERT_EQ(mkdir(fallback.c_str(), 0700), 0);
    for (const std::string &root : {page_root, long_root}) {
        bool fresh = true;
        std::string got = private_temp_folder(root.c_str(), getuid(), &fresh, fallback.c_str());
        EXPECT_FALSE(fresh);
        EXPECT_EQ(got, fallback + "/tarnel-" + std::to_string(getuid()));
        EXPECT_TRUE(std::filesystem::is_directory(got));
    }
}

TEST(PrivateTempFolder, UnusableTmpdirFallsBackToTheOtherFolderWithTheSameChecks) {
    TempDir holder;
    write_file(holder / "file", "x");
    const std::string fallback = holder / "fallback";
    ASSERT_EQ(mkdir(fallback.c_str(), 0700), 0);
    const std::string mine = "tarnel-" + std::to_string(getuid());
    for (const std::string &tmpdir : {holder / "missing", holder / "file", holder / "file/below"}) {
        SCOPED_TRACE(tmpdir);
        bool fresh = true;
        std::string why = "untouched";
        EXPECT_EQ(private_temp_folder(tmpdir.c_str(), getuid(), &fresh, fallback.c_str(), &why),
                  fallback + "/" + mine);
        EXPECT_FALSE(fresh);
        EXPECT_EQ(why, "untouched");
        EXPECT_FALSE(exists(tmpdir + "/" + mine));
    }
    // The fallback's own per-user folder is checked as TMPDIR's is: one open to others is
    // passed over for a fresh folder there.
    ASSERT_EQ(chmod((fallback + "/" + mine).c_str(), 0755), 0);
    bool fresh = false;
    std::string got = private_temp_folder((holder / "missing").c_str(), getuid(), &fresh, fallback.c_str());
    EXPECT_TRUE(fresh);
    EXPECT_EQ(got.compare(0, fallback.size() + 8, fallback + "/tarnel-"), 0);
    EXPECT_NE(got, fallback + "/" + mine);
    EXPECT_TRUE(std::filesystem::is_directory(got));
}

TEST(PrivateTempFolder, NoFolderAnywhereSaysWhyForEach) {
    TempDir holder;
    write_file(holder / "file", "x");
    const std::string missing = holder / "missing", below = holder / "file/below";
    bool fresh = true;
    std::string why;
    EXPECT_EQ(private_temp_folder(missing.c_str(), getuid(), &fresh, below.c_str(), &why), "");
    EXPECT_FALSE(fresh);
    EXPECT_EQ(why, missing + ": " + strerror(ENOENT) + "; " + below + ": " + strerror(ENOTDIR));
    const std::string page_root = holder / "a@PAGE@b";
    ASSERT_EQ(mkdir(page_root.c_str(), 0700), 0);
    EXPECT_EQ(private_temp_folder(page_root.c_str(), getuid(), &fresh, missing.c_str(), &why), "");
    EXPECT_EQ(why, page_root + ": too long, or holds @PAGE@; " + missing + ": " + strerror(ENOENT));
    // TMPDIR naming the fallback itself is tried once.
    EXPECT_EQ(private_temp_folder((missing + "/").c_str(), getuid(), &fresh, missing.c_str(), &why), "");
    EXPECT_EQ(why, missing + ": " + strerror(ENOENT));
}

TEST(RunTempFolder, EveryRunGetsANewPrivateFolderInsideThePerUserOneOrInItsPlace) {
    TempDir root;
    const std::string mine = root / ("tarnel-" + std::to_string(getuid()));
    const std::string a = run_temp_folder(root.path().c_str(), getuid());
    const std::string b = run_temp_folder(root.path().c_str(), getuid());
    EXPECT_NE(a, b);
    // A per-user folder open to others is not used; each run gets a fresh folder in its place.
    ASSERT_EQ(chmod(mine.c_str(), 0755), 0);
    const std::string c = run_temp_folder(root.path().c_str(), getuid());
    const std::string d = run_temp_folder(root.path().c_str(), getuid());
    EXPECT_NE(c, d);
    const std::pair<std::string, std::string> made_in[] = {
        {a, mine + "/run-"}, {b, mine + "/run-"}, {c, root / "tarnel-"}, {d, root / "tarnel-"}};
    for (const auto &[made, holder] : made_in) {
        SCOPED_TRACE(made);
        EXPECT_EQ(made.compare(0, holder.size(), holder), 0);
        EXPECT_EQ(made.size(), holder.size() + 6);
        struct stat st;
        ASSERT_EQ(lstat(made.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    if (getuid() != 0) {  // the superuser writes where the mode says no
        ASSERT_EQ(chmod(mine.c_str(), 0500), 0);
        std::string why;
        EXPECT_EQ(run_temp_folder(root.path().c_str(), getuid(), "", &why), "");
        EXPECT_EQ(why, mine + ": " + strerror(EACCES));
        chmod(mine.c_str(), 0700);
    }
}

// Runs body in a forked child with TMPDIR at tmp and the clean-up signals at their default
// action, as a viewer started from a shell has them; the child sends the run's folder down
// the pipe and then does the rest of body.
// A stand-in rasterizer that renders until SIGTERM: it marks its start and pid in the folder
// of its first argument, keeps a file of its own in the run's folder (its second) and removes
// that file when ended.
void write_ending_stand_in(const std::string &path) {
    write_file(path,
               "#!/bin/sh\n"
               "trap 'rm -f \"$2/own\"; echo term > \"$1/term\"; exit 0' TERM\n"
               "echo x > \"$2/own\"\n"
               "echo $$ > \"$1/pid\"\n"
               "echo started > \"$1/started\"\n"
               "while :; do sleep 0.05; done\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

pid_t fork_viewer_run(const std::string &tmp, int pipe_out, void (*body)(const std::string &folder)) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    int sigs[MAX_ENDING_SIGNALS];
    for (int i = 0, n = ending_signals(sigs, MAX_ENDING_SIGNALS); i < n; ++i) signal(sigs[i], SIG_DFL);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would dump core into the test's folder
    setenv("TMPDIR", tmp.c_str(), 1);
    const std::string folder = temp_folder();
    if (folder.empty()) _exit(3);
    const std::string base = temp_base_name(folder, 0x614e, 0);
    keep_slot_names(0, base.c_str());
    // Pages of the slot and of a replacement, as loading leaves them.
    write_file(page_tiff_name(base), "page");
    write_file(page_tiff_name(replacement_base_name(base)), "next page");
    write_file(check_record_name(base), "record");
    const std::string line = folder + "\n";
    if (write(pipe_out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
    close(pipe_out);
    body(folder);
    _exit(5);
}

std::string read_line(int fd) {
    std::string out;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') out += c;
    return out;
}

// Two viewers at once from the same program folder never share a name; a normal exit takes
// the run's folder with everything in it, a file the viewer does not know included.
TEST(RunTempFolder, TwoRunsAtOnceHaveTheirOwnFoldersAndEachGoesAtItsExit) {
    TempDir tmp;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    static int go_read;
    go_read = go[0];
    std::vector<pid_t> pids;
    std::vector<std::string> folders;
    for (int run = 0; run < 2; ++run) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork_viewer_run(tmp.path(), p[1], [](const std::string &folder) {
            write_file(folder + "/left by someone", "x");
            char c;
            if (read(go_read, &c, 1) != 1) _exit(6);  // both runs are up before either ends
            exit(0);
        });
        ASSERT_GT(pid, 0);
        close(p[1]);
        pids.push_back(pid);
        folders.push_back(read_line(p[0]));
        close(p[0]);
        ASSERT_TRUE(std::filesystem::is_directory(folders.back())) << folders.back();
    }
    close(go[0]);
    EXPECT_NE(folders[0], folders[1]);
    EXPECT_TRUE(exists(page_tiff_name(temp_base_name(folders[0], 0x614e, 0))));
    EXPECT_TRUE(exists(page_tiff_name(temp_base_name(folders[1], 0x614e, 0))));
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    close(go[1]);
    for (size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(exists(folders[i])) << folders[i];
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp / ("tarnel-" + std::to_string(getuid()))));
}

// A run ended by a signal whose default action ends a process ends with that signal's usual
// status and takes its folder with everything in it; a rasterizer running at that moment first
// gets SIGTERM and removes its own file from the folder before the folder goes.
TEST(RunTempFolder, SignalsEndTheRasterizerRemoveTheFolderAndEndTheRun) {
    struct Case {
        int sig;
        bool rendering;
    };
    const Case cases[] = {{SIGTERM, true},   {SIGINT, true},    {SIGHUP, true},    {SIGTERM, false},
                          {SIGPWR, true},    {SIGRTMIN, true},  {SIGSTKFLT, false}, {SIGRTMAX, false},
                          {SIGQUIT, false},  {SIGUSR1, false},  {SIGPIPE, false},   {SIGALRM, false}};
    for (const Case c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.rendering ? ", rendering" : ", idle"));
        TempDir tmp, marks;
        static std::string stand_in, marks_dir;
        stand_in = marks / "quillon_ln";
        marks_dir = marks.path();
        write_ending_stand_in(stand_in);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork_viewer_run(tmp.path(), p[1], c.rendering ? [](const std::string &folder) {
            run_rasterizer_process({stand_in, marks_dir, folder}, nullptr);
            _exit(7);  // the run ended on its own
        } : [](const std::string &) {
            for (;;) pause();
        });
        ASSERT_GT(pid, 0);
        close(p[1]);
        const std::string folder = read_line(p[0]);
        close(p[0]);
        ASSERT_FALSE(folder.empty());
        if (c.rendering) {
            // Polled with a generous deadline: the stand-in starts when the machine lets it.
            for (int i = 0; i < 3000 && !exists(marks / "started"); ++i) usleep(10000);
            ASSERT_TRUE(exists(marks / "started"));
            ASSERT_TRUE(exists(folder + "/own"));
        }
        ASSERT_EQ(kill(pid, c.sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;
        EXPECT_EQ(exists(marks / "term"), c.rendering);
        EXPECT_FALSE(exists(folder)) << folder;
        // A stand-in that was not ended must not outlive the test.
        const int left = exists(marks / "term") ? 0 : atoi(read_file(marks / "pid").c_str());
        if (left > 0) kill(left, SIGKILL);
    }
}

// exit() during a render, as the toolkit calls it when the X server has gone away, ends the
// rasterizer with SIGTERM and waits for it before the run's folder goes: none is left rendering.
TEST(RunTempFolder, AnExitDuringARenderEndsTheRasterizerFirst) {
    TempDir tmp, marks;
    static std::string stand_in, marks_dir;
    stand_in = marks / "quillon_ln";
    marks_dir = marks.path();
    write_ending_stand_in(stand_in);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork_viewer_run(tmp.path(), p[1], [](const std::string &folder) {
        // The event loop that meets the lost X server runs inside the wait for the rasterizer.
        struct ExitOnceStarted : RunProgress {
            void waited() override {
                if (exists(marks_dir + "/started")) exit(1);
            }
        } progress;
        alarm(120);  // a wait that never ends fails the test instead of hanging it
        run_rasterizer_process({stand_in, marks_dir, folder}, &progress);
        _exit(7);  // the run ended on its own
    });
    ASSERT_GT(pid, 0);
    close(p[1]);
    const std::string folder = read_line(p[0]);
    close(p[0]);
    ASSERT_FALSE(folder.empty());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_TRUE(exists(marks / "term"));
    EXPECT_FALSE(exists(folder)) << folder;
    // Reaped by the run before it ended: the stand-in's pid names no process any more.
    const int left = atoi(read_file(marks / "pid").c_str());
    ASSERT_GT(left, 0);
    EXPECT_NE(kill(left, 0), 0);
    if (!exists(marks / "term")) kill(left, SIGKILL);
}

// Tarnel itself with neither folder usable: a read-only /tmp in a mount namespace of its own
// (skipped where namespaces cannot be made) and a TMPDIR that does not exist.
TEST(PrivateTempFolder, TarnelWithNoFolderAnywhereEndsWithOneLineSayingWhy) {
    const char *bin = getenv("QUILLON_BIN_DIR");
    const std::string tarnel = std::string(bin && *bin ? bin : ".") + "/Tarnel";
    ASSERT_TRUE(is_regular_file(tarnel.c_str())) << tarnel;
    // The program may itself lie under /tmp (the tests' copies do): it is opened before the
    // read-only mount hides it, and started through that descriptor. The leak checker's
    // suppressions may lie there too: it is off for this run.
    const std::string cmd =
        "sh -c 'exec 3<\"$0\" && mount -t tmpfs -o ro tmpfs /tmp || exit 77; "
        "exec env -u DISPLAY LSAN_OPTIONS=detect_leaks=0 TMPDIR=/nonexistent/tmp /proc/self/fd/3 2>&1' '" + tarnel + "'";
    std::string out;
    const ChildEnd end = run_shell_in_private_mounts(cmd, &out);
    ASSERT_TRUE(end.exited);
    if (end.code == NO_PRIVATE_MOUNTS) GTEST_SKIP() << "no private mount namespace or no tmpfs mount";
    EXPECT_EQ(end.code, 1);
    EXPECT_EQ(out, std::string("Tarnel: no folder for temporary files can be made (/nonexistent/tmp: ") +
                       strerror(ENOENT) + "; /tmp: " + strerror(EROFS) + ")\n");
}

TEST(InputFiles, PdfHeaderOnlyAtTheFirstByte) {
    TempDir d;
    struct Case {
        const char *name, *bytes;
        int pdf;
    } cases[] = {
        {"five", "%PDF-", 1}, {"real", "%PDF-1.4\n%\xE2\xE3\n1 0 obj", 1},
        {"blank", " %PDF-1.4", 0}, {"lower", "%pdf-1.4", 0}, {"short", "%PDF", 0},
        {"empty", "", 0},
    };
    for (const Case &c : cases) {
        write_file(d / c.name, c.bytes);
        EXPECT_EQ(is_pdf_file((d / c.name).c_str()), c.pdf) << c.name;
    }
    EXPECT_EQ(is_pdf_file((d / "missing").c_str()), 0);
    EXPECT_EQ(is_pdf_file(d.path().c_str()), 0);
    // A FIFO without a writer would block an open for reading: it must not be opened.
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(is_pdf_file((d / "fifo").c_str()), 0);
    EXPECT_FALSE(is_regular_file((d / "fifo").c_str()));
}

TEST(InputFiles, TiffNeedsRestripWithEachMessage) {
    TempDir d;
    const std::string rgb_only = "Only RGB TIFFs are currently supported\n";
    const std::string eight_bit = "Only 8 Bit TIFFs are currently supported\n";
    struct Case {
        const char *name;
        TiffLayoutFixture layout;
        int result;
        std::string message;
    };
    auto layout = [](uint16_t samples, uint16_t bits, uint16_t photometric, uint32_t rps) {
        TiffLayoutFixture s;
        s.samples = samples;
        s.bits = bits;
        s.photometric = photometric;
        s.rows_per_strip = rps;
        return s;
    };
    const Case cases[] = {
        {"rgb_row_strips", layout(3, 8, PHOTOMETRIC_RGB, 1), 0, ""},
        {"rgb_16_rows", layout(3, 8, PHOTOMETRIC_RGB, 16), 1, ""},
        {"rgb_one_strip", layout(3, 8, PHOTOMETRIC_RGB, 0), 1, ""},
        {"rgb_16_bit", layout(3, 16, PHOTOMETRIC_RGB, 1), 0, eight_bit},
        {"gray", layout(1, 8, PHOTOMETRIC_MINISBLACK, 1), 0, rgb_only},
        {"palette", layout(1, 8, PHOTOMETRIC_PALETTE, 1), 0, rgb_only},
        {"rgba", layout(4, 8, PHOTOMETRIC_RGB, 1), 0, rgb_only},
        {"rgba_16_bit", layout(4, 16, PHOTOMETRIC_RGB, 1), 0, rgb_only},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = d / (std::string(c.name) + ".tif");
        ASSERT_TRUE(write_tiff(path, c.layout));
        CaptureBoxes boxes;
        EXPECT_EQ(tiff_needs_restrip(path.c_str()), c.result);
        if (c.message.empty()) EXPECT_TRUE(messages.empty());
        else EXPECT_EQ(messages, std::vector<std::string>{c.message});
    }
    // Not a TIFF at all, or a broken one: no verdict and no message.
    write_file(d / "jpeg", "\xFF\xD8\xFF\xE0");
    write_file(d / "broken", "II*\0garbage");
    write_file(d / "mixed", "MI*\0");
    for (const char *name : {"jpeg", "broken", "mixed", "missing"}) {
        CaptureBoxes boxes;
        EXPECT_EQ(tiff_needs_restrip((d / name).c_str()), 0) << name;
        EXPECT_TRUE(messages.empty()) << name;
    }
}

TEST(Restrip, CopiesToOneRowPerStripPackBitsWithEqualPixels) {
    TempDir d;
    TiffLayoutFixture s;
    s.rows_per_strip = 16;
    s.compression = COMPRESSION_NONE;
    ASSERT_TRUE(write_tiff(d / "src.tif", s));
    write_file(d / "dst.tif", "an older page");
    ASSERT_EQ(restrip_tiff((d / "src.tif").c_str(), (d / "dst.tif").c_str()), 0);

    TIFF *t = TIFFOpen((d / "dst.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t w = 0, h = 0, rps = 0;
    uint16_t comp = 0, spp = 0, bps = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rps);
    TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps);
    EXPECT_EQ(w, s.width);
    EXPECT_EQ(h, s.height);
    EXPECT_EQ(rps, 1u);
    EXPECT_EQ(comp, COMPRESSION_PACKBITS);
    EXPECT_EQ(spp, 3);
    EXPECT_EQ(bps, 8);
    // Bottom up: a one-row-per-strip copy must allow rows in any order.
    std::vector<uint8_t> row(w * 3);
    int bad = 0;
    for (uint32_t y = h; y-- > 0;) {
        ASSERT_GE(TIFFReadScanline(t, row.data(), y, 0), 0);
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) bad += row[x * 3 + c] != fixture_sample(x, y, c);
    }
    EXPECT_EQ(bad, 0);
    TIFFClose(t);
}

// A striped page the store would refuse for its size is not copied either: 188 bytes that
// declare rows of 715,000,000 pixels must not buy a row buffer of 2 GB. Run in a child, so that
// a copy that takes the memory cannot take the test program down with it.
TEST(Restrip, APageTooLargeForTheStoreIsNotCopiedWithoutItsMemory) {
    TempDir d;
    const std::vector<uint8_t> bytes = shared_strip_tiff(715000000u, 4, 2);
    write_file(d / "huge.tif", std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(tiff_needs_restrip((d / "huge.tif").c_str()), 1);
    const ChildEnd end = run_in_child([&] {
        const long before = peak_rss_kb();
        int fault = restrip_tiff((d / "huge.tif").c_str(), (d / "copy.tif").c_str()) == 0 ? 0 : 1;
        if (exists(d / "copy.tif")) fault |= 2;
        if (peak_rss_kb() - before > 256L * 1024) fault |= 4;
        return fault;
    });
    ASSERT_TRUE(end.exited) << "child ended by signal " << end.signal;
    EXPECT_EQ(end.code & 1, 0) << "the copy did not give 0";
    EXPECT_EQ(end.code & 2, 0) << "a copy was written";
    EXPECT_EQ(end.code & 4, 0) << "peak memory grew by more than 256 MB";
}

TEST(Restrip, LeavesNoOlderPageWhenItCannotCopy) {
    TempDir d;
    TiffLayoutFixture sixteen;
    sixteen.bits = 16;
    sixteen.rows_per_strip = 16;
    ASSERT_TRUE(write_tiff(d / "deep.tif", sixteen));
    write_file(d / "dst.tif", "an older page");
    EXPECT_EQ(restrip_tiff((d / "deep.tif").c_str(), (d / "dst.tif").c_str()), 0);
    EXPECT_FALSE(exists(d / "dst.tif"));
    write_file(d / "dst.tif", "an older page");
    EXPECT_EQ(restrip_tiff((d / "missing.tif").c_str(), (d / "dst.tif").c_str()), -1);
    EXPECT_FALSE(exists(d / "dst.tif"));
    TiffLayoutFixture rgb;
    rgb.rows_per_strip = 8;
    ASSERT_TRUE(write_tiff(d / "src.tif", rgb));
    EXPECT_EQ(restrip_tiff((d / "src.tif").c_str(), (d / "no/such/dir.tif").c_str()), -1);
}

// A little-endian RGB TIFF laid out by hand: the directory right after the header, with an
// unknown tag at its end, about which libtiff warns before it fetches the arrays the directory
// points to; the arrays at arrays_at and strip i at strip_at + i * strip_gap, gaps of zeros.
std::string hand_tiff(uint32_t width, uint32_t rows_per_strip, uint16_t compression,
                      const std::vector<std::string> &strips, uint32_t arrays_at,
                      uint32_t strip_at, uint32_t strip_gap) {
    const uint32_t n = static_cast<uint32_t>(strips.size());
    std::string b("II*\0\x08\0\0\0", 8);
    auto u16 = [&](std::string &o, uint16_t v) { o += static_cast<char>(v & 0xFF); o += static_cast<char>(v >> 8); };
    auto u32 = [&](std::string &o, uint32_t v) { for (int i = 0; i < 4; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF); };
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        u16(b, tag); u16(b, type); u32(b, count);
        if (type == 3 && count == 1) { u16(b, static_cast<uint16_t>(value)); u16(b, 0); } else u32(b, value);
    };
    u16(b, 10);
    entry(256, 4, 1, width);
    entry(257, 4, 1, n * rows_per_strip);
    entry(258, 3, 3, arrays_at);
    entry(259, 3, 1, compression);
    entry(262, 3, 1, PHOTOMETRIC_RGB);
    entry(273, 4, n, arrays_at + 8);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, rows_per_strip);
    entry(279, 4, n, arrays_at + 8 + 4 * n);
    entry(65000, 4, 1, 0);
    u32(b, 0);
    b.resize(arrays_at, '\0');
    u16(b, 8); u16(b, 8); u16(b, 8); u16(b, 0);
    for (uint32_t i = 0; i < n; ++i) u32(b, strip_at + i * strip_gap);
    for (uint32_t i = 0; i < n; ++i) u32(b, static_cast<uint32_t>(strips[i].size()));
    for (uint32_t i = 0; i < n; ++i) {
        b.resize(strip_at + i * strip_gap, '\0');
        b += strips[i];
    }
    return b;
}

// Cuts cut_path to cut_at at libtiff's first warning: the test's way of cutting a file at a set
// point while the check or the copy reads it.
std::string cut_path;
off_t cut_at;
int cuts;
void cut_on_warning(const char *, const char *, va_list) {
    if (cuts++ == 0 && truncate(cut_path.c_str(), cut_at) != 0) cuts = 0;  // counts as not cut
}

// The check and the copy read a file that is cut while they read it, as a file rewritten by
// another program is: each then fails as on a short read, where reading a mapped file past its
// new end raises SIGBUS. libtiff warns about the unknown tag once the file is open and its
// directory read, before the arrays the directory points to: the check's file is cut there
// before those arrays, the copy's after them and its first two strips, 64 KB apart. Uncut, each
// gives its usual answer. Run in a child, so that a bus error is reported instead of ending the
// tests.
TEST(InputFiles, CheckAndCopyOfAFileCutWhileTheyReadItFailWithoutABusError) {
    TempDir d;
    const uint32_t width = 500, rows = 16;
    const std::vector<std::string> strips(4, std::string(width * 3 * rows, 'x'));
    const std::string src = d / "src.tif", dst = d / "dst.tif";
    struct Case {
        const char *name;
        std::string bytes;
        off_t cut;
        std::function<int()> run;
        int uncut, after_cut;
    };
    const Case cases[] = {
        {"check", hand_tiff(width, rows, COMPRESSION_NONE, strips, 1 << 20, (1 << 20) + 4096, 1 << 16), 4096,
         [&] { return tiff_needs_restrip(src.c_str()); }, 1, 0},
        {"copy", hand_tiff(width, rows, COMPRESSION_NONE, strips, 4096, 8192, 1 << 16), 8192 + 2 * (1 << 16),
         [&] { return restrip_tiff(src.c_str(), dst.c_str()); }, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(src, c.bytes);
        CaptureBoxes boxes;
        EXPECT_EQ(c.run(), c.uncut);
        const ChildEnd end = run_in_child([&] {
            TIFFSetWarningHandler(cut_on_warning);
            cut_path = src;
            cut_at = c.cut;
            const int result = c.run();
            return (cuts == 0 ? 1 : 0) | (result != c.after_cut ? 2 : 0) | (exists(dst) ? 4 : 0);
        });
        ASSERT_TRUE(end.exited) << "child ended by signal " << end.signal;
        EXPECT_EQ(end.code & 1, 0) << "the file was not cut";
        EXPECT_EQ(end.code & 2, 0) << "the result is not " << c.after_cut;
        EXPECT_EQ(end.code & 4, 0) << "a copy of the cut file was left";
        remove(dst.c_str());
    }
}

// A stand-in rasterizer: records its arguments NUL-separated and, for pages up to 2,
// writes a page TIFF to the output root. While the file "hold" exists in its folder (for at
// most a minute) it keeps running.
struct FakeRasterizer {
    TempDir dir;
    std::string saved_folder;
    FakeRasterizer() {
        saved_folder = app_folder;
        app_folder = dir.path() + "/";
        TiffLayoutFixture s;
        write_tiff(dir / "page.tif", s);
        std::string script =
            "#!/bin/sh\n"
            "printf '%s\\0' \"$@\" > '" + dir.path() + "/argv'\n"
            "ls /proc/$$/fd > '" + dir.path() + "/fds'\n"
            "i=0; while [ -e '" + dir.path() + "/hold' ] && [ $i -lt 6000 ]; do\n"
            "  sleep 0.01; i=$((i + 1))\n"
            "done\n"
            "eval base=\\${$#}\n"
            "[ \"$2\" -le 2 ] && cp '" + dir.path() + "/page.tif' \"$base.tif\"\n"
            "exit 0\n";
        write_file(dir / "quillon_ln", script);
        chmod((dir / "quillon_ln").c_str(), 0755);
    }
    ~FakeRasterizer() { app_folder = saved_folder; }
    std::vector<std::string> argv() const {
        std::vector<std::string> out;
        std::string all = read_file(dir / "argv");
        size_t start = 0, nul;
        while ((nul = all.find('\0', start)) != std::string::npos) {
            out.push_back(all.substr(start, nul - start));
            start = nul + 1;
        }
        return out;
    }
};

int busy_seen_during_run = -1;
void note_busy(void *) { busy_seen_during_run = busy; }

// Counts what a run tells its caller, and keeps the event loop going as the viewer's does.
// Removes the file RELEASE at the third wait.
struct CountingProgress : RunProgress {
    int starting_calls = 0, waits = 0, ended_calls = 0;
    bool ended_before_wait = false;
    std::string release;
    void starting() override { ++starting_calls; }
    void waited() override {
        ended_before_wait |= ended_calls > 0;
        if (++waits == 3 && !release.empty()) unlink(release.c_str());
        Fl::wait(0.00001);
    }
    void ended() override { ++ended_calls; }
};

TEST(Launch, RendersThePageAsOneArgumentPerPathWhilePumpingEvents) {
    FakeRasterizer fake;
    TempDir work;
    // Blanks, quotes, a shell expansion and a leading "-": only an argument vector keeps it whole.
    std::string odd = "-odd \"name\" 'with' $(touch pwned) x.pdf";
    write_file(work / odd, "%PDF-1.4\n");
    std::string base = work / "_tarnel_1_0_tmp";
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    busy_seen_during_run = -1;
    Fl::add_timeout(0.0, note_busy);
    // The stand-in runs until the third wait has been told to the caller.
    write_file(fake.dir / "hold", "");
    CountingProgress progress;
    progress.release = fake.dir / "hold";
    int r = rasterize_pdf_page(odd.c_str(), base.c_str(), 2, &progress);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(busy_seen_during_run, 1);
    EXPECT_EQ(progress.starting_calls, 1);
    EXPECT_GE(progress.waits, 3);
    EXPECT_EQ(progress.ended_calls, 1);
    EXPECT_FALSE(progress.ended_before_wait);
    std::vector<std::string> expected = {"-first", "2", "-last", "2", "-tiffrgb", "-dpi", "300",
                                         "--", odd, base};
    EXPECT_EQ(fake.argv(), expected);
    EXPECT_TRUE(exists(base + ".tif"));
    EXPECT_FALSE(exists(work / "pwned"));
}

TEST(Launch, TheProgramGetsNoOpenFileOfTheViewer) {
    FakeRasterizer fake;
    TempDir work;
    write_file(work / "a.pdf", "%PDF-1.4\n");
    // A page file the viewer holds open, as a slot does, without close-on-exec.
    int fd = open((work / "a.pdf").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 200), 200);
    EXPECT_EQ(rasterize_pdf_page((work / "a.pdf").c_str(), (work / "b").c_str(), 1, nullptr), 0);
    close(200);
    close(fd);
    std::string fds = "\n" + read_file(fake.dir / "fds");
    EXPECT_NE(fds.find("\n2\n"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("\n200\n"), std::string::npos) << fds;
}

TEST(Launch, PageTheProgramDoesNotWriteLeavesNoOlderPage) {
    FakeRasterizer fake;
    TempDir work;
    write_file(work / "a.pdf", "%PDF-1.4\n");
    std::string base = work / "b";
    write_file(base + ".tif", "an older page");
    EXPECT_EQ(rasterize_pdf_page((work / "a.pdf").c_str(), base.c_str(), 3, nullptr), 0);
    EXPECT_EQ(fake.argv().at(1), "3");
    EXPECT_FALSE(exists(base + ".tif"));
}

TEST(Launch, MissingProgramGivesOneSilentlyAndUnreadableInputMinusOne) {
    TempDir work;
    std::string saved = app_folder;
    app_folder = work / "nowhere/";
    write_file(work / "a.pdf", "%PDF-1.4\n");
    std::string base = work / "b";
    write_file(base + ".tif", "an older page");
    CaptureBoxes boxes;
    CountingProgress progress;
    EXPECT_EQ(rasterize_pdf_page((work / "a.pdf").c_str(), base.c_str(), 1, &progress), 1);
    EXPECT_EQ(busy, 0);
    // Nothing ran: no wait and no end to tell.
    EXPECT_EQ(progress.starting_calls, 1);
    EXPECT_EQ(progress.waits + progress.ended_calls, 0);
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(exists(base + ".tif"));

    write_file(base + ".tif", "an older page");
    EXPECT_EQ(rasterize_pdf_page((work / "gone.pdf").c_str(), base.c_str(), 1, &progress), -1);
    EXPECT_EQ(progress.starting_calls, 1);
    EXPECT_EQ(messages, std::vector<std::string>{"Error: Cannot read input\n"});
    EXPECT_FALSE(exists(base + ".tif"));
    app_folder = saved;
}

}  // namespace

namespace {

// The real quillon_ln from $QUILLON_BIN_DIR (the test's own copy of the built programs), else
// from the folder of this test program, which the build puts beside it.
struct RealRasterizer {
    std::string saved = app_folder;
    RealRasterizer() {
        const char *bin = getenv("QUILLON_BIN_DIR");
        if (bin && *bin) app_folder = std::string(bin) + "/";
        else find_app_folder();
    }
    ~RealRasterizer() { app_folder = saved; }
    static std::string fixture(const char *name) {
        const char *src = getenv("QUILLON_SOURCE_DIR");
        std::string root = src && *src ? src : source_root();
        return root + "/tests/fixtures/" + name;
    }
    static std::string source_root() {
        std::string f = __FILE__;
        return f.substr(0, f.rfind("/tests/viewer/"));
    }
};

TEST(RealLaunch, WritesTheRgbPageAndNothingPastTheEnd) {
    RealRasterizer real;
    ASSERT_TRUE(is_regular_file((app_folder + "quillon_ln").c_str())) << app_folder;
    TempDir work;
    std::string base = work / "_tarnel_614e_0_tmp";
    std::string pdf = RealRasterizer::fixture("multi.pdf");
    EXPECT_EQ(rasterize_pdf_page(pdf.c_str(), base.c_str(), 5, nullptr), 0);
    ASSERT_TRUE(exists(base + ".tif"));
    TIFF *t = TIFFOpen((base + ".tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t w = 0, h = 0, rps = 0;
    uint16_t spp = 0, bps = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rps);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFClose(t);
    EXPECT_GT(w, 300u);  // 300 dpi, not the rasterizer's default
    EXPECT_GT(h, 300u);
    EXPECT_EQ(rps, 1u);
    EXPECT_EQ(spp, 3);
    EXPECT_EQ(bps, 8);

    // Page 6 of five: the page of page 5 must not survive as if it were page 6.
    EXPECT_EQ(rasterize_pdf_page(pdf.c_str(), base.c_str(), 6, nullptr), 0);
    EXPECT_FALSE(exists(base + ".tif"));
    EXPECT_EQ(busy, 0);
}

TEST(RealLaunch, OddPathsReachTheProgramWhole) {
    RealRasterizer real;
    TempDir work;
    std::string odd = "-odd \"q\" 'x' $(y) name.pdf";
    ASSERT_TRUE(std::filesystem::copy_file(RealRasterizer::fixture("text.pdf"), work / odd));
    std::string base = work / "out with blanks \"and\" quotes";
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    int r = rasterize_pdf_page(odd.c_str(), base.c_str(), 1, nullptr);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(exists(base + ".tif"));
}

}  // namespace
