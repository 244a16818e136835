// A chain grows from the test genesis: 21 nodes on one Lan, each in its own
// namespaces and holding one genesis recipient's key (node 0 also the
// genesis key), form a mesh; a stake typed at a node's console is packaged
// by that node on the idle chain, flow-signed by its 20 peers, verified and
// signed by 14 of them, and saved by every node: two at once at height 1, a
// third one idle window later at height 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "block.pb.h"
#include "ca/rules/chain_rules.h"
#include "common/global.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "tests/harness/node_harness.h"
#include "utils/accounts/base58.h"

using namespace zavtest;

namespace {

constexpr int kNodes = 21;
const std::string kMenu = "Please input your choice: \n";

uint64_t ProcValue(const char* path) {
    std::ifstream in(path);
    uint64_t value = 0;
    in >> value;
    return value;
}


// The number of peers the node at ip lists to a fresh probe, the probe left
// out; -1 without an answer.
int PeerCount(Network& net, const std::string& ip) {
    const auto answers = net.Probe(ip);
    if (answers.empty() || !answers[0].answered) return -1;
    const std::string probe = answers[0].nodes[0].second;
    const auto peers = answers[0].PeerAddresses();
    return static_cast<int>(std::count_if(peers.begin(), peers.end(), [&](const std::string& a) { return a != probe; }));
}

// The chain top the node's console shows (menu entry 7); -1 when it does
// not show one in time.
int64_t ConsoleTop(NodeProcess& node) {
    const size_t from = node.Stdout().size();
    if (!node.Write("7\n")) return -1;
    const auto end = std::chrono::steady_clock::now() + 10s;
    const std::string label = "Block top: ";
    while (std::chrono::steady_clock::now() < end) {
        const std::string out = node.Stdout();
        const size_t at = out.find(label, from);
        const size_t eol = at == std::string::npos ? at : out.find('\n', at);
        if (eol != std::string::npos) return std::stoll(out.substr(at + label.size(), eol - at - label.size()));
        std::this_thread::sleep_for(100ms);
    }
    return -1;
}

std::string Base58Of(const std::string& keyFile) { return std::filesystem::path(keyFile).stem().string(); }

TEST(ChainGrowth, StakesOnAnIdleChainBecomeBlocksOnEveryNodeWithFifteenSignatures) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis recipients' keys belong to the test genesis";
#endif
    // About 500 threads a node.
    const uint64_t threadsMax = ProcValue("/proc/sys/kernel/threads-max");
    const uint64_t pidMax = ProcValue("/proc/sys/kernel/pid_max");
    if (std::min(threadsMax, pidMax) * 8 / 10 < kNodes * 600u)
        GTEST_SKIP() << "too few threads for " << kNodes << " nodes: threads-max " << threadsMax << ", pid_max "
                     << pidMax;

    const auto started = std::chrono::steady_clock::now();
    auto phase = [&](const std::string& what) {
        const auto spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        std::cout << "[" << spent.count() << " s] " << what << std::endl;
    };

    Network net;
    ASSERT_TRUE(net.ok());
    const std::vector<std::string> keys = GenesisRecipientKeys();
    ASSERT_GE(keys.size(), static_cast<size_t>(kNodes));

    std::vector<std::unique_ptr<NodeProcess>> nodes;
    auto report = [&]() {
        std::string text;
        for (size_t k = 0; k < nodes.size(); ++k)
            text += "---- node " + std::to_string(k) + " log tail:\n" + Tail(NodeLog(*nodes[k]), 1500);
        return text;
    };

    // Each node registers with the seed and, through the seed's list, with
    // every node before it; it answers a probe before the next one starts.
    for (int k = 0; k < kNodes; ++k) {
        NodeOptions o;
        o.workdir = MakeTestDir("grow");
        o.lan = &net.lan();
        o.args = {"-m"};
        auto node = std::make_unique<NodeProcess>(o);
        InstallKey(o.workdir, keys[k]);
        if (k == 0) InstallKey(o.workdir, GenesisKeyDir() + "/cert/" + global::ca::kInitAccountBase58Addr + ".private");
        nlohmann::json config = DefaultConfig();
        config["ip"] = node->ip();
        config["server"] = k == 0 ? nlohmann::json::array() : nlohmann::json::array({nodes[0]->ip()});
        config["log"]["level"] = "debug";
        WriteConfig(o.workdir, config);
        ASSERT_TRUE(node->Start()) << "node " << k;
        ASSERT_TRUE(node->WaitAddressWritten(60s)) << "node " << k << "\n" << node->Stderr();
        nodes.push_back(std::move(node));
        ASSERT_GE(PeerCount(net, nodes.back()->ip()), 0) << "node " << k << " does not answer";
    }

    phase("all nodes answer");
    // A registration lost on a busy machine is made up by the next node-list
    // exchange, every 100 s.
    const auto meshBy = std::chrono::steady_clock::now() + 150s;
    for (int k = 0; k < kNodes; ++k) {
        int peers = PeerCount(net, nodes[k]->ip());
        while (peers != kNodes - 1 && std::chrono::steady_clock::now() < meshBy) {
            std::this_thread::sleep_for(500ms);
            peers = PeerCount(net, nodes[k]->ip());
        }
        ASSERT_EQ(peers, kNodes - 1) << "node " << k << " is not in the mesh";
    }

    phase("mesh formed");

    // Nodes 1 and 2 stake 1,000 of their 11,001 coins at once: each packages
    // its own on the idle chain, so height 1 gets two blocks.
    auto stake = [&](int k) {
        NodeProcess& node = *nodes[k];
        ASSERT_TRUE(node.WaitForOutput(kMenu, 30s));
        ASSERT_TRUE(node.Write("2\n"));
        ASSERT_TRUE(node.WaitForOutput("Please enter the amount to stake:\n", 30s)) << node.Stdout();
        ASSERT_TRUE(node.Write("1000\n"));
    };
    // Pool pass, previous-hash seek, verify nodes, broadcast and every
    // node's block pool take seconds; a minute leaves room for a slow host.
    auto reachTop = [&](int64_t height) {
        const auto by = std::chrono::steady_clock::now() + 60s;
        for (int k = 0; k < kNodes; ++k) {
            int64_t top = ConsoleTop(*nodes[k]);
            while (top < height && std::chrono::steady_clock::now() < by) {
                std::this_thread::sleep_for(1s);
                top = ConsoleTop(*nodes[k]);
            }
            ASSERT_EQ(top, height) << "node " << k << "\n" << report();
        }
    };
    stake(1);
    stake(2);
    reachTop(1);
    phase("height 1 on every node");

    // The next transaction takes the idle road again only 30 s after the
    // newest block; it is packaged on height 1 as the peers agree on it.
    std::this_thread::sleep_for(32s);
    stake(3);
    reachTop(2);
    phase("height 2 on every node");

    // No node ended on the way; the stores are read once they are gone.
    for (size_t k = 0; k < nodes.size(); ++k) {
        EXPECT_TRUE(nodes[k]->Running()) << "node " << k << "\n" << nodes[k]->Stderr();
        nodes[k]->Signal(SIGKILL);
        nodes[k]->Wait(30s);
    }

    struct Expected {
        uint64_t height;
        std::set<std::string> stakers;
    };
    const std::vector<Expected> heights = {{1, {Base58Of(keys[1]), Base58Of(keys[2])}}, {2, {Base58Of(keys[3])}}};
    std::map<uint64_t, std::vector<std::string>> agreed;
    for (size_t k = 0; k < nodes.size(); ++k) {
        ASSERT_TRUE(DBInit(nodes[k]->workdir() + "/data.db")) << "node " << k;
        std::map<uint64_t, std::vector<CBlock>> blocks;
        {
            DBReader reader;
            for (const Expected& e : heights) {
                std::vector<std::string> hashes;
                EXPECT_EQ(reader.GetBlockHashsByBlockHeight(e.height, hashes), DB_SUCCESS) << "node " << k;
                for (const std::string& hash : hashes) {
                    std::string raw;
                    CBlock block;
                    EXPECT_EQ(reader.GetBlockByBlockHash(hash, raw), DB_SUCCESS);
                    EXPECT_TRUE(block.ParseFromString(raw));
                    blocks[e.height].push_back(block);
                }
            }
        }
        DBDestory();

        for (const Expected& e : heights) {
            std::vector<std::string> hashes;
            std::set<std::string> packagers;
            for (const CBlock& block : blocks[e.height]) {
                hashes.push_back(block.hash());
                ASSERT_EQ(block.sign_size(), 15) << "node " << k << " height " << e.height;
                const std::string payload = ca_algorithm::CalcBlockSignPayload(block);
                std::set<std::string> signers;
                for (const CSign& sign : block.sign()) {
                    signers.insert(GetBase58Addr(sign.pub()));
                    EXPECT_EQ(ca_algorithm::VerifySign(sign, payload), 0) << "node " << k;
                }
                EXPECT_EQ(signers.size(), 15u);
                // Each stake is packaged by its issuer, who signs first.
                const std::string packager = GetBase58Addr(block.sign(0).pub());
                packagers.insert(packager);
                ASSERT_EQ(block.txs_size(), 1) << "node " << k;
                EXPECT_EQ(block.txs(0).identity(), packager);
                ASSERT_GE(block.txs(0).utxo().owner_size(), 1);
                EXPECT_EQ(block.txs(0).utxo().owner(0), packager);
                EXPECT_EQ(block.txs(0).verifysign_size(), 20);
            }
            EXPECT_EQ(packagers, e.stakers) << "node " << k << " height " << e.height;
            std::sort(hashes.begin(), hashes.end());
            if (k == 0) agreed[e.height] = hashes;
            EXPECT_EQ(hashes, agreed[e.height]) << "node " << k << " height " << e.height;
        }
        ASSERT_EQ(blocks[2].size(), 1u);
        const auto& one = agreed[1];
        EXPECT_NE(std::find(one.begin(), one.end(), blocks[2][0].prevhash()), one.end()) << "node " << k;
    }
}

}  // namespace
