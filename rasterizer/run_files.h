// The files a run makes on its way that a signal must not leave behind: the page file being
// written, and in the rastered-PDF modes a private folder with one page file per page and the
// document being written. The run removes the folder's files when it ends; the asynchronous
// signals whose default action ends the process (ending_signals.h) remove them
// too, before they end the process with their usual status. Page files and documents are
// removed only as output_written_by_run (own_output.h) allows; finished page files stay.
#pragma once

// One at a time: the signal handler works on process-wide state.
class RunFiles {
public:
    // Installs the signal handlers; a signal that was ignored at start (nohup) stays ignored.
    RunFiles();
    // Removes the page files and the folder, then restores the previous signal handling.
    ~RunFiles();
    RunFiles(const RunFiles &) = delete;
    RunFiles &operator=(const RunFiles &) = delete;

    // Makes the private folder in TMPDIR, or in /tmp when TMPDIR is unset, holds "@PAGE@",
    // is too long for the names of pages first..last, or no folder can be made in it.
    // Returns false when no folder can be made in /tmp either.
    bool make_folder(int first, int last, bool several);
    // Root of the page-file names (inside the folder); valid after make_folder.
    const char *root() const;

    // Lists a page file of the folder; call it before the file is created, so that a signal
    // finds it.
    void add_page(const char *name);
    int page_count() const;
    const char *const *pages() const;

    // From now until forget_page_file, a signal also removes the file that the page writer
    // opened at name (at most PAGE_NAME_SIZE bytes with its NUL), once it has opened it.
    void watch_page_file(const char *name);
    void forget_page_file();

    // From now until forget_document, a signal also removes the file the document writer
    // opened at path, once the writer has handed it over as it opens the path; before that the
    // signal removes no document. path must outlive the watch.
    void watch_document(const char *path);
    void forget_document();
};
