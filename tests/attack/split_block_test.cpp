// A packager that signs conflicting blocks of one height, timed alike,
// and hands them to different nodes. A node sends on once every block it
// stored, whoever sent it, and a node that meets two of them pushes the
// one that wins (equal times: the lower hash) to a few peers (in a network
// of four, every other node), and pushes again when a better sibling
// displaces the block it pushed. So whether the preferred block goes to a
// single node through a sender registered under another key and the others
// straight from the packager to the rest, or two siblings go through
// senders that are not the packager to two halves of the network, and with
// three handed out one after the other, every node ends with the preferred
// block while they are fresh, and the chain goes on from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "block.pb.h"
#include "tests/attack/forgery.h"
#include "tests/attack/owner_liar.h"
#include "tests/attack/split_net.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/test_chain.h"
#include "tests/harness/wait.h"
#include "utils/accounts/account.h"

using namespace zavtest;
namespace fs = std::filesystem;

namespace {

constexpr int kNodes = 4;

}  // namespace

// Four nodes on the test chain to 15 and an empty block at 16 (the
// owner's output of height 15 is unspent at the top, the coin the blocks
// at 17 spend), each listing the others as peers. The nodes sync at their
// default pace: a round comes long after the blocks at 17 are stale, so
// only the blocks sent on settle a split.
class SplitBlock : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef ZAV_TEST_GENESIS
        GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
        std::vector<CBlock> stored = chains.Main();
        stored.push_back(empty);
        for (int i = 0; i < kNodes; ++i) {
            dirs.push_back(SyncNet::Dir("split"));
            WriteStore(dirs.back(), stored);
            InstallKey(dirs.back(), keys.at(i));
        }
        InDir(dirs[0], [&] { nodeKey = Account(fs::path(keys[0]).stem().string()); });
        liar_ = std::make_unique<Liar>(nodeKey);
        ASSERT_TRUE(net.ok());
        ips = net.StartPeers(dirs);
        ASSERT_EQ(ips.size(), dirs.size()) << net.Logs();
        for (const std::string& ip : ips)
            ASSERT_TRUE(Within(180s, [&] { return ListsAll(net.lan(), ip, ips); })) << ip << "\n" << net.Logs();
    }
    void TearDown() override {
        for (NodeProcess* sender : senders) sender->Write("quit\n");
        net.KillAll();
    }
    // A sender registered with the nodes at `to` under the key in keyFile.
    NodeProcess* Sender(const std::vector<std::string>& to, const std::string& keyFile) {
        owned.push_back(StartSender(net.lan(), to, 16, keyFile));
        if (!owned.back()) return nullptr;
        senders.push_back(owned.back().get());
        return senders.back();
    }

    // Two spends of the coin at height 17, timed alike, one to each sender
    // at once; true once every node holds the one that wins (the lower
    // hash), which is left in winner.
    bool HandSiblings(NodeProcess& toWinner, NodeProcess& toLoser, CBlock& winner) {
        const Liar& liar = *liar_;
        const auto [coin, value] = chains.ChangeOf(15);
        const uint64_t t = NowUs();
        const CBlock a = liar.Block(17, empty.hash(), t, liar.Pay(coin, value, 1000, t - kSecond), 14);
        const CBlock b = liar.Block(17, empty.hash(), t, liar.Pay(coin, value, 2000, t - kSecond), 14);
        EXPECT_NE(a.hash(), b.hash());
        winner = a.hash() < b.hash() ? a : b;
        const CBlock& loser = a.hash() < b.hash() ? b : a;
        const std::string sentWinner = Order(toWinner, liar.Broadcast(winner));
        const std::string sentLoser = Order(toLoser, liar.Broadcast(loser));
        EXPECT_TRUE(toWinner.WaitForOutput(sentWinner, 60s)) << toWinner.Stdout() << net.Logs();
        EXPECT_TRUE(toLoser.WaitForOutput(sentLoser, 60s)) << toLoser.Stdout() << net.Logs();
        const bool settled = Within(180s, [&] { return AllHold(dirs, 17, winner.hash()); });
        EXPECT_TRUE(settled) << "winner " << winner.hash() << "\n" << net.Logs();
        return settled;
    }

    const Chains chains{15};
    const CBlock empty = chains.Empty(16, chains.At(15).hash(), chains.At(15).time() + 5 * kSecond);
    const std::vector<std::string> keys = GenesisRecipientKeys();
    std::vector<std::string> dirs;
    Account nodeKey;
    std::unique_ptr<Liar> liar_;
    SyncNet net;
    std::vector<std::string> ips;
    std::vector<std::unique_ptr<NodeProcess>> owned;
    std::vector<NodeProcess*> senders;
};

TEST_F(SplitBlock, APreferredBlockHandedToOneNodeOnlyReachesEveryNodeAndTheChainGoesOn) {
    const Liar& liar = *liar_;

    // Two spends of the coin at height 17, timed alike, built once the
    // senders registered: the preferred one to node 0 only, from a sender
    // that is not the packager; the other straight from the packager to
    // the other three, both at once.
    const std::string packager = liar.owner().GetBase58();
    ASSERT_GT(keys.size(), static_cast<size_t>(kNodes));
    NodeProcess* toOne = Sender({ips[0]}, keys.at(kNodes));
    NodeProcess* toRest = Sender({ips[1], ips[2], ips[3]}, GenesisKeyDir() + "/cert/" + packager + ".private");
    ASSERT_NE(toOne, nullptr) << net.Logs();
    ASSERT_NE(toRest, nullptr) << net.Logs();
    CBlock winner;
    ASSERT_TRUE(HandSiblings(*toOne, *toRest, winner));

    // The chain goes on: the next block, handed straight to the nodes that
    // first held the other block, reaches every node.
    const auto [change, changeValue] = ChangeOf(winner.txs(0));
    const uint64_t now = NowUs();
    const CBlock next = liar.Block(18, winner.hash(), now, liar.Pay(change, changeValue, 1000, now - kSecond), 14);
    ASSERT_TRUE(toRest->WaitForOutput(Order(*toRest, liar.Broadcast(next)), 60s)) << net.Logs();
    const bool grew = Within(180s, [&] { return AllHold(dirs, 18, next.hash()); });
    ASSERT_TRUE(grew) << net.Logs();
    for (const std::string& dir : dirs) {
        const auto view = Peek(dir, 19);
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->hashes.at(17), std::vector<std::string>{winner.hash()}) << dir;
    }

    // Three siblings at 19, timed alike (a few seconds ahead, so that all
    // three are still fresh when the last comes): the worst of them
    // straight from the packager to three nodes, which send it on to the
    // fourth; once node 0 holds it, the middle one the same way, which
    // displaces it and is pushed; then the best to node 0 only, from a
    // sender that is not the packager. Node 0 pushes it again, since it
    // displaced the block it pushed there before, and every node ends with
    // it.
    const auto [change18, value18] = ChangeOf(next.txs(0));
    const uint64_t payAt = NowUs() - kSecond;
    const uint64_t at = payAt + 5 * kSecond;
    std::vector<CBlock> sib;
    for (uint64_t amount : {1000, 2000, 3000})
        sib.push_back(liar.Block(19, next.hash(), at, liar.Pay(change18, value18, amount, payAt), 14));
    std::sort(sib.begin(), sib.end(), [](const CBlock& x, const CBlock& y) { return x.hash() < y.hash(); });
    const CBlock& best = sib[0];
    const CBlock& middle = sib[1];
    const CBlock& worst = sib[2];
    ASSERT_TRUE(toRest->WaitForOutput(Order(*toRest, liar.Broadcast(worst)), 60s)) << net.Logs();
    ASSERT_TRUE(Within(60s, [&] { return AllHold({dirs[0]}, 19, worst.hash()); })) << net.Logs();
    ASSERT_TRUE(toRest->WaitForOutput(Order(*toRest, liar.Broadcast(middle)), 60s)) << net.Logs();
    ASSERT_TRUE(Within(60s, [&] { return AllHold({dirs[0]}, 19, middle.hash()); })) << net.Logs();
    ASSERT_TRUE(toOne->WaitForOutput(Order(*toOne, liar.Broadcast(best)), 60s)) << net.Logs();
    const bool repushed = Within(180s, [&] { return AllHold(dirs, 19, best.hash()); });
    ASSERT_TRUE(repushed) << "best " << best.hash() << "\n" << net.Logs();
}


// Two spends of one coin at 17, timed alike, each handed by a sender that
// is not their packager to one half of the network. Each node sends on
// the block it stored, so every node meets both and keeps the one with the
// lower hash, whichever it got first; the chain then goes on from it with
// a block handed to one node of the other half only.
TEST_F(SplitBlock, SiblingsHandedToTwoHalvesByOthersThanTheirPackagerSettleAlike) {
    const Liar& liar = *liar_;
    ASSERT_GT(keys.size(), static_cast<size_t>(kNodes + 1));
    NodeProcess* toFirst = Sender({ips[0], ips[1]}, keys.at(kNodes));
    NodeProcess* toSecond = Sender({ips[2], ips[3]}, keys.at(kNodes + 1));
    ASSERT_NE(toFirst, nullptr) << net.Logs();
    ASSERT_NE(toSecond, nullptr) << net.Logs();
    // The half that gets the loser holds the block the nodes must give up.
    CBlock winner;
    ASSERT_TRUE(HandSiblings(*toFirst, *toSecond, winner));

    const auto [change, changeValue] = ChangeOf(winner.txs(0));
    const uint64_t now = NowUs();
    const CBlock next = liar.Block(18, winner.hash(), now, liar.Pay(change, changeValue, 1000, now - kSecond), 14);
    NodeProcess* toOne = Sender({ips[3]}, keys.at(kNodes + 2));
    ASSERT_NE(toOne, nullptr) << net.Logs();
    ASSERT_TRUE(toOne->WaitForOutput(Order(*toOne, liar.Broadcast(next)), 60s)) << net.Logs();
    ASSERT_TRUE(Within(180s, [&] { return AllHold(dirs, 18, next.hash()); })) << net.Logs();
}
