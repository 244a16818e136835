#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "utils/diagnostics/time_report.h"

namespace {
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the test body in a fresh directory under the build tree.
class TmpLogTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = ZAV_BINARY_DIR "/timereportXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_NE(getcwd(old_, sizeof(old_)), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(old_), 0);
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
    char old_[4096];
};
}  // namespace

TEST_F(TmpLogTest, WriteTmplogAppendsLines) {
    write_tmplog("one", OUTTYPE::file, "log.txt");
    write_tmplog("two", OUTTYPE::file, "log.txt");
    EXPECT_EQ(ReadAll("log.txt"), "one\ntwo\n");
    testing::internal::CaptureStdout();
    write_tmplog("shown", OUTTYPE::screen, "log.txt");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown\n");
    write_tmplog("x", OUTTYPE::file, "no/such/dir/log.txt");  // logged, nothing thrown
}

TEST_F(TmpLogTest, TimeReportWritesElapsedSeconds) {
    TimeReport report;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    report.Report();
    report.Init();
    report.Report("Step:");
    std::string text = ReadAll("time_test");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex("Elapsed time: (\\d+\\.\\d{6}) second\nStep: \\d+\\.\\d{6} second\n")))
        << text;
    EXPECT_GE(std::stod(m[1]), 0.015);
}
