// Callbacks of the zoom, goto, page and slot controls, and the focus rules that keep Escape
// with the view; no display needed.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Light_Button.H>

#include "viewer_fixture.h"

namespace {

// One set of windows and one 1500 by 1500 page serve the whole suite; SetUp resets the viewer
// before each test, so a test that sets busy, moves the page or changes the zoom leaves nothing
// behind for the next.
class ControlsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    build_windows();
    set_temp_bases(*dir_);
    ASSERT_TRUE(write_rgb_tiff(dir_->file("page.tif"), 1500, 1500, 90, 90, 200));
  }
  // Teardown runs in the reverse order of setup: the viewer is reset before the temporary bases
  // are cleared and the folder holding the page is deleted.
  static void TearDownTestSuite() {
    reset_viewer();
    clear_temp_bases();
    delete dir_;
  }
  void SetUp() override { reset_viewer(); }
  static std::string page() { return dir_->file("page.tif"); }
  static TempDir *dir_;
};
TempDir *ControlsTest::dir_ = nullptr;

TEST_F(ControlsTest, ZoomOutPullsThePanBackByAQuarterViewTimesTheNewLevel) {
  ASSERT_TRUE(load_slot(0, page()));
  ASSERT_EQ(blink_view->w(), 627);
  ASSERT_EQ(blink_view->h(), 572);
  button_zoom = 1;
  blink_view->set_zoom(1);
  blink_view->set_pan(400, 500);
  tick_count = 7;

  zoom_out_cb(zoom_out_button, nullptr);  // level 2: 627 * 2 / 4 = 313, 572 * 2 / 4 = 286
  EXPECT_EQ(button_zoom, 2);
  EXPECT_EQ(blink_view->zoom_, 2);
  // Zooming out moves the pan back by a quarter of the view times the new level: 400 - 313 = 87
  // and 500 - 286 = 214.
  EXPECT_EQ(blink_view->image_[0]->pan_x, 87);
  EXPECT_EQ(blink_view->image_[0]->pan_y, 214);
  EXPECT_EQ(tick_count, 0);

  zoom_out_cb(zoom_out_button, nullptr);  // level 3: 470 and 429, not below 0
  EXPECT_EQ(blink_view->image_[0]->pan_x, 0);
  EXPECT_EQ(blink_view->image_[0]->pan_y, 0);
  EXPECT_TRUE(zoom_out_button->active());
  // Level 4 is the top: the zoom-out button greys out on reaching it, and a further press leaves
  // the level at 4.
  zoom_out_cb(zoom_out_button, nullptr);
  EXPECT_EQ(button_zoom, 4);
  EXPECT_FALSE(zoom_out_button->active());
  zoom_out_cb(zoom_out_button, nullptr);
  EXPECT_EQ(button_zoom, 4);
}

// Starting from level 3, each press lowers the level by one. The zoom-out button is greyed out by
// hand first, to show that zoom in makes it active again.
TEST_F(ControlsTest, ZoomInStopsAtLevelOneAndNeverMovesThePan) {
  ASSERT_TRUE(load_slot(0, page()));
  blink_view->set_pan(300, 400);
  zoom_out_button->deactivate();
  zoom_in_cb(zoom_in_button, nullptr);
  EXPECT_EQ(button_zoom, 2);
  EXPECT_TRUE(zoom_out_button->active());
  EXPECT_TRUE(zoom_in_button->active());
  zoom_in_cb(zoom_in_button, nullptr);
  EXPECT_EQ(button_zoom, 1);
  EXPECT_EQ(blink_view->zoom_, 1);
  EXPECT_FALSE(zoom_in_button->active());
  zoom_in_cb(zoom_in_button, nullptr);
  EXPECT_EQ(button_zoom, 1);
  EXPECT_EQ(blink_view->image_[0]->pan_x, 300);
  EXPECT_EQ(blink_view->image_[0]->pan_y, 400);
}

// The level stays at 3 throughout. With an empty slot the presses still reset the tick count, but
// while busy they leave even that untouched.
TEST_F(ControlsTest, ZoomButtonsWithoutAnImageOrWhileBusy) {
  tick_count = 7;
  zoom_in_cb(zoom_in_button, nullptr);  // empty slot: only the tick count
  zoom_out_cb(zoom_out_button, nullptr);
  EXPECT_EQ(button_zoom, 3);
  EXPECT_EQ(tick_count, 0);

  ASSERT_TRUE(load_slot(0, page()));
  busy = 1;
  tick_count = 7;
  zoom_in_cb(zoom_in_button, nullptr);
  zoom_out_cb(zoom_out_button, nullptr);
  EXPECT_EQ(button_zoom, 3);
  EXPECT_EQ(tick_count, 7);
}

// Leading blanks and a sign are accepted, and reading stops at the first non-digit, so "12abc"
// gives 12. The result is clamped to 1..99999, and an overflowing number lands on the bound of its
// own sign.
TEST_F(ControlsTest, GotoPageTextIsReadAsADecimalAndClamped) {
  const struct {
    const char *text;
    int page;
  } cases[] = {
      {"", 1},          {"abc", 1},      {"0", 1},           {"-5", 1},
      {"12abc", 12},    {"  7", 7},      {"+3", 3},          {"123456", 99999},
      {"99999", 99999}, {"100000", 99999}, {"99999999999999999999999", 99999},
      {"-99999999999999999999999", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_goto_page(c.text), c.page);
    // These are set before every case, so each check shows that the callback itself set the page
    // and cleared the count.
    current_page = 5;
    tick_count = 3;
    goto_input->value(c.text);
    goto_ok_cb(nullptr, nullptr);
    EXPECT_EQ(current_page, c.page);
    EXPECT_EQ(tick_count, 0);
  }
}

TEST_F(ControlsTest, GotoOkDoesNothingWhileBusy) {
  current_page = 5;
  tick_count = 3;
  goto_input->value("9");
  busy = 1;
  goto_ok_cb(nullptr, nullptr);
  EXPECT_EQ(current_page, 5);
  EXPECT_EQ(tick_count, 3);
}

// Prev never goes below page 1, and next has no upper limit here. While busy, both leave the page
// unchanged.
TEST_F(ControlsTest, PrevStopsAtPageOneNextHasNoBoundWithoutPdfSlots) {
  prev_page_cb(prev_button, nullptr);
  EXPECT_EQ(current_page, 1);
  for (int i = 0; i < 3; i++) next_page_cb(next_button, nullptr);
  EXPECT_EQ(current_page, 4);
  prev_page_cb(prev_button, nullptr);
  EXPECT_EQ(current_page, 3);
  busy = 1;
  next_page_cb(next_button, nullptr);
  prev_page_cb(prev_button, nullptr);
  EXPECT_EQ(current_page, 3);
}

TEST_F(ControlsTest, AbortGreysItselfOutForGood) {
  abort_button_cb(abort_button, nullptr);
  EXPECT_FALSE(abort_button->active());
}

// A button that kept the focus after a click would let Escape reach the window's default
// callback and close the viewer with every slot (the press itself is tried with a display).
TEST_F(ControlsTest, ButtonsOfTheMainAndControlWindowsTakeNoFocus) {
  // page_box is included here too, so no widget in either window can hold the focus when Escape is
  // pressed.
  Fl_Widget *no_focus[] = {zoom_in_button, zoom_out_button, goto_button, auto_blink_button,
                           slot_buttons[0], slot_buttons[1], slot_buttons[2], slot_buttons[3],
                           prev_button, next_button, page_box};
  for (Fl_Widget *w : no_focus) {
    SCOPED_TRACE(w->label());
    EXPECT_EQ(w->visible_focus(), 0u);
  }
}

}  // namespace
