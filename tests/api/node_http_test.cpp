// The HTTP API of a running node, reached with curl from inside the node's
// own network namespace.
#include <chrono>
#include <ctime>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http_api.h"
#include "api/node_status.h"
#include "tests/api/chain_store.h"
#include "tests/api/node_curl.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/wait.h"
#include "tests/printers/fixture_block.h"

namespace zavtest {
using nlohmann::json;

namespace {

using apitest::Curl;
using apitest::DebugConfig;
using apitest::Reply;

// The address is loopback inside the node's namespace, where curl runs. The debug routes depend on
// it: the same request sent to node.ip() is refused.
std::string Local(const std::string& path) { return "http://127.0.0.1:11190" + path; }

// A request to a debug route, as the operator makes it.
Reply Debug(const NodeProcess& node, const std::string& url, const std::string& args = "") {
    // kDebugArgs ends with a space, so further arguments can be appended directly.
    return Curl(node, url, apitest::kDebugArgs + args);
}

const std::string kJson = "-H 'Content-Type: application/json' ";

// A test calls Start, then WaitServing if it needs the HTTP server. Start may be called again for
// a second configuration once the first node has been stopped, since node_ holds one process at a
// time.
class NodeHttp : public ::testing::Test {
protected:
    // Starts a node (on a store prepared in its directory, if any) and waits
    // until start-up has ended and the server answers.
    void Start(const json& config, bool two_blocks = false, const std::string& setup = "") {
        NodeOptions o;
        o.workdir = MakeTestDir("http");
        // The store has to be in the directory before the process starts, because the node opens
        // it during start-up.
        if (two_blocks) WriteTwoBlockStore(o.workdir);
        o.config = config;
        o.setup = setup;
        node_ = std::make_unique<NodeProcess>(o);
        ASSERT_TRUE(node_->Start());
        // Waiting for HTTP is left to WaitServing: a node with "rpc" off, or with its port taken,
        // gets this far without a server. A failed ASSERT here leaves Start but not the calling
        // test.
        ASSERT_TRUE(node_->WaitAddressWritten()) << node_->Stdout() << node_->Stderr();
    }
    bool WaitServing() {
        // "/hello" answers without the debug header, so this works with any configuration that
        // opens the port. Curl exits with 0 on any complete HTTP reply, whatever its status.
        return zavtest::WaitUntil([&] { return Curl(*node_, Local("/hello")).curl == 0; },
                                  std::chrono::milliseconds(100));
    }
    void TearDown() override {
        // The node may already have been stopped by the test, or never created if Start was not
        // reached. Wait follows the signal so that the process has ended before the next test
        // begins.
        if (node_ && node_->Running()) {
            node_->Signal(SIGTERM);
            node_->Wait();
        }
    }

    std::unique_ptr<NodeProcess> node_;
};

TEST_F(NodeHttp, ServesTheRoutesOnAGenesisStore) {
    Start(DefaultConfig());
    ASSERT_TRUE(WaitServing());

    // The method and a body make no difference to this route.
    for (const std::string& args : {std::string(), std::string("-X POST -d anything ")}) {
        auto hello = Curl(*node_, Local("/hello"), args);
        EXPECT_EQ(hello.status, 200);
        EXPECT_EQ(hello.type, "text/plain");
        EXPECT_EQ(hello.body, "Hello World!!!");
    }
    // Paths must match exactly: a trailing slash or another letter case is an unknown path.
    for (const char* path : {"/get_block/", "/Get_Block", "/nothing"}) {
        EXPECT_EQ(Curl(*node_, Local(path)).status, 404) << path;
    }

    auto height = Curl(*node_, Local("/get_height"));
    EXPECT_EQ(height.type, "application/json");
    // The text is compared as it stands, since the height is printed as a string, "0", and the
    // empty type is printed too.
    EXPECT_EQ(height.body, R"({"top":"0","type":""})");

    // The request is well formed, but its method is unknown. The failure is told in the body under
    // HTTP status 200, and the answer's id is an empty string, not the 1 that was sent.
    auto rpc = Curl(*node_, Local("/"), kJson + "-d '{\"jsonrpc\":\"2.0\",\"method\":\"eth_chainId\",\"id\":1}'");
    EXPECT_EQ(rpc.status, 200);
    EXPECT_EQ(json::parse(rpc.body),
              json::parse(R"({"error":{"code":-32601,"message":"Method not found"},"id":"","jsonrpc":"2.0"})"));
    // Comparing parsed documents ignores white space, so the indentation by four spaces is checked
    // on the raw text.
    EXPECT_NE(rpc.body.find("\n    \"id\": \"\",\n"), std::string::npos) << rpc.body;

    // The body limit holds on the node's own server, and it goes on serving.
    WriteFile(node_->workdir() + "/big.json", std::string(5 << 20, ' '));
    // The body is 5 x 1048576 = 5242880 spaces. It is refused for its size with 413, before the
    // question of whether it is JSON could matter.
    EXPECT_EQ(Curl(*node_, Local("/get_tx_info"), kJson + "--data-binary @" + node_->workdir() + "/big.json").status,
              413);
    // An unknown hash still yields the full record: the error members are filled and the others
    // keep their defaults, with height 0.
    auto unknown = Curl(*node_, Local("/get_tx_info"), kJson + "-d '{\"txhash\":\"00\"}'");
    EXPECT_EQ(unknown.body,
              R"({"ErrorCode":"-1","ErrorMessage":"txhash error","blockhash":"","blockheight":0,"tx":"","type":""})");
}

TEST_F(NodeHttp, ChainQueriesOnAStoredBlock) {
    Start(DefaultConfig(), true);
    ASSERT_TRUE(WaitServing());
    const CBlock block = GenesisFixtureBlock();

    // Asking for num=1 from top=0 returns two blocks, the genesis block at height 0 first and the
    // fixture block after it.
    auto blocks = Curl(*node_, Local("/get_block?top=0&num=1"));
    ASSERT_EQ(blocks.status, 200);
    auto doc = json::parse(blocks.body);
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc[0]["block"]["height"], 0);
    EXPECT_EQ(doc[1]["block"]["hash"], block.hash());

    auto listing = Curl(*node_, Local("/block?hash=1&num=2"));
    EXPECT_EQ(listing.type, "text/plain");
    EXPECT_NE(listing.body.find(block.hash()), std::string::npos);
    EXPECT_NE(listing.body.find(GenesisBlock().hash()), std::string::npos);

    auto info = Curl(*node_, Local("/block_info?block_hash=" + block.hash()));
    EXPECT_NE(info.body.find(block.hash()), std::string::npos);

    auto tx = json::parse(Curl(*node_, Local("/get_tx_info"), kJson + "-d '{\"txhash\":\"" + block.txs(0).hash() + "\"}'").body);
    EXPECT_EQ(tx["blockhash"], block.hash());
    EXPECT_EQ(tx["blockheight"], 1);
    // The "tx" member is a string that itself contains JSON, so it needs a second parse.
    EXPECT_EQ(json::parse(tx["tx"].get<std::string>())["hash"], block.txs(0).hash());
}

TEST_F(NodeHttp, RpcFalseOpensNoPort) {
    json config = DefaultConfig();
    config["rpc"] = false;
    Start(config);
    // WaitServing cannot help where no server is expected. The pause gives a server that opened
    // late the time to show itself; without it, a refused connection could just mean that the
    // request came too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Curl(*node_, Local("/hello")).curl, 7);
    EXPECT_TRUE(node_->Running());
}

TEST_F(NodeHttp, TakenPortIsLoggedAndTheNodeRunsOn) {
    json config = DefaultConfig();
    config["log"]["level"] = "ERROR";
    config["log"]["path"] = "./logs";
    // Another program holds the port before the node starts.
    const std::string setup =
        "/usr/bin/python3 -c \"import socket,time\n"
        "s=socket.socket(); s.bind(('0.0.0.0',11190)); s.listen(1)\n"
        "import os; open('/tmp/held','w').write(str(os.getpid())); time.sleep(60)\" &\n"
        "for i in $(seq 400); do [ -s /tmp/held ] && break; sleep 0.05; done";
    // The setup script runs the port holder in the background and waits for /tmp/held, which gets
    // the holder's process id after listen() has succeeded. The loop gives up after 400 x 0.05 =
    // 20 seconds.
    Start(config, false, setup);
    std::string log;
    zavtest::WaitUntil(
        [&] {
            // The record may reach the file later than the node's address, so the log is read
            // afresh on each round.
            for (const auto& entry : std::filesystem::directory_iterator(node_->workdir() + "/logs")) {
                log = ReadFile(entry.path().string());
            }
            return log.find("http server cannot listen on port 11190") != std::string::npos;
        },
        std::chrono::milliseconds(100));
    // The result of the wait is not checked above; after a timeout these expectations fail and
    // print the log that was read.
    EXPECT_NE(log.find("[error]"), std::string::npos) << log;
    EXPECT_NE(log.find("http server cannot listen on port 11190"), std::string::npos) << log;
    // The same failure goes to stderr in a longer form, which names the configuration key and the
    // system's reason.
    EXPECT_NE(node_->Stderr().find("http: cannot listen on port 11190 (\"http_port\" in config.json): "
                                   "Address already in use; the node runs without its HTTP API\n"),
              std::string::npos)
        << node_->Stderr();
    EXPECT_TRUE(node_->Running());
    // Ends the port holder now; otherwise it would sleep on for the rest of its 60 seconds.
    node_->RunInNode("kill $(cat /tmp/held)");
}

// The diagnostic routes of the node.
std::vector<std::string> DiagnosticRoutes() { return {"/log", "/system_info", "/info", "/pub", "/ip", "/normal"}; }

TEST_F(NodeHttp, DiagnosticRoutesAnswerOnlyTheOperatorWithTheSwitchOn) {
    Start(DefaultConfig());
    ASSERT_TRUE(WaitServing());
    for (const auto& path : DiagnosticRoutes()) {
        // The request is made just as the operator would make it, so the refusal can come from
        // nothing but the switch.
        auto off = Debug(*node_, Local(path));
        EXPECT_EQ(off.status, 403) << path;
        EXPECT_EQ(off.body, "forbidden") << path;
    }
    // The first node has to end before Start puts a new process into node_.
    node_->Signal(SIGTERM);
    node_->Wait();

    Start(DebugConfig());
    ASSERT_TRUE(WaitServing());
    for (const auto& path : DiagnosticRoutes()) {
        // From another address, without the header (as a web page's request
        // would come), or naming a host of another name (as a page whose
        // name was pointed at this machine would).
        for (const auto& [url, args] : std::vector<std::pair<std::string, std::string>>{
                 {"http://" + node_->ip() + ":11190" + path, apitest::kDebugArgs},
                 {Local(path), ""},
                 {Local(path), apitest::kDebugArgs + "-H 'Host: evil.example:11190' "}}) {
            auto refused = Curl(*node_, url, args);
            // Status and body are the same as with the switch off, so the reply does not tell the
            // caller which condition failed.
            EXPECT_EQ(refused.status, 403) << url << " " << args;
            EXPECT_EQ(refused.body, "forbidden") << url << " " << args;
        }
        // The accepted request comes from the same running node, which shows that the refusals
        // above were due to the requests and not to a closed route.
        auto on = Debug(*node_, Local(path));
        EXPECT_EQ(on.status, 200) << path;
        EXPECT_EQ(on.type, "text/plain") << path;
    }
}

TEST_F(NodeHttp, SystemInformationOfTheNode) {
    // The namespace's own view of the network devices, no disk "sda", and
    // no program the node could find on its path.
    Start(DebugConfig(), false, "mount -t sysfs sysfs /sys\nmount -t tmpfs tmpfs /sys/block\nexport PATH=");
    ASSERT_TRUE(WaitServing());
    auto info = Debug(*node_, Local("/system_info"));
    ASSERT_EQ(info.status, 200);
    const std::string rule(79, '=');
    // The search for each part starts where the previous one ended, so the parts must also stand
    // in this order. Values that vary, such as memory and CPU figures, lie between the parts and
    // are not compared.
    size_t at = 0;
    for (const std::string& part : std::vector<std::string>{
             rule + "\nget_mem_occupy\nMemTotal:\t", "Memory usage:\t", "%\n-1 Disk rotational open error\n" + rule,
             "\nget_cpu_info\nCPU Usage: ", "\nCPU Cores: ",
             "\n" + rule +
                 "\nget_net_rate\nDownload speed: 0.00 Mbps\nUpload speed: 0.00 Mbps\nInterface: eth0\n"
                 "MAC Address: \nModel Info: \n" + rule + "\napi_get_system_info\nOS Version: ",
             ReadFile("/etc/os-release") + "\n\n", "time check======================\n\n" + rule,
             "\nget_process_info\nUID PID PPID CMD\n\n",
             " " + std::to_string(node_->pid()) + " ", NodeBinary()}) {
        const size_t found = info.body.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n---\n" << info.body;
        at = found + part.size();
    }
}

TEST_F(NodeHttp, LogSearchOnTheNode) {
    Start(DebugConfig());
    ASSERT_TRUE(WaitServing());
    const std::string logs = node_->workdir() + "/logs";
    // The node may have created the directory for its own log already; create_directories accepts
    // that.
    std::filesystem::create_directories(logs);
    WriteFile(logs + "/zav_2023-07-19.log",
              "[2023-07-19 10:15:01.000] a\n"
              "[2023-07-19 10:15:59.000] b\n"
              "[2023-07-19 10:16:00.000] c\n");
    // "%20" has to be decoded to a space for the time to match. With line=0 the answer holds the
    // two matching records and nothing after them.
    EXPECT_EQ(Debug(*node_, Local("/log?time=2023-07-19%2010:15&line=0")).body,
              "[2023-07-19 10:15:01.000] a\n\n[2023-07-19 10:15:59.000] b\n\n");
    // Without "line" the following lines come too: the search for second 59 matches b, and c is
    // added as the line after it.
    EXPECT_EQ(Debug(*node_, Local("/log?time=2023-07-19%2010:15:59")).body,
              "[2023-07-19 10:15:59.000] b\n\n[2023-07-19 10:16:00.000] c\n\n");
    EXPECT_EQ(Debug(*node_, Local("/log?time=10:15")).body, "");
    // A negative number of lines gives an empty answer, as it does in GrepLogLines.
    EXPECT_EQ(Debug(*node_, Local("/log?time=2023-07-19%2010:15&line=-1")).body, "");

    // Without parameters: the current second of today's file. Records for
    // the coming seconds are written first; the answer starts with the one
    // of the second in which the node searched.
    auto stamp = [](std::time_t t, const char* format) {
        // UTC is used for both the file name and the records, so the node must pick its file and
        // its second by UTC as well.
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[32];
        std::strftime(text, sizeof(text), format, &tm);
        return std::string(text);
    };
    const std::time_t before = std::time(nullptr);
    std::string records;
    // The records run from one second before the request to 59 seconds after it. The earlier one
    // is there to be left out: an answer that began with it would fail the window check below.
    for (std::time_t t = before - 1; t < before + 60; ++t) {
        records += "[" + stamp(t, "%Y-%m-%d %H:%M:%S") + ".000][-test] record\nafter\n";
    }
    const std::string today = logs + "/zav_" + stamp(before, "%Y-%m-%d") + ".log";
    // Appending keeps what the node has logged itself. The temporary stream closes at the end of
    // this statement, so the records are in the file before the request is sent.
    std::ofstream(today, std::ios::app) << records;
    const std::string answer = Debug(*node_, Local("/log")).body;
    const std::time_t after = std::time(nullptr);
    // Past midnight the node would search the next day's file, where no records were written.
    if (stamp(before, "%F") != stamp(after, "%F")) GTEST_SKIP() << "the day changed meanwhile";
    // The answer puts an empty line after each line of the log, hence the doubled line breaks. The
    // record is searched for, not expected at the start, as the node's own records of that second
    // may precede it.
    const size_t first = answer.find("][-test] record\n\nafter\n\n");
    ASSERT_NE(first, std::string::npos) << answer;
    // The text before "]" is 24 characters long: "[", 19 for date and time, and ".000". The check
    // keeps the subtraction below from wrapping around.
    ASSERT_GE(first, 24u);
    const std::string second = answer.substr(first - 24, 24);
    bool in_window = false;
    // The exact second of the search is unknown, so any second between the two clock readings is
    // accepted.
    for (std::time_t t = before; t <= after; ++t) in_window |= second == "[" + stamp(t, "%Y-%m-%d %H:%M:%S") + ".000";
    EXPECT_TRUE(in_window) << second << " not within the request";
    EXPECT_EQ(answer.rfind("[", 0), 0u) << answer;
}

TEST_F(NodeHttp, FilterHeightIsADebugRoute) {
    Start(DefaultConfig());
    ASSERT_TRUE(WaitServing());
    auto off = Debug(*node_, Local("/filterheight"));
    EXPECT_EQ(off.status, 403);
    EXPECT_EQ(off.body, "forbidden");
    node_->Signal(SIGTERM);
    node_->Wait();

    json config = DefaultConfig();
    // The switch is enough for this route; unlike DebugConfig, no log path is set.
    config["http_debug"] = true;
    Start(config);
    ASSERT_TRUE(WaitServing());
    EXPECT_EQ(Debug(*node_, "http://" + node_->ip() + ":11190/filterheight").status, 403);
    auto on = Debug(*node_, Local("/filterheight"));
    EXPECT_EQ(on.status, 200);
    EXPECT_EQ(on.type, "text/plain");
    // Just the start of the page is compared: a genesis store has height 0, and this node has no
    // peers.
    EXPECT_EQ(on.body.rfind("My Top : 0\nPublic PeerNode size is: 0\n", 0), 0u) << on.body;
}

}  // namespace
}  // namespace zavtest
