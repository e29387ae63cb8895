// Running code or a shell command apart from the test program: for what could take the test
// program down with it, whose memory is measured, or that needs a namespace of its own.
#pragma once

#include <functional>
#include <string>

// How a child ended: its exit code, or the signal that ended it.
struct ChildEnd {
    bool exited = false;
    int code = -1;   // when exited
    int signal = 0;  // when ended by a signal
};

// Runs body in a forked child (pending output flushed first) and ends the child with what body
// returns, typically the bits of the checks that failed there.
ChildEnd run_in_child(const std::function<int()> &body);

// Runs cmd through sh and gathers what it prints on stdout into *out.
ChildEnd run_shell(const std::string &cmd, std::string *out);

// Peak resident memory of this process so far, in kB.
long peak_rss_kb();
