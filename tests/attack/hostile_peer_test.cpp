// Hostile peers against three real nodes on a test Lan: from many
// addresses of the bridge at once, random bytes, frames with bad checksums,
// envelopes that do not parse, every message type from a connection that
// never registers, payloads that would inflate to 1 GB, hundreds of
// connections announcing 50 MB frames (and partial 1 MiB frames) that stall,
// and a peer registering with the replayed proof of a live node. Throughout,
// a light client's every query is answered, the node's resident
// memory stays under the bound stated below, and the replayed identity
// gains nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/attack/hostile_peers.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/wait.h"

using namespace zavtest;

namespace {

// The bound the node's resident memory stays under while it is attacked:
// its idle memory plus what the intake budgets let peers make it hold
// (unregistered connections hold at most 8 MiB per address; nineteen
// attacking addresses here).
constexpr size_t kFloodAllowanceKiB = 300 * 1024;

// The peers (id, address) the node at ip lists to a fresh probe, the probe
// itself left out.
std::vector<std::pair<std::string, std::string>> PeersOf(Network& net, const std::string& ip) {
    const auto answers = net.Probe(ip);
    if (answers.empty() || !answers[0].answered) return {};
    std::vector<std::pair<std::string, std::string>> peers(answers[0].nodes.begin() + 1, answers[0].nodes.end());
    const std::string probe = answers[0].nodes[0].second;
    peers.erase(std::remove_if(peers.begin(), peers.end(), [&](const auto& p) { return p.second == probe; }),
                peers.end());
    std::sort(peers.begin(), peers.end());
    return peers;
}

}  // namespace

TEST(HostilePeer, FloodsForgeriesAndAReplayedProofLeaveTheNodeServingAndBounded) {
    Network net;
    ASSERT_TRUE(net.ok());
    NodeProcess* a = net.StartNode({});
    ASSERT_NE(a, nullptr);
    // A answers before B and C run their seed pass; a pass that misses it
    // is tried again a node-list period later.
    ASSERT_TRUE(AnswersProbe(net, a->ip())) << a->Stderr();
    const std::string retry = "export ZAV_TEST_NODELIST_SECONDS=5";
    NodeProcess* b = net.StartNode({a->ip()}, retry);
    NodeProcess* c = net.StartNode({a->ip()}, retry);
    ASSERT_TRUE(b && c);

    // A holds B and C.
    std::vector<std::pair<std::string, std::string>> honest;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
        honest = PeersOf(net, a->ip());
        if (honest.size() == 2) break;
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_EQ(honest.size(), 2u) << Tail(NodeLog(*a));
    ASSERT_TRUE(WaitIdle(a->pid())) << "the node never settled";
    const size_t idle = RssKiB(a->pid());
    ASSERT_GT(idle, 0u);

    // The light client queries all along; the attackers start together,
    // each from its own address.
    auto client = StartAttacker(net, "query", a->ip(), {"45"});
    ASSERT_TRUE(client);
    std::this_thread::sleep_for(2s);
    struct Attack {
        std::string mode;
        std::vector<std::string> args;
        std::unique_ptr<NodeProcess> process;
    };
    std::vector<Attack> attacks;
    auto add = [&](const std::string& mode, std::vector<std::string> args, int times = 1) {
        for (int i = 0; i < times; ++i) attacks.push_back(Attack{mode, args, nullptr});
    };
    add("random", {"30"});
    add("badsum", {"300"});
    add("badenv", {"300"});
    add("alltypes", {});
    add("inflate", {"9"});
    add("replay", {});
    add("stall", {"30", "20"}, 10);
    add("partial", {"16", "20"}, 3);
    for (auto& attack : attacks) {
        attack.process = StartAttacker(net, attack.mode, a->ip(), attack.args);
        ASSERT_TRUE(attack.process) << attack.mode;
    }

    size_t peak = 0;
    const auto until = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < until) {
        peak = std::max(peak, RssKiB(a->pid()));
        std::this_thread::sleep_for(200ms);
    }
    for (auto& attack : attacks) ASSERT_TRUE(attack.process->Wait(60s)) << attack.mode;
    ASSERT_TRUE(client->Wait(kPatience));
    ASSERT_TRUE(a->Running());
    std::cout << "node memory: idle " << idle / 1024 << " MiB, peak under attack " << peak / 1024 << " MiB"
              << std::endl;

    // The light client was answered every time. How fast depends on how
    // busy the machine is, and is only shown.
    const int slowest = SlowestAnswer(*client);
    ASSERT_GE(slowest, 0) << client->Stdout();
    std::cout << "light client: " << Said(*client, "latency").size() << " answers, slowest " << slowest << " ms"
              << std::endl;
    EXPECT_LE(peak, idle + kFloodAllowanceKiB) << "idle " << idle << " KiB";

    for (auto& attack : attacks) {
        const NodeProcess& p = *attack.process;
        if (attack.mode == "badsum" || attack.mode == "badenv") {
            EXPECT_EQ(Said(p, "answered"), std::vector<std::string>{"0"}) << attack.mode;
        } else if (attack.mode == "alltypes") {
            // Only what a client may ask before registering is answered:
            // the queries, and a multi-signature request.
            const std::set<std::string> allowed = {
                "GetBlockAck",          "GetBalanceAck",    "GetNodeInfoAck",         "GetStakeListAck",
                "GetInvestListAck",     "GetUtxoAck",       "GetAllInvestAddressAck", "GetAllStakeNodeListAck",
                "GetSignCountListAck",  "GetHeightAck",     "GetBonusListAck",        "GetSDKAck",
                "IsOnChainAck",         "GetRestInvestAmountAck", "MultiSignTxAck"};
            const auto answered = Said(p, "answer");
            EXPECT_FALSE(answered.empty()) << p.Stdout();
            for (const auto& type : answered) EXPECT_EQ(allowed.count(type), 1u) << type;
        } else if (attack.mode == "inflate") {
            ASSERT_EQ(Said(p, "bomb").size(), 1u) << p.Stdout();
            EXPECT_LT(std::stoul(Said(p, "bomb")[0]), 1u << 20);
        } else if (attack.mode == "stall") {
            // A 50 MB announcement closes an unregistered connection at once.
            EXPECT_EQ(Said(p, "open"), std::vector<std::string>{"0 of 30"}) << p.Stdout();
        } else if (attack.mode == "partial") {
            // Stalled partial frames of unregistered connections time out.
            EXPECT_EQ(Said(p, "open"), std::vector<std::string>{"0 of 16"}) << p.Stdout();
        } else if (attack.mode == "random") {
            EXPECT_EQ(Said(p, "closed"), std::vector<std::string>{"30"}) << p.Stdout();
        } else if (attack.mode == "replay") {
            // The replayed identity got no answer to anything it sent ...
            ASSERT_EQ(Said(p, "victim").size(), 1u) << p.Stdout();
            EXPECT_EQ(Said(p, "answers"), std::vector<std::string>{"0"}) << p.Stdout();
            // ... and the node still holds the victim at its own address.
            const std::string victim = Said(p, "victim")[0];
            EXPECT_TRUE(std::find_if(honest.begin(), honest.end(), [&](const auto& h) { return h.first == victim; }) !=
                        honest.end());
        }
        EXPECT_NE(p.Stdout().find("done"), std::string::npos) << attack.mode;
    }
    // Once the flood is over, the node holds the honest peers as before.
    EXPECT_TRUE(WaitUntil([&] { return PeersOf(net, a->ip()) == honest; }, 500ms)) << Tail(NodeLog(*a));
}
