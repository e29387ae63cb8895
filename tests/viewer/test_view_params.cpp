// The view-parameter file: which lines restore the window, the clamp to the work area, and
// the line that is written.
#include "launch.h"
#include "app.h"
#include "windows.h"
#include "view_params.h"
#include "launch_fixtures.h"

#include <FL/Fl_Window.H>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Each row writes one file, reads it back and checks the flag and all four numbers. Rejected rows
// still expect the fields parsed before the stop and 0 for the rest: "100 abc 629 574" gives x 100
// and zeros. The rows also mark the bounds: x and y from 1 to 4095, and a width of 0 is refused.
TEST(ViewParams, ValidAndRejectedLines) {
    TempDir d;
    struct Case {
        const char *content;
        bool valid;
        ViewGeometry g;
    } cases[] = {
        {"100 200 629 574 1700000000", true, {100, 200, 629, 574}},
        {"100 200 629 574", true, {100, 200, 629, 574}},
        {"  100\n200\t629 574 junk after", true, {100, 200, 629, 574}},
        {"100 100 5000 5000 1", true, {100, 100, 5000, 5000}},
        {"4095 4095 1 1", true, {4095, 4095, 1, 1}},
        {"0 200 629 574 1", false, {0, 200, 629, 574}},
        {"4096 10 629 574 1", false, {4096, 10, 629, 574}},
        {"100 0 629 574", false, {100, 0, 629, 574}},
        {"-5 200 629 574", false, {-5, 200, 629, 574}},
        {"100 200 0 574", false, {100, 200, 0, 574}},
        {"100 200", false, {100, 200, 0, 0}},
        {"100 abc 629 574", false, {100, 0, 0, 0}},
        {"100 200 99999999999 574", false, {100, 200, 0, 0}},
        {"", false, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        write_file(d / "p.dat", c.content);
        // The fields start at -1 and the flag at the opposite of the expected answer, so a read
        // that left either untouched fails the checks.
        ViewGeometry g{-1, -1, -1, -1};
        bool valid = !c.valid;
        // Any readable file returns 0, even when its line is rejected.
        EXPECT_EQ(read_view_params((d / "p.dat").c_str(), &g, &valid), 0);
        EXPECT_EQ(valid, c.valid);
        EXPECT_EQ(g.x, c.g.x);
        EXPECT_EQ(g.y, c.g.y);
        EXPECT_EQ(g.w, c.g.w);
        EXPECT_EQ(g.h, c.g.h);
    }
    ViewGeometry g;
    bool valid = true;
    // Only an unreadable file returns 1, and it still clears the flag.
    EXPECT_EQ(read_view_params((d / "missing").c_str(), &g, &valid), 1);
    EXPECT_FALSE(valid);
}

// The work area is x 0, y 24, 1600 by 1176. A window at (3000, 3000) of 629 by 574 is moved to
// 1600 - 629 = 971 and 24 + 1176 - 574 = 626. An oversize window shrinks to the area at its
// origin.
TEST(ViewParams, ClampKeepsTheWindowInsideTheWorkArea) {
    struct Case {
        ViewGeometry in, out;
    } cases[] = {
        {{100, 200, 629, 574}, {100, 200, 629, 574}},
        {{100, 100, 5000, 5000}, {0, 24, 1600, 1176}},
        {{3000, 3000, 629, 574}, {971, 626, 629, 574}},
        {{1, 1, 629, 574}, {1, 24, 629, 574}},
    };
    for (const Case &c : cases) {
        ViewGeometry g = clamp_to_work_area(c.in, 0, 24, 1600, 1176);
        EXPECT_EQ(g.x, c.out.x);
        EXPECT_EQ(g.y, c.out.y);
        EXPECT_EQ(g.w, c.out.w);
        EXPECT_EQ(g.h, c.out.h);
    }
}

TEST(ViewParams, SaveWritesOneLineBesideTheProgramAndSkipsUnwritableFolders) {
    TempDir d;
    std::string saved = app_folder;
    // The trailing slash matters because the file name is appended to the folder directly.
    app_folder = d.path() + "/";
    TarnelWindow win(629, 574, "t");
    win.position(120, 80);
    main_window = &win;
    EXPECT_EQ(save_view_params(), 0);
    std::string line = read_file(d / "marlviewparam.dat");
    // "120 80 629 574 " is 15 characters, so the fifth field starts at offset 15.
    EXPECT_EQ(line.rfind("120 80 629 574 ", 0), 0u) << line;
    long when = atol(line.c_str() + 15);
    EXPECT_GT(when, 1600000000L);
    EXPECT_EQ(line.find('\n'), std::string::npos);

    // An unwritable folder still returns 0 from the save. The load then finds no file, returns 1
    // and leaves the window where it was.
    app_folder = d.path() + "/no/such/folder/";
    EXPECT_EQ(save_view_params(), 0);
    EXPECT_EQ(load_view_params(), 1);
    EXPECT_EQ(win.x(), 120);
    // The globals are put back so that later tests see the state they expect.
    main_window = nullptr;
    app_folder = saved;
}

}  // namespace
