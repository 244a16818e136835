// A chain grows from the test genesis: 21 nodes on one Lan, each in its own
// namespaces and holding one genesis recipient's key (node 0 also the
// genesis key), form a mesh; a stake typed at a node's console is packaged
// by that node on the idle chain, flow-signed by its 20 peers, verified and
// signed by 14 of them, and saved by every node: two at once at height 1, a
// third one idle window later at height 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "block.pb.h"
#include "ca/rules/chain_rules.h"
#include "common/global.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "tests/harness/mesh.h"
#include "tests/harness/node_harness.h"
#include "utils/accounts/base58.h"

using namespace zavtest;

namespace {

constexpr int kNodes = 21;
const std::string kMenu = "Please input your choice: \n";

std::string Base58Of(const std::string& keyFile) { return std::filesystem::path(keyFile).stem().string(); }

TEST(ChainGrowth, StakesOnAnIdleChainBecomeBlocksOnEveryNodeWithFifteenSignatures) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis recipients' keys belong to the test genesis";
#endif
    if (const std::string why = TooFewThreadsFor(kNodes); !why.empty()) GTEST_SKIP() << why;

    Mesh mesh("grow");
    ASSERT_TRUE(mesh.ok());
    ASSERT_TRUE(mesh.Start(kNodes));
    const std::vector<std::string>& keys = mesh.keys();

    // Nodes 1 and 2 stake 1,000 of their 11,001 coins at once: each packages
    // its own on the idle chain, so height 1 gets two blocks.
    auto stake = [&](int k) {
        NodeProcess& node = mesh.node(k);
        ASSERT_TRUE(node.WaitForOutput(kMenu, 30s));
        ASSERT_TRUE(node.Write("2\n"));
        ASSERT_TRUE(node.WaitForOutput("Please enter the amount to stake:\n", 30s)) << node.Stdout();
        ASSERT_TRUE(node.Write("1000\n"));
    };
    // Typed at both consoles at the same time, so that a slow console does
    // not let the first block go before the second stake is in. Pool pass,
    // previous-hash seek, verify nodes, broadcast and every node's block
    // pool take seconds; three minutes leave room for a slow, busy host.
    {
        std::thread second([&] { stake(2); });
        stake(1);
        second.join();
    }
    ASSERT_TRUE(mesh.ReachTop(1, 180s));
    mesh.Phase("height 1 on every node");

    // The next transaction takes the idle road again only 30 s after the
    // newest block; it is packaged on height 1 as the peers agree on it.
    std::this_thread::sleep_for(32s);
    stake(3);
    ASSERT_TRUE(mesh.ReachTop(2, 180s));
    mesh.Phase("height 2 on every node");

    // No node ended on the way; the stores are read once they are gone.
    mesh.Stop();

    struct Expected {
        uint64_t height;
        std::set<std::string> stakers;
    };
    const std::vector<Expected> heights = {{1, {Base58Of(keys[1]), Base58Of(keys[2])}}, {2, {Base58Of(keys[3])}}};
    std::map<uint64_t, std::vector<std::string>> agreed;
    for (size_t k = 0; k < mesh.size(); ++k) {
        ASSERT_TRUE(DBInit(mesh.node(k).workdir() + "/data.db")) << "node " << k;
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
