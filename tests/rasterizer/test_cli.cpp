// quillon_ln's command line, run as the user runs it: exit codes and the exact console text.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using Args = std::vector<std::string>;

// Puts the built program's path in front as argv[0] and runs it from cwd.
RunResult quillon(Args args, const std::string &cwd = "")
{
    args.insert(args.begin(), bin_path("quillon_ln"));
    return run_program(args, cwd);
}

std::string fixture(const std::string &name)
{
    return source_path("tests/fixtures/" + name);
}

std::string usage_text()
{
    // The golden file holds the exact stderr expected for bad usage, compared byte for byte.
    return read_file(source_path("tests/rasterizer/usage.golden"));
}

} // namespace

TEST(CommandLine, BadUsagePrintsVersionAndUsageOnStderrWith99)
{
    std::string pdf = fixture("text.pdf");
    // Every case must be refused before anything is written, which the empty working folder below
    // checks.
    Args cases[] = {
        {},
        {pdf},
        {pdf, "a", "b"},
        {"-dpi", "abc", pdf, "out"},       // "abc" stays a word: three words
        {pdf, "out", "-dpi"},              // value missing
        {"-dpi", "1e999", pdf, "out"},     // out of range
        {"-quality", "99999999999", pdf, "out"},
        {"-first", "1.5", pdf, "out"},
        {"-tiffmono", "-tiffgray", pdf, "out"},
        {"-tiffmono", "-tiffgray", pdf},   // the pair fails before the words are counted
    };
    for (const Args &a : cases) {
        // A fresh folder per case, used as the working folder, so one case's stray output cannot
        // affect another.
        TempDir dir;
        RunResult r = quillon(a, dir.path());
        // Joins the words so that a failure names its case.
        std::string shown;
        for (const std::string &w : a)
            shown += w + " ";
        EXPECT_EQ(r.code, 99) << shown;
        EXPECT_EQ(r.err, usage_text()) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_TRUE(list_dir(dir.path()).empty()) << shown;
    }
}

TEST(CommandLine, OptionsMayFollowTheFileNamesAndDoubleDashProtectsDashNames)
{
    TempDir dir;
    // Options after both file names still apply; with only page 2 chosen, the output is named
    // page.tif without a page number.
    RunResult r = quillon({fixture("multi.pdf"), "page", "-first", "2", "-dpi", "36", "-last", "2"}, dir.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"page.tif"}));

    // A PDF whose name looks like an option is a file name after "--".
    std::string copy = dir.file("-verbose");
    ASSERT_EQ(run_program({"/bin/cp", fixture("text.pdf"), copy}).code, 0);
    // After "--", -verbose is the PDF's name and x the output root, both relative to dir.
    r = quillon({"-dpi", "20", "--", "-verbose", "x"}, dir.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");  // not taken as the -verbose option
    EXPECT_TRUE(file_exists(dir.file("x.tif")));
}

TEST(CommandLine, AnUnknownDashWordIsTakenAsThePdfFile)
{
    TempDir dir;
    // -bogus is not a usage error: it becomes the PDF's name, so the run fails with exit code 1
    // and an open error.
    RunResult r = quillon({"-bogus", fixture("text.pdf")}, dir.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "I/O Error: Couldn't open file '-bogus': No such file or directory.\n");
    // -quiet silences the message, but the exit code stays 1.
    r = quillon({"-quiet", "-bogus", fixture("text.pdf")}, dir.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
}

TEST(CommandLine, BadFontSwitchValuesAreReportedAndTheRunGoesOn)
{
    TempDir dir;
    // Each bad value is reported once, in command-line order, and the page is still rendered with
    // exit code 0.
    RunResult r = quillon({"-useft", "maybe", "-fontaa", "on", "-dpi", "20", fixture("text.pdf"), "p"}, dir.path());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Bad '-useft' value on command line\nBad '-fontaa' value on command line\n");
    EXPECT_TRUE(file_exists(dir.file("p.tif")));
}

TEST(CommandLine, ConfigurationLinesAreReadWholeAndCountedAsTheFileHasThem)
{
    const std::string blanks1022(1022, ' '), blanks1100(1100, ' '), blanks3000(3000, ' ');
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, int>> unknown;  // commands reported, with their lines
    } cases[] = {
        // Long comments stay comments, whatever follows where a 1023-byte piece would end.
        {"#" + blanks1022 + "errQuiet yes\nbogus 1\n", {{"bogus", 2}}},
        {"#" + blanks1100 + "hello\nbogus 1\n", {{"bogus", 2}}},
        // A long command line is one line; the last line may lack its newline.
        {"first" + blanks3000 + "x\n\nlast", {{"first", 1}, {"last", 3}}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string cfg = dir.file("cfg");
        FILE *f = fopen(cfg.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(c.text.data(), 1, c.text.size(), f);
        fclose(f);
        std::string expected;
        // Builds the expected messages in the order of the case, each naming the path as
        // poppler_printed shows it.
        for (const auto &u : c.unknown)
            expected += "Config Error: Unknown config file command '" + u.first + "' (" + poppler_printed(cfg) + ":" +
                        std::to_string(u.second) + ")\n";
        RunResult r = quillon({"-config", cfg, "-dpi", "20", fixture("text.pdf"), "p"}, dir.path());
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, expected);
    }
}

TEST(CommandLine, AConfigPathTooLongForItsBufferIsRefusedNotCut)
{
    TempDir dir;
    // Two files: the 256-byte path and its 255-byte prefix, which a cut would read instead.
    const std::string whole = dir.file(std::string(256 - dir.path().size() - 1, 'c'));
    const std::string prefix = whole.substr(0, 255);
    for (const std::string &path : {whole, prefix}) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Each file holds a different bogus command, so the error shows which file was read.
        fprintf(f, "%s 1\n", path == whole ? "bogusWhole" : "bogusPrefix");
        fclose(f);
    }
    RunResult r = quillon({"-config", whole, "-dpi", "20", fixture("text.pdf"), "p"}, dir.path());
    EXPECT_EQ(r.code, 99);
    EXPECT_EQ(r.err, "Error: The -config value is longer than 255 bytes\n" + usage_text());
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(dir.file("p.tif")));
    // 255 bytes fit whole.
    r = quillon({"-config", prefix, "-dpi", "20", fixture("text.pdf"), "p"}, dir.path());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "Config Error: Unknown config file command 'bogusPrefix' (" + poppler_printed(prefix) + ":1)\n");
    EXPECT_TRUE(file_exists(dir.file("p.tif")));
}

TEST(CommandLine, PopplerPrintsTheOddBytesOfAConfigPathInHex)
{
    TempDir dir;
    // The name mixes a space, non-ASCII bytes and control bytes; in the expected message the
    // letters and space stay as they are, while each odd byte is shown as <hh>.
    const std::string cfg = dir.file("c \xc3\xa9\x7f\x01g");
    FILE *f = fopen(cfg.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("bogus 1\n", f);
    fclose(f);
    RunResult r = quillon({"-config", cfg, "-dpi", "20", fixture("text.pdf"), "p"}, dir.path());
    EXPECT_EQ(r.code, 0);
    // Only the folder goes through poppler_printed; the file name's expected form is written out
    // by hand.
    EXPECT_EQ(r.err, "Config Error: Unknown config file command 'bogus' (" + poppler_printed(dir.path()) +
                         "/c <c3><a9><7f><01>g:1)\n");
}
