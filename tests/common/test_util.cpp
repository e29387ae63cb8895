/*
 * Helpers for the test programs: temporary folders removed with all they hold, running a program,
 * shell command or function in a forked child and reporting how it ended, and entering a private
 * mount namespace whose /dev holds only chosen names. A static object built before main gives the
 * test process its own HOME, TMPDIR and bin folder with copies of the programs under test; only
 * the process that made them removes them at exit. run_program collects a child's output through
 * files in a TempDir, while run_shell_in_private_mounts uses a pipe because its child must enter
 * the namespace before exec. bin_path and source_path read the variables that this setup fills in.
 */
#include "test_util.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

TempDir::TempDir()
{
    const char *tmp = getenv("TMPDIR");
    // mkdtemp replaces the trailing XXXXXX in place, so the template goes into a writable
    // NUL-terminated buffer.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qtest_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

// lstat is used, not stat, so a symbolic link is unlinked itself and never followed out of the
// tree; failures are ignored.
static void remove_tree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        // Made readable and writable first, so that a folder a test locked down can still be
        // listed and emptied.
        chmod(path.c_str(), 0700);
        for (const std::string &name : list_dir(path))
            remove_tree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

TempDir::~TempDir()
{
    remove_tree(path_);
}

void child_stdio(const std::string &outPath, const std::string &errPath)
{
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
}

RunResult run_program(const std::vector<std::string> &argv, const std::string &cwd)
{
    // The output files live until return: waitpid comes first and both files are read before io
    // removes them.
    TempDir io;
    std::string outPath = io.file("out"), errPath = io.file("err");
    RunResult r;
    pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        child_stdio(outPath, errPath);
        // 127 reports a failed chdir or exec to the parent as an ordinary exit code.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal is mapped to 128 plus its number, so a child killed by SIGKILL (9) reports 137.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(outPath);
    r.err = read_file(errPath);
    return r;
}

// Every byte outside printable ASCII becomes <xx>, so a newline prints as "<0a>" and byte 0xe9 as
// "<e9>"; five bytes hold the four characters and the NUL.
std::string poppler_printed(const std::string &text)
{
    std::string printed;
    for (const unsigned char c : text) {
        if (c < 0x20 || c >= 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "<%02x>", c);
            printed += hex;
        } else {
            printed += static_cast<char>(c);
        }
    }
    return printed;
}

// code stays -1 when the child was ended by a signal, and signal stays 0 when it exited.
static ChildEnd child_end(int status)
{
    ChildEnd end;
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : -1;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return end;
}

ChildEnd run_in_child(const std::function<int()> &body)
{
    ChildEnd end;
    // Flushed before fork so output buffered in the parent is not printed a second time by the
    // child.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        return end;
    // _exit skips atexit handlers and static destructors in the child; only the low 8 bits of
    // body's result reach the parent.
    if (pid == 0)
        _exit(body());
    int status = 0;
    // Retried on EINTR; any other waitpid error returns the default ChildEnd, with exited false
    // and code -1.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return end;
    return child_end(status);
}

ChildEnd run_shell(const std::string &cmd, std::string *out)
{
    out->clear();
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return ChildEnd{};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    const int status = pclose(p);
    // pclose returns -1 when it cannot get the status.
    return status < 0 ? ChildEnd{} : child_end(status);
}

static bool write_proc(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    // A short write counts as failure, so each map line must go in one write.
    const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return whole;
}

bool enter_private_mounts(const std::vector<std::string> &devices)
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    bool userns = false;
    // Root tries a plain mount namespace first; any other user, or root where that fails, needs a
    // user namespace as well.
    if (uid != 0 || unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        userns = true;
        // Root inside, as this user outside; setgroups must be refused before a gid map.
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return false;
    }
    // Recursive MS_PRIVATE keeps the mounts made below from spreading back to the machine's
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    if (devices.empty())
        return true;
    // What the names are on the machine, taken before the tmpfs hides them.
    struct Entry {
        std::string name, link;
        struct stat st;
        int fd;
    };
    std::vector<Entry> entries;
    for (const std::string &name : devices) {
        Entry e{"/dev/" + name, "", {}, -1};
        // lstat so that a link such as stdout is copied as a link rather than resolved.
        if (lstat(e.name.c_str(), &e.st) != 0)
            return false;
        if (S_ISLNK(e.st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(e.name.c_str(), target, sizeof target);
            // A result that fills the whole buffer may be a cut target, so it is refused.
            if (n <= 0 || n == static_cast<ssize_t>(sizeof target))
                return false;
            e.link.assign(target, static_cast<size_t>(n));
        } else if (!S_ISCHR(e.st.st_mode) && !S_ISBLK(e.st.st_mode)) {
            return false;
        } else if (userns && (e.fd = open(e.name.c_str(), O_PATH)) < 0) {
            return false;
        }
        entries.push_back(e);
    }
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0)
        return false;
    for (const Entry &e : entries) {
        if (!e.link.empty()) {
            if (symlink(e.link.c_str(), e.name.c_str()) != 0)
                return false;
        } else if (!userns) {
            // st_mode carries the node type for mknod; chmod follows because the umask may have
            // cleared permission bits.
            if (mknod(e.name.c_str(), e.st.st_mode, e.st.st_rdev) != 0 ||
                chmod(e.name.c_str(), e.st.st_mode & 07777) != 0)
                return false;
        } else {
            // A bind mount needs an existing target, so an empty file is made to receive it.
            const int made = open(e.name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            const std::string real = "/proc/self/fd/" + std::to_string(e.fd);
            if (made < 0 || close(made) != 0 || mount(real.c_str(), e.name.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return false;
            close(e.fd);
        }
    }
    return true;
}

ChildEnd run_in_private_mounts(const std::vector<std::string> &devices, const std::function<int()> &body)
{
    // The lambda runs inside the forked child, so the namespace never touches the test process.
    return run_in_child([&] { return enter_private_mounts(devices) ? body() : NO_PRIVATE_MOUNTS; });
}

ChildEnd run_shell_in_private_mounts(const std::string &cmd, std::string *out, const std::vector<std::string> &devices)
{
    out->clear();
    int ends[2];
    if (pipe(ends) != 0)
        return ChildEnd{};
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return ChildEnd{};
    }
    if (pid == 0) {
        close(ends[0]);
        // Only stdout goes to the pipe; stderr stays shared with the test program.
        dup2(ends[1], 1);
        close(ends[1]);
        if (!enter_private_mounts(devices))
            _exit(NO_PRIVATE_MOUNTS);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent closes its write end, or the read loop below would never see end of file.
    close(ends[1]);
    char buf[4096];
    ssize_t n;
    // Reads until end of file, retrying on EINTR and stopping on any other error.
    while ((n = read(ends[0], buf, sizeof buf)) != 0)
        if (n > 0)
            out->append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    close(ends[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return ChildEnd{};
    return child_end(status);
}

unsigned long long char_device(const std::string &path)
{
    struct stat st;
    // lstat, so a link that points to a device yields 0.
    return lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) ? st.st_rdev : 0;
}

long peak_rss_kb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    // Sorted so that results do not depend on the order readdir returns.
    std::sort(names.begin(), names.end());
    return names;
}

static void make_folder(const std::string &path)
{
    // EEXIST is accepted, so making a folder that already exists is not an error.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + path);
}

// A copy, not a link: what a test does to it never reaches the build's program.
static void place_copy(const std::string &from, const std::string &to)
{
    std::error_code ec;
    // The error_code form never throws, so a failed copy leaves no file and the test run goes on.
    std::filesystem::copy_file(from, to, ec);  // a program the build lacks is simply not there
}

namespace {

// Runs before main, so that the test and every program it starts see the same settings: a HOME
// and a TMPDIR of this process's own, made under the TMPDIR it was given, so that neither the
// user's files (~/.xpdfrc) nor those of other runs (a Tarnel's $TMPDIR/tarnel-<uid>) reach a
// test, and the programs under test copied into a folder of their own. All of it goes at exit.
struct TestEnvironment {
    std::string root;
    // The pid at construction, compared at destruction so that forked children do not remove the
    // folder.
    pid_t owner = getpid();

    TestEnvironment()
    {
        // Overwrite flag 0 keeps any value already set in the environment.
        setenv("QUILLON_SOURCE_DIR", QUILLON_SOURCE_DIR_DEFAULT, 0);
        std::string lsan = std::string("suppressions=") + QUILLON_SOURCE_DIR_DEFAULT + "/tests/lsan.supp:print_suppressions=0";
        setenv("LSAN_OPTIONS", lsan.c_str(), 0);

        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillon_test_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            fprintf(stderr, "cannot make a test folder in %s: %s\n", tmpl.c_str(), strerror(errno));
            exit(1);
        }
        root = buf.data();
        for (const char *sub : {"/home", "/tmp", "/bin"})
            make_folder(root + sub);
        // These two overwrite, so programs started later use the private folders.
        setenv("HOME", (root + "/home").c_str(), 1);
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);

        const char *bin = getenv("QUILLON_BIN_DIR");
        // The build folder is read before QUILLON_BIN_DIR is replaced below, so bin_path then
        // resolves to the copies.
        std::string built = bin && *bin ? bin : QUILLON_BIN_DIR_DEFAULT;
        for (const char *program : {"quillon_ln", "Tarnel"})
            place_copy(built + "/" + program, root + "/bin/" + program);
        setenv("QUILLON_BIN_DIR", (root + "/bin").c_str(), 1);
    }

    // Children forked by a test (death tests) leave the folder to the process that made it.
    ~TestEnvironment()
    {
        if (getpid() == owner)
            remove_tree(root);
    }
} test_environment;

} // namespace

// The test program's own leak check; LSAN_OPTIONS above serves the programs it starts.
extern "C" const char *__lsan_default_suppressions()
{
    // Leak reports that come from libfontconfig are suppressed.
    return "leak:libfontconfig\n";
}

static std::string env_or(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    // An empty value counts as unset, so "QUILLON_BIN_DIR=" resolves to the fallback.
    return v && *v ? v : fallback;
}

std::string bin_path(const std::string &program)
{
    return env_or("QUILLON_BIN_DIR", ".") + "/" + program;
}

std::string source_path(const std::string &rel)
{
    return env_or("QUILLON_SOURCE_DIR", ".") + "/" + rel;
}
