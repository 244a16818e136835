// Several node processes on one Lan, each in its own namespaces: who holds
// whom, seen over the wire by a probe that registers and reads the peers
// from its registration answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "block.pb.h"
#include "common/global.h"
#include "net/http_server.h"
#include "tests/harness/node_harness.h"
#include "utils/text/hex_code.h"

namespace zavtest {

namespace {

// The peer addresses a fresh probe reads from the node at ip (the probe
// itself left out).
std::vector<std::string> PeersOf(Network& net, const std::string& ip) {
    const auto answers = net.Probe(ip);
    if (answers.empty() || !answers[0].answered) return {"<no answer>"};
    std::vector<std::string> peers;
    const std::string probe = answers[0].nodes[0].second;  // the probe as the node sees it
    for (const auto& address : answers[0].PeerAddresses())
        if (address != probe) peers.push_back(address);
    return peers;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Polls until the node at ip lists exactly `want`. The bound is generous
// for loaded machines and instrumented builds: a poll ends as soon as the
// list matches.
bool Holds(Network& net, const std::string& ip, const std::vector<std::string>& want,
           std::chrono::seconds within = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
        if (PeersOf(net, ip) == Sorted(want)) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(300ms);
    }
}

// The "/ip" page of the node (its node-list tallies), read from inside its
// namespace.
std::string TallyPage(const NodeProcess& node) {
    const std::string body = node.workdir() + "/ip.page";
    if (node.RunInNode("curl -s -H '" + std::string(HttpServer::kDebugHeader) + ": 1' -o " + body +
                       " http://127.0.0.1:11190/ip") != 0)
        return {};
    return ReadFile(body);
}

}  // namespace

TEST(Network, SeedAndTwoNodesHoldEachOtherAndForgetAKilledOne) {
    Network net;
    ASSERT_TRUE(net.ok());
    NodeProcess* seed = net.StartNode({});
    ASSERT_TRUE(seed);
    // The seed answers before the next node's one seed pass runs (the next
    // one comes only a node-list period later).
    ASSERT_TRUE(Holds(net, seed->ip(), {})) << seed->Stderr();
    NodeProcess* b = net.StartNode({seed->ip()});
    ASSERT_TRUE(b);
    ASSERT_TRUE(Holds(net, seed->ip(), {b->ip()})) << b->Stderr();
    NodeProcess* c = net.StartNode({seed->ip()});
    ASSERT_TRUE(c);
    // One seed pass of the last node: it learns the second from the seed.
    EXPECT_TRUE(Holds(net, seed->ip(), {b->ip(), c->ip()}));
    EXPECT_TRUE(Holds(net, b->ip(), {seed->ip(), c->ip()}));
    EXPECT_TRUE(Holds(net, c->ip(), {seed->ip(), b->ip()}));

    c->Signal(SIGKILL);
    c->Wait();
    EXPECT_TRUE(Holds(net, seed->ip(), {b->ip()}));
    EXPECT_TRUE(Holds(net, b->ip(), {seed->ip()}));
}

TEST(Network, RegistrationAnswersOfTheProbe) {
    Network net;
    ASSERT_TRUE(net.ok());
    NodeProcess* seed = net.StartNode({});
    ASSERT_TRUE(seed);
    // Without the node list: the node's own entry alone, carrying the
    // probe's address as the node sees it.
    auto plain = net.Probe(seed->ip(), false);
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_TRUE(plain[0].answered) << seed->Stderr();
    ASSERT_EQ(plain[0].nodes.size(), 1u);
    EXPECT_NE(plain[0].nodes[0].second, seed->ip());

    // A second registration from an address already in the table gets no
    // answer.
    auto twice = net.Probe(seed->ip(), true, 2);
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_TRUE(twice[0].answered);
    EXPECT_FALSE(twice[1].answered);
}

TEST(Network, NodesRegisteringWithEachOtherAtOnceKeepEachOther) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "shortens the node's periods through the ZAV_TEST_* switches, which only a test build "
                    "(ZAV_TEST_GENESIS=ON) has";
#endif
    Network net;
    ASSERT_TRUE(net.ok());
    // Heartbeat passes every 3 s: five passes go by in the wait below, and
    // a node stalled for a few seconds by a busy machine misses none of
    // them. A node whose seed pass found the other not yet listening tries
    // again 2 s later.
    const std::string fast = "export ZAV_TEST_HEART_MS=3000 ZAV_TEST_NODELIST_SECONDS=2";
    const std::string a_ip = "10.77.0.2", b_ip = "10.77.0.3";
    NodeProcess* a = net.StartNode({b_ip}, fast);
    NodeProcess* b = net.StartNode({a_ip}, fast);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->ip(), a_ip);
    ASSERT_EQ(b->ip(), b_ip);
    ASSERT_TRUE(Holds(net, a_ip, {b_ip})) << a->Stderr();
    ASSERT_TRUE(Holds(net, b_ip, {a_ip}));
    std::this_thread::sleep_for(15s);
    EXPECT_EQ(PeersOf(net, a_ip), std::vector<std::string>{b_ip});
    EXPECT_EQ(PeersOf(net, b_ip), std::vector<std::string>{a_ip});
}

TEST(Network, NodeListPassTalliesWhatThePeersReport) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "shortens the node's periods through the ZAV_TEST_* switches, which only a test build "
                    "(ZAV_TEST_GENESIS=ON) has";
#endif
    Network net;
    ASSERT_TRUE(net.ok());
    // A node-list pass every 2 s; the tallies are shown on "/ip".
    const std::string fast = "export ZAV_TEST_NODELIST_SECONDS=2";
    const nlohmann::json debug = {{"http_debug", true}};
    NodeProcess* seed = net.StartNode({}, fast, debug);
    ASSERT_TRUE(seed);
    NodeProcess* b = net.StartNode({seed->ip()}, fast, debug);
    NodeProcess* c = net.StartNode({seed->ip()}, fast, debug);
    ASSERT_TRUE(b && c);
    ASSERT_TRUE(Holds(net, seed->ip(), {b->ip(), c->ip()}));
    // Each of the seed's peers reports the other one (and leaves out the
    // seed itself).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string page;
    while (std::chrono::steady_clock::now() < deadline) {
        page = TallyPage(*seed);
        if (page.find("IP: " + b->ip() + "  Count: 1\n") != std::string::npos &&
            page.find("IP: " + c->ip() + "  Count: 1\n") != std::string::npos)
            break;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_NE(page.find("IP: " + b->ip() + "  Count: 1\n"), std::string::npos) << page;
    EXPECT_NE(page.find("IP: " + c->ip() + "  Count: 1\n"), std::string::npos) << page;
    EXPECT_EQ(page.find("IP: " + seed->ip()), std::string::npos) << page;
}

// A light client asks one node of three whether transactions are on chain:
// the node asks its two peers and answers with each hash's share of them.
TEST(Network, OnChainCheckAsksThePeers) {
    Network net;
    ASSERT_TRUE(net.ok());
    NodeProcess* seed = net.StartNode({});
    ASSERT_TRUE(seed);
    ASSERT_TRUE(Holds(net, seed->ip(), {}));
    NodeProcess* b = net.StartNode({seed->ip()});
    ASSERT_TRUE(b);
    ASSERT_TRUE(Holds(net, seed->ip(), {b->ip()}));
    NodeProcess* c = net.StartNode({seed->ip()});
    ASSERT_TRUE(c);
    ASSERT_TRUE(Holds(net, seed->ip(), {b->ip(), c->ip()}));

    const std::string modules = MakeTestDir("onchain-py");
    ASSERT_EQ(std::system(("protoc --python_out=" + modules + " -I " ZAV_SOURCE_DIR "/proto " ZAV_SOURCE_DIR
                           "/proto/*.proto")
                              .c_str()),
              0);
    CBlock genesis;
    ASSERT_TRUE(genesis.ParseFromString(Hex2Str(global::ca::kGenesisBlockRaw)));
    const std::string held = genesis.txs(0).hash();
    const std::string unknown(64, 'e');

    const std::string out = seed->workdir() + "/onchain.txt";
    const int port = DefaultConfig()["server_port"].get<int>();
    const int rc = seed->RunInNode("/usr/bin/python3 " ZAV_SOURCE_DIR "/tests/process/light_client.py " + modules +
                                   " 127.0.0.1 " + std::to_string(port) + " onchain " + held + " " + unknown +
                                   " " + held + " > " + out + " 2>&1");
    const std::string text = ReadFile(out);
    ASSERT_EQ(rc, 0) << text;
    const auto answer = nlohmann::json::parse(text);
    EXPECT_EQ(answer["type"], "IsOnChainAck");
    EXPECT_EQ(answer["code"], 0) << text;
    EXPECT_EQ(answer["time"], 42);
    // Two peers: one expected answer, rates over 0.8 x 2. The genesis
    // transaction is held by every peer that answered, the made-up one by none.
    ASSERT_EQ(answer["percentage"].size(), 2u) << text;
    std::map<std::string, double> rates;
    for (const auto& p : answer["percentage"]) rates[p[0].get<std::string>()] = p[1].get<double>();
    EXPECT_TRUE(rates[held] == 0.625 || rates[held] == 1.25) << text;
    EXPECT_EQ(rates[unknown], 0.0) << text;
}

}  // namespace zavtest
