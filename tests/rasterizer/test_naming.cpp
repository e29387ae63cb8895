#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "naming.h"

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

TEST(ReplacePlaceholder, RefusesWhatDoesNotFitAndLeavesTheBuffer)
{
    char buf[12] = "ab@PAGE@";  // 8 characters
    // 8 - 6 + 3 + 1 = 6 fits in 6 bytes exactly, not in 5.
    EXPECT_EQ(replace_placeholder(buf, 5, "@PAGE@", "123"), nullptr);
    EXPECT_STREQ(buf, "ab@PAGE@");
    char big[12] = "@PAGE@";
    EXPECT_EQ(replace_placeholder(big, 12, "@PAGE@", "123456789012"), nullptr);
    EXPECT_EQ(replace_placeholder(big, 12, "@PAGE@", "12345678901"), big + 11);
    EXPECT_STREQ(big, "12345678901");
}

TEST(PageName, FollowsTheNamingRule)
{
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
        ASSERT_TRUE(make_page_name(name, c.root, c.page, c.several, c.ext)) << c.root;
        EXPECT_STREQ(name, c.name) << c.root;
    }
}

TEST(PageName, CutsALongRootToLeaveRoomForNumberAndExtension)
{
    std::string root(1300, 'r');
    char name[PAGE_NAME_SIZE];
    ASSERT_TRUE(make_page_name(name, root.c_str(), 2147483647, true, "tif"));
    EXPECT_EQ(std::string(name), std::string(1248, 'r') + "_2147483647.tif");
    ASSERT_TRUE(make_page_name(name, root.c_str(), 1, false, "jpg"));
    EXPECT_EQ(std::string(name), std::string(1248, 'r') + ".jpg");
}

TEST(PageName, RefusesAPlaceholderRootThatDoesNotFit)
{
    char name[PAGE_NAME_SIZE];
    std::string tooLong = std::string(1274, 'r') + "@PAGE@";  // 1280 characters, no room for the NUL
    EXPECT_FALSE(make_page_name(name, tooLong.c_str(), 1, true, "tif"));
    std::string nearlyFull = std::string(1273, 'r') + "@PAGE@";  // room for six digits, not seven
    EXPECT_FALSE(make_page_name(name, nearlyFull.c_str(), 1234567, true, "tif"));
    ASSERT_TRUE(make_page_name(name, nearlyFull.c_str(), 123456, true, "tif"));
    EXPECT_EQ(std::string(name), std::string(1248, 'r') + ".tif");
}
