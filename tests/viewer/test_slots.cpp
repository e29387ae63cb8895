// Slot loading and re-rendering with the real quillon_ln, and the drop path from FL_PASTE to
// the load. The windows are built but never shown, so no display is needed.
#include "app.h"
#include "blink_view.h"
#include "page_store.h"
#include "slots.h"
#include "launch_fixtures.h"
#include "test_page_store_fixtures.h"
#include "tiff_source.h"
#include "windows.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::vector<std::string> alerts;
void record_alert(const char *t) { alerts.push_back(t); }

std::string fixture(const char *name) {
    const char *src = getenv("QUILLON_SOURCE_DIR");
    std::string f = __FILE__;
    std::string root = src && *src ? std::string(src) : f.substr(0, f.rfind("/tests/viewer/"));
    return root + "/tests/fixtures/" + name;
}

// One main window for the whole program, as the viewer has. The control window's text
// display needs a display even to be built, so its buttons are made here on their own.
class SlotsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (main_window) return;
        main_window = make_main_window();
        for (Fl_Button *&b : slot_buttons) b = new Fl_Button(0, 0, 25, 25);
        next_button = new Fl_Button(0, 0, 50, 25);
    }
    TempDir tmp;
    void SetUp() override {
        const char *bin = getenv("QUILLON_BIN_DIR");
        if (bin && *bin) app_folder = std::string(bin) + "/";
        else find_app_folder();
        for (int j = 0; j < 4; ++j) temp_base[j] = make_temp_base(tmp.path().c_str(), app_folder.c_str(), j);
        alerts.clear();
        show_alert = record_alert;
        show_message = record_alert;
        current_page = 1;
        busy = 0;
        for (Fl_Button *b : slot_buttons) b->deactivate();
        next_button->deactivate();
    }
    void TearDown() override {
        for (int j = 0; j < 4; ++j) {
            blink_view->release_slot(j);
            free(temp_base[j]);
            temp_base[j] = nullptr;
        }
        blink_view->current_ = 0;
        loaded_count = 0;
        current_page = 1;
    }
    std::string page(int slot) const { return page_tiff_name(temp_base[slot]); }
    // One view pixel at step 1 with the pan at (x, y).
    static std::vector<uint8_t> pixel(PageImage *img, int x, int y) {
        img->pan_x = x;
        img->pan_y = y;
        const uint8_t *p = render_view_raster(img, 1, 1, 1);
        return p ? std::vector<uint8_t>(p, p + 3) : std::vector<uint8_t>();
    }
    // What a fixture page shows at (x, y).
    static std::vector<uint8_t> sample_pixel(int x, int y) {
        return {fixture_sample(x, y, 0), fixture_sample(x, y, 1), fixture_sample(x, y, 2)};
    }
    // Whether path is still the file `was` describes, unwritten since.
    static bool same_file_as(const std::string &path, const struct stat &was) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && st.st_ino == was.st_ino &&
               st.st_mtim.tv_sec == was.st_mtim.tv_sec && st.st_mtim.tv_nsec == was.st_mtim.tv_nsec &&
               st.st_ctim.tv_sec == was.st_ctim.tv_sec && st.st_ctim.tv_nsec == was.st_ctim.tv_nsec;
    }
    static ino_t inode(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // The file a TIFF record's rows come from; 0 when it reads none.
    static ino_t rows_inode(PageImage *img) {
        struct stat st;
        const int fd = img && img->tiff ? tiff_source_fd(img->tiff) : -1;
        return fd >= 0 && fstat(fd, &st) == 0 ? st.st_ino : 0;
    }
};

TEST_F(SlotsTest, PdfAtAPageItLacksLeavesTheSlotEmptyNeverAnOlderPage) {
    TiffLayoutFixture s;
    ASSERT_TRUE(write_tiff(page(0), s));  // what an earlier document left under this name
    current_page = 6;
    blink_view->load_file(fixture("multi.pdf").c_str());
    EXPECT_EQ(alerts, std::vector<std::string>{"Unable to load file, no valid PDF\n"});
    EXPECT_EQ(loaded_count, 0);
    EXPECT_EQ(blink_view->image_[0], nullptr);
    EXPECT_EQ(blink_view->path_[0], nullptr);
    EXPECT_FALSE(exists(page(0)));
}

TEST_F(SlotsTest, PageChangeRendersPdfSlotsReopensOthersAndNoticesAMissingPage) {
    current_page = 5;
    std::string pdf = fixture("multi.pdf");
    blink_view->load_file(pdf.c_str());
    blink_view->load_file(pdf.c_str());
    TiffLayoutFixture s;
    ASSERT_TRUE(write_tiff(tmp / "plain.tif", s));
    blink_view->load_file((tmp / "plain.tif").c_str());
    ASSERT_TRUE(alerts.empty());
    ASSERT_EQ(loaded_count, 3);
    EXPECT_EQ(blink_view->check_[0], nullptr);
    EXPECT_EQ(blink_view->image_[0]->width, 1917);  // page 5: 460 points wide at 300 dpi
    write_file(check_record_name(temp_base[1]), "0123456789");

    current_page = 4;
    blink_view->rerender_pages();
    EXPECT_EQ(page_ok, 1);
    EXPECT_EQ(rerendering, 0);
    ASSERT_NE(blink_view->image_[0], nullptr);
    EXPECT_EQ(blink_view->image_[0]->width, 1417);  // page 4: 340 points across, turned
    ASSERT_NE(blink_view->image_[1], nullptr);
    ASSERT_NE(blink_view->check_[1], nullptr);
    EXPECT_EQ(memcmp(blink_view->check_[1]->bytes, "0123456789", 11), 0);
    ASSERT_NE(blink_view->image_[2], nullptr);
    EXPECT_EQ(blink_view->image_[2]->width, 37);

    current_page = 6;
    blink_view->rerender_pages();
    EXPECT_EQ(page_ok, 0);
    EXPECT_EQ(blink_view->image_[0], nullptr);
    EXPECT_FALSE(exists(page(0)));
    EXPECT_NE(blink_view->image_[2], nullptr);
    EXPECT_EQ(loaded_count, 3);
    EXPECT_STREQ(blink_view->path_[0], pdf.c_str());
}

TEST_F(SlotsTest, StripedTiffIsShownFromItsCopyAlsoAfterAPageChange) {
    TiffLayoutFixture s;
    s.rows_per_strip = 16;
    s.height = 70;
    ASSERT_TRUE(write_tiff(tmp / "striped.tif", s));
    blink_view->load_file((tmp / "striped.tif").c_str());
    ASSERT_EQ(loaded_count, 1);
    struct stat made;
    ASSERT_EQ(stat(page(0).c_str(), &made), 0);
    blink_view->rerender_pages();
    EXPECT_EQ(page_ok, 1);
    PageImage *img = blink_view->image_[0];
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(rows_inode(img), made.st_ino);
    EXPECT_TRUE(same_file_as(page(0), made));  // the file is as it was: not copied again
    // Rows in falling order: only a one-row-per-strip file reads them right.
    for (int y : {69, 40, 3}) EXPECT_EQ(pixel(img, 5, y), sample_pixel(5, y)) << "row " << y;
}

// A TIFF shown from its copy follows the dropped file: each rewrite of it is shown at the next
// redraw, and at the next page change, from a new copy while it needs one and from the file
// itself once it does not; grey, with no message, while it cannot be shown, until it changes
// again. An unchanged file is never copied again.
TEST_F(SlotsTest, CopiedTiffFollowsItsDroppedFileAtARedrawAndAtAPageChange) {
    TiffLayoutFixture striped;
    striped.rows_per_strip = 16;
    striped.height = 70;
    const std::string dropped = tmp / "striped.tif";
    ASSERT_TRUE(write_tiff(tmp / "original.tif", striped));
    TiffLayoutFixture other_striped = striped, row_strips = striped, deep = striped;
    other_striped.width = 50;
    other_striped.rows_per_strip = 3;
    row_strips.width = 45;
    row_strips.rows_per_strip = 1;
    deep.bits = 16;
    ASSERT_TRUE(write_tiff(tmp / "other_striped.tif", other_striped));
    ASSERT_TRUE(write_tiff(tmp / "row_strips.tif", row_strips));
    ASSERT_TRUE(write_tiff(tmp / "deep.tif", deep));
    write_file(tmp / "cut.tif", read_file(tmp / "original.tif").substr(0, 10));
    enum class From { copy, file, none };
    struct Case {
        const char *file;
        int width;  // of what is shown; 0: grey
        From from;
    } cases[] = {
        {"other_striped.tif", 50, From::copy},
        {"row_strips.tif", 45, From::file},
        {"deep.tif", 0, From::none},
        {"cut.tif", 0, From::none},
    };
    auto check_shows = [&](const Case &c) {
        PageImage *img = blink_view->image_[0];
        ASSERT_NE(img, nullptr);
        const int x = c.width ? c.width - 1 : 2;
        EXPECT_EQ(pixel(img, x, 60), c.width ? sample_pixel(x, 60) : std::vector<uint8_t>(3, page_grey));
        if (c.width) {
            EXPECT_EQ(img->width, c.width);
        }
        EXPECT_EQ(rows_inode(img), c.from == From::copy ? inode(page(0)) : c.from == From::file ? inode(dropped) : 0);
        EXPECT_TRUE(alerts.empty());
    };
    const Case whole = {"original.tif", 37, From::copy};
    for (bool page_change : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.file) + (page_change ? " at a page change" : " at a redraw"));
            write_file(dropped, read_file(tmp / "original.tif"));
            blink_view->load_file(dropped.c_str());
            ASSERT_EQ(loaded_count, 1);
            struct stat made;
            ASSERT_EQ(stat(page(0).c_str(), &made), 0);
            for (int y : {3, 40, 69}) EXPECT_EQ(pixel(blink_view->image_[0], 5, y), sample_pixel(5, y));
            EXPECT_TRUE(same_file_as(page(0), made));

            write_file(dropped, read_file(tmp / c.file));
            if (page_change) blink_view->rerender_pages();
            check_shows(c);
            // Made whole again: the same page as at the drop.
            write_file(dropped, read_file(tmp / "original.tif"));
            if (page_change) blink_view->rerender_pages();
            check_shows(whole);
            blink_view->release_slot(0);
            loaded_count = 0;
        }
    }
}

// A page turned while a shown file is cut short by its rewrite keeps the slot's file: grey, with
// the keys at work, and the page itself at the first redraw once the file is whole again.
TEST_F(SlotsTest, PageTurnedWhileAShownFileIsCutShortShowsItOnceItIsWhole) {
    TiffLayoutFixture row_strips, striped;
    striped.rows_per_strip = 16;
    ASSERT_TRUE(write_tiff(tmp / "row_strips.tif", row_strips));
    ASSERT_TRUE(write_tiff(tmp / "striped.tif", striped));
    ASSERT_TRUE(store_test::write_jpeg(tmp / "page.jpg", store_test::pattern(37, 50)));
    blink_view->set_zoom(1);
    for (const char *name : {"row_strips.tif", "striped.tif", "page.jpg"}) {
        SCOPED_TRACE(name);
        const std::string path = tmp / name;
        const std::string whole = read_file(path);
        PageImage *fresh = open_page_image(path.c_str());
        ASSERT_NE(fresh, nullptr);
        const std::vector<uint8_t> expected = pixel(fresh, 20, 30);
        free_page_image(fresh);

        blink_view->load_file(path.c_str());
        ASSERT_EQ(loaded_count, 1);
        write_file(path, whole.substr(0, 10));
        current_page = 2;
        blink_view->rerender_pages();
        PageImage *img = blink_view->image_[0];
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(pixel(img, 20, 30), std::vector<uint8_t>(3, page_grey));
        img->pan_x = 0;
        Fl::e_keysym = FL_Right;
        Fl::e_state = 0;
        EXPECT_EQ(blink_view->handle(FL_KEYBOARD), 1);
        EXPECT_EQ(img->pan_x, 10);

        write_file(path, whole);
        EXPECT_EQ(pixel(img, 20, 30), expected);
        EXPECT_TRUE(alerts.empty());
        blink_view->release_slot(0);
        loaded_count = 0;
    }
}

TEST_F(SlotsTest, UnsupportedInputsKeepTheSlotEmptyWithTheirMessage) {
    TiffLayoutFixture deep;
    deep.bits = 16;
    ASSERT_TRUE(write_tiff(tmp / "deep.tif", deep));
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    write_file(tmp / "text.txt", "hello");
    const std::string none = "Unable to load file, no supported format\n";
    struct Case {
        std::string path;
        std::vector<std::string> alerts;
    } cases[] = {
        {tmp / "deep.tif", {"Only 8 Bit TIFFs are currently supported\n", none}},
        {tmp.path(), {none}},
        {tmp / "fifo", {none}},  // would block the window if it were opened
        {tmp / "text.txt", {none}},
    };
    for (const Case &c : cases) {
        alerts.clear();
        blink_view->load_file(c.path.c_str());
        EXPECT_EQ(alerts, c.alerts) << c.path;
        EXPECT_EQ(loaded_count, 0);
        EXPECT_EQ(blink_view->image_[0], nullptr);
    }
}

TEST_F(SlotsTest, FifthFileReplacesTheTopSlot) {
    TiffLayoutFixture s;
    ASSERT_TRUE(write_tiff(tmp / "a.tif", s));
    s.width = 40;
    ASSERT_TRUE(write_tiff(tmp / "b.tif", s));
    for (int i = 0; i < 4; ++i) blink_view->load_file((tmp / "a.tif").c_str());
    ASSERT_EQ(loaded_count, 4);
    blink_view->current_ = 3;
    blink_view->load_file((tmp / "b.tif").c_str());
    EXPECT_EQ(loaded_count, 4);
    ASSERT_NE(blink_view->image_[3], nullptr);
    EXPECT_EQ(blink_view->image_[3]->width, 40);
    EXPECT_STREQ(blink_view->path_[3], (tmp / "b.tif").c_str());
    EXPECT_EQ(blink_view->image_[2]->width, 37);
    EXPECT_EQ(blink_view->current_, 0);
    // A replacement that fails leaves the top slot as it was.
    PageImage *top = blink_view->image_[3];
    for (const std::string &bad : {tmp / "missing.tif", tmp.path()}) {
        alerts.clear();
        blink_view->load_file(bad.c_str());
        EXPECT_EQ(alerts.size(), 1u) << bad;
        EXPECT_EQ(loaded_count, 4);
        EXPECT_EQ(blink_view->image_[3], top);
        EXPECT_STREQ(blink_view->path_[3], (tmp / "b.tif").c_str());
    }
}

TEST_F(SlotsTest, FifthPdfTakesTheTopSlotOnlyWhenItsPageRenders) {
    current_page = 5;
    std::string pdf = fixture("multi.pdf");
    for (int i = 0; i < 4; ++i) blink_view->load_file(pdf.c_str());
    ASSERT_EQ(loaded_count, 4);
    PageImage *top = blink_view->image_[3];
    ASSERT_NE(top, nullptr);

    // Page 6 does not exist: the top slot keeps its page and its page file.
    current_page = 6;
    alerts.clear();
    blink_view->load_file(fixture("text.pdf").c_str());
    EXPECT_EQ(alerts, std::vector<std::string>{"Unable to load file, no valid PDF\n"});
    EXPECT_EQ(blink_view->image_[3], top);
    EXPECT_TRUE(exists(page(3)));

    // Page 1 of the one-page document replaces it, under the slot's own page name, and its
    // check record is the one under that name too.
    current_page = 1;
    write_file(check_record_name(temp_base[3]), "slot four");
    write_file(check_record_name(std::string(temp_base[3]) + "_next"), "another name");
    blink_view->load_file(fixture("text.pdf").c_str());
    ASSERT_NE(blink_view->image_[3], nullptr);
    EXPECT_EQ(blink_view->image_[3]->width, 2550);  // Letter at 300 dpi
    EXPECT_STREQ(blink_view->path_[3], fixture("text.pdf").c_str());
    EXPECT_TRUE(exists(page(3)));
    EXPECT_FALSE(exists(page_tiff_name(std::string(temp_base[3]) + "_next")));
    ASSERT_NE(blink_view->check_[3], nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(blink_view->check_[3]->bytes), "slot four");
    // A page change renders the slot again under that name.
    blink_view->rerender_pages();
    ASSERT_NE(blink_view->image_[3], nullptr);
    EXPECT_EQ(blink_view->image_[3]->width, 2550);
}

// A replacement's page follows the slot's name after its load: a page later written under the
// name it was made under does not reach the slot, and when the dropped file changes, its new
// copy is made under the slot's name. Told apart by their widths.
TEST_F(SlotsTest, ReplacementPageFollowsTheSlotsNameNotTheNameItWasMadeUnder) {
    TiffLayoutFixture plain, striped, later;
    ASSERT_TRUE(write_tiff(tmp / "a.tif", plain));
    striped.rows_per_strip = 16;
    striped.width = 40;
    ASSERT_TRUE(write_tiff(tmp / "striped.tif", striped));
    for (int i = 0; i < 4; ++i) blink_view->load_file((tmp / "a.tif").c_str());
    blink_view->load_file((tmp / "striped.tif").c_str());
    ASSERT_TRUE(alerts.empty());
    PageImage *top = blink_view->image_[3];
    ASSERT_NE(top, nullptr);
    ASSERT_EQ(top->width, 40);

    const std::string next = page_tiff_name(std::string(temp_base[3]) + "_next");
    later.width = 60;
    ASSERT_TRUE(write_tiff(next, later));
    const std::string next_bytes = read_file(next);
    EXPECT_EQ(pixel(top, 39, 7), sample_pixel(39, 7));
    EXPECT_EQ(top->width, 40);

    striped.width = 50;
    ASSERT_TRUE(write_tiff(tmp / "striped.tif", striped));
    EXPECT_EQ(pixel(top, 45, 7), sample_pixel(45, 7));
    EXPECT_EQ(top->width, 50);
    EXPECT_EQ(rows_inode(top), inode(page(3)));
    EXPECT_EQ(read_file(next), next_bytes);
}

// The replacement's page cannot take the slot's page name (a folder holds that name): the
// load fails as any other does, and the top slot keeps its page, path and record.
TEST_F(SlotsTest, FifthFileWhosePageCannotTakeTheSlotsNameChangesNothing) {
    TiffLayoutFixture plain, striped;
    ASSERT_TRUE(write_tiff(tmp / "a.tif", plain));
    striped.rows_per_strip = 16;
    ASSERT_TRUE(write_tiff(tmp / "striped.tif", striped));
    struct Case {
        std::string path, alert;
    } cases[] = {
        {fixture("text.pdf"), "Unable to load file, no valid PDF\n"},
        {tmp / "striped.tif", "Unable to load file, no valid TIFF\n"},
    };
    for (int i = 0; i < 4; ++i) blink_view->load_file((tmp / "a.tif").c_str());
    ASSERT_EQ(loaded_count, 4);
    PageImage *top = blink_view->image_[3];
    CheckRecord *record = static_cast<CheckRecord *>(calloc(1, sizeof(CheckRecord)));
    blink_view->check_[3] = record;
    blink_view->current_ = 3;
    ASSERT_EQ(mkdir(page(3).c_str(), 0700), 0);
    write_file(page(3) + "/keep", "x");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        alerts.clear();
        blink_view->load_file(c.path.c_str());
        EXPECT_EQ(alerts, std::vector<std::string>{c.alert});
        EXPECT_EQ(loaded_count, 4);
        EXPECT_EQ(blink_view->image_[3], top);
        EXPECT_EQ(blink_view->check_[3], record);
        EXPECT_STREQ(blink_view->path_[3], (tmp / "a.tif").c_str());
        EXPECT_EQ(blink_view->current_, 3);
        EXPECT_FALSE(exists(page_tiff_name(std::string(temp_base[3]) + "_next")));
    }
    std::filesystem::remove_all(page(3));
}

TEST_F(SlotsTest, DropRunsTheLoadFromTheEventLoopAndIgnoresDropsMeanwhile) {
    TiffLayoutFixture s;
    ASSERT_TRUE(write_tiff(tmp / "a b.tif", s));
    std::string uri = "file://" + tmp.path() + "/a%20b.tif\r\nfile:///other.tif\r\n";
    Fl::e_text = const_cast<char *>(uri.c_str());
    Fl::e_length = static_cast<int>(uri.size());
    EXPECT_EQ(drop_files_handler(FL_PASTE), 1);
    EXPECT_EQ(loaded_count, 0);  // not inside the paste event
    EXPECT_EQ(busy, 1);
    EXPECT_EQ(drop_files_handler(FL_PASTE), 1);  // a second drop before the load: lost
    EXPECT_EQ(drop_files_handler(FL_DND_ENTER), 0);
    for (int i = 0; i < 20 && busy; ++i) Fl::wait(0.05);
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(loaded_count, 1);
    EXPECT_STREQ(blink_view->path_[0], (tmp.path() + "/a b.tif").c_str());
    EXPECT_EQ(blink_view->image_[1], nullptr);
    EXPECT_TRUE(slot_buttons[0]->active());
    EXPECT_FALSE(slot_buttons[1]->active());
    EXPECT_TRUE(next_button->active());

    // A path naming nothing is dropped silently, and "Next" stays as it was.
    next_button->deactivate();
    std::string gone = "file://" + tmp.path() + "/gone.pdf\r\n";
    Fl::e_text = const_cast<char *>(gone.c_str());
    EXPECT_EQ(drop_files_handler(FL_PASTE), 1);
    for (int i = 0; i < 20 && busy; ++i) Fl::wait(0.05);
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(loaded_count, 1);
    EXPECT_FALSE(next_button->active());
    EXPECT_TRUE(alerts.empty());
    Fl::e_text = nullptr;
    Fl::e_length = 0;
}

TEST_F(SlotsTest, FailedLoadStillActivatesNext) {
    write_file(tmp / "x.bin", "not an image");
    std::string uri = "file://" + tmp.path() + "/x.bin\r\n";
    Fl::e_text = const_cast<char *>(uri.c_str());
    EXPECT_EQ(drop_files_handler(FL_PASTE), 1);
    for (int i = 0; i < 20 && busy; ++i) Fl::wait(0.05);
    Fl::e_text = nullptr;
    EXPECT_EQ(loaded_count, 0);
    EXPECT_TRUE(next_button->active());
    EXPECT_EQ(alerts, std::vector<std::string>{"Unable to load file, no supported format\n"});
}

}  // namespace
