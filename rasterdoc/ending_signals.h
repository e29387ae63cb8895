// The signals after which a run must still clean up: every asynchronous signal whose default
// action ends the process. Both programs install their clean-up for this set and block it
// while they publish what the clean-up removes. Signals that a fault raises (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) are left to their default.
#ifndef RASTERDOC_ENDING_SIGNALS_H
#define RASTERDOC_ENDING_SIGNALS_H

#include <csignal>

// Room for every ending signal (the real-time ones included) that a list may need.
constexpr int MAX_ENDING_SIGNALS = 96;

// Writes the ending signals into sigs (at most capacity of them) and returns their number.
// The real-time signals are known only at run time: the C library keeps the lowest for itself.
int ending_signals(int *sigs, int capacity);
// The same signals as a set, for sigprocmask and sa_mask.
sigset_t ending_signal_set();

// The ending signals a program handles, with what each had before.
struct EndingHandlers {
    int count = 0;
    int sigs[MAX_ENDING_SIGNALS];
    struct sigaction previous[MAX_ENDING_SIGNALS];
    bool installed[MAX_ENDING_SIGNALS];
};
// Installs handler for every ending signal, all of them blocked while it runs. A signal the
// process was started to ignore (nohup) stays ignored.
void install_ending_handlers(void (*handler)(int), EndingHandlers *h);
// Puts back what install_ending_handlers replaced.
void restore_ending_handlers(const EndingHandlers &h);
// For the end of a handler: restores the default action and raises sig again, so that once the
// handler returns the process ends with the signal's own status. Async-signal-safe.
void end_by_default(int sig);

// Blocks the ending signals in the calling thread for its life.
class EndingSignalsHeld {
public:
    EndingSignalsHeld();
    ~EndingSignalsHeld();
    EndingSignalsHeld(const EndingSignalsHeld &) = delete;
    EndingSignalsHeld &operator=(const EndingSignalsHeld &) = delete;
    // The mask from before, e.g. for a child started meanwhile.
    const sigset_t &previous() const { return old_; }

private:
    sigset_t old_;
};

#endif
