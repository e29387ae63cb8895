#include "run_files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ending_signals.h"
#include "naming.h"
#include "own_output.h"
#include "rasterizer.h"

namespace {

// The handler reads only what is published here, through lock-free atomics; every name (and
// the mark of what stood at it) is complete before it is published, so the handler needs no
// allocation and no formatting.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<const char *>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

// The handlers the first RunFiles installs, put back by its destructor.
EndingHandlers handlers;

char folder_name[PAGE_NAME_SIZE];
char root_name[PAGE_NAME_SIZE];
std::atomic<bool> folder_made{false};

char *page_names[MAX_RASTER_PAGES];
std::atomic<int> page_total{0};

// Each removed only once its writer has handed over the file it opened.
OutputWatch document;
char page_file_name[PAGE_NAME_SIZE];
OutputWatch page_file;

// Async-signal-safe: lstat, unlink and rmdir on names made beforehand.
void remove_published()
{
    document.remove_opened();
    page_file.remove_opened();
    int n = page_total.load();
    for (int i = 0; i < n; ++i)
        if (page_names[i])
            unlink(page_names[i]);
    if (folder_made.load())
        rmdir(folder_name);
}

void on_signal(int sig)
{
    const int saved = errno;
    remove_published();
    errno = saved;
    end_by_default(sig);
}

// Makes the folder under base when the page names will fit there; false otherwise.
bool make_folder_in(const char *base, int first, int last, bool several)
{
    // The page-number placeholder in the folder's path would be replaced in every name.
    if (strstr(base, "@PAGE@"))
        return false;
    std::string dir = base;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    std::string folder = dir + "/quillon_XXXXXX";
    char pid[32];
    snprintf(pid, sizeof pid, "/quillon_tmp_%x", static_cast<unsigned>(getpid()));
    std::string root = folder + pid;  // as long as the root will be once mkdtemp has filled it in
    if (root.size() >= sizeof root_name || !page_names_fit(root.c_str(), first, last, several, "tif"))
        return false;
    // No signal between making the folder and publishing it.
    EndingSignalsHeld held;
    memcpy(folder_name, folder.c_str(), folder.size() + 1);
    bool made = mkdtemp(folder_name) != nullptr;
    if (made) {
        // mkdtemp kept the length, and root was checked to fit above.
        memcpy(root_name, folder_name, folder.size());
        memcpy(root_name + folder.size(), pid, strlen(pid) + 1);
        folder_made.store(true);
    }
    return made;
}

} // namespace

RunFiles::RunFiles()
{
    install_ending_handlers(on_signal, &handlers);
}

RunFiles::~RunFiles()
{
    forget_document();
    forget_page_file();
    // From the last page down, so that the handler never meets a freed name.
    for (int i = page_total.load() - 1; i >= 0; --i) {
        if (page_names[i])
            unlink(page_names[i]);
        page_total.store(i);
        free(page_names[i]);
        page_names[i] = nullptr;
    }
    if (folder_made.load()) {
        // Whatever else is left in the private folder is the run's too.
        if (DIR *d = opendir(folder_name)) {
            while (struct dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    unlink((std::string(folder_name) + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(folder_name);
        folder_made.store(false);
    }
    restore_ending_handlers(handlers);
}

bool RunFiles::make_folder(int first, int last, bool several)
{
    const char *tmp = getenv("TMPDIR");
    if (tmp && *tmp && make_folder_in(tmp, first, last, several))
        return true;
    return make_folder_in("/tmp", first, last, several);
}

const char *RunFiles::root() const
{
    return root_name;
}

void RunFiles::add_page(const char *name)
{
    int n = page_total.load();
    if (n >= MAX_RASTER_PAGES)
        return;
    page_names[n] = strdup(name);
    page_total.store(n + 1);
}

int RunFiles::page_count() const
{
    return page_total.load();
}

const char *const *RunFiles::pages() const
{
    return page_names;
}

void RunFiles::watch_page_file(const char *name)
{
    page_file.forget();
    snprintf(page_file_name, sizeof page_file_name, "%s", name);
    page_file.watch(page_file_name);
}

void RunFiles::forget_page_file()
{
    page_file.forget();
}

void RunFiles::watch_document(const char *path)
{
    document.watch(path);
}

void RunFiles::forget_document()
{
    document.forget();
}
