#include "launch.h"

#include "ending_signals.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

std::string app_folder;
char *temp_base[4] = {};
int busy = 0;

// Until the viewer installs its dialog boxes, the texts go to stderr.
static void print_text(const char *text) { fputs(text, stderr); }
void (*show_message)(const char *text) = print_text;
void (*show_alert)(const char *text) = print_text;

// The folder this run's names live in; empty until made and again once removed.
static std::string temp_folder_in_use;

// What the signal clean-up reads: the folder, the names of the files the viewer makes in it,
// and the rasterizer child, each published through lock-free atomics once complete, so that the
// handler needs no allocation, no formatting and no lock.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the signal handler needs lock-free atomics");
namespace {
// Every folder the viewer accepts is at most 1200 bytes long (unusable_folder_path), the run's
// folder inside it 11 more, the longest name in it 36 more.
constexpr size_t kept_name_size = 1400;
constexpr int names_per_slot = 6;
char kept_folder[kept_name_size];
std::atomic<bool> folder_kept{false};
char kept_names[4 * names_per_slot][kept_name_size];
std::atomic<bool> name_kept[4 * names_per_slot];
std::atomic<pid_t> running_child{0};

bool keep_name(char *dst, const std::string &name) {
    if (name.size() >= kept_name_size) return false;
    memcpy(dst, name.c_str(), name.size() + 1);
    return true;
}

// Async-signal-safe: ends the rasterizer child with SIGTERM, so that it removes its own files,
// and reaps it; one that has not ended after 5 s is killed.
void end_running_child() {
    const pid_t pid = running_child.exchange(0);
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const struct timespec slice = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 500; ++i) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        nanosleep(&slice, nullptr);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

// Async-signal-safe: unlink and rmdir on names made beforehand.
void remove_kept_names() {
    for (int i = 0; i < 4 * names_per_slot; ++i)
        if (name_kept[i].load()) unlink(kept_names[i]);
    if (folder_kept.load()) rmdir(kept_folder);
}

void on_cleanup_signal(int sig) {
    const int saved = errno;
    end_running_child();
    remove_kept_names();
    errno = saved;
    end_by_default(sig);
}

// Once a process. A signal the viewer was started to ignore (nohup) stays ignored.
void install_cleanup_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    static EndingHandlers handlers;
    install_ending_handlers(on_cleanup_signal, &handlers);
    atexit(remove_temp_folder);
}
}  // namespace

int find_app_folder() {
    app_folder.clear();
    char path[PATH_MAX + 1];
    // readlink leaves the text unterminated; a result that fills the buffer may be cut.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof path - 1)) return 0;
    path[n] = '\0';
    const char *slash = strrchr(path, '/');
    if (slash) app_folder.assign(path, slash + 1 - path);
    else app_folder = std::string(path) + "/";
    return 0;
}

int32_t folder_hash(const std::string &folder) {
    uint32_t h = 12345678u;
    for (unsigned char uc : folder) {
        int32_t c = static_cast<signed char>(uc);
        // Arithmetic shift of the top nibble, spelled out so it is defined on every compiler.
        uint32_t top = (h >> 28) | ((h & 0x80000000u) ? 0xFFFFFFF0u : 0u);
        h = (h << 4) ^ top ^ static_cast<uint32_t>(c);
    }
    return static_cast<int32_t>(h) % 65536;
}

std::string temp_base_name(const std::string &temp_folder, int32_t hash, int slot) {
    char tail[64];
    snprintf(tail, sizeof tail, "/_tarnel_%x_%x_tmp", static_cast<unsigned>(hash),
             static_cast<unsigned>(slot));
    return temp_folder + tail;
}

std::string page_tiff_name(const std::string &base) { return base + ".tif"; }
std::string check_record_name(const std::string &base) { return base + ".tif.chj"; }

// The rasterizer replaces "@PAGE@" in its output root and has a bounded name buffer.
static bool unusable_folder_path(const std::string &p) {
    return p.find("@PAGE@") != std::string::npos || p.size() > 1200;
}

// "/" and trailing slashes taken off, so that "<root>/name" is well formed ("" is the root
// folder itself).
static std::string plain_root(const char *dir) {
    std::string root = dir ? dir : "";
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

// The per-user folder in root, or a fresh one there when the per-user one cannot be trusted.
// Empty when neither can be made, with errno saying why.
static std::string folder_in_root(const std::string &root, uid_t uid, bool *fresh) {
    std::string mine = root + "/tarnel-" + std::to_string(static_cast<unsigned long>(uid));
    std::string tmpl = root + "/tarnel-XXXXXX";
    if (unusable_folder_path(mine) || unusable_folder_path(tmpl)) {
        errno = EINVAL;  // mkdtemp gives it for no template of ours
        return std::string();
    }
    *fresh = false;
    mkdir(mine.c_str(), 0700);
    struct stat st;
    // Fixed names are safe only in a real folder that nobody else can write or swap.
    if (lstat(mine.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
        (st.st_mode & 077) == 0)
        return mine;
    *fresh = true;
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return std::string();
    return std::string(buf.data());
}

std::string private_temp_folder(const char *tmpdir, uid_t uid, bool *fresh, const char *fallback,
                                std::string *why) {
    std::vector<std::string> roots;
    if (tmpdir && *tmpdir) roots.push_back(plain_root(tmpdir));
    // A TMPDIR that is missing, not writable or not fit for the rasterizer's names is no
    // reason to give up while the usual folder can be used.
    if (fallback && *fallback && (roots.empty() || roots[0] != plain_root(fallback)))
        roots.push_back(plain_root(fallback));
    std::string reasons;
    for (const std::string &root : roots) {
        std::string got = folder_in_root(root, uid, fresh);
        if (!got.empty()) return got;
        const char *cause = errno == EINVAL ? "too long, or holds @PAGE@" : strerror(errno);
        reasons += (reasons.empty() ? "" : "; ") + (root.empty() ? std::string("/") : root) + ": " + cause;
    }
    *fresh = false;
    if (why) *why = reasons;
    return std::string();
}

std::string run_temp_folder(const char *tmpdir, uid_t uid, const char *fallback, std::string *why) {
    bool fresh = false;
    std::string holder = private_temp_folder(tmpdir, uid, &fresh, fallback, why);
    // A fresh folder was made for this run alone already.
    if (holder.empty() || fresh) return holder;
    std::string tmpl = holder + "/run-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        if (why) *why = holder + ": " + strerror(errno);
        return std::string();
    }
    return std::string(buf.data());
}

std::string temp_folder(std::string *why) {
    if (!temp_folder_in_use.empty()) return temp_folder_in_use;
    install_cleanup_handlers();
    // No signal between making the folder and publishing it.
    EndingSignalsHeld held;
    std::string made = run_temp_folder(getenv("TMPDIR"), getuid(), "/tmp", why);
    if (made.empty()) return made;
    if (!keep_name(kept_folder, made)) {
        rmdir(made.c_str());
        if (why) *why = made + ": too long";
        return std::string();
    }
    folder_kept.store(true);
    temp_folder_in_use = made;
    return made;
}

std::string replacement_base_name(const std::string &base) { return base + "_next"; }

void keep_slot_names(int slot, const char *base) {
    if (slot < 0 || slot >= 4 || !base) return;
    const std::string next = replacement_base_name(base);
    const std::string names[names_per_slot] = {base, page_tiff_name(base), check_record_name(base),
                                               next, page_tiff_name(next), check_record_name(next)};
    for (int k = 0; k < names_per_slot; ++k) {
        const int i = slot * names_per_slot + k;
        name_kept[i].store(false);
        if (keep_name(kept_names[i], names[k])) name_kept[i].store(true);
    }
}

void remove_temp_folder() {
    // Every way out passes here (a close, exit after the X server went away): a rasterizer still
    // running would go on writing into the folder, re-parented, after the viewer has gone.
    end_running_child();
    if (temp_folder_in_use.empty()) return;
    const std::string folder = temp_folder_in_use;
    // Whatever is in the run's folder is the run's.
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((folder + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(folder.c_str());
    EndingSignalsHeld held;
    for (std::atomic<bool> &kept : name_kept) kept.store(false);
    folder_kept.store(false);
    temp_folder_in_use.clear();
}

char *make_temp_base(const char *temp_dir, const char *program_dir, int slot) {
    if (!temp_dir || !*temp_dir) return nullptr;
    return strdup(temp_base_name(temp_dir, folder_hash(program_dir ? program_dir : ""), slot).c_str());
}

// Reads up to 32 bytes of a regular file; a FIFO or device is never opened, since that
// could block the window.
static size_t read_head(const char *path, unsigned char head[32]) {
    memset(head, 0, 32);
    if (!is_regular_file(path)) return 0;
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    size_t n = fread(head, 1, 32, f);
    fclose(f);
    return n;
}

int is_pdf_file(const char *path) {
    unsigned char head[32];
    read_head(path, head);
    return memcmp(head, "%PDF-", 5) == 0;
}

int tiff_needs_restrip(const char *path) {
    switch (tiff_shape(path)) {
    case TiffShape::not_rgb: show_message("Only RGB TIFFs are currently supported\n"); return 0;
    case TiffShape::not_8_bit: show_message("Only 8 Bit TIFFs are currently supported\n"); return 0;
    case TiffShape::rgb_multi_row_strips: return 1;
    default: return 0;
    }
}

std::vector<std::string> rasterizer_args(const std::string &folder, int page,
                                         const char *input, const char *base) {
    std::string n = std::to_string(page);
    return {folder + "quillon_ln", "-first", n, "-last", n, "-tiffrgb", "-dpi", "300",
            "--", input, base};
}

int rasterize_pdf_page(const char *input, const char *base, int page, RunProgress *progress) {
    // A page left by an earlier document must never pass for this one's.
    unlink(page_tiff_name(base).c_str());
    int fd = open(input, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        show_alert("Error: Cannot read input\n");
        return -1;
    }
    // A whole drop-load counts as busy already; a run inside it must not end that early.
    int was_busy = busy;
    busy = 1;
    close(fd);
    int result = run_rasterizer_process(rasterizer_args(app_folder, page, input, base), progress);
    busy = was_busy;
    return result;
}

// Waits up to 100 ms for the child. True when it has ended, or can no longer be waited for.
// An ended child is left unreaped here, so that its pid cannot pass to another process while
// the signal clean-up may still send it SIGTERM.
static bool wait_slice(pid_t pid, int pidfd) {
    if (pidfd >= 0) {
        struct pollfd p = {pidfd, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r > 0) return true;
        if (r == 0 || errno == EINTR) return false;
    } else {
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    siginfo_t info;
    memset(&info, 0, sizeof info);
    int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    return (r == 0 && info.si_pid == pid) || (r < 0 && errno != EINTR);
}

int run_rasterizer_process(const std::vector<std::string> &args, RunProgress *progress) {
    if (args.empty()) return 1;
    if (progress) progress->starting();
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    // No console: the child's standard streams go nowhere.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Nor does it get the viewer's open page files or its X connection.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc;
    {
        // The child is published before a clean-up signal can look for it; it starts with the
        // viewer's usual signal mask.
        EndingSignalsHeld held;
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setsigmask(&attr, &held.previous());
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        if (rc == 0) running_child.store(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return 1;

    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        bool ended = wait_slice(pid, pidfd);
        if (progress) progress->waited();
        if (ended) break;
    }
    if (pidfd >= 0) close(pidfd);
    {
        EndingSignalsHeld held;
        running_child.store(0);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    if (progress) progress->ended();
    return 0;
}
