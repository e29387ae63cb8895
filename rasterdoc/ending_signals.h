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
