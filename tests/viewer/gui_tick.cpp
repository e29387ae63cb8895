// Start-up placement, the tick and the view's drawing with real windows (needs an X server).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Light_Button.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include "viewer_fixture.h"

namespace {

const char ready_title[] =
    "Tarnel 1.0 - Drag & Drop PDF, TIFF or JPEG files onto this window to compare them";

// Lets the X server map and expose what was shown, however long a busy server takes (the
// toolkit draws nothing in a window before its first expose), then draws whatever is damaged.
void settle() {
  for (int i = 0; i < 10; i++) Fl::wait(0.02);
  std::vector<Fl_Window *> shown;  // the toolkit may reorder its list while it waits
  for (Fl_Window *w = Fl::first_window(); w; w = Fl::next_window(w)) shown.push_back(w);
  for (Fl_Window *w : shown) w->wait_for_expose();
  Fl::flush();
}

// One tick, without leaving it armed: the tests decide when the next one runs.
void tick() {
  tick_cb(nullptr);
  Fl::remove_timeout(tick_cb);
}

// Every test starts a viewer of its own, as the program does, and finishes it afterwards, so
// that no test sees windows, slots or view parameters another left. The windows of finished
// viewers are kept hidden for the whole program, as the viewer keeps its own.
class GuiTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ASSERT_TRUE(write_rgb_tiff(dir_->file("a.tif"), 800, 1500, 20, 20, 220));
    ASSERT_TRUE(write_rgb_tiff(dir_->file("b.tif"), 800, 1500, 20, 220, 20));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    start();
    // Past the welcome time-out, without the tick it arms: the tests decide when ticks run.
    welcome_timeout_cb(nullptr);
    Fl::remove_timeout(tick_cb);
    settle();
  }
  void TearDown() override { stop(); }

  static void start() {
    static char arg0[] = "Tarnel", arg1[] = "-geometry", arg2[] = "+300+100";
    static char *argv[] = {arg0, arg1, arg2, nullptr};
    // The toolkit takes -geometry from the command line only once a program; every later start
    // gets the same place from the view parameters beside the program.
    find_app_folder();
    FILE *f = fopen((app_folder + "marlviewparam.dat").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("300 100 629 574 1700000000", f);
    fclose(f);
    ASSERT_EQ(start_viewer(3, argv), 0);
    Fl::remove_timeout(welcome_timeout_cb);
    settle();
  }
  static void stop() {
    Fl::remove_timeout(welcome_timeout_cb);
    Fl::remove_timeout(tick_cb);
    Fl::remove_handler(drop_files_handler);
    if (temp_base[0]) finish_viewer();
    unlink((app_folder + "marlviewparam.dat").c_str());
    static auto *finished = new std::vector<Fl_Window *>;  // never freed: kept to the end
    for (Fl_Window *w : {static_cast<Fl_Window *>(main_window), static_cast<Fl_Window *>(goto_window),
                         static_cast<Fl_Window *>(welcome_window),
                         static_cast<Fl_Window *>(progress_window),
                         static_cast<Fl_Window *>(blink_ctrl_window)}) {
      if (!w) continue;
      w->hide();
      finished->push_back(w);
    }
    settle();
  }
  static std::string a() { return dir_->file("a.tif"); }
  static std::string b() { return dir_->file("b.tif"); }
  static TempDir *dir_;
};
TempDir *GuiTest::dir_ = nullptr;

// Start-up as it is before the welcome time-out.
class GuiStartTest : public GuiTest {
protected:
  void SetUp() override { start(); }
};

TEST_F(GuiStartTest, StartUpPlacesTheWindowsAroundTheMainWindow) {
  EXPECT_STREQ(main_window->label(), ready_title);
  EXPECT_TRUE(main_window->shown());
  EXPECT_EQ(main_window->x(), 300);
  EXPECT_EQ(main_window->y(), 100);
  EXPECT_TRUE(welcome_window->shown());
  EXPECT_EQ(welcome_window->x(), 300 + 629 / 2 - 310 / 2);
  EXPECT_EQ(welcome_window->y(), 100 + 574 / 2 - 165 / 2);
  EXPECT_FALSE(blink_ctrl_window->shown());
  EXPECT_EQ(blink_ctrl_window->x(), 300 - 162 - 10);
  EXPECT_EQ(blink_ctrl_window->y(), 100);
  EXPECT_FALSE(goto_window->shown());
  EXPECT_FALSE(progress_window->shown());
  EXPECT_EQ(blink_view->zoom_, 3);
  EXPECT_EQ(button_zoom, 3);
  EXPECT_EQ(Fl::focus(), blink_view);
  for (char *base : temp_base) EXPECT_NE(base, nullptr);

  welcome_timeout_cb(nullptr);
  EXPECT_FALSE(welcome_window->shown());
  Fl::remove_timeout(tick_cb);
}

TEST_F(GuiTest, TicksShowTheControlWindowAndKeepItBesideTheMainWindow) {
  EXPECT_STREQ(page_box->label(), "0");
  tick();
  EXPECT_TRUE(blink_ctrl_window->shown());
  EXPECT_STREQ(page_box->label(), "1");
  EXPECT_FALSE(prev_button->active());
  EXPECT_STREQ(main_window->label(), ready_title);  // nothing loaded

  main_window->position(400, 150);
  current_page = 3;
  tick();
  EXPECT_EQ(blink_ctrl_window->x(), 400 - 162 - 10);
  EXPECT_EQ(blink_ctrl_window->y(), 150);
  EXPECT_EQ(goto_window->x(), 400 - 216 - 10);
  EXPECT_EQ(goto_window->y(), 150 + 300 + 38);
  EXPECT_FALSE(goto_window->shown());
  EXPECT_TRUE(prev_button->active());
  EXPECT_STREQ(page_box->label(), "3");
  current_page = 1;
  tick();
  EXPECT_FALSE(prev_button->active());
}

TEST_F(GuiTest, AutomaticBlinkAlternatesAndColoursTheShownSlotButton) {
  reset_viewer();
  ASSERT_TRUE(load_slot(0, a()));
  ASSERT_TRUE(load_slot(1, b()));

  tick();
  EXPECT_EQ(blink_view->current_slot(), 1);
  EXPECT_STREQ(main_window->label(), b().c_str());
  EXPECT_EQ(slot_buttons[1]->color(), FL_GREEN);  // no check records: green
  EXPECT_EQ(slot_buttons[1]->labelcolor(), FL_WHITE);
  for (int i : {0, 2, 3}) EXPECT_EQ(slot_buttons[i]->labelcolor(), FL_BLACK);
  EXPECT_EQ(slot_buttons[0]->color(), FL_GRAY);

  tick();
  EXPECT_EQ(blink_view->current_slot(), 0);
  EXPECT_STREQ(main_window->label(), a().c_str());
  EXPECT_EQ(slot_buttons[0]->labelcolor(), FL_WHITE);
  EXPECT_EQ(slot_buttons[0]->color(), FL_GRAY);  // slot 0 without a record keeps its colour
  EXPECT_EQ(slot_buttons[1]->labelcolor(), FL_BLACK);
  EXPECT_EQ(slot_buttons[1]->color(), FL_GREEN);  // stays as the last tick left it

  auto_blink_button->value(0);
  tick();
  tick();
  EXPECT_EQ(blink_view->current_slot(), 0);
}

TEST_F(GuiTest, CheckRecordsTurnTheShownButtonRedWhenTheyDiffer) {
  reset_viewer();
  ASSERT_TRUE(load_slot(0, a()));
  ASSERT_TRUE(load_slot(1, b()));
  auto record = [](const char *text) {
    auto *r = static_cast<CheckRecord *>(calloc(1, sizeof(CheckRecord)));
    memcpy(r->bytes, text, strlen(text));
    return r;
  };
  blink_view->check_[0] = record("page one");
  blink_view->check_[1] = record("page two");
  tick();  // to slot 1
  EXPECT_EQ(slot_buttons[1]->color(), FL_RED);
  tick();  // to slot 0, which has a record
  EXPECT_EQ(slot_buttons[0]->color(), FL_GREEN);
  memcpy(blink_view->check_[1]->bytes, "page one", 8);
  tick();
  EXPECT_EQ(slot_buttons[1]->color(), FL_GREEN);
}

TEST_F(GuiTest, ProgressBarRunsInStepsOfTenWhileShown) {
  progress_window->show();
  const struct {
    float from, to;
  } cases[] = {{0, 10}, {90, 100}, {95, 0}, {100, 0}, {42.7f, 52}};
  for (const auto &c : cases) {
    progress_bar->value(c.from);
    tick();
    EXPECT_EQ(progress_bar->value(), c.to) << c.from;
  }
  progress_window->hide();
  progress_bar->value(30);
  tick();
  EXPECT_EQ(progress_bar->value(), 30);
}

TEST_F(GuiTest, ViewRendersOnlyWhenDirtyOrResized) {
  reset_viewer();
  ASSERT_TRUE(load_slot(0, a()));
  blink_view->redraw();
  settle();
  ASSERT_NE(blink_view->raster_[0], nullptr);
  EXPECT_EQ(blink_view->dirty_, 0);
  EXPECT_EQ(blink_view->raster_w_[0], blink_view->w());
  unsigned char *raster = blink_view->raster_[0];
  EXPECT_EQ(raster[2], 220);  // blue page, step 4
  raster[0] = raster[1] = raster[2] = 1;  // a mark that only a new render would remove

  blink_view->redraw();  // an expose or tick redraw reuses the raster
  settle();
  EXPECT_EQ(blink_view->raster_[0][2], 1);

  main_window->size(700, 640);  // the view grows with the window
  settle();
  EXPECT_EQ(blink_view->raster_w_[0], blink_view->w());
  EXPECT_EQ(blink_view->raster_h_[0], blink_view->h());
  EXPECT_EQ(blink_view->raster_[0][2], 220);
  main_window->size(629, 574);
  settle();

  blink_view->raster_[0][2] = 1;
  blink_view->set_zoom(2);
  settle();
  blink_view->redraw();
  settle();
  EXPECT_EQ(blink_view->raster_[0][2], 220);
}

TEST_F(GuiTest, ZoomingBackToFullResolutionPrefetchesTwoViewHeights) {
  reset_viewer();
  blink_view->redraw();  // level 3 with nothing loaded still counts as the last level
  settle();
  ASSERT_EQ(blink_view->last_zoom_, 3);
  ASSERT_TRUE(load_slot(0, a()));
  blink_view->set_pan(0, 100);
  blink_view->set_zoom(1);
  blink_view->redraw();
  settle();
  const PageImage *im = blink_view->image_[0];
  EXPECT_EQ(im->pan_y, 100);
  EXPECT_NE(im->rows[0], nullptr);     // half a view above the top
  EXPECT_NE(im->rows[1143], nullptr);  // 0 + 2 x 572 - 1
  EXPECT_EQ(im->rows[1144], nullptr);
}

// Counts bright red pixels around the view's centre, where the drag circles are drawn.
int red_pixels_at_view_centre() {
  main_window->make_current();
  const int cx = blink_view->x() + blink_view->w() / 2, cy = blink_view->y() + blink_view->h() / 2;
  uchar *p = fl_read_image(nullptr, cx - 15, cy - 15, 30, 30);
  int n = 0;
  for (int i = 0; i < 30 * 30; i++)
    if (p[i * 3] > 200 && p[i * 3 + 1] < 60 && p[i * 3 + 2] < 60) n++;
  delete[] p;
  return n;
}

TEST_F(GuiTest, DragDrawsTwoRedCircles) {
  reset_viewer();
  ASSERT_TRUE(load_slot(0, a()));
  blink_view->redraw();
  settle();
  EXPECT_EQ(red_pixels_at_view_centre(), 0);
  blink_view->drag_circle_ = 1;
  blink_view->redraw();
  settle();
  EXPECT_GT(red_pixels_at_view_centre(), 60);  // two rings of radius 10 and 12
  blink_view->drag_circle_ = 0;
}

// A click on a button must not take the keyboard from the view, or the next Escape, meant to
// drop a slot, would reach the window's default callback and end the program.
TEST_F(GuiTest, EscapeAfterAButtonClickStaysWithTheView) {
  reset_viewer();
  ASSERT_TRUE(load_slot(0, a()));
  ASSERT_TRUE(load_slot(1, b()));
  auto click = [](int x, int y) {
    Fl::e_x = x;
    Fl::e_y = y;
    Fl::e_x_root = main_window->x() + x;
    Fl::e_y_root = main_window->y() + y;
    Fl::e_keysym = FL_Button + FL_LEFT_MOUSE;
    Fl::e_state = FL_BUTTON1;
    Fl::handle(FL_PUSH, main_window);
    Fl::e_state = 0;
    Fl::handle(FL_RELEASE, main_window);
  };
  click(300, 300);  // the view
  EXPECT_EQ(Fl::focus(), blink_view);
  click(40, 15);  // "Zoom In"
  EXPECT_EQ(button_zoom, 2);
  EXPECT_EQ(Fl::focus(), blink_view);
  Fl::e_keysym = FL_Escape;
  Fl::handle(FL_KEYBOARD, main_window);
  EXPECT_TRUE(main_window->shown());
  EXPECT_EQ(loaded_count, 1);
}

TEST_F(GuiTest, ClosingTheMainWindowHidesTheSideWindowsAtTheNextTick) {
  tick();
  goto_button_cb(nullptr, nullptr);
  ASSERT_TRUE(goto_window->shown());
  ASSERT_TRUE(blink_ctrl_window->shown());
  main_window->hide();
  tick();
  EXPECT_FALSE(goto_window->shown());
  EXPECT_FALSE(blink_ctrl_window->shown());
  EXPECT_EQ(Fl::first_window(), nullptr);  // so the event loop ends
}

// The clean-up after the event loop.
TEST_F(GuiTest, FinishReleasesTheSlotsAndRemovesTheRunsFolder) {
  reset_viewer();
  ASSERT_TRUE(load_slot(0, a()));
  const std::string base0 = temp_base[0];
  FILE *f = fopen(base0.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const std::string page0 = base0 + ".tif";
  f = fopen(page0.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);

  const std::string folder = base0.substr(0, base0.rfind('/'));
  finish_viewer();
  struct stat st;
  EXPECT_NE(stat(base0.c_str(), &st), 0);
  // The run's pages go with the run's folder.
  EXPECT_NE(stat(page0.c_str(), &st), 0);
  EXPECT_NE(stat(folder.c_str(), &st), 0);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(blink_view->image_[i], nullptr);
    EXPECT_EQ(blink_view->path_[i], nullptr);
    EXPECT_EQ(temp_base[i], nullptr);
  }
}

}  // namespace
