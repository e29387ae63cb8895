#include "ending_signals.h"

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
    for (int sig : fixed)
        if (n < capacity)
            sigs[n++] = sig;
#ifdef SIGRTMIN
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

EndingSignalsHeld::EndingSignalsHeld()
{
    const sigset_t set = ending_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

EndingSignalsHeld::~EndingSignalsHeld()
{
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}
