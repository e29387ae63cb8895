#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "args.h"
#include "rasterizer.h"

namespace {

struct Opts {
    int flag = 0, num = 7;
    double fp = 1.5;
    char str[6] = "";
};

struct Parsed {
    bool ok;
    std::vector<std::string> words;
    Opts o;
};

Parsed parse(std::vector<std::string> words)
{
    Parsed p{};
    ArgDesc table[] = {
        {"-flag", argFlag, &p.o.flag, 0, "a flag"},
        {"-num", argInt, &p.o.num, 0, "a number"},
        {"-fp", argFP, &p.o.fp, 0, "a real"},
        {"-str", argString, p.o.str, sizeof p.o.str, "a text"},
        {nullptr, argFlag, nullptr, 0, nullptr},
    };
    words.insert(words.begin(), "prog");
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    p.ok = parseArgs(table, &argc, argv.data());
    EXPECT_EQ(argv[argc], nullptr);
    for (int i = 1; i < argc; ++i)
        p.words.push_back(argv[i]);
    return p;
}

using Words = std::vector<std::string>;

} // namespace

TEST(ParseArgs, TakesOptionsAnywhereAndKeepsOtherWordsInOrder)
{
    Parsed p = parse({"a.pdf", "-num", "-12", "b", "-flag", "-fp", "2.5e1", "-x", "-str", "hello world"});
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.words, (Words{"a.pdf", "b", "-x"}));
    EXPECT_EQ(p.o.num, -12);
    EXPECT_EQ(p.o.flag, 1);
    EXPECT_DOUBLE_EQ(p.o.fp, 25.0);
    EXPECT_STREQ(p.o.str, "hello");  // cut to the buffer size less one
}

TEST(ParseArgs, DoubleDashEndsTheOptions)
{
    Parsed p = parse({"-flag", "--", "-num", "3", "--"});
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.words, (Words{"-num", "3", "--"}));
    EXPECT_EQ(p.o.num, 7);
}

TEST(ParseArgs, LaterOccurrenceOverrides)
{
    Parsed p = parse({"-num", "1", "-num", "+2", "-fp", "3", "-fp", ".5"});
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.o.num, 2);
    EXPECT_DOUBLE_EQ(p.o.fp, 0.5);
}

TEST(ParseArgs, MalformedOrMissingValueFailsAndLeavesTheWord)
{
    struct Case {
        Words in;
        Words left;
    } cases[] = {
        {{"-num", "abc"}, {"abc"}},
        {{"-num", "1.5"}, {"1.5"}},
        {{"-num", "99999999999"}, {"99999999999"}},
        {{"-num", "-"}, {"-"}},
        {{"-fp", "x1"}, {"x1"}},
        {{"-fp", "1e"}, {"1e"}},
        {{"-fp", "."}, {"."}},
        {{"-fp", "1e999"}, {"1e999"}},
        {{"-fp", "0x10"}, {"0x10"}},
        {{"a", "-num"}, {"a"}},
        {{"a", "-str"}, {"a"}},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.in);
        EXPECT_FALSE(p.ok) << c.in[0] << " " << c.in[1];
        EXPECT_EQ(p.words, c.left) << c.in[0] << " " << c.in[1];
        EXPECT_EQ(p.o.num, 7);
        EXPECT_DOUBLE_EQ(p.o.fp, 1.5);
    }
}

TEST(ResolutionReduction, KeepsLargePagesWithin16000Pixels)
{
    struct Case {
        double dpi;
        float width, height;
        double expect;
    } cases[] = {
        {150, 612, 792, 150},         // ordinary page: untouched
        {600, 2000, 400, 570},        // 2000 * 570 / 72 is about 15833
        {150, 2000, 400, 150},
        {150, 100000, 100, 30},       // the width loop stops once below 36
        {150, 100000, 60000, 20},     // and the height loop lowers it once more
        {1200, 612, 792, 1200},       // within 16000 pixels: the 600 limit comes later
        {2000, 612, 792, 1450},       // first by width to 1880, then by height
        {1e20, 612, 792, 1450},       // huge values end where the exact arithmetic would
        {1e7 + 3, 612, 792, 1453},    // the phase of the steps of 10 is kept
        {5000, 1.0f, 5000, 5000},     // a page of 1 point or less is not reduced
        {5, 1e7f, 1e7f, -5},          // a low start on a huge page ends below zero
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(reduce_resolution(c.dpi, c.width, c.height), c.expect) << c.dpi << " " << c.width;
}
