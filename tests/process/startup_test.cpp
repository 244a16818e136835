// Start-up and stop of whole node processes, each in its own namespaces.
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/descriptors.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/wait.h"

namespace fs = std::filesystem;
namespace zavtest {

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

TEST(Options, CreateConfigExitsFiveWhenTheFileIsBad) {
    std::string dir = MakeTestDir("config-bad-c");
    WriteFile(dir + "/config.json", "{not json");
    RunResult r = RunNode({"-c"}, dir);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 5);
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
        // Process 1 runs, but holds no lock on the file: a stale file.
        PidCase{"live-unlocked", "printf 1 > /tmp/my_pid_file", 2, "Init Config file\n"},
        PidCase{"live-newline-unlocked", "echo 1 > /tmp/my_pid_file", 2, "Init Config file\n"},
        // Another process holds the lock (for 20 s): the node starts once
        // the holder says it has it.
        PidCase{"locked",
                "echo 1 > /tmp/my_pid_file; flock /tmp/my_pid_file.lock sh -c 'touch /tmp/locked; sleep 20'"
                " </dev/null >/dev/null 2>&1 &"
                " for i in $(seq 1200); do [ -e /tmp/locked ] && break; sleep 0.05; done",
                255, "Program already exists, pid=1\n"},
        // A lock file that is a second name of another file, or another
        // user's, is not used (and its mode never changed).
        PidCase{"lock-hard-linked", "echo 1 > /tmp/t; chmod 600 /tmp/t; ln /tmp/t /tmp/my_pid_file.lock", 255, ""},
        PidCase{"lock-of-another-user", "touch /tmp/my_pid_file.lock; chown 65534 /tmp/my_pid_file.lock", 255, ""},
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

// A stop that does not finish (held here by a test build's switch) ends
// the process anyway once its time is up, saying so in one line.
TEST_F(Running, AStopThatHangsEndsAtItsLimit) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "ZAV_TEST_STOP_HOLD exists only in test builds";
#endif
    StartNode(DefaultConfig(), {}, "export ZAV_TEST_STOP_HOLD=1");
    ASSERT_TRUE(node_->WaitAddressWritten()) << node_->Stdout() << node_->Stderr();
    ASSERT_TRUE(node_->Signal(SIGTERM));
    auto status = node_->Wait(180s);
    ASSERT_TRUE(status) << "the stop never ends";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_NE(node_->Stderr().find("stop: not finished after 60 s; ending without closing the store (its "
                                   "write-ahead log keeps every saved block)\n"),
              std::string::npos)
        << node_->Stderr();
}

TEST_F(Running, SecondStartInTheSameNamespaceIsRefused) {
    StartNode(DefaultConfig());
    ASSERT_TRUE(node_->WaitAddressWritten());
    std::string out = node_->workdir() + "/second.out";
    int rc = node_->RunInNode("cd " + node_->workdir() + " && " + NodeBinary() + " > " + out);
    EXPECT_EQ(rc, 255);
    EXPECT_EQ(ReadFile(out), "Program already exists, pid=" + std::to_string(node_->pid()) + "\n");
}

// Another node on the same working directory, from another namespace where
// the pid file's lock does not reach it, is told so before it touches
// anything there; the running node goes on.
TEST_F(Running, SecondNodeOnTheSameDirectoryIsRefused) {
    StartNode(DefaultConfig());
    ASSERT_TRUE(node_->WaitAddressWritten()) << node_->Stdout() << node_->Stderr();
    // Its output goes to a directory of its own; it runs in the first's.
    RunResult r = RunNode({}, MakeTestDir("second-node"), "cd " + node_->workdir());
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 5);
    EXPECT_EQ(r.out, "Failed to initialize database!\n");
    EXPECT_EQ(r.err, "another node holds this directory (process " + std::to_string(node_->pid()) +
                         "): its store ./data.db is open; stop that node, or start this one in another directory\n");
    EXPECT_TRUE(node_->Running());
}

// Signals whose default would end the node on the spot are ignored: after
// each of them the node is still there to stop cleanly on SIGTERM (a node
// ended by one reports that signal, not status 0).
TEST_F(Running, StraySignalsAreIgnored) {
    StartNode(DefaultConfig());
    ASSERT_TRUE(node_->WaitAddressWritten()) << node_->Stdout() << node_->Stderr();
    for (const int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSTKFLT})
        ASSERT_TRUE(node_->Signal(sig)) << sig;
    ASSERT_TRUE(node_->Signal(SIGTERM));
    auto status = node_->Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited) << "ended by signal " << status->code;
    EXPECT_EQ(status->code, 0);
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
    // A node without the genesis key (most nodes) is no fault: its start
    // logs no error for it.
    EXPECT_EQ(ReadFile(node_->workdir() + name).find("not found bs58Addr"), std::string::npos);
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

TEST_F(Running, EdgePortsAndAGivenAddressAreAccepted) {
    auto config = DefaultConfig();
    config["server_port"] = 65535;
    config["http_port"] = 1;
    config["http_callback"]["port"] = 65535;
    config["ip"] = "10.231.0.2";  // the harness's address for the node
    StartNode(config);
    // Started in full (the line comes once every step has succeeded), and
    // still running a moment later.
    EXPECT_TRUE(node_->WaitForOutput("zavnode runs: account ", kPatience)) << node_->Stdout() << node_->Stderr();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(node_->Running()) << node_->Stdout() << node_->Stderr();
}

// The network is the last start-up step; its failure prints no stage text
// but its cause.
TEST(NetworkStart, NoPrivateAddressPrintsTheCause) {
    std::string dir = MakeTestDir("net-noaddr");
    WriteConfig(dir, DefaultConfig());
    RunResult r = RunNode({}, dir, "ip addr flush dev zv0");
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 5);
    // The chain service's clock check (no time server in the namespace),
    // then the worker pools were prepared first.
    EXPECT_NE(WithoutClockCheck(r.out), r.out);
    EXPECT_EQ(WithoutWarmUpCount(WithoutClockCheck(r.out)), "ThreadNumber:\n");
    EXPECT_EQ(r.err,
              "network: config.json leaves \"ip\" empty and no local interface has a private IPv4 address\n");
}

// The detected address cannot be written back: the node runs on and warns
// in its log, naming the file.
TEST_F(Running, UnwritableConfigOnlyWarns) {
    auto config = DefaultConfig();
    config["log"]["level"] = "warn";
    StartNode(config, {}, "mount --bind config.json config.json && mount -o remount,bind,ro config.json");
    std::string log;
    WaitUntil(
        [&] {
            log.clear();
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(node_->workdir() + "/logs", ec)) log += ReadFile(e.path());
            return log.find("config.json") != std::string::npos;
        },
        50ms);
    EXPECT_NE(log.find("cannot write the detected address 10.231.0.2 into config.json"), std::string::npos)
        << log;
    EXPECT_TRUE(node_->Running()) << node_->Stdout() << node_->Stderr();
    EXPECT_EQ(nlohmann::json::parse(ReadFile(node_->workdir() + "/config.json"))["ip"], "");
}

// ---------------------------------------------------------------------------
// scripts/start-node.sh: one node per working directory; signals to the
// script stop the node.

TEST(StartScript, SecondStartIsRefusedAndSigtermStopsTheNode) {
    const std::string script = std::string(ZAV_SOURCE_DIR) + "/scripts/start-node.sh";
    const std::string workdir = MakeTestDir("script") + "/work";
    auto start = [&] {
        NodeOptions o;
        o.workdir = MakeTestDir("script-run");
        o.program = script;
        o.setup = "export ZAV_WORKDIR=" + workdir + " ZAV_NODE_BIN=" + NodeBinary();
        return std::make_unique<NodeProcess>(o);
    };
    auto first = start();
    ASSERT_TRUE(first->Start());
    // "zavnode runs as pid N in DIR; stop it with: kill N (or kill M)"; the
    // node's own clock check may print before it.
    const std::string head = "zavnode runs as pid ";
    ASSERT_TRUE(first->WaitForOutput(head)) << first->Stderr();
    std::string out = first->Stdout();
    size_t at = out.find(head);
    for (int i = 0; i < 300 && out.find('\n', at) == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        out = first->Stdout();
        at = out.find(head);
    }
    ASSERT_NE(out.find('\n', at), std::string::npos) << out;
    ASSERT_TRUE(at == 0 || out[at - 1] == '\n') << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    const pid_t node_pid = std::stoi(line.substr(head.size()));
    EXPECT_NE(line.find(" in " + workdir + "; stop it with: kill " + std::to_string(node_pid)),
              std::string::npos)
        << line;
    EXPECT_EQ(kill(node_pid, 0), 0);

    auto second = start();
    ASSERT_TRUE(second->Start());
    auto refused = second->Wait();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 255);
    EXPECT_EQ(second->Stderr(),
              "a node is already running in " + workdir + " (pid " + std::to_string(node_pid) + ")\n");
    EXPECT_TRUE(first->Running());
    EXPECT_EQ(kill(node_pid, 0), 0);

    ASSERT_TRUE(first->Signal(SIGTERM));
    auto status = first->Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_NE(kill(node_pid, 0), 0);

    // The directory is free again.
    auto third = start();
    ASSERT_TRUE(third->Start());
    ASSERT_TRUE(third->WaitForOutput("zavnode runs as pid ")) << third->Stderr();
    ASSERT_TRUE(third->Signal(SIGINT));
    status = third->Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

// The start script on a tree of its own: a copy of the script beside a
// stand-in for the package set-up (which notes each call) and a small
// project whose sources are globbed as the node's are, making a stand-in
// "zavnode" (it answers -c as the node does). The first start builds it;
// a second finds the build current, says so and builds nothing; a changed
// source is built again. -c's status 2 is no failure to report.
TEST(StartScript, ACurrentBuildStartsAtOnceAndAChangedOneIsBuilt) {
    const std::string root = MakeTestDir("script-tree");
    fs::create_directories(root + "/scripts");
    fs::create_directories(root + "/src");
    fs::copy_file(std::string(ZAV_SOURCE_DIR) + "/scripts/start-node.sh", root + "/scripts/start-node.sh");
    WriteFile(root + "/scripts/install-deps.sh",
              "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/../set-up.calls\"\n");
    fs::permissions(root + "/scripts/install-deps.sh", fs::perms::owner_all, fs::perm_options::add);
    WriteFile(root + "/CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.20)\nproject(standin CXX)\n"
              "option(ZAV_TEST_GENESIS \"\" OFF)\noption(ZAV_BUILD_TESTS \"\" ON)\noption(ZAV_BUILD_BENCH \"\" ON)\n"
              "file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)\n"
              "add_executable(zavnode ${srcs})\n");
    const std::string source = root + "/src/main.cpp";
    WriteFile(source,
              "#include <cstdio>\n#include <cstring>\n"
              "int main(int argc, char** argv) {\n"
              "    if (argc > 1 && std::strcmp(argv[1], \"-c\") == 0) { std::puts(\"Init Config file\"); return 2; }\n"
              "    return 0;\n}\n");
    const std::string binary = root + "/build-node/zavnode";
    const std::string current = "start-node.sh: " + binary + " is built and current (no set-up, no build)\n";
    auto run = [&] {
        NodeOptions o;
        o.workdir = MakeTestDir("script-tree-run");
        o.program = root + "/scripts/start-node.sh";
        o.args = {"-c"};
        o.setup = "export ZAV_WORKDIR=" + root + "/work; unset ZAV_NODE_BIN ZAV_TEST_GENESIS";
        NodeProcess p(o);
        EXPECT_TRUE(p.Start());
        auto status = p.Wait(300s);
        EXPECT_TRUE(status && status->exited && status->code == 2) << p.Stdout() << p.Stderr();
        EXPECT_EQ(p.Stderr().find("ended with status"), std::string::npos) << p.Stderr();
        EXPECT_NE(p.Stdout().find("Init Config file\n"), std::string::npos) << p.Stdout();
        return p.Stdout();
    };
    std::string out = run();
    EXPECT_EQ(out.find(current), std::string::npos) << out;
    ASSERT_TRUE(fs::exists(binary)) << out;
    const auto built = fs::last_write_time(binary);

    out = run();
    EXPECT_EQ(out, current + "Init Config file\n");
    EXPECT_EQ(fs::last_write_time(binary), built);

    // A source changed since: built again, not said to be current.
    WriteFile(source, ReadFile(source) + "// changed\n");
    // Newer than the build, whatever the file system's time resolution.
    fs::last_write_time(source, built + std::chrono::seconds(10));
    out = run();
    EXPECT_EQ(out.find(current), std::string::npos) << out;
    EXPECT_NE(fs::last_write_time(binary), built);
    // The set-up was asked each time, for the node's packages only.
    EXPECT_EQ(ReadFile(root + "/set-up.calls"), "--node\n--node\n--node\n");
}

// ---------------------------------------------------------------------------
// config.json that fails start-up with status 5.

struct BadConfigCase {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    const char* out;  // standard output, whole
    const char* err;  // a line standard error must hold; nullptr: it stays empty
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
    if (c.err == nullptr) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(std::string(c.err) + "\n"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Config, BadConfig,
    ::testing::Values(
        // The JSON library's text, then the key and the type it must have.
        BadConfigCase{"wrong_type", [](auto& j) { j["rpc"] = "yes"; },
                      "Failed to initialize config!\n", "config.json: \"rpc\" must be a boolean"},
        BadConfigCase{"missing_key", [](auto& j) { j.erase("server_port"); },
                      "Failed to initialize config!\n", "config.json: \"server_port\" must be a number"},
        BadConfigCase{"missing_nested", [](auto& j) { j["log"].erase("path"); },
                      "Failed to initialize config!\n", "config.json: \"log.path\" must be a string"},
        BadConfigCase{"parent_not_object", [](auto& j) { j["info"] = 5; },
                      "Failed to initialize config!\n", "config.json: \"info\" must be an object"},
        BadConfigCase{"not_object", [](auto& j) { j = "{"; },
                      "Failed to initialize config!\n", "config.json: must hold a JSON object"},
        BadConfigCase{"server_not_strings", [](auto& j) { j["server"] = {1, 2}; },
                      "Failed to initialize config!\n",
                      "config.json: \"server\" must be an array of strings"},
        // Values of the right type that the node cannot use (the port
        // fields are 32 bits wide: 70000 would become another port).
        BadConfigCase{"server_port_too_big", [](auto& j) { j["server_port"] = 70000; },
                      "Failed to initialize config!\n",
                      "config.json: \"server_port\" is 70000, not a port (0 to 65535)"},
        BadConfigCase{"http_port_negative", [](auto& j) { j["http_port"] = -1; },
                      "Failed to initialize config!\n",
                      "config.json: \"http_port\" is -1, not a port (0 to 65535)"},
        BadConfigCase{"callback_port_just_over", [](auto& j) { j["http_callback"]["port"] = 65536; },
                      "Failed to initialize config!\n",
                      "config.json: \"http_callback.port\" is 65536, not a port (0 to 65535)"},
        // Port 0 would have the system pick a port nobody knows.
        BadConfigCase{"server_port_zero", [](auto& j) { j["server_port"] = 0; },
                      "Failed to initialize config!\n",
                      "config.json: \"server_port\" is 0, not a port the node can listen on (1 to 65535)"},
        BadConfigCase{"http_port_zero", [](auto& j) { j["http_port"] = 0; },
                      "Failed to initialize config!\n",
                      "config.json: \"http_port\" is 0, not a port the node can listen on (1 to 65535)"},
        BadConfigCase{"port_fraction", [](auto& j) { j["server_port"] = 41516.5; },
                      "Failed to initialize config!\n",
                      "config.json: \"server_port\" is 41516.5, not a port (0 to 65535)"},
        // Far beyond any unsigned value: refused before any conversion.
        BadConfigCase{"port_huge_float", [](auto& j) { j["http_port"] = 1e300; },
                      "Failed to initialize config!\n",
                      "config.json: \"http_port\" is 1e+300, not a port (0 to 65535)"},
        BadConfigCase{"ip_name", [](auto& j) { j["ip"] = "node.local"; },
                      "Failed to initialize config!\n",
                      "config.json: \"ip\" is \"node.local\", neither empty nor a dotted IPv4 address"},
        // Seeds are checked as "ip" is: a node given one it cannot reach
        // would sit alone.
        BadConfigCase{"seed_host_name", [](auto& j) { j["server"] = {"10.0.0.1", "seed.example.org"}; },
                      "Failed to initialize config!\n",
                      "config.json: \"server\" holds \"seed.example.org\", not a dotted IPv4 address"},
        BadConfigCase{"seed_out_of_range", [](auto& j) { j["server"] = {"300.1.2.3"}; },
                      "Failed to initialize config!\n",
                      "config.json: \"server\" holds \"300.1.2.3\", not a dotted IPv4 address"},
        BadConfigCase{"ip_three_parts", [](auto& j) { j["ip"] = "10.0.1"; },
                      "Failed to initialize config!\n",
                      "config.json: \"ip\" is \"10.0.1\", neither empty nor a dotted IPv4 address"},
        // The seed list is an array, even an empty one.
        BadConfigCase{"seeds_one_text", [](auto& j) { j["server"] = "10.0.0.1"; },
                      "Failed to initialize config!\n", "config.json: \"server\" must be an array of strings"},
        BadConfigCase{"seeds_object", [](auto& j) { j["server"] = {{"a", "10.0.0.1"}}; },
                      "Failed to initialize config!\n", "config.json: \"server\" must be an array of strings"},
        BadConfigCase{"seeds_null", [](auto& j) { j["server"] = nullptr; },
                      "Failed to initialize config!\n", "config.json: \"server\" must be an array of strings"},
        BadConfigCase{"seeds_missing", [](auto& j) { j.erase("server"); },
                      "Failed to initialize config!\n", "config.json: \"server\" must be an array of strings"},
        // Addresses the node would tell its peers to reach it at in vain.
        BadConfigCase{"ip_unspecified", [](auto& j) { j["ip"] = "0.0.0.0"; },
                      "Failed to initialize config!\n",
                      "config.json: \"ip\" is \"0.0.0.0\", an unspecified address no peer can reach the node at; "
                      "give its public address, or leave it empty"},
        BadConfigCase{"ip_broadcast", [](auto& j) { j["ip"] = "255.255.255.255"; },
                      "Failed to initialize config!\n",
                      "config.json: \"ip\" is \"255.255.255.255\", the broadcast address no peer can reach the "
                      "node at; give its public address, or leave it empty"},
        BadConfigCase{"ip_loopback", [](auto& j) { j["ip"] = "127.0.0.1"; },
                      "Failed to initialize config!\n",
                      "config.json: \"ip\" is \"127.0.0.1\", a loopback address no peer can reach the node at; "
                      "give its public address, or leave it empty"},
        BadConfigCase{"ip_multicast", [](auto& j) { j["ip"] = "224.0.0.1"; },
                      "Failed to initialize config!\n",
                      "config.json: \"ip\" is \"224.0.0.1\", a multicast address no peer can reach the node at; "
                      "give its public address, or leave it empty"},
        BadConfigCase{"callback_ip_name", [](auto& j) { j["http_callback"]["ip"] = "browser.local"; },
                      "Failed to initialize config!\n",
                      "config.json: \"http_callback.ip\" is \"browser.local\", neither empty nor a dotted IPv4 "
                      "address"},
        BadConfigCase{"callback_ip_broadcast",
                      [](auto& j) {
                          j["http_callback"]["ip"] = "255.255.255.255";
                          j["http_callback"]["port"] = 80;
                      },
                      "Failed to initialize config!\n",
                      "config.json: \"http_callback.ip\" is \"255.255.255.255\", the broadcast address no block "
                      "can be posted to"},
        BadConfigCase{"callback_port_zero", [](auto& j) { j["http_callback"]["ip"] = "10.0.0.9"; },
                      "Failed to initialize config!\n",
                      "config.json: \"http_callback.port\" is 0, not a port blocks can be posted to (1 to 65535)"},
        // An empty directory would put the log files at the root.
        BadConfigCase{"log_path_empty", [](auto& j) { j["log"]["path"] = ""; },
                      "Failed to initialize config!\n",
                      "config.json: \"log.path\" is empty; name the directory of the log files (\"./logs\" by "
                      "default)"},
        BadConfigCase{"bad_name", [](auto& j) { j["info"]["name"] = "node-1"; },
                      "\033[31mConfig error in name verify \033[0m\nFailed to initialize config!\n",
                      nullptr},
        BadConfigCase{"long_name", [](auto& j) { j["info"]["name"] = std::string(46, 'a'); },
                      "\033[31mConfig error in name length! name : aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                      "aaaaaaaaaaaaa length is: 46 The range should be:0 - 45\033[0m\n"
                      "Failed to initialize config!\n",
                      nullptr},
        BadConfigCase{"bad_logo", [](auto& j) { j["info"]["logo"] = "example.com"; },
                      "\033[31mConfig error in logo verify \033[0m\nFailed to initialize config!\n",
                      nullptr},
        BadConfigCase{"old_version", [](auto& j) { j["version"] = "0.29"; },
                      "The configuration file version is incorrect, regenerate the configuration "
                      "file\nFailed to initialize config!\n",
                      nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Start-up failures of the files the node reads before its store: each
// ends the start with status 5, the stage on standard output and one line
// on standard error naming the file and the cause; nothing is hung on and
// nothing written over (no default config.json through a link, no key,
// no store).
struct FileFailureCase {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    std::string setup;  // run in the node's namespaces, in its working directory
    const char* out;
    std::string err;  // standard error, whole
};

// What a working directory holds, entry by entry: the kind, and for a
// regular file its bytes, for a link its target.
void Snapshot(const fs::path& dir, const std::string& prefix, std::map<std::string, std::string>& entries) {
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = prefix + e.path().filename().string();
        const fs::file_status st = fs::symlink_status(e.path());
        if (fs::is_symlink(st)) {
            entries[name] = "link " + fs::read_symlink(e.path()).string();
        } else if (fs::is_regular_file(st)) {
            entries[name] = "file " + ReadFile(e.path());
        } else if (fs::is_directory(st)) {
            entries[name] = "dir";
            Snapshot(e.path(), name + "/", entries);
        } else {
            entries[name] = "other";
        }
    }
}

std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> entries;
    Snapshot(dir, "", entries);
    return entries;
}

const std::string kKeyName = [] {
    return fs::path(GenesisRecipientKeys().at(0)).filename().string();
}();

TEST(FileFailures, StartRefusesWithOneLine) {
    const FileFailureCase cases[] = {
        {"bool_port", [](const std::string& d) {
             auto config = DefaultConfig();
             config["http_port"] = true;
             WriteConfig(d, config);
         },
         "", "Failed to initialize config!\n", "config.json: \"http_port\" must be a number\n"},
        {"string_callback_port", [](const std::string& d) {
             auto config = DefaultConfig();
             config["http_callback"]["port"] = "80";
             WriteConfig(d, config);
         },
         "", "Failed to initialize config!\n", "config.json: \"http_callback.port\" must be a number\n"},
        {"dangling_link", [](const std::string& d) { fs::create_symlink("elsewhere.json", d + "/config.json"); },
         "", "Failed to initialize config!\n",
         "config.json: a link to \"elsewhere.json\", which does not exist\n"},
        {"link_loop", [](const std::string& d) { fs::create_symlink("config.json", d + "/config.json"); }, "",
         "Failed to initialize config!\n",
         "config.json: a link to \"config.json\", which cannot be read: Too many levels of symbolic links\n"},
        {"fifo_config", [](const std::string& d) { ASSERT_EQ(mkfifo((d + "/config.json").c_str(), 0600), 0); },
         "", "Failed to initialize config!\n", "config.json: not a regular file\n"},
        {"directory_config", [](const std::string& d) { fs::create_directory(d + "/config.json"); }, "",
         "Failed to initialize config!\n", "config.json: not a regular file\n"},
        {"fifo_key", [](const std::string& d) {
             WriteConfig(d, DefaultConfig());
             fs::create_directory(d + "/cert");
             fs::permissions(d + "/cert", fs::perms::owner_all, fs::perm_options::replace);
             ASSERT_EQ(mkfifo((d + "/cert/" + kKeyName).c_str(), 0600), 0);
         },
         "", "Failed to initialize certification!\n",
         "./cert/" + kKeyName + ": not a regular file; move it out of ./cert/\n"},
        // Too few descriptors for the peers, the HTTP clients and the store
        // together: refused before anything is touched.
        {"descriptor_limit", [](const std::string& d) { WriteConfig(d, DefaultConfig()); }, "ulimit -n 700",
         "Failed to initialize database!\n",
         "the open file limit is 700 (hard limit 700), below the " + std::to_string(descriptors::kNeeded) +
             " the node needs for its peers, its HTTP clients and its store; raise it with ulimit -n or "
             "LimitNOFILE\n"},
        {"cert_not_creatable", [](const std::string& d) { WriteConfig(d, DefaultConfig()); },
         "mount --bind \"$PWD\" \"$PWD\" && mount -o remount,bind,ro \"$PWD\" && cd \"$PWD\"",
         "Failed to initialize certification!\n",
         "the key directory ./cert/ cannot be created: Read-only file system\n"},
    };
    for (const FileFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = MakeTestDir(std::string("file-failure-") + c.name);
        c.prepare(dir);
        const auto before = Snapshot(dir);
        RunResult r = RunNode({}, dir, c.setup, 30s);
        ASSERT_TRUE(r.status) << "the start hangs";
        EXPECT_TRUE(r.status->exited);
        EXPECT_EQ(r.status->code, 5) << r.out << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(Snapshot(dir), before);
    }
}

TEST(BadConfigText, NotJsonEndsWithStatusFive) {
    std::string dir = MakeTestDir("badcfg-text");
    WriteFile(dir + "/config.json", "{\"rpc\": true,");
    RunResult r = RunNode({}, dir);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 5);
    EXPECT_EQ(r.out, "Failed to initialize config!\n");
    EXPECT_EQ(r.err.rfind("config.json: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("parse error"), std::string::npos) << r.err;
}

// Texts that hold JSON but no settings the node can take whole: each is
// named in one line and ends the start with status 5.
TEST(BadConfigText, NullAndTwiceGivenKeysAreNamed) {
    const auto text = DefaultConfig().dump();
    const std::pair<std::string, std::string> cases[] = {
        {"null", "config.json: holds null, not the JSON object of the settings\n"},
        {text.substr(0, text.size() - 1) + ",\"rpc\":false}", "config.json: \"rpc\" is given twice; keep one\n"},
        {"{\"log\":{\"path\":\"a\",\"path\":\"b\"}," + text.substr(1),
         "config.json: \"log.path\" is given twice; keep one\n"},
    };
    for (const auto& [config, line] : cases) {
        SCOPED_TRACE(config);
        const std::string dir = MakeTestDir("badcfg-text");
        WriteFile(dir + "/config.json", config);
        RunResult r = RunNode({}, dir);
        ASSERT_TRUE(r.status);
        EXPECT_EQ(r.status->code, 5);
        EXPECT_EQ(r.out, "Failed to initialize config!\n");
        EXPECT_EQ(r.err, line);
    }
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
}  // namespace zavtest
