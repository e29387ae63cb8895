// The view's slot, zoom and pan logic and its mouse and key handling, driven without a display
// by setting the toolkit's event state before calling handle().
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Window.H>

#include "viewer_fixture.h"

namespace {

// The windows are built once for the whole suite, and SetUp empties every slot before each test.
// big.tif is 1000 x 1200 and small.tif is 300 x 200, so clamping always takes its limits from
// whichever one is shown.
class BlinkViewTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    build_windows();
    set_temp_bases(*dir_);
    ASSERT_TRUE(write_rgb_tiff(dir_->file("big.tif"), 1000, 1200, 200, 10, 10));
    ASSERT_TRUE(write_rgb_tiff(dir_->file("small.tif"), 300, 200, 10, 200, 10));
  }
  static void TearDownTestSuite() {
    reset_viewer();
    clear_temp_bases();
    delete dir_;
  }
  void SetUp() override { reset_viewer(); }

  static std::string big() { return dir_->file("big.tif"); }
  static std::string small() { return dir_->file("small.tif"); }

  // Clears the modifier state so that no earlier shift or button changes how the view reads the
  // key.
  static int key(int keysym) {
    Fl::e_keysym = keysym;
    Fl::e_state = 0;
    return blink_view->handle(FL_KEYBOARD);
  }
  // Each mouse event is sent with button 1 held, straight to the view's handle(), with no window
  // shown.
  static int mouse(int event, int x, int y) {
    Fl::e_x = x;
    Fl::e_y = y;
    Fl::e_state = FL_BUTTON1;
    return blink_view->handle(event);
  }
  // Writes the pan straight into slots 0 to loaded_count - 1, without set_pan's clamping.
  static void pan_all(int x, int y) {
    for (int i = 0; i < loaded_count; i++) {
      blink_view->image_[i]->pan_x = x;
      blink_view->image_[i]->pan_y = y;
    }
  }
  static void expect_pan_everywhere(int x, int y) {
    for (int i = 0; i < loaded_count; i++) {
      SCOPED_TRACE(i);
      ASSERT_NE(blink_view->image_[i], nullptr);
      EXPECT_EQ(blink_view->image_[i]->pan_x, x);
      EXPECT_EQ(blink_view->image_[i]->pan_y, y);
    }
  }

  static TempDir *dir_;
};
TempDir *BlinkViewTest::dir_ = nullptr;

// One arrow press moves the pan by 10 x 2^(level - 1) image pixels: 80 at level 4, 20 at level 2,
// 10 at level 1. Keys stop only at 0, so 995 + 10 = 1005 on a 1000-wide page.
TEST_F(BlinkViewTest, ArrowKeysPanEveryLoadedSlotByTenScreenPixels) {
  ASSERT_TRUE(load_slot(0, big()));
  ASSERT_TRUE(load_slot(1, small()));
  struct Case {
    int keysym, zoom, x0, y0, x1, y1;
  } cases[] = {
      {FL_Right, 4, 100, 100, 180, 100},
      {FL_Left, 4, 30, 100, 0, 100},  // bounded at 0 only
      {FL_Down, 2, 100, 100, 100, 120},
      {FL_Up, 1, 100, 5, 100, 0},
      {FL_Right, 1, 995, 0, 1005, 0},  // may pass the right edge
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keysym);
    blink_view->set_zoom(c.zoom);
    pan_all(c.x0, c.y0);
    blink_view->dirty_ = 0;
    EXPECT_EQ(key(c.keysym), 1);
    expect_pan_everywhere(c.x1, c.y1);
    EXPECT_EQ(blink_view->dirty_, 1);
  }
}

// Digit keys count levels in reverse, '1' giving 4 and '4' giving 1. Pressing '1' again at level 4
// still marks the view dirty, and no digit changes the pan.
TEST_F(BlinkViewTest, DigitKeysSetTheLevelBothWaysRound) {
  ASSERT_TRUE(load_slot(0, big()));
  pan_all(40, 50);
  const struct {
    int keysym, level;
  } cases[] = {{'1', 4}, {'2', 3}, {'3', 2}, {'4', 1}, {'1', 4}, {'1', 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.keysym);
    blink_view->dirty_ = 0;
    EXPECT_EQ(key(c.keysym), 1);
    EXPECT_EQ(blink_view->zoom_, c.level);
    EXPECT_EQ(button_zoom, c.level);
    EXPECT_EQ(blink_view->dirty_, 1);
  }
  expect_pan_everywhere(40, 50);
  // The zoom buttons keep their state: only their own callbacks change it.
  EXPECT_TRUE(zoom_in_button->active());
  EXPECT_TRUE(zoom_out_button->active());
}

// Page Up moves to the next page and Page Down to the previous one, never below 1. The pan is left
// as it was.
TEST_F(BlinkViewTest, PageKeysTurnPagesAndKeepThePan) {
  ASSERT_TRUE(load_slot(0, big()));
  ASSERT_TRUE(load_slot(1, small()));
  pan_all(300, 1200);
  EXPECT_EQ(key(FL_Page_Up), 1);
  EXPECT_EQ(current_page, 2);
  expect_pan_everywhere(300, 1200);
  EXPECT_EQ(key(FL_Page_Down), 1);
  EXPECT_EQ(current_page, 1);
  EXPECT_EQ(key(FL_Page_Down), 1);  // already at page 1
  EXPECT_EQ(current_page, 1);
  expect_pan_everywhere(300, 1200);
}

// While busy, every key is taken and nothing changes. With an image loaded, a key the view does
// not use returns 0 but still marks the view dirty.
TEST_F(BlinkViewTest, KeysAreSwallowedWhileBusyOrWithoutAnImage) {
  EXPECT_EQ(key(FL_Escape), 1);  // nothing loaded: taken, so it never closes the window
  EXPECT_EQ(key('x'), 1);
  EXPECT_EQ(loaded_count, 0);

  ASSERT_TRUE(load_slot(0, big()));
  pan_all(100, 100);
  busy = 1;
  for (int k : {int(FL_Escape), int(FL_Right), int('1'), int(FL_Page_Up)}) EXPECT_EQ(key(k), 1);
  busy = 0;
  EXPECT_EQ(loaded_count, 1);
  EXPECT_EQ(blink_view->zoom_, 3);
  EXPECT_EQ(current_page, 1);
  expect_pan_everywhere(100, 100);

  blink_view->dirty_ = 0;
  EXPECT_EQ(key('x'), 0);  // not ours, but still written back and redrawn
  EXPECT_EQ(blink_view->dirty_, 1);
}

// Escape drops the highest loaded slot, here 2, not the shown slot 1. The view then shows slot 0,
// every slot button goes back to grey, and only the buttons of the remaining slots stay active.
TEST_F(BlinkViewTest, EscapeDropsTheTopSlotOfThree) {
  ASSERT_TRUE(load_slot(0, big()));
  ASSERT_TRUE(load_slot(1, small()));
  ASSERT_TRUE(load_slot(2, big()));
  for (int i = 0; i < 3; i++) {
    slot_buttons[i]->activate();
    slot_buttons[i]->color(FL_GREEN);
  }
  blink_view->select_slot(1);
  ASSERT_EQ(blink_view->current_slot(), 1);
  pan_all(20, 30);

  EXPECT_EQ(key(FL_Escape), 1);
  EXPECT_EQ(loaded_count, 2);
  EXPECT_EQ(blink_view->image_[2], nullptr);
  EXPECT_EQ(blink_view->path_[2], nullptr);
  EXPECT_EQ(blink_view->raster_[2], nullptr);
  EXPECT_NE(blink_view->image_[1], nullptr);
  EXPECT_EQ(blink_view->current_slot(), 0);
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(slot_buttons[i]->color(), FL_GRAY);
    EXPECT_EQ(slot_buttons[i]->active() != 0, i < 2);
  }
  expect_pan_everywhere(20, 30);

  EXPECT_EQ(key(FL_Delete), 1);
  EXPECT_EQ(key(FL_Delete), 1);
  EXPECT_EQ(loaded_count, 0);
  EXPECT_EQ(blink_view->image_[0], nullptr);
  EXPECT_EQ(key(FL_Escape), 1);  // nothing left: taken, no change
  EXPECT_EQ(loaded_count, 0);
}

// The pan moves only at release, by the drag times the step, in the opposite direction. At step 2,
// 30 right and 20 up gives 200 - 60 = 140 and 200 + 40 = 240. Next, a drag of -290, -290 gives 140
// + 580 = 720 and 240 + 580 = 820. A drag of +590, +490 clamps both to 0. At level 4, step 8, -590
// and -490 clamp to 1000 and 1200.
TEST_F(BlinkViewTest, DragMovesThePanOnceAtTheReleaseWithinTheImage) {
  ASSERT_TRUE(load_slot(0, big()));
  ASSERT_TRUE(load_slot(1, small()));
  blink_view->set_zoom(2);
  pan_all(200, 200);
  goto_input->value("42");

  EXPECT_EQ(mouse(FL_PUSH, 100, 100), 1);
  EXPECT_EQ(blink_view->dragging_, 1);
  EXPECT_EQ(blink_view->drag_circle_, 1);
  EXPECT_EQ(mouse(FL_DRAG, 130, 80), 1);
  expect_pan_everywhere(200, 200);
  EXPECT_EQ(mouse(FL_RELEASE, 130, 80), 1);  // 30 right, 20 up at step 2
  expect_pan_everywhere(140, 240);
  EXPECT_EQ(blink_view->dragging_, 0);
  EXPECT_EQ(blink_view->drag_circle_, 0);
  EXPECT_EQ(tick_count, 5);
  EXPECT_STREQ(goto_input->value(), "1");
  EXPECT_STREQ(main_window->label(), big().c_str());

  // Limits come from the shown image, here slot 0's 1000 x 1200.
  EXPECT_EQ(mouse(FL_PUSH, 300, 300), 1);
  EXPECT_EQ(mouse(FL_RELEASE, 10, 10), 1);
  expect_pan_everywhere(720, 820);
  EXPECT_EQ(mouse(FL_PUSH, 10, 10), 1);
  EXPECT_EQ(mouse(FL_RELEASE, 600, 500), 1);
  expect_pan_everywhere(0, 0);
  blink_view->set_zoom(4);
  EXPECT_EQ(mouse(FL_PUSH, 600, 500), 1);
  EXPECT_EQ(mouse(FL_RELEASE, 10, 10), 1);
  expect_pan_everywhere(1000, 1200);
}

// A press on column 0 or row 0, or on an empty shown slot, is refused. While busy, a press is
// taken but starts no drag.
TEST_F(BlinkViewTest, PressesThatStartNoDrag) {
  EXPECT_EQ(mouse(FL_PUSH, 100, 100), 0);  // empty shown slot
  EXPECT_EQ(mouse(FL_DRAG, 120, 100), 0);
  EXPECT_EQ(mouse(FL_RELEASE, 120, 100), 0);
  ASSERT_TRUE(load_slot(0, big()));
  EXPECT_EQ(mouse(FL_PUSH, 0, 100), 0);
  EXPECT_EQ(mouse(FL_PUSH, 100, 0), 0);
  EXPECT_EQ(blink_view->dragging_, 0);
  busy = 1;
  EXPECT_EQ(mouse(FL_PUSH, 100, 100), 1);
  EXPECT_EQ(blink_view->dragging_, 0);
  busy = 0;
}

// next_slot goes up through the loaded slots and wraps back to 0. With nothing loaded it neither
// moves nor marks the view dirty; with one slot it stays put but marks it dirty. Once slot 1 is
// empty, the cycle from 0 stops there, so slot 2 can only be reached through its button, whose
// user data is the slot number plus one.
TEST_F(BlinkViewTest, NextSlotCyclesTheLoadedSlotsAndStopsAtAGap) {
  blink_view->dirty_ = 0;
  blink_view->next_slot();  // nothing loaded
  EXPECT_EQ(blink_view->current_slot(), 0);
  EXPECT_EQ(blink_view->dirty_, 0);

  ASSERT_TRUE(load_slot(0, big()));
  blink_view->dirty_ = 0;
  blink_view->next_slot();  // one slot: stays, still flags
  EXPECT_EQ(blink_view->current_slot(), 0);
  EXPECT_EQ(blink_view->dirty_, 1);

  ASSERT_TRUE(load_slot(1, small()));
  ASSERT_TRUE(load_slot(2, big()));
  std::vector<int> seen;
  for (int i = 0; i < 6; i++) {
    blink_view->next_slot();
    seen.push_back(blink_view->current_slot());
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 0, 1, 2, 0}));

  // A gap at slot 1 hides slot 2 from the blink, but its button still reaches it.
  free_page_image(blink_view->image_[1]);
  blink_view->image_[1] = nullptr;
  blink_view->next_slot();
  EXPECT_EQ(blink_view->current_slot(), 0);
  slot_button_cb(slot_buttons[2], reinterpret_cast<void *>(3));
  EXPECT_EQ(blink_view->current_slot(), 2);
}

// Choosing the slot already shown marks nothing. Choosing an empty slot leaves the shown slot as
// it is but still marks the view dirty.
TEST_F(BlinkViewTest, SelectSlotIgnoresEmptySlotsButFlagsThem) {
  ASSERT_TRUE(load_slot(0, big()));
  blink_view->dirty_ = 0;
  blink_view->select_slot(0);  // already shown
  EXPECT_EQ(blink_view->dirty_, 0);
  blink_view->select_slot(3);
  EXPECT_EQ(blink_view->current_slot(), 0);
  EXPECT_EQ(blink_view->dirty_, 1);
  ASSERT_TRUE(load_slot(1, small()));
  slot_button_cb(slot_buttons[1], reinterpret_cast<void *>(2));
  EXPECT_EQ(blink_view->current_slot(), 1);
}

// Levels outside 1 to 4 are ignored without marking the view dirty. set_pan changes nothing while
// the shown slot is empty. Otherwise it clamps the pan to 0 through the shown page's width and
// height, so -5 gives 0 and 100000 gives 1200.
TEST_F(BlinkViewTest, SetZoomAndSetPanEdges) {
  blink_view->set_zoom(2);
  blink_view->dirty_ = 0;
  blink_view->set_zoom(0);
  blink_view->set_zoom(5);
  EXPECT_EQ(blink_view->zoom_, 2);
  EXPECT_EQ(blink_view->dirty_, 0);

  // The shown slot is empty: no slot changes, not even the loaded one.
  ASSERT_TRUE(load_slot(1, small()));
  blink_view->image_[1]->pan_x = 7;
  blink_view->dirty_ = 0;
  blink_view->set_pan(50, 50);
  EXPECT_EQ(blink_view->image_[1]->pan_x, 7);
  EXPECT_EQ(blink_view->dirty_, 0);

  ASSERT_TRUE(load_slot(0, big()));
  blink_view->set_pan(-5, 100000);
  expect_pan_everywhere(0, 1200);
  EXPECT_EQ(blink_view->dirty_, 1);
  blink_view->set_pan(5000, -1);
  expect_pan_everywhere(1000, 0);
}

// Everything the view does to other windows goes through its host: a view of its own with a
// recording host leaves the viewer's dialog, page number and slot buttons as they were.
TEST_F(BlinkViewTest, ReachesOtherWindowsOnlyThroughItsHost) {
  // Records each host call in the order it arrives, so the test can compare the whole sequence.
  struct Recorder : BlinkViewHost {
    std::vector<std::string> calls;
    void next_page() override { calls.push_back("next"); }
    void previous_page() override { calls.push_back("previous"); }
    void raise_goto_dialog() override { calls.push_back("raise"); }
    void drag_ended() override { calls.push_back("drag ended"); }
    void top_slot_dropped(int remaining) override {
      calls.push_back("dropped, " + std::to_string(remaining) + " left");
    }
  } host;
  // The view lives in a window of its own, so none of the viewer's windows is touched.
  Fl_Window owner(300, 300);
  BlinkView *view = new BlinkView(0, 0, 300, 300);
  owner.end();
  view->init(&owner);
  view->host(&host);
  view->set_zoom(2);
  for (int i = 0; i < 2; i++) {
    view->image_[i] = open_page_image(big().c_str());
    ASSERT_NE(view->image_[i], nullptr);
    slot_buttons[i]->activate();
  }
  loaded_count = 2;
  goto_input->value("42");

  auto send = [&](int event, int x, int y) {
    Fl::e_x = x;
    Fl::e_y = y;
    Fl::e_state = FL_BUTTON1;
    return view->handle(event);
  };
  auto press = [&](int keysym) {
    Fl::e_keysym = keysym;
    Fl::e_state = 0;
    return view->handle(FL_KEYBOARD);
  };
  // The six events give the seven recorded calls. The view still changes loaded_count, but
  // current_page, the goto text and the slot buttons stay as they were.
  EXPECT_EQ(send(FL_PUSH, 100, 100), 1);
  EXPECT_EQ(send(FL_DRAG, 110, 100), 1);
  EXPECT_EQ(send(FL_RELEASE, 120, 100), 1);
  EXPECT_EQ(press(FL_Page_Up), 1);
  EXPECT_EQ(press(FL_Page_Down), 1);
  EXPECT_EQ(press(FL_Escape), 1);
  const std::vector<std::string> expected = {"raise", "raise", "drag ended", "raise", "next",
                                             "previous", "dropped, 1 left"};
  EXPECT_EQ(host.calls, expected);
  EXPECT_EQ(loaded_count, 1);
  EXPECT_EQ(current_page, 1);
  EXPECT_STREQ(goto_input->value(), "42");
  EXPECT_TRUE(slot_buttons[1]->active());

  // Without a host the view still changes itself.
  view->host(nullptr);
  host.calls.clear();
  EXPECT_EQ(press(FL_Escape), 1);
  EXPECT_EQ(loaded_count, 0);
  EXPECT_EQ(view->image_[0], nullptr);
  EXPECT_TRUE(host.calls.empty());
  // Frees whatever is left in the view's own slots, since reset_viewer only clears the viewer's
  // own view.
  for (int i = 0; i < 2; i++) free_page_image(view->image_[i]);
}

}  // namespace
