// The viewer's dealings with files and with the rasterizer program: program folder,
// per-slot temporary names, input recognition, the one-row-per-strip TIFF copy and the
// start of quillon_ln with a wait that keeps the event loop running.
#ifndef TARNEL_LAUNCH_H
#define TARNEL_LAUNCH_H

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tiff_copy.h"  // is_regular_file, restrip_tiff

// Folder of the running executable with a trailing "/"; empty when unknown. Tests point it
// at the build's program folder before starting a run.
extern std::string app_folder;
// Per-slot output roots for the rasterizer (malloc'd, NULL until start-up has made them);
// "<base>.tif" is the slot's page TIFF.
extern char *temp_base[4];
// Set while a rasterizer run is in progress: input handlers ignore their events then.
extern int busy;

// User-facing boxes: the viewer sets them to fl_message/fl_alert at start-up (stderr until
// then); tests replace them to see the texts.
extern void (*show_message)(const char *text);
extern void (*show_alert)(const char *text);

int find_app_folder();
int32_t folder_hash(const std::string &folder);
std::string temp_base_name(const std::string &temp_folder, int32_t hash, int slot);
std::string page_tiff_name(const std::string &base);
std::string check_record_name(const std::string &base);

// The per-user folder in tmpdir that holds the runs' folders, or a fresh mkdtemp folder there
// when the per-user one cannot be trusted; when tmpdir gives neither (missing, not writable,
// a path the rasterizer cannot take), the same in fallback. *fresh tells which kind. Empty
// when no folder can be made at all; *why then says, per folder tried, what failed.
std::string private_temp_folder(const char *tmpdir, uid_t uid, bool *fresh,
                                const char *fallback = "/tmp", std::string *why = nullptr);
// A new folder for one run of the viewer, so that no other run meets its names: made with
// mkdtemp inside the per-user folder, or the fresh folder private_temp_folder makes in its
// place. Empty when none can be made (*why then says why).
std::string run_temp_folder(const char *tmpdir, uid_t uid, const char *fallback = "/tmp",
                            std::string *why = nullptr);
// This run's folder for the slots' names, from $TMPDIR, else /tmp; made at the first call,
// "" when none can be made (*why says why). The folder goes with everything in it when the
// viewer ends: at a normal exit (remove_temp_folder, also run by exit), and on every signal
// whose default action ends a process (ending_signals.h); each first ends a running rasterizer
// with SIGTERM and waits for it, and the signals then end the viewer with their usual status.
std::string temp_folder(std::string *why = nullptr);
// Ends a running rasterizer (SIGTERM, then waits for it), then removes this run's folder with
// everything in it; the next temp_folder makes a new one.
void remove_temp_folder();
// Prepares the names of the files slot's base name stands for (the base, its replacement's
// base, and their page TIFFs and check records), so that the signal clean-up can remove them
// without building a name.
void keep_slot_names(int slot, const char *base);
// Base name a slot's replacement is rendered or copied under until it has loaded.
std::string replacement_base_name(const std::string &base);
// Slot's base name (malloc'd); NULL when there is no folder or no memory.
char *make_temp_base(const char *temp_dir, const char *program_dir, int slot);

int is_pdf_file(const char *path);
int tiff_needs_restrip(const char *path);

// What the caller of a rasterizer run does while the run waits for the program: keep its
// event loop going and show progress. The launcher itself knows no window.
class RunProgress {
public:
    virtual ~RunProgress() = default;
    // Before the program is started (also when the start then fails).
    virtual void starting() {}
    // After every wait for the program of up to 100 ms, the last one included.
    virtual void waited() {}
    // After the program has ended; not when it could not be started.
    virtual void ended() {}
};

// The argument vector of one page render; "--" keeps a path that looks like an option a path.
std::vector<std::string> rasterizer_args(const std::string &folder, int page,
                                         const char *input, const char *base);
// Renders page `page` of input to "<base>.tif". -1 when input cannot be read (after an alert),
// 1 when the program cannot be started, 0 when it ran to its end. progress may be null.
int rasterize_pdf_page(const char *input, const char *base, int page, RunProgress *progress);
// Starts args[0] with the arguments, and waits for its end in slices of 100 ms, telling
// progress (which may be null) after each. 0 after its end, 1 when it cannot be started.
int run_rasterizer_process(const std::vector<std::string> &args, RunProgress *progress);

#endif
