// Helpers shared by the tests: private temporary folders, running programs, reading files.
#pragma once

#include <string>
#include <vector>

#include "child_run.h"
#include "temp_dir.h"

struct RunResult {
    int code = -1;  // exit code, or 128 + signal
    std::string out, err;
};

// Runs argv[0] (a path) with the arguments, in folder cwd when not empty, no shell involved.
RunResult run_program(const std::vector<std::string> &argv, const std::string &cwd = "");

// In a forked child before exec: stdin from /dev/null, stdout and stderr into the two files.
void child_stdio(const std::string &outPath, const std::string &errPath);

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
std::vector<std::string> list_dir(const std::string &path);  // sorted, without . and ..

// What Poppler's messages print for text, such as a path: every byte below a blank, DEL and
// every byte above it as <xx>, so "é" prints as <c3><a9>.
std::string poppler_printed(const std::string &text);

// Paths given by the test environment. The programs under test run from copies in the test
// program's own folder ($QUILLON_BIN_DIR), so that what they write or read beside themselves
// stays with the test.
std::string bin_path(const std::string &program);  // $QUILLON_BIN_DIR/program
std::string source_path(const std::string &rel);   // $QUILLON_SOURCE_DIR/rel
