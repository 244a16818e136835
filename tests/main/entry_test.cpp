// The parts of the process entry that run without starting a node.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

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
    // Forks a process that takes the guard and waits to be killed: its id
    // once it holds the lock, -1 when it could not take it.
    pid_t StartHolder() const {
        int ready[2];
        if (pipe(ready) != 0) return -1;
        const pid_t holder = fork();
        if (holder == 0) {
            const char ok = EnsureSingleInstance(path_.c_str()) == 0 ? '1' : '0';
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        char ok = 0;
        const bool held = holder > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
        close(ready[0]);
        close(ready[1]);
        if (holder > 0 && !held) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        return held ? holder : -1;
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
    const pid_t holder = StartHolder();
    ASSERT_GT(holder, 0);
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
}

// The lock lives on a file of its own that nothing replaces: a pid file
// renamed over or removed while a node runs must not let a second node in.
TEST_F(PidFile, TheLockOutlivesThePidFilesReplacement) {
    const pid_t holder = StartHolder();
    ASSERT_GT(holder, 0);
    const std::string replacement = (dir_ / "replacement").string();
    std::ofstream(replacement) << "999999999";
    ASSERT_EQ(rename(replacement.c_str(), path_.c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(EnsureSingleInstance(path_.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Program already exists, pid=999999999\n");
    ASSERT_EQ(unlink(path_.c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(EnsureSingleInstance(path_.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Program already exists, pid=0\n");
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

// The pid file is replaced whole, never written in place: a name linked to
// the old file keeps the old id, and a temporary file that a kill left
// behind goes (only names of exactly that form).
TEST_F(PidFile, WrittenWholeThroughATemporaryFile) {
    std::ofstream(path_) << "999999999";
    const std::string old_link = (dir_ / "old").string();
    ASSERT_EQ(link(path_.c_str(), old_link.c_str()), 0);
    const std::vector<std::pair<std::string, bool>> others = {
        {"pid.a1B2c3", false}, {"pid.a1B2c", true}, {"pid.a1B2c3d", true}, {"pid.a1-2c3", true}, {"pid.lock", true},
        {"other.a1B2c3", true}};
    for (const auto& [name, kept] : others) std::ofstream(dir_ / name) << "1";
    EXPECT_EQ(EnsureSingleInstance(path_.c_str()), 0);
    EXPECT_EQ(Content(), std::to_string(getpid()));
    std::ifstream in(old_link);
    std::string old;
    in >> old;
    EXPECT_EQ(old, "999999999");
    for (const auto& [name, kept] : others) EXPECT_EQ(fs::exists(dir_ / name), kept) << name;
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir_)) entries += e.path().filename().string().rfind("pid.", 0) == 0;
    EXPECT_EQ(entries, 4u);  // the lock file and the three other kept names: no temporary left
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
