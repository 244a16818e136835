// The test-driver routes: the answer texts of the bandwidth result and the
// echo records in this process, and the routes of running nodes reached with
// curl from inside their namespaces (the generator switch, the gate, a
// silent peer, and bandwidth and echo between two nodes on a Lan).
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_test_drivers.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "net/net_test_tools.h"
#include "tests/api/node_curl.h"
#include "tests/harness/node_harness.h"
#include "utils/accounts/account.h"
#include "tests/harness/wait.h"

namespace zavtest {
using nlohmann::json;

namespace {

std::string Answer(void (*route)(const HttpRequest&, HttpResponse&),
                   const std::vector<std::pair<std::string, std::string>>& params)
{
    HttpRequest req;
    for (const auto& [name, value] : params) req.params.emplace(name, value);
    HttpResponse res;
    route(req, res);
    return res.body;
}

TEST(TestDriverTexts, BandwidthResultIsReadOnce)
{
    const std::string peer = Account(kBase58Ver_Normal).GetBase58();
    EXPECT_EQ(Answer(api_get_real_bandwidth, {}), "base58 error");
    EXPECT_EQ(Answer(api_get_real_bandwidth, {{"base58", peer.substr(1)}}), "Check Base58Addr failed!");

    // The answer of a peer that took 2000 ms for the round trip.
    MagicSingleton<netTest>::GetInstance()->setTime(20 / (2000 / 1000.0));
    EXPECT_EQ(Answer(api_get_real_bandwidth, {{"base58", peer}}),
              "base58addresss:" + peer + "\nbandwidth:10.000000MB/s");
    EXPECT_FALSE(MagicSingleton<netTest>::GetInstance()->getflag());
}

TEST(TestDriverTexts, EchoRecordsPrintedAndCleared)
{
    auto echo = MagicSingleton<echoTest>::GetInstance();
    echo->add_echo_catch("1700000000000002", "1PeerB");
    echo->add_echo_catch("1700000000000001", "1PeerA");
    echo->add_echo_catch("1700000000000001", "1PeerC");
    const std::string rule(69, '-');
    EXPECT_EQ(Answer(api_test_echo, {{"order", "print"}}),
              "time: 1700000000000001\tnum: 2\nIP: 1PeerA\nIP: 1PeerC\n" + rule +
                  "\ntime: 1700000000000002\tnum: 1\nIP: 1PeerB\n" + rule + "\n");
    // The time is read as a number: leading zeros name the same message.
    EXPECT_EQ(Answer(api_test_echo, {{"order", "clear"}, {"time", "001700000000000001"}}), "delete success");
    EXPECT_EQ(Answer(api_test_echo, {{"order", "clear"}, {"time", "1700000000000001"}}), "time error");
    EXPECT_EQ(Answer(api_test_echo, {{"order", "clear"}}), "time error");
    EXPECT_EQ(Answer(api_test_echo, {{"order", "all_clear"}}), "all_clear success");
    EXPECT_EQ(Answer(api_test_echo, {{"order", "print"}}), "");
    EXPECT_EQ(Answer(api_test_echo, {{"order", "unknown"}}), "");
}

// ---- Running nodes ----

using apitest::Reply;

// A GET of path from the node's HTTP port on host, with the debug routes'
// header unless `plain`.
Reply Get(const NodeProcess& node, const std::string& host, const std::string& path, bool plain = false)
{
    return apitest::Curl(node, "http://" + host + ":11190" + path, plain ? "" : apitest::kDebugArgs);
}

std::string Local(const NodeProcess& node, const std::string& path) { return Get(node, "127.0.0.1", path).body; }

bool WaitServing(const NodeProcess& node)
{
    return zavtest::WaitUntil([&] { return Get(node, "127.0.0.1", "/hello").curl == 0; }, 100ms);
}

// The debug routes on, and the log at DEBUG.
json DebugLogConfig()
{
    json config = apitest::DebugConfig();
    config["log"]["level"] = "DEBUG";
    return config;
}

const std::vector<std::string>& DriverRoutes()
{
    static const std::vector<std::string> routes = {"/startautotx?Interval=1&Interval_frequency=1", "/endautotx",
                                                     "/autotxstatus", "/bandwidth", "/echo?order=print"};
    return routes;
}

class DriverNode : public ::testing::Test {
protected:
    NodeProcess& Start(const json& config, const std::vector<std::string>& keys = {}, const std::string& setup = "")
    {
        NodeOptions o;
        o.workdir = MakeTestDir("drivers");
        o.config = config;
        o.setup = setup;
        for (const auto& key : keys) InstallKey(o.workdir, key);
        nodes_.push_back(std::make_unique<NodeProcess>(o));
        NodeProcess& node = *nodes_.back();
        EXPECT_TRUE(node.Start());
        EXPECT_TRUE(node.WaitAddressWritten()) << node.Stderr();
        EXPECT_TRUE(WaitServing(node));
        return node;
    }
    void TearDown() override
    {
        for (auto& node : nodes_)
        {
            if (!node->Running()) continue;
            node->Signal(SIGTERM);
            node->Wait();
        }
    }
    std::vector<std::unique_ptr<NodeProcess>> nodes_;
};

TEST_F(DriverNode, RoutesAnswerOnlyTheOperatorWithTheSwitchOn)
{
    NodeProcess& off = Start(DefaultConfig());
    for (const auto& path : DriverRoutes())
    {
        const Reply r = Get(off, "127.0.0.1", path);
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body, "forbidden") << path;
    }
    NodeProcess& on = Start(DebugLogConfig());
    for (const auto& path : DriverRoutes())
    {
        // From another address, and from this machine without the header.
        for (const Reply& r : {Get(on, on.ip(), path), Get(on, "127.0.0.1", path, true)})
        {
            EXPECT_EQ(r.status, 403) << path;
            EXPECT_EQ(r.body, "forbidden") << path;
        }
    }
    // The refused start started nothing.
    EXPECT_EQ(Local(on, "/autotxstatus"), "auto tx is end!:\n");
}

TEST_F(DriverNode, GeneratorSwitchOnANodeWithOnlyItsDefaultAccount)
{
    NodeProcess& node = Start(DebugLogConfig());
    const std::string going = "auto tx is going :\n", ended = "auto tx is end!:\n", stop = "end auto tx:\n";
    const std::string start = "/startautotx?Interval=1&Interval_frequency=1";
    EXPECT_EQ(Local(node, "/autotxstatus"), ended);

    // Out of bounds: refused before the switch moves, then a valid start
    // starts.
    for (const char* bad : {"/startautotx?Interval=1&Interval_frequency=101", "/startautotx",
                          "/startautotx?Interval=-1&Interval_frequency=1",
                          "/startautotx?Interval=1&Interval_frequency=4294967295"})
    {
        EXPECT_EQ(Local(node, bad), "autotx parameters out of range") << bad;
        EXPECT_EQ(Local(node, "/autotxstatus"), ended) << bad;
    }
    // The loop finds no account to use and ends, but nobody stopped it.
    EXPECT_EQ(Local(node, start), going);
    EXPECT_TRUE(node.WaitForOutput("account list is empty\n"));
    // The figures a client sent go to the log, not to the terminal.
    EXPECT_EQ(node.Stdout().find("Interval ="), std::string::npos);
    EXPECT_EQ(Local(node, "/autotxstatus"), going);
    // A second start stops it.
    EXPECT_EQ(Local(node, start), stop);
    EXPECT_EQ(Local(node, "/autotxstatus"), ended);

    // Start, end, start: the last one only ends; the next starts again.
    EXPECT_EQ(Local(node, start), going);
    EXPECT_EQ(Local(node, "/endautotx"), stop);
    EXPECT_EQ(Local(node, start), stop);
    EXPECT_EQ(Local(node, "/autotxstatus"), ended);
    EXPECT_EQ(Local(node, start), going);
    EXPECT_EQ(Local(node, "/endautotx"), stop);
    EXPECT_EQ(Local(node, "/autotxstatus"), ended);
}

TEST_F(DriverNode, GeneratorBuildsTransfersBetweenTheNodesOtherAccounts)
{
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis keys are not in the repository";
#endif
    // The genesis owner is the default account; two funded recipients are
    // the ring.
    const auto recipients = GenesisRecipientKeys();
    NodeProcess& node = Start(DebugLogConfig(), {GenesisKeyDir() + "/cert/" + global::ca::kInitAccountBase58Addr +
                                                  ".private",
                                              recipients[0], recipients[1]});
    EXPECT_EQ(Local(node, "/startautotx?Interval=1&Interval_frequency=2"), "auto tx is going :\n");
    EXPECT_TRUE(node.WaitForOutput("=====Transaction initiator:", 30s)) << node.Stdout();
    EXPECT_EQ(Local(node, "/endautotx"), "end auto tx:\n");
    const std::string out = node.Stdout();
    EXPECT_EQ(out.find("from:" + std::string(global::ca::kInitAccountBase58Addr)), std::string::npos);
}

TEST_F(DriverNode, BandwidthToASilentPeerWaitsThenSendsAgain)
{
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "shortens the node's periods through the ZAV_TEST_* switches, which only a test build "
                    "(ZAV_TEST_GENESIS=ON) has";
#endif
    // The second ask must come within the wait, even on a loaded machine:
    // 20 s (the most the switch allows) leave room for it, and the ask
    // after the wait comes well within the tests' patience.
    NodeProcess& node = Start(DebugLogConfig(), {}, "export ZAV_TEST_BANDWIDTH_SECONDS=20");
    const std::string silent = Account(kBase58Ver_Normal).GetBase58();
    const std::string path = "/bandwidth?base58=" + silent;
    EXPECT_EQ(Local(node, "/bandwidth"), "base58 error");
    EXPECT_EQ(Local(node, "/bandwidth?base58=" + silent.substr(1)), "Check Base58Addr failed!");
    EXPECT_EQ(Local(node, path), "message has sent: ");
    EXPECT_EQ(Local(node, path), "Please wait. It's still being processed");
    // Once the wait is over, the next ask is sent again.
    EXPECT_TRUE(zavtest::WaitUntil([&] { return Local(node, path) == "message has sent: "; }, 500ms));
    EXPECT_EQ(Local(node, "/echo"), "");
}

// Two nodes on a Lan, the second registered with the first.
class DriverLan : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(net_.ok());
        const json extra = {{"http_debug", true}, {"log", {{"console", false}, {"level", "DEBUG"}, {"path", "./logs"}}}};
        a_ = net_.StartNode({}, "", extra);
        ASSERT_TRUE(a_);
        // B registers once, at its start: A must be listening by then.
        ASSERT_TRUE(WaitServing(*a_));
        ASSERT_TRUE(zavtest::WaitUntil(
            [&] {
                const auto answers = net_.Probe(a_->ip(), false);
                return !answers.empty() && answers[0].answered;
            },
            300ms));
        b_ = net_.StartNode({a_->ip()}, "", extra);
        ASSERT_TRUE(b_);
        ASSERT_TRUE(WaitServing(*b_));  // its key is made by then
        bId_ = NodeId(*b_);
        ASSERT_FALSE(bId_.empty());
    }
    // The node's id: the address of the one key it made at start.
    static std::string NodeId(const NodeProcess& node)
    {
        for (const auto& entry : std::filesystem::directory_iterator(node.workdir() + "/cert"))
        {
            const std::string name = entry.path().filename().string();
            const size_t dot = name.find(".private");
            if (dot != std::string::npos) return name.substr(0, dot);
        }
        return {};
    }

    Network net_;
    NodeProcess* a_ = nullptr;
    NodeProcess* b_ = nullptr;
    std::string bId_;
};

TEST_F(DriverLan, EchoAndBandwidthBetweenTwoNodes)
{
    // Echoes until the peer's answer is listed (the first ones may go out
    // before the two hold each other).
    const std::string answered = "\tnum: 1\nIP: " + bId_ + "\n" + std::string(69, '-') + "\n";
    std::string printed;
    zavtest::WaitUntil(
        [&] {
            const std::string sent = Local(*a_, "/echo?order=send");
            EXPECT_TRUE(sent == "EchoReq success!" || sent == ":broadcast EchoReq failed!") << sent;
            std::this_thread::sleep_for(500ms);
            printed = Local(*a_, "/echo?order=print");
            return printed.find(answered) != std::string::npos;
        },
        0ms);
    const size_t at = printed.find(answered);
    ASSERT_NE(at, std::string::npos) << printed;
    const size_t time = printed.rfind("time: ", at);
    const std::string message = printed.substr(time + 6, at - time - 6);
    EXPECT_EQ(Local(*a_, "/echo?order=clear&time=0" + message), "delete success");
    EXPECT_EQ(Local(*a_, "/echo?order=clear&time=" + message), "time error");
    EXPECT_EQ(Local(*a_, "/echo?order=all_clear"), "all_clear success");

    // The first call sends the test; a later one reads the figure, once.
    const std::string path = "/bandwidth?base58=" + bId_;
    EXPECT_EQ(Local(*a_, path), "message has sent: ");
    std::string figure;
    zavtest::WaitUntil(
        [&] {
            figure = Local(*a_, path);
            return figure.rfind("base58addresss:", 0) == 0;
        },
        100ms);
    EXPECT_EQ(figure.rfind("base58addresss:" + bId_ + "\nbandwidth:", 0), 0u) << figure;
    EXPECT_EQ(figure.substr(figure.size() - 4), "MB/s");
    EXPECT_EQ(Local(*a_, path), "message has sent: ");
}

}  // namespace
}  // namespace zavtest
