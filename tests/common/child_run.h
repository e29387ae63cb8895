// Running code or a shell command apart from the test program: for what could take the test
// program down with it, whose memory is measured, or that needs a namespace of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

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

// A test that aims at a device does so in a mount namespace of its own, so that a fault of the
// code under test (a device's name removed, a file made in its place) never reaches the machine.
// Enters one from a forked child: its mounts stay private, and when `devices` is not empty /dev
// is a tmpfs of its own holding those names of the machine's /dev, links (stdout) as links and
// devices (full, zero) as nodes of the same device. A user other than root first enters a user
// namespace of its own, where it is root; the kernel makes no device node there, so a device is
// the machine's own, bound onto its name, which cannot then be removed (a removal the code under
// test should not have tried is caught as root only). False where the kernel allows neither.
bool enter_private_mounts(const std::vector<std::string> &devices = {});

// The status of a child that could not enter its namespace: the test is skipped.
constexpr int NO_PRIVATE_MOUNTS = 77;

// run_in_child and run_shell, run after enter_private_mounts(devices); the child ends with
// NO_PRIVATE_MOUNTS when that failed.
ChildEnd run_in_private_mounts(const std::vector<std::string> &devices, const std::function<int()> &body);
ChildEnd run_shell_in_private_mounts(const std::string &cmd, std::string *out,
                                     const std::vector<std::string> &devices = {});

// The device number of a character device; 0 for anything else (or nothing) at path.
unsigned long long char_device(const std::string &path);

// Peak resident memory of this process so far, in kB.
long peak_rss_kb();
