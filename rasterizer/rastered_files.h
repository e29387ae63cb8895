// The files a rastered-PDF run makes on its way: a private folder with one page file per page,
// and the document being written. The run removes them when it ends; SIGINT, SIGTERM, SIGHUP
// and SIGXFSZ remove them too before they end the process with their usual status.
#pragma once

// One at a time: the signal handler works on process-wide state.
class RasteredFiles {
public:
    // Installs the signal handlers; a signal that was ignored at start (nohup) stays ignored.
    RasteredFiles();
    // Removes the page files and the folder, then restores the previous signal handling.
    ~RasteredFiles();
    RasteredFiles(const RasteredFiles &) = delete;
    RasteredFiles &operator=(const RasteredFiles &) = delete;

    // Makes the private folder in TMPDIR, or in /tmp when TMPDIR is unset, holds "@PAGE@",
    // is too long for the names of pages first..last, or no folder can be made in it.
    // Returns false when no folder can be made in /tmp either.
    bool make_folder(int first, int last, bool several);
    // Root of the page-file names (inside the folder); valid after make_folder.
    const char *root() const;

    // Lists a page file; call it before the file is created, so that a signal finds it.
    void add_page(const char *name);
    int page_count() const;
    const char *const *pages() const;

    // From now until forget_document, a signal also removes path: only a regular file, and
    // only if it was absent before or has been rewritten since (the writer truncates it).
    void watch_document(const char *path);
    void forget_document();
};
