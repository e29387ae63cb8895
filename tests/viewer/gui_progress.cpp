// The progress window around a rasterizer run, with real windows (needs an X server): reset
// and centred on the main window, shown while the program runs, hidden at its end, and left
// alone while all slots are re-rendered.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Progress.H>

#include "launch.h"
#include "viewer_fixture.h"

namespace {

struct Seen {
  bool shown = false;
  int x = 0, y = 0;
  float value = -1;
} seen;

void look(void *) {
  seen.shown = progress_window->shown();
  seen.x = progress_window->x();
  seen.y = progress_window->y();
  seen.value = progress_bar->value();
}

// Runs a program of 0.5 s and looks at the progress window 0.25 s into it.
int run_and_look(const std::vector<std::string> &args) {
  seen = Seen();
  Fl::add_timeout(0.25, look);
  const int result = run_rasterizer_process(args, progress_window_run());
  Fl::remove_timeout(look);
  return result;
}

const std::vector<std::string> half_second = {"/bin/sh", "-c", "sleep 0.5"};

TEST(ProgressWindow, CentredAndShownWhileTheProgramRunsHiddenAfterLeftAloneInARerender) {
  build_windows();
  static char arg0[] = "Tarnel", arg1[] = "-geometry", arg2[] = "+300+100";
  static char *argv[] = {arg0, arg1, arg2, nullptr};
  main_window->show(3, argv);
  for (int i = 0; i < 10; i++) Fl::wait(0.02);
  ASSERT_EQ(main_window->x(), 300);

  progress_bar->value(40);
  EXPECT_EQ(run_and_look(half_second), 0);
  EXPECT_TRUE(seen.shown);
  EXPECT_EQ(seen.x, 300 + 629 / 2 - 306 / 2);
  EXPECT_EQ(seen.y, 100 + 574 / 2 - 86 / 2);
  EXPECT_EQ(seen.value, 0);
  EXPECT_FALSE(progress_window->shown());

  // Re-rendering all slots: neither reset, moved, shown nor hidden; events still pumped.
  rerendering = 1;
  progress_window->position(5, 5);
  progress_bar->value(40);
  EXPECT_EQ(run_and_look(half_second), 0);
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
