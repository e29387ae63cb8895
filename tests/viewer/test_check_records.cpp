// Check records beside a rendered page, and the first path of a dropped file list.
#include "slots.h"
#include "launch_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

std::string pattern(size_t n, unsigned char first = 1) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i));
    return s;
}

TEST(CheckRecord, ReadsUpToSixtyFourBytesZeroFilledAndTerminated) {
    TempDir d;
    for (size_t size : {size_t(10), size_t(64), size_t(100)}) {
        SCOPED_TRACE(size);
        std::string bytes = pattern(size);
        write_file(d / "r.chj", bytes);
        CheckRecord *r = read_check_record((d / "r.chj").c_str());
        ASSERT_NE(r, nullptr);
        size_t kept = size < 64 ? size : 64;
        EXPECT_EQ(memcmp(r->bytes, bytes.data(), kept), 0);
        for (size_t i = kept; i < 65; ++i) EXPECT_EQ(r->bytes[i], 0) << i;
        free(r);
    }
    EXPECT_EQ(read_check_record((d / "missing.chj").c_str()), nullptr);
}

TEST(CheckRecord, ComparesSixtyFourUnsignedBytes) {
    CheckRecord a{}, b{};
    memcpy(a.bytes, pattern(64).data(), 64);
    memcpy(b.bytes, pattern(64).data(), 64);
    EXPECT_EQ(compare_check_records(&a, &b), 0);
    EXPECT_EQ(compare_check_records(nullptr, &b), 0);
    EXPECT_EQ(compare_check_records(&a, nullptr), 0);
    EXPECT_EQ(compare_check_records(nullptr, nullptr), 0);
    a.bytes[20] = 0x80;
    b.bytes[20] = 0x7F;
    a.bytes[30] = 0x00;  // a later difference the other way must not count
    EXPECT_EQ(compare_check_records(&a, &b), 1);
    EXPECT_EQ(compare_check_records(&b, &a), -1);
    b.bytes[20] = 0x80;
    b.bytes[30] = a.bytes[30];
    a.bytes[64] = 'x';  // byte 64 is the terminator and is not compared
    EXPECT_EQ(compare_check_records(&a, &b), 0);
}

TEST(DroppedPaths, FirstFileOfAUriListOrPlainList) {
    struct Case {
        const char *text, *path;
    } cases[] = {
        {"file:///tmp/a%20b.pdf\r\nfile:///tmp/c.pdf\r\n", "/tmp/a b.pdf"},
        {"# comment\r\nfile:///x/%22q%22%25.tif\r\n", "/x/\"q\"%.tif"},
        {"file://localhost/home/u/doc.pdf", "/home/u/doc.pdf"},
        {"file:///only\n", "/only"},
        {"/plain/path 50%.pdf\n/second", "/plain/path 50%.pdf"},
        {"\r\n\r\nfile:///after/blank.jpg\r\n", "/after/blank.jpg"},
        {"file:///cut%00here.pdf\r\n", ""},
        {"# nothing but a comment\r\n", ""},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(first_dropped_path(c.text), c.path) << c.text;
    EXPECT_EQ(first_dropped_path(nullptr), "");
}

// Only "%" and two hex digits decode; anything else after a "%", or a coded NUL, makes the
// whole drop void rather than a path to some other file.
TEST(DroppedPaths, PercentTakesExactlyTwoHexDigits) {
    struct Case {
        const char *uri, *path;
    } cases[] = {
        {"file:///tmp/a%41b", "/tmp/aAb"},
        {"file:///tmp/a%4a%4A", "/tmp/aJJ"},
        {"file:///tmp/%e2%82%ac", "/tmp/\xE2\x82\xAC"},
        {"file:///tmp/a%2Fb", "/tmp/a/b"},
        {"file:///tmp/end%41", "/tmp/endA"},
        {"file:///tmp/a%-0b", ""},
        {"file:///tmp/a%+0b", ""},
        {"file:///tmp/a%0xb", ""},
        {"file:///tmp/a%0Xb", ""},
        {"file:///tmp/a% 0b", ""},
        {"file:///tmp/a%g0", ""},
        {"file:///tmp/a%0g", ""},
        {"file:///tmp/a%00b", ""},
        {"file:///tmp/a%0", ""},
        {"file:///tmp/a%", ""},
        {"file:///tmp/a%%41", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(first_dropped_path(c.uri), c.path) << c.uri;
        // Only the first file counts: a bad first URI is not passed over for the next.
        EXPECT_EQ(first_dropped_path((std::string(c.uri) + "\r\nfile:///tmp/b\r\n").c_str()), c.path) << c.uri;
    }
}

}  // namespace
