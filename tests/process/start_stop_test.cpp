// Start and stop of the chain service in whole node processes, each in its
// own namespaces: the clock check without a reachable time server, the
// "./contract" directory, the HTTP API switch, and the console's exit.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/node_harness.h"
#include "tests/harness/wait.h"

namespace fs = std::filesystem;
namespace zavtest {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPrompt = "Please input your choice: \n";

uint16_t HttpPort() { return DefaultConfig()["http_port"].get<uint16_t>(); }

std::string Logs(const std::string& workdir) {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(workdir + "/logs", ec)) text += ReadFile(e.path());
    return text;
}

// The write-ahead logs of the store that hold records: what the next open
// would have to replay.
std::vector<std::string> FilledLogs(const std::string& store) {
    std::vector<std::string> filled;
    for (const auto& e : fs::directory_iterator(store))
        if (e.path().extension() == ".log" && e.file_size() > 0) filled.push_back(e.path().filename());
    return filled;
}

// The "Block top: " line of the console's header.
std::string TopLine(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("Block top: [0-9]+\n")) ? m.str() : "<none>";
}

// Waits until something accepts on port from inside the node's namespace.
bool Listens(const NodeProcess& node, uint16_t port, std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    while (true) {
        const int fd = node.ConnectTcp(node.ip(), port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

std::unique_ptr<NodeProcess> StartIn(const std::string& workdir, const std::vector<std::string>& args) {
    NodeOptions o;
    o.workdir = workdir;
    o.args = args;
    auto node = std::make_unique<NodeProcess>(o);
    EXPECT_TRUE(node->Start());
    return node;
}

// Feeds "0" to the menu and waits for the end: the status and the time it
// took.
struct Exit {
    std::optional<ExitStatus> status;
    std::chrono::milliseconds took{0};
};
Exit ExitByMenu(NodeProcess& node) {
    const auto start = Clock::now();
    node.Write("0\n");
    Exit e;
    e.status = node.Wait(90s);
    e.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return e;
}

// Without -m the node prints the clock check (no time server can be reached
// from its namespace), then serves peers; with "rpc" false nothing listens
// on the HTTP port.
TEST(StartStop, PlainStartReportsTheClockAndServesPeersWithoutHttp) {
    Network net;
    ASSERT_TRUE(net.ok());
    NodeProcess* node = net.StartNode({}, "", {{"rpc", false}});
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->WaitForOutput("time check fail\n", 60s)) << node->Stdout() << node->Stderr();
    // The two time lines and the verdict come first.
    EXPECT_NE(WithoutClockCheck(node->Stdout()), node->Stdout()) << node->Stdout();

    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto answers = net.Probe(node->ip());
            return !answers.empty() && answers[0].answered;
        },
        500ms));
    EXPECT_FALSE(Listens(*node, HttpPort(), 0ms));
    EXPECT_TRUE(node->Running());
    ASSERT_TRUE(node->Signal(SIGTERM));
    auto status = node->Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

// Closing the terminal or session that started the node (SIGHUP, its
// standard input gone) does not stop it: it runs on and serves peers, and
// SIGTERM still stops it with status 0.
TEST(StartStop, HangUpLeavesTheNodeRunning) {
    NodeOptions o;
    o.workdir = MakeTestDir("hangup");
    o.args = {"-m"};
    o.config = DefaultConfig();
    NodeProcess node(o);
    ASSERT_TRUE(node.Start());
    ASSERT_TRUE(node.WaitForOutput(kPrompt, 60s)) << node.Stdout() << node.Stderr();
    // The start said who and where the node is, in one line.
    const std::regex start_line("\nzavnode runs: account 1[1-9A-HJ-NP-Za-km-z]+, address 10\\.231\\.0\\.2, "
                                "peer port 41516, HTTP port 11190\n");
    EXPECT_TRUE(std::regex_search(node.Stdout(), start_line)) << node.Stdout();
    ASSERT_TRUE(node.Signal(SIGHUP));
    node.CloseStdin();
    EXPECT_FALSE(node.Wait(2s).has_value()) << "ended on SIGHUP";
    EXPECT_TRUE(Listens(node, DefaultConfig()["server_port"].get<uint16_t>(), 30s));
    ASSERT_TRUE(node.Signal(SIGHUP));
    EXPECT_TRUE(node.Running());
    ASSERT_TRUE(node.Signal(SIGTERM));
    auto status = node.Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
}

// Ten starts in one working directory, each ended by the menu: every exit
// takes the stop's 5 s pause and ends with 0 and a closed store (nothing
// left to replay), every start finds the top the previous one left, and
// "./contract" made by the first start keeps
// what was put into it. The last start runs with the benchmark switch,
// whose stop step waits and reports before the exit.
TEST(StartStop, TenMenuExitsEndCleanAndKeepTheChain) {
    const std::string dir = MakeTestDir("cycles");
    WriteConfig(dir, DefaultConfig());
    std::string first_top;
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const bool bench = cycle == 9;
        auto node = StartIn(dir, {bench ? "-t" : "-m"});
        ASSERT_TRUE(node->WaitForOutput(kPrompt, 60s)) << node->Stdout() << node->Stderr();
        const std::string top = TopLine(node->Stdout());
        if (cycle == 0) {
            first_top = top;
            EXPECT_NE(top, "<none>");
            EXPECT_TRUE(fs::is_directory(dir + "/contract"));
            WriteFile(dir + "/contract/mine.sol", "contract Mine {}");
            // The HTTP API is on by default.
            EXPECT_TRUE(Listens(*node, HttpPort(), 30s));
        }
        EXPECT_EQ(top, first_top);

        const Exit e = ExitByMenu(*node);
        ASSERT_TRUE(e.status) << node->Stdout();
        EXPECT_TRUE(e.status->exited);
        EXPECT_EQ(e.status->code, 0) << node->Stdout() << node->Stderr();
        // The pauses are taken; how much longer the exit took depends on
        // how busy the machine is (the wait above bounds it).
        EXPECT_GE(e.took, bench ? 10s : 5s);
        EXPECT_TRUE(FilledLogs(dir + "/data.db").empty()) << "the store was not closed";
        const std::string out = node->Stdout();
        const size_t bye = out.find("Exiting, bye!\n");
        EXPECT_NE(bye, std::string::npos) << out;
        if (bench) {
            const size_t wait = out.find("please wait\n", bye);
            ASSERT_NE(wait, std::string::npos) << out;
            EXPECT_NE(out.find("clear finish\n", wait), std::string::npos) << out;
        }
    }
    EXPECT_EQ(ReadFile(dir + "/contract/mine.sol"), "contract Mine {}");
}

// A file where "./contract" belongs is named in the error log; the node
// starts all the same and leaves the file alone.
TEST(StartStop, FileNamedContractIsLoggedAndTheNodeRuns) {
    const std::string dir = MakeTestDir("contract-file");
    auto config = DefaultConfig();
    config["log"]["level"] = "error";
    WriteConfig(dir, config);
    WriteFile(dir + "/contract", "in the way");
    auto node = StartIn(dir, {"-m"});
    ASSERT_TRUE(node->WaitForOutput(kPrompt, 60s)) << node->Stdout() << node->Stderr();
    EXPECT_NE(Logs(dir).find("cannot create the directory ./contract: a file of that name is in the way"),
              std::string::npos)
        << Logs(dir);
    EXPECT_EQ(ReadFile(dir + "/contract"), "in the way");
    const Exit e = ExitByMenu(*node);
    ASSERT_TRUE(e.status);
    EXPECT_EQ(e.status->code, 0);
}

}  // namespace
}  // namespace zavtest
