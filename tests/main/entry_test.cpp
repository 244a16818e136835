// The parts of the process entry that run without starting a node.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "main/main.h"
#include "main/menu.h"

namespace fs = std::filesystem;

namespace {

TEST(RecordedPid, StaleForms) {
    const std::pair<const char*, long> cases[] = {
        {"123", 123},   {"123\n", 123}, {"2147483647", 2147483647}, {"2147483648", 0},
        {"0", 0},       {"-5", 0},      {"abc", 0},                 {"12ab", 0},
        {" 12", 0},     {"", 0},        {"+7", 0},                  {"99999999999", 0},
    };
    for (const auto& [text, pid] : cases) EXPECT_EQ(ParseRecordedPid(text), pid) << text;
}

TEST(MachineCheck, Minimum) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(MachineCheck(1, 512));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(MachineCheck(4, 511));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Current machine configuration:\n"
              "The number of processors currently online (available): 4\n"
              "The memory size: 511 MB\n"
              "\033[31mZav basic configuration:\n"
              "The number of processors currently online (available): 8\n"
              "The memory size: 16,384 MB\033[0m\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(MachineCheck(0, 4096));
    testing::internal::GetCapturedStdout();
}

TEST(MenuChoice, OnlyTheExactWords) {
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(ParseMenuChoice(std::to_string(i)), i);
    for (const char* bad : {"11", "99", "010", "-1", "a", "", "00", "+1", "1.", " 1"})
        EXPECT_EQ(ParseMenuChoice(bad), -1) << bad;
}

class PidFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(ZAV_BINARY_DIR) / "test-work" /
               ("pidfile-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "pid").string();
    }
    std::string Content() const {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(PidFile, CreatedWithOwnIdAndMode0644) {
    umask(077);
    EXPECT_EQ(EnsureSingleInstance(path_.c_str()), 0);
    umask(022);
    EXPECT_EQ(Content(), std::to_string(getpid()));
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(PidFile, DeadIdIsReplacedAndCut) {
    std::ofstream(path_) << "999999999";
    EXPECT_EQ(EnsureSingleInstance(path_.c_str()), 0);
    EXPECT_EQ(Content(), std::to_string(getpid()));
}

TEST_F(PidFile, OwnIdIsStale) {
    std::ofstream(path_) << getpid();
    EXPECT_EQ(EnsureSingleInstance(path_.c_str()), 0);
}

// A running node holds the lock on its file for its whole life: that, not
// the id in the file, refuses a second start. An id of a live process that
// holds no lock (a node killed, its id taken by another program) is stale.
TEST_F(PidFile, OnlyTheHolderOfTheLockRefuses) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const char ok = EnsureSingleInstance(path_.c_str()) == 0 ? '1' : '0';
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    testing::internal::CaptureStdout();
    EXPECT_EQ(EnsureSingleInstance(path_.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Program already exists, pid=" + std::to_string(holder) + "\n");
    EXPECT_EQ(Content(), std::to_string(holder));

    // Killed outright, the holder leaves its file; it refuses nothing.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(EnsureSingleInstance(path_.c_str()), 0);
    EXPECT_EQ(Content(), std::to_string(getpid()));

    // A live process without the lock: id 1 always runs.
    const std::string other = (dir_ / "other").string();
    std::ofstream(other) << "1";
    EXPECT_EQ(EnsureSingleInstance(other.c_str()), 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(PidFile, OnlyRegularFilesAreUsed) {
    std::ofstream(dir_ / "target") << "999999999";
    fs::create_symlink(dir_ / "target", path_);
    testing::internal::CaptureStderr();
    EXPECT_EQ(EnsureSingleInstance(path_.c_str()), -1);
    fs::remove(path_);
    fs::create_directory(path_);
    EXPECT_EQ(EnsureSingleInstance(path_.c_str()), -1);
    testing::internal::GetCapturedStderr();
    std::ifstream in(dir_ / "target");
    std::string target;
    in >> target;
    EXPECT_EQ(target, "999999999");  // the link's target was not touched
}

}  // namespace
