// Start-up and stop of whole node processes, each in its own namespaces.
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/harness/node_harness.h"

namespace fs = std::filesystem;
using namespace zavtest;

namespace {

// Options and config checks that end the process before it starts working.
struct EarlyExitCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out;
};

void PrintTo(const EarlyExitCase& c, std::ostream* os) { *os << c.name; }

class EarlyExit : public ::testing::TestWithParam<EarlyExitCase> {};

TEST_P(EarlyExit, StatusAndText) {
    const auto& c = GetParam();
    std::string dir = MakeTestDir(std::string("early-") + c.name);
    RunResult r = RunNode(c.args, dir);
    ASSERT_TRUE(r.status) << r.err;
    EXPECT_TRUE(r.status->exited);
    EXPECT_EQ(r.status->code, c.status) << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Options, EarlyExit,
    ::testing::Values(
        EarlyExitCase{"unknown", {"-x"}, 4, "Parameter parsing error!\n"},
        EarlyExitCase{"menu-then-unknown", {"-m", "--menu"}, 4, "Parameter parsing error!\n"},
        EarlyExitCase{"four", {"-m", "-m", "-m", "-m"}, 1, "Too many parameters!\n"},
        EarlyExitCase{"four-unknown", {"-x", "-y", "-z", "-w"}, 1, "Too many parameters!\n"},
        EarlyExitCase{"case", {"-M"}, 4, "Parameter parsing error!\n"}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n) if (ch == '-') ch = '_';
        return n;
    });

TEST(Options, HelpPrintsVersionAndUsage) {
    RunResult r = RunNode({"--help"}, MakeTestDir("help"));
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 3);
    EXPECT_EQ(r.out, NodeBinary() +
                         ": --help version:0.30.0 \n -m show menu\n -s value, signature fee\n"
                         " -p value, package fee\n");
    // Nothing is written into the working directory.
    EXPECT_TRUE(fs::is_empty(r.workdir));
}

TEST(Options, CreateConfigWritesDefaultByteExact) {
    std::string dir = MakeTestDir("config-c");
    RunResult r = RunNode({"-c"}, dir);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 2);
    EXPECT_EQ(r.out, "Init Config file\n");
    EXPECT_EQ(ReadFile(dir + "/config.json"), DefaultConfig().dump(4));
    // Indent 4, keys sorted, no final newline.
    EXPECT_EQ(ReadFile(dir + "/config.json").substr(0, 28), "{\n    \"http_callback\": {\n   ");
    EXPECT_FALSE(fs::exists(dir + "/config.json.tmp"));
}

TEST(Options, BenchmarkSwitchesActBeforeALaterOptionEnds) {
    std::string dir = MakeTestDir("bench-c");
    WriteFile(dir + "/benchmark.json", "[1,2]");
    WriteFile(dir + "/benchmark2.json", "[3]");
    RunResult r = RunNode({"-t", "-p", "-c"}, dir);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 2);
    EXPECT_EQ(ReadFile(dir + "/benchmark.json"), "[]");
    EXPECT_EQ(ReadFile(dir + "/benchmark2.json"), "[]");
}

TEST(Options, CreateConfigKeepsAnExistingFile) {
    std::string dir = MakeTestDir("config-keep");
    const std::string compact = DefaultConfig().dump();
    WriteFile(dir + "/config.json", compact);
    RunResult r = RunNode({"-c"}, dir);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 2);
    EXPECT_EQ(ReadFile(dir + "/config.json"), compact);
}

TEST(Options, CreateConfigExitsTwoEvenWhenTheFileIsBad) {
    std::string dir = MakeTestDir("config-bad-c");
    WriteFile(dir + "/config.json", "{not json");
    RunResult r = RunNode({"-c"}, dir);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 2);
    EXPECT_EQ(r.out, "Init Config file\n");
    EXPECT_FALSE(r.err.empty());
}

// ---------------------------------------------------------------------------
// The pid file guard.

struct PidCase {
    const char* name;
    const char* setup;  // prepares /tmp/my_pid_file inside the namespace
    int status;         // 2: the guard let the start go on (to the -c option)
    const char* out;
};

void PrintTo(const PidCase& c, std::ostream* os) { *os << c.name; }

class PidGuard : public ::testing::TestWithParam<PidCase> {};

TEST_P(PidGuard, Decides) {
    const auto& c = GetParam();
    RunResult r = RunNode({"-c"}, MakeTestDir(std::string("pid-") + c.name), c.setup);
    ASSERT_TRUE(r.status) << r.err;
    EXPECT_EQ(r.status->code, c.status) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, std::string(c.out).size()), c.out) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Pid, PidGuard,
    ::testing::Values(
        PidCase{"none", "", 2, "Init Config file\n"},
        PidCase{"empty", ": > /tmp/my_pid_file", 2, "Init Config file\n"},
        PidCase{"dead", "printf 999999999 > /tmp/my_pid_file", 2, "Init Config file\n"},
        PidCase{"zero", "printf 0 > /tmp/my_pid_file", 2, "Init Config file\n"},
        PidCase{"negative", "printf -- -7 > /tmp/my_pid_file", 2, "Init Config file\n"},
        PidCase{"text", "printf abc > /tmp/my_pid_file", 2, "Init Config file\n"},
        PidCase{"digits-then-text", "printf 1x > /tmp/my_pid_file", 2, "Init Config file\n"},
        PidCase{"huge", "printf 99999999999999999999 > /tmp/my_pid_file", 2, "Init Config file\n"},
        PidCase{"live", "printf 1 > /tmp/my_pid_file", 255, "Program already exists, pid=1\n"},
        PidCase{"live-newline", "echo 1 > /tmp/my_pid_file", 255, "Program already exists, pid=1\n"},
        PidCase{"symlink", "echo 1 > /tmp/t; ln -s /tmp/t /tmp/my_pid_file", 255, ""},
        PidCase{"directory", "mkdir /tmp/my_pid_file", 255, ""},
        PidCase{"fifo", "mkfifo /tmp/my_pid_file", 255, ""}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n) if (ch == '-') ch = '_';
        return n;
    });

// ---------------------------------------------------------------------------
// Whole starts.

class Running : public ::testing::Test {
protected:
    // Starts a node with `config` and waits until start-up has finished
    // (the own address is written back into config.json last).
    void StartNode(const nlohmann::json& config, std::vector<std::string> args = {},
                   std::string setup = "") {
        NodeOptions o;
        o.workdir = MakeTestDir("run");
        o.args = std::move(args);
        o.setup = std::move(setup);
        o.keep_namespace = true;
        WriteConfig(o.workdir, config);
        node_ = std::make_unique<NodeProcess>(o);
        ASSERT_TRUE(node_->Start());
    }
    std::unique_ptr<NodeProcess> node_;
};

TEST_F(Running, StartsIdlesAndStopsOnSigterm) {
    StartNode(DefaultConfig(), {}, "printf 999999999 > /tmp/my_pid_file");
    ASSERT_TRUE(node_->WaitAddressWritten()) << node_->Stdout() << node_->Stderr();
    // The pid file holds exactly the own id, cut to its length.
    EXPECT_EQ(ReadFile(node_->PathInNode("/tmp/my_pid_file")), std::to_string(node_->pid()));
    struct stat st {};
    ASSERT_EQ(stat(node_->PathInNode("/tmp/my_pid_file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(fs::is_directory(node_->workdir() + "/contract"));
    // Logging is off by default: no log directory.
    EXPECT_FALSE(fs::exists(node_->workdir() + "/logs"));

    ASSERT_TRUE(node_->Signal(SIGTERM));
    auto status = node_->Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_FALSE(fs::exists(node_->PathAfterExit("/tmp/my_pid_file")));
}

TEST_F(Running, SigintAlsoStops) {
    StartNode(DefaultConfig());
    ASSERT_TRUE(node_->WaitAddressWritten());
    ASSERT_TRUE(node_->Signal(SIGINT));
    auto status = node_->Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_FALSE(fs::exists(node_->PathAfterExit("/tmp/my_pid_file")));
}

TEST_F(Running, SecondStartInTheSameNamespaceIsRefused) {
    StartNode(DefaultConfig());
    ASSERT_TRUE(node_->WaitAddressWritten());
    std::string out = node_->workdir() + "/second.out";
    int rc = node_->RunInNode("cd " + node_->workdir() + " && " + NodeBinary() + " > " + out);
    EXPECT_EQ(rc, 255);
    EXPECT_EQ(ReadFile(out), "Program already exists, pid=" + std::to_string(node_->pid()) + "\n");
}

TEST_F(Running, LoggingWritesTheDaysFile) {
    auto config = DefaultConfig();
    config["log"]["level"] = "info";
    StartNode(config);
    ASSERT_TRUE(node_->WaitAddressWritten());
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char name[64];
    std::strftime(name, sizeof(name), "/logs/zav_%Y-%m-%d.log", &tm);
    EXPECT_TRUE(fs::exists(node_->workdir() + name)) << name;
}

TEST_F(Running, MenuRejectsThenExits) {
    StartNode(DefaultConfig(), {"-m"});
    ASSERT_TRUE(node_->WaitForOutput("Please input your choice: \n")) << node_->Stdout();
    node_->Write("11\n0\n");
    auto status = node_->Wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    std::string out = node_->Stdout();
    size_t invalid = out.find("Invalid input.\n");
    size_t bye = out.find("Exiting, bye!\n");
    ASSERT_NE(invalid, std::string::npos) << out;
    ASSERT_NE(bye, std::string::npos) << out;
    EXPECT_LT(invalid, bye);
    // The menu's exit leaves the pid file behind.
    EXPECT_TRUE(fs::exists(node_->PathAfterExit("/tmp/my_pid_file")));
}

TEST_F(Running, MenuStopsReadingAtEndOfInput) {
    StartNode(DefaultConfig(), {"-m"});
    ASSERT_TRUE(node_->WaitForOutput("Please input your choice: \n"));
    node_->CloseStdin();
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(node_->Running());
    // The menu was shown once and not again: the node idles.
    std::string out = node_->Stdout();
    EXPECT_EQ(out.find("0.Exit"), out.rfind("0.Exit"));
    ASSERT_TRUE(node_->Signal(SIGTERM));
    auto status = node_->Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

// ---------------------------------------------------------------------------
// config.json that fails start-up with status 5.

struct BadConfigCase {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    const char* out;     // standard output, whole
    bool stderr_text;    // the JSON library's message on standard error
};

void PrintTo(const BadConfigCase& c, std::ostream* os) { *os << c.name; }

class BadConfig : public ::testing::TestWithParam<BadConfigCase> {};

TEST_P(BadConfig, EndsWithStatusFive) {
    const auto& c = GetParam();
    std::string dir = MakeTestDir(std::string("badcfg-") + c.name);
    auto config = DefaultConfig();
    c.edit(config);
    WriteConfig(dir, config);
    RunResult r = RunNode({}, dir);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 5) << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(!r.err.empty(), c.stderr_text) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Config, BadConfig,
    ::testing::Values(
        BadConfigCase{"wrong_type", [](auto& j) { j["rpc"] = "yes"; },
                      "Failed to initialize config!\n", true},
        BadConfigCase{"missing_key", [](auto& j) { j.erase("server_port"); },
                      "Failed to initialize config!\n", true},
        BadConfigCase{"missing_nested", [](auto& j) { j["log"].erase("path"); },
                      "Failed to initialize config!\n", true},
        BadConfigCase{"not_object", [](auto& j) { j = "{"; },
                      "Failed to initialize config!\n", true},
        BadConfigCase{"server_not_strings", [](auto& j) { j["server"] = {1, 2}; },
                      "Failed to initialize config!\n", true},
        BadConfigCase{"bad_name", [](auto& j) { j["info"]["name"] = "node-1"; },
                      "\033[31mConfig error in name verify \033[0m\nFailed to initialize config!\n",
                      false},
        BadConfigCase{"long_name", [](auto& j) { j["info"]["name"] = std::string(46, 'a'); },
                      "\033[31mConfig error in name length! name : aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                      "aaaaaaaaaaaaa length is: 46 The range should be:0 - 45\033[0m\n"
                      "Failed to initialize config!\n",
                      false},
        BadConfigCase{"bad_logo", [](auto& j) { j["info"]["logo"] = "example.com"; },
                      "\033[31mConfig error in logo verify \033[0m\nFailed to initialize config!\n",
                      false},
        BadConfigCase{"old_version", [](auto& j) { j["version"] = "0.29"; },
                      "The configuration file version is incorrect, regenerate the configuration "
                      "file\nFailed to initialize config!\n",
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BadConfigText, NotJsonEndsWithStatusFive) {
    std::string dir = MakeTestDir("badcfg-text");
    WriteFile(dir + "/config.json", "{\"rpc\": true,");
    RunResult r = RunNode({}, dir);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 5);
    EXPECT_EQ(r.out, "Failed to initialize config!\n");
    EXPECT_NE(r.err.find("parse error"), std::string::npos) << r.err;
}

TEST(BadLog, UnusableLogPathEndsWithStatusFive) {
    std::string dir = MakeTestDir("badlog");
    auto config = DefaultConfig();
    config["log"]["level"] = "INFO";
    config["log"]["path"] = "config.json/logs";  // below a regular file
    WriteConfig(dir, config);
    RunResult r = RunNode({}, dir);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 5);
    EXPECT_EQ(r.out.rfind("Log initialization failed: ", 0), 0u) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nFailed to initialize log!\n")) << r.out;
}

}  // namespace
