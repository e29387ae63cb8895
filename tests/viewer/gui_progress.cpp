// The progress window around a rasterizer run, with real windows (needs an X server): reset
// and centred on the main window, shown while the program runs, hidden at its end, and left
// alone while all slots are re-rendered.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Progress.H>

#include <unistd.h>

#include "launch.h"
#include "viewer_fixture.h"

namespace {

struct Seen {
  bool shown = false;
  int x = 0, y = 0;
  float value = -1;
} seen;
int look_tries = 0;
std::string released;  // the file that lets the program end

// Looks at the progress window from the event loop while the program runs: once it is shown
// (after the first wait for the program), or at once in a re-render, which never shows it.
// Then lets the program end.
void look(void *) {
  if (!rerendering && !progress_window->shown() && ++look_tries < 3000) {
    Fl::repeat_timeout(0.01, look);
    return;
  }
  seen.shown = progress_window->shown();
  seen.x = progress_window->x();
  seen.y = progress_window->y();
  seen.value = progress_bar->value();
  if (FILE *f = fopen(released.c_str(), "w")) fclose(f);
}

int run_and_look(const std::vector<std::string> &args) {
  seen = Seen();
  look_tries = 0;
  unlink(released.c_str());
  Fl::add_timeout(0.0, look);
  const int result = run_rasterizer_process(args, progress_window_run());
  Fl::remove_timeout(look);
  return result;
}

// A program that runs until the look has been taken (or a minute has passed), so the look
// falls inside the run however slow the machine is.
std::vector<std::string> until_looked() {
  return {"/bin/sh", "-c",
          "i=0; until [ -e \"$0\" ] || [ $i -ge 6000 ]; do sleep 0.01; i=$((i+1)); done",
          released};
}

TEST(ProgressWindow, CentredAndShownWhileTheProgramRunsHiddenAfterLeftAloneInARerender) {
  TempDir dir;
  released = dir / "released";
  build_windows();
  static char arg0[] = "Tarnel", arg1[] = "-geometry", arg2[] = "+300+100";
  static char *argv[] = {arg0, arg1, arg2, nullptr};
  main_window->show(3, argv);
  for (int i = 0; i < 10; i++) Fl::wait(0.02);
  ASSERT_EQ(main_window->x(), 300);

  progress_bar->value(40);
  EXPECT_EQ(run_and_look(until_looked()), 0);
  EXPECT_TRUE(seen.shown);
  EXPECT_EQ(seen.x, 300 + 629 / 2 - 306 / 2);
  EXPECT_EQ(seen.y, 100 + 574 / 2 - 86 / 2);
  EXPECT_EQ(seen.value, 0);
  EXPECT_FALSE(progress_window->shown());

  // Re-rendering all slots: neither reset, moved, shown nor hidden; events still pumped.
  rerendering = 1;
  progress_window->position(5, 5);
  progress_bar->value(40);
  EXPECT_EQ(run_and_look(until_looked()), 0);
  EXPECT_EQ(seen.value, 40);  // the look ran, so the loop was pumped
  EXPECT_FALSE(seen.shown);
  EXPECT_EQ(progress_window->x(), 5);
  rerendering = 0;

  // A program that cannot be started: the window is made ready but never shown.
  progress_bar->value(40);
  EXPECT_EQ(run_and_look({"/nonexistent/quillon_ln"}), 1);
  EXPECT_FALSE(progress_window->shown());
  EXPECT_EQ(progress_bar->value(), 0);
  EXPECT_EQ(progress_window->x(), 300 + 629 / 2 - 306 / 2);
}

}  // namespace
