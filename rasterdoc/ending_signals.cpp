/*
 * Lists the asynchronous signals whose default action ends the process, and builds a signal set
 * from that list. It installs one handler for all of them, recording each previous action so that
 * restore_ending_handlers can put back only the ones it actually replaced. end_by_default lets a
 * handler end the process with the signal's own status. EndingSignalsHeld blocks the same set in
 * one thread and puts back the saved mask when it is destroyed.
 */
#include "ending_signals.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>

int ending_signals(int *sigs, int capacity)
{
    // POSIX's asynchronous ending signals: a closed pipe or a resource limit ends a run as
    // surely as an interrupt does.
    static const int fixed[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2,
                                SIGPOLL, SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ,
#ifdef SIGPWR
                                SIGPWR,
#endif
#ifdef SIGSTKFLT
                                SIGSTKFLT,
#endif
    };
    int n = 0;
    // Fixed signals go in first, and the list stops quietly at capacity: with capacity 0 nothing
    // is written and 0 is returned.
    for (int sig : fixed)
        if (n < capacity)
            sigs[n++] = sig;
#ifdef SIGRTMIN
    // SIGRTMIN and SIGRTMAX are evaluated at run time, so the count of real-time entries is known
    // only here. The capacity check also bounds this range.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && n < capacity; ++sig)
        sigs[n++] = sig;
#endif
    return n;
}

sigset_t ending_signal_set()
{
    int sigs[MAX_ENDING_SIGNALS];
    const int n = ending_signals(sigs, MAX_ENDING_SIGNALS);
    sigset_t set;
    sigemptyset(&set);
    for (int i = 0; i < n; ++i)
        sigaddset(&set, sigs[i]);
    return set;
}

void install_ending_handlers(void (*handler)(int), EndingHandlers *h)
{
    h->count = ending_signals(h->sigs, MAX_ENDING_SIGNALS);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    // With the whole set as the mask, a second ending signal that arrives during the handler waits
    // until the handler returns.
    sa.sa_mask = ending_signal_set();
    // installed[i] is false when reading the old action fails, the signal was ignored, or setting
    // the new action fails. Only entries that are true are restored later.
    for (int i = 0; i < h->count; ++i)
        h->installed[i] = sigaction(h->sigs[i], nullptr, &h->previous[i]) == 0 &&
                          h->previous[i].sa_handler != SIG_IGN && sigaction(h->sigs[i], &sa, nullptr) == 0;
}

void restore_ending_handlers(const EndingHandlers &h)
{
    for (int i = 0; i < h.count; ++i)
        if (h.installed[i])
            sigaction(h.sigs[i], &h.previous[i], nullptr);
}

void end_by_default(int sig)
{
    // errno is saved because sigaction and raise may change it under the interrupted code.
    const int saved = errno;
    // The signal stays blocked while the handler runs and is delivered once it returns.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    errno = saved;
}

EndingSignalsHeld::EndingSignalsHeld()
{
    const sigset_t set = ending_signal_set();
    // The destructor sets old_ back wholesale, so nested holders must end in reverse order of
    // creation.
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

EndingSignalsHeld::~EndingSignalsHeld()
{
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}
