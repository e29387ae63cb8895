/*
 * Tests the page-name helpers: replace_placeholder swaps one "@PAGE@" inside a fixed-size buffer,
 * make_page_name builds a page's file name from a root, and page_names_fit judges a whole range of
 * pages at once. A root holding the token gets the page number in every place the token stands, a
 * root without it gets "_N" when there are several pages, and ".ext" always follows. A single page
 * numbers its placeholder 1 and adds no suffix. A name that does not fit whole is refused rather
 * than shortened.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "naming.h"

// The result points just past the inserted text. Here that is 1 + 3 = 4 the first time, 5 once the
// empty replacement deletes the token, and the buffer's start when no token is left to replace.
TEST(ReplacePlaceholder, ReplacesFirstOccurrenceAndReportsWhereItEnds)
{
    char buf[32] = "a@PAGE@b@PAGE@";
    char *r = replace_placeholder(buf, sizeof buf, "@PAGE@", "123");
    EXPECT_STREQ(buf, "a123b@PAGE@");
    EXPECT_EQ(r, buf + 4);
    r = replace_placeholder(buf, sizeof buf, "@PAGE@", "");
    EXPECT_STREQ(buf, "a123b");
    EXPECT_EQ(r, buf + 5);
    EXPECT_EQ(replace_placeholder(buf, sizeof buf, "@PAGE@", "x"), buf);
    EXPECT_STREQ(buf, "a123b");
}

// The space needed is length - token + replacement + NUL, and a refusal gives nullptr with the
// buffer untouched.
TEST(ReplacePlaceholder, RefusesWhatDoesNotFitAndLeavesTheBuffer)
{
    char buf[12] = "ab@PAGE@";  // 8 characters
    // 8 - 6 + 3 + 1 = 6 fits in 6 bytes exactly, not in 5.
    EXPECT_EQ(replace_placeholder(buf, 5, "@PAGE@", "123"), nullptr);
    EXPECT_STREQ(buf, "ab@PAGE@");
    char big[12] = "@PAGE@";
    // 6 - 6 + 12 + 1 = 13 bytes is one too many for 12, while 11 characters need exactly 12 and
    // the result ends at big + 11.
    EXPECT_EQ(replace_placeholder(big, 12, "@PAGE@", "123456789012"), nullptr);
    EXPECT_EQ(replace_placeholder(big, 12, "@PAGE@", "12345678901"), big + 11);
    EXPECT_STREQ(big, "12345678901");
}

TEST(PageName, FollowsTheNamingRule)
{
    // Only the exact upper-case token counts, so "@page@" stays and gets "_5". An extension
    // already in the root is kept, which gives "out.tif.tif". A placeholder used twice gets the
    // number twice.
    struct Case {
        const char *root;
        int page;
        bool several;
        const char *ext;
        const char *name;
    } cases[] = {
        {"out", 3, true, "tif", "out_3.tif"},
        {"out", 7, false, "tif", "out.tif"},
        {"scan-@PAGE@", 9, true, "tif", "scan-9.tif"},
        {"scan-@PAGE@", 10, true, "tif", "scan-10.tif"},
        {"scan-@PAGE@", 7, false, "tif", "scan-1.tif"},
        {"p@PAGE@/x@PAGE@", 12, true, "tif", "p12/x12.tif"},
        {"out", 4, true, "jpg", "out_4.jpg"},
        {"out.tif", 1, false, "tif", "out.tif.tif"},
        {"out@page@", 5, true, "tif", "out@page@_5.tif"},
        {"/tmp/q/quillon_tmp_1f", 2, true, "tif", "/tmp/q/quillon_tmp_1f_2.tif"},
    };
    for (const Case &c : cases) {
        char name[PAGE_NAME_SIZE];
        // The root goes into the message so that a failing row of the table can be told apart.
        ASSERT_TRUE(make_page_name(name, c.root, c.page, c.several, c.ext)) << c.root;
        EXPECT_STREQ(name, c.name) << c.root;
    }
}

// A name is used whole or refused: a shortened one would be another file, and every page of
// a range could end up in the same one.
TEST(PageName, UsesALongNameWholeOrRefusesIt)
{
    // The cases imply a 1280-byte name buffer. 1273 + "_12.tif" is 1280 characters with no room
    // left for the NUL, and 1276 + ".tif" is 1280 too. 1270 + "12345.tif" is 1279 and fits, while
    // 123456 makes it 1280.
    const std::string r1273(1273, 'r'), r1276(1276, 'r'), r1270(1270, 'r');
    struct Case {
        std::string root;
        int page;
        bool several;
        std::string name;  // empty: refused
    } cases[] = {
        {std::string(1270, 'r'), 2, true, std::string(1270, 'r') + "_2.tif"},
        {r1273, 1, true, r1273 + "_1.tif"},  // 1279 characters: the NUL fills the buffer
        {r1273, 12, true, ""},
        {std::string(1275, 'r'), 12, false, std::string(1275, 'r') + ".tif"},
        {r1276, 1, false, ""},
        {r1270 + "@PAGE@", 12345, true, r1270 + "12345.tif"},
        {r1270 + "@PAGE@", 123456, true, ""},
        {r1270 + "@PAGE@", 123456, false, r1270 + "1.tif"},  // one page: the number is 1
        {std::string(1274, 'r') + "@PAGE@", 1, true, ""},   // the root alone fills the work buffer
    };
    for (const Case &c : cases) {
        char name[PAGE_NAME_SIZE];
        bool made = make_page_name(name, c.root.c_str(), c.page, c.several, "tif");
        // The root's length stands in for the root itself, which is too long to read in a failure
        // message.
        SCOPED_TRACE(std::to_string(c.root.size()) + " " + std::to_string(c.page));
        EXPECT_EQ(made, !c.name.empty());
        if (made) {
            EXPECT_EQ(std::string(name), c.name);
        }
    }
}

// The root alone gives 1271 + "_999.tif" = 1279 characters, and page 1000 makes it 1280. With the
// placeholder, 1270 + "999-x.tif" is 1279 and "1000" tips it over.
TEST(PageName, FitOfAWholeRangeIsDecidedByItsWidestNumber)
{
    const std::string root(1271, 'r');  // room for "_", three digits and ".tif"
    const std::string placeholder = std::string(1270, 'r') + "@PAGE@-x";
    struct Case {
        // The table holds references, so root and placeholder must outlive it, which they do as
        // locals of the test.
        const std::string &root;
        int first, last;
        bool several, fits;
    } cases[] = {
        {root, 1, 999, true, true},
        {root, 1, 1000, true, false},
        {root, 1000, 1000, false, true},  // one page carries no number
        {root, 5000, 3, true, true},      // a backward range names no page
        {placeholder, 1, 999, true, true},
        {placeholder, 998, 1000, true, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(page_names_fit(c.root.c_str(), c.first, c.last, c.several, "tif"), c.fits)
            << c.root.size() << " " << c.first << ".." << c.last;
}
