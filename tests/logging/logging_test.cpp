/*
 * Tests the logger through its public calls: fixture tests open it with LogInit on a directory of
 * their own, write through the level macros and read the day's file back as text. The directory is
 * emptied before a test and left in place after it, while TearDown closes the logger, which the
 * whole process shares, before the next test opens another.
 */
#include "include/logging.h"

#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened reads as an empty string, so the caller's search for
// a record fails instead of throwing.
std::string Slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Logging : public ::testing::Test {
protected:
    void SetUp() override {
        // With local time equal to UTC, a file named by local time and Today(), which uses
        // gmtime_r, agree on the date; tzset makes the C library take up the new TZ.
        setenv("TZ", "Universal", 1);
        tzset();
        dir_ = fs::path(ZAV_BINARY_DIR) / "test-work" /
               ("log-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The logger appends, so records left by an earlier process with the same id would spoil
        // whole-text matches. The directory is not made again here: OffBuildsNothing needs it
        // absent.
        fs::remove_all(dir_);
    }
    void TearDown() override { LogFini(); }

    // The name of today's file: zav_YYYY-MM-DD.log (UTC).
    fs::path Today() const {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        char name[32];
        std::strftime(name, sizeof(name), "zav_%Y-%m-%d.log", &tm);
        return dir_ / name;
    }

    fs::path dir_;
};

TEST(LogLevel, NamesInAnyCase) {
    using spdlog::level::level_enum;
    // Case does not matter, and an empty or unknown name falls back to warn.
    const std::pair<const char*, level_enum> cases[] = {
        {"TRACE", spdlog::level::trace}, {"debug", spdlog::level::debug},
        {"Info", spdlog::level::info},   {"warn", spdlog::level::warn},
        {"ERROR", spdlog::level::err},   {"critical", spdlog::level::critical},
        {"off", spdlog::level::off},     {"Off", spdlog::level::off},
        {"OFF", spdlog::level::off},     {"Warning", spdlog::level::warn},
        {"", spdlog::level::warn},       {"verbose", spdlog::level::warn},
    };
    for (const auto& [name, level] : cases) EXPECT_EQ(LogLevelFromName(name), level) << name;
}

TEST_F(Logging, OffBuildsNothing) {
    // Being switched off counts as success, even with the console asked for.
    EXPECT_TRUE(LogInit(dir_.string(), true, "Off"));
    EXPECT_EQ(GetSink(LOGMAIN), nullptr);
    EXPECT_FALSE(fs::exists(dir_));
    ERRORLOG("dropped {}", 1);  // must not crash
}

TEST_F(Logging, RecordsUseThePatternAndTheLevel) {
    ASSERT_TRUE(LogInit(dir_.string(), false, "info"));
    ASSERT_NE(GetSink(LOGMAIN), nullptr);
    DEBUGLOG("below the level {}", 1);
    INFOLOG("hello {}", 42);
    WARNLOG("careful");
    ERRORLOG("broken {}", "thing");
    // Flushed after every record: visible without closing the logger.
    std::string text = Slurp(Today());
    EXPECT_EQ(text.find("below the level"), std::string::npos);
    // regex_match must cover the whole text, so an extra record or a missing newline fails too.
    // Only the first record spells out its source location.
    const std::regex record(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[-\d+\]\[\d+\]\[tests/logging/logging_test\.cpp:\d+:TestBody\]\[info\]:hello 42\n)"
        R"(\[[^\]]+\]\[-\d+\]\[\d+\]\[[^\]]+\]\[warning\]:careful\n)"
        R"(\[[^\]]+\]\[-\d+\]\[\d+\]\[[^\]]+\]\[error\]:broken thing\n)");
    EXPECT_TRUE(std::regex_match(text, record)) << text;
}

TEST_F(Logging, ConsoleCopiesRecordsToStdout) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(LogInit(dir_.string(), true, "INFO"));
    INFOLOG("to both");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("to both"), std::string::npos);
    EXPECT_NE(Slurp(Today()).find("to both"), std::string::npos);
}

TEST_F(Logging, AppendsToTheDaysExistingFile) {
    fs::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the line is on disk before
    // LogInit opens the file.
    std::ofstream(Today()) << "earlier line\n";
    ASSERT_TRUE(LogInit(dir_.string(), false, "info"));
    INFOLOG("later line");
    std::string text = Slurp(Today());
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
    EXPECT_NE(text.find("later line"), std::string::npos);
}

TEST_F(Logging, UnusablePathFails) {
    fs::create_directories(dir_);
    // A regular file used as a parent directory makes the path impossible even for root, whom
    // permission bits would not stop.
    std::ofstream(dir_ / "file") << "x";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(LogInit((dir_ / "file" / "logs").string(), false, "info"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Log initialization failed: ", 0), 0u) << out;
    EXPECT_EQ(GetSink(LOGMAIN), nullptr);
}

// Faults on purpose: a sanitizer build must let the signal happen instead
// of reporting the null store first.
__attribute__((no_sanitize("undefined"))) void WriteThroughNull() {
    *static_cast<volatile int*>(nullptr) = 1;
}

TEST_F(Logging, SegfaultWritesAStackTrace) {
    // The handler logs the trace and lets the fault end the process.
    EXPECT_EXIT(
        {
            LogInit(dir_.string(), false, "error");
            WriteThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    std::string text = Slurp(Today());
    EXPECT_NE(text.find("[error]:System error, Stack trace:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[error]:0: "), std::string::npos) << text;
}

}  // namespace
