// Picking the daily log file by date and searching it for a time text.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/log_search.h"
#include "tests/harness/node_harness.h"

using zavtest::MakeTestDir;
using zavtest::WriteFile;

namespace {

using Lines = std::vector<std::string>;

// Each text is paired with midnight UTC, in seconds, of the date found in it. The date may stand
// anywhere in the text, but must exist in the calendar: 2024-02-29 is read, 2023-02-29 is not.
// 1970-01-01 gives 0, a real result, so a text without a date has to give nullopt rather than 0.
TEST(LogSearch, DateInText) {
    const int64_t kJul19 = 1689724800;  // 2023-07-19 00:00:00 UTC
    const std::pair<std::string, std::optional<int64_t>> cases[] = {
        {"2023-07-19 10:00:00", kJul19},
        {"zav_2023-07-19.log", kJul19},
        {"[2023-07-20 01:02:03.456][-x]", kJul19 + 86400},
        {"1970-01-01", 0},
        {"2024-02-29", 1709164800},
        {"2023-02-29", std::nullopt},  // no such day
        {"2023-13-01", std::nullopt},
        {"2023/07/19", std::nullopt},
        {"10:15", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, date] : cases) EXPECT_EQ(ParseDateInText(text), date) << text;
}

TEST(LogSearch, FileByDate) {
    // Two names carry 2023-07-20 and the later one in the list wins, so the order of this list
    // matters. notes.txt has no date and must be passed over.
    const Lines names = {"zav_2023-07-19.log", "zav_2023-07-20.log", "notes.txt", "old_2023-07-20.log"};
    EXPECT_EQ(FindLogFileByDate(names, "2023-07-19 10:15"), "zav_2023-07-19.log");
    EXPECT_EQ(FindLogFileByDate(names, "2023-07-20"), "old_2023-07-20.log");  // the last listed
    EXPECT_EQ(FindLogFileByDate(names, "2023-07-21 10:15"), "");
    EXPECT_EQ(FindLogFileByDate(names, "10:15"), "");

    const std::string dir = MakeTestDir("logsearch");
    WriteFile(dir + "/zav_2023-07-19.log", "x\n");
    std::filesystem::create_directory(dir + "/zav_2023-07-20.log");  // not a regular file
    EXPECT_EQ(ListLogFiles(dir), Lines{"zav_2023-07-19.log"});
    EXPECT_TRUE(ListLogFiles(dir + "/missing").empty());
}

class Grep : public ::testing::Test {
protected:
    // Matches on lines 2, 6 and 11 (three lines between the first two), a
    // neighbouring pair on 13 and 14; no line break after the last line.
    void SetUp() override {
        path_ = MakeTestDir("grep") + "/zav.log";
        WriteFile(path_, "1\n2 T\n3\n4\n5\n6 T\n7\n8\n9\n10\n11 T\n12\n13 T\n14 T\n15");
    }
    Lines Grep_(int count) { return GrepLogLines(path_, "T", count); }
    std::string path_;
};

TEST_F(Grep, GroupsAndSeparators) {
    const std::pair<int, Lines> cases[] = {
        {0, {"2 T\n", "--\n", "6 T\n", "--\n", "11 T\n", "--\n", "13 T\n", "14 T\n"}},
        {1, {"2 T\n", "3\n", "--\n", "6 T\n", "7\n", "--\n", "11 T\n", "12\n", "13 T\n", "14 T\n", "15"}},
        // The second match lies inside the first one's lines and restarts
        // the count: one group, no separator.
        {5, {"2 T\n", "3\n", "4\n", "5\n", "6 T\n", "7\n", "8\n", "9\n", "10\n", "11 T\n", "12\n", "13 T\n", "14 T\n",
             "15"}},
    };
    for (const auto& [count, lines] : cases) EXPECT_EQ(Grep_(count), lines) << count;
    // A negative count and a file that does not exist both give an empty list, not an error.
    EXPECT_TRUE(Grep_(-1).empty());
    EXPECT_TRUE(GrepLogLines(path_ + ".missing", "T", 5).empty());
}

TEST(LogSearch, TextIsNotAPattern) {
    const std::string path = MakeTestDir("grep") + "/zav.log";
    // Read as a pattern, "[1.2]" would match all three lines, because each contains a 1 or a 2.
    // With just the brackets taken literally, the dot would still match "[102]".
    WriteFile(path, "a [1.2] b\na 1x2] b\na [102] b\n");
    EXPECT_EQ(GrepLogLines(path, "[1.2]", 0), Lines{"a [1.2] b\n"});
    EXPECT_EQ(GrepLogLines(path, ".", 0), Lines{"a [1.2] b\n"});
}

TEST(LogSearch, LongLinesComeInPieces) {
    const std::string path = MakeTestDir("grep") + "/zav.log";
    WriteFile(path, "T" + std::string(2499, 'x') + "\n" + std::string(1023, 'y') + "\n");
    // The count is in lines, not pieces. The matched line has 2501 bytes with its line break and
    // comes as 1023 + 1023 + 455; the one following line comes as 1023 and a lone line break.
    const auto lines = GrepLogLines(path, "T", 1);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "T" + std::string(1022, 'x'));
    EXPECT_EQ(lines[1], std::string(1023, 'x'));
    EXPECT_EQ(lines[2], std::string(454, 'x') + "\n");
    EXPECT_EQ(lines[3], std::string(1023, 'y'));
    EXPECT_EQ(lines[4], "\n");
}

TEST(LogSearch, AnswerIsCappedAtOneMebibyte) {
    const std::string dir = MakeTestDir("logcap");
    std::string big;
    // The file grows to at least 5 MiB and each record matches the minute asked for, so the cap
    // alone ends the answer.
    for (int i = 0; big.size() < (5u << 20); ++i) big += "[2023-07-19 10:15:00.000] record " + std::to_string(i) + "\n";
    WriteFile(dir + "/zav_2023-07-19.log", big);
    const std::string answer = LogSearchAnswer(dir, "2030-01-01 00:00:00", "2023-07-19 10:15", 500);
    EXPECT_LE(answer.size(), 1u << 20);
    // The marker takes 19 bytes and a record about 40, so a full answer ends well within 200 bytes
    // of the cap.
    EXPECT_GT(answer.size(), (1u << 20) - 200);
    EXPECT_EQ(answer.find("--- truncated ---"), answer.size() - 19);  // once, at the end
    EXPECT_EQ(answer.substr(answer.size() - 19), "--- truncated ---\n\n");
    EXPECT_EQ(answer.rfind("[2023-07-19 10:15:00.000] record 0\n\n", 0), 0u);
}

TEST(LogSearch, AnswerPicksTheFile) {
    const std::string dir = MakeTestDir("logpick");
    WriteFile(dir + "/zav_2023-07-19.log",
              "[2023-07-19 10:15:01.000] a\n"
              "[2023-07-19 10:15:59.000] b\n"
              "[2023-07-19 10:16:00.000] c\n");
    WriteFile(dir + "/zav_2023-07-20.log", "[2023-07-20 10:15:02.000] d\nnext\n");
    // Without a time: the current second of today's file.
    EXPECT_EQ(LogSearchAnswer(dir, "2023-07-20 10:15:02", std::nullopt, 500),
              "[2023-07-20 10:15:02.000] d\n\nnext\n\n");
    EXPECT_EQ(LogSearchAnswer(dir, "2023-07-21 10:15:02", std::nullopt, 500), "");
    // A date with hour and minute: that minute of that date's file.
    EXPECT_EQ(LogSearchAnswer(dir, "2023-07-20 10:15:02", "2023-07-19 10:15", 0),
              "[2023-07-19 10:15:01.000] a\n\n[2023-07-19 10:15:59.000] b\n\n");
    // A time without a date selects no file, although today's file has a record in that minute.
    EXPECT_EQ(LogSearchAnswer(dir, "2023-07-20 10:15:02", "10:15", 500), "");
    EXPECT_EQ(LogSearchAnswer(dir, "2023-07-20 10:15:02", "2023-07-22 10:15", 500), "");
    EXPECT_EQ(LogSearchAnswer(dir + "/missing", "2023-07-20 10:15:02", std::nullopt, 500), "");
}

}  // namespace
