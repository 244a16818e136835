// Conflicting blocks held apart by the two sides of a network, where no
// broadcast will ever bring one side the other's block: the nodes start on
// stores that already hold them, on an idle chain, and two registered
// peers that answer no sync request sit beside every node. The side that
// holds the block the order puts first is the smaller one, so no count of
// answers brings the larger side that block. Within a few sync rounds
// every node holds
// the same blocks there (the one the order puts first), sync rounds
// succeed again on every node, and the chain goes on from the winner: a
// block built on it, handed to one node of the side that gave its own
// block up, reaches every node.
//
//  - one height: two blocks at 17 spending one coin, the earlier on three
//    nodes, the later on seven;
//  - two heights: a block at 17 on two nodes, and on three nodes a block
//    at 18 spending the same coin, built on a sibling at 17 that every
//    node holds: the one at 17 comes first, and the one at 18 goes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "block.pb.h"
#include "tests/attack/forger.h"
#include "tests/attack/owner_liar.h"
#include "tests/attack/split_net.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/test_chain.h"
#include "utils/accounts/account.h"

namespace splitsync {
namespace {

using namespace zavtest;
namespace fs = std::filesystem;

// Rounds 5 s apart, each waiting at most 10 s for the silent peers.
const std::string kRounds = kQuickSyncRounds + "; export ZAV_TEST_SYNC_WAIT_S=10";
// A few rounds, on a busy machine.
constexpr auto kFewRounds = std::chrono::seconds(300);

class SplitSync : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef ZAV_TEST_GENESIS
        GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
    }
    void TearDown() override {
        for (auto& peer : silent_)
            if (peer) peer->Write("quit\n");
        net_.KillAll();
    }

    // Starts `nodes` nodes on the main chain to 16 and then `first` (the
    // last `holding` of them) or `rest` (the others), each listing the
    // others, with two silent registered peers beside every node. Those
    // holding `rest` start first, so that no round of theirs counts more
    // of the others than their share.
    void Start(int nodes, int holding, const std::vector<CBlock>& first, const std::vector<CBlock>& rest) {
        for (int i = 0; i < nodes; ++i) {
            dirs_.push_back(SyncNet::Dir("split-sync"));
            std::vector<CBlock> blocks(chains_.Main().begin(), chains_.Main().begin() + 16);
            for (const CBlock& b : i >= nodes - holding ? first : rest) blocks.push_back(b);
            WriteStore(dirs_.back(), blocks);
            InstallKey(dirs_.back(), keys_.at(i));
        }
        InDir(dirs_[0], [&] { nodeKey_ = Account(fs::path(keys_[0]).stem().string()); });
        liar_ = std::make_unique<Liar>(nodeKey_);
        ASSERT_TRUE(net_.ok());
        ips_ = net_.StartPeers(dirs_, kRounds);
        ASSERT_EQ(ips_.size(), dirs_.size()) << net_.Logs();
        for (const std::string& ip : ips_)
            ASSERT_TRUE(Within(180s, [&] { return ListsAll(net_.lan(), ip, ips_); })) << ip << "\n" << net_.Logs();
        for (auto& peer : silent_) {
            peer = StartSender(net_.lan(), ips_, 16);
            ASSERT_NE(peer, nullptr) << net_.Logs();
        }
    }

    // Every node logs a sync round that succeeded after what it logged so
    // far.
    bool RoundsSucceedFromNow() {
        std::vector<size_t> from;
        for (const std::string& dir : dirs_) from.push_back(NodeLog(dir).size());
        return Within(kFewRounds, [&] {
            for (size_t i = 0; i < dirs_.size(); ++i)
                if (NodeLog(dirs_[i]).find("RunNewSyncOnce sync return: 0", from[i]) == std::string::npos)
                    return false;
            return true;
        });
    }

    // A block at `height` on `parent` spending the change of its payment,
    // handed to the first node only (one of the side that gave its block
    // up): true once every node holds it at the top.
    bool ChainGoesOnFrom(const CBlock& parent) {
        const auto [change, value] = ChangeOf(parent.txs(0));
        const uint64_t now = NowUs();
        const uint64_t height = static_cast<uint64_t>(parent.height()) + 1;
        const CBlock next = liar_->Block(height, parent.hash(), now, liar_->Pay(change, value, 1000, now - kSecond), 14);
        const std::unique_ptr<NodeProcess> sender = StartSender(net_.lan(), {ips_.front()}, 16);
        if (!sender || !sender->WaitForOutput(Order(*sender, liar_->Broadcast(next)), 60s)) return false;
        const bool reached = Within(kFewRounds, [&] { return AllHold(dirs_, height, next.hash()); });
        sender->Write("quit\n");
        return reached;
    }

    // The main chain to 17; the nodes start on it to 16.
    const Chains chains_{17};
    const std::vector<std::string> keys_ = GenesisRecipientKeys();
    std::vector<std::string> dirs_;
    std::vector<std::string> ips_;
    Account nodeKey_;
    std::unique_ptr<Liar> liar_;
    SyncNet net_;
    std::unique_ptr<NodeProcess> silent_[2];
};

TEST_F(SplitSync, ConflictingBlocksOfOneHeightHeldApartSettleOnTheEarlierOnEveryNode) {
    // Both spend the owner's change of 16; the rival is 1 ms earlier.
    const CBlock earlier = chains_.Rival(17);
    const CBlock& later = chains_.At(17);
    ASSERT_LT(earlier.time(), later.time());
    // Three of ten nodes hold the earlier: a node of the other seven counts
    // answers of 7 of its 9 peers (its wait for 80 % of them), too few of
    // which list the earlier for the quorum (5 of 7) or most of them.
    ASSERT_NO_FATAL_FAILURE(Start(10, 3, {earlier}, {later}));

    ASSERT_TRUE(Within(kFewRounds, [&] { return AllHold(dirs_, 17, earlier.hash()); }))
        << "earlier " << earlier.hash() << "\n" << net_.Logs();
    ASSERT_TRUE(RoundsSucceedFromNow()) << net_.Logs();
    ASSERT_TRUE(ChainGoesOnFrom(earlier)) << net_.Logs();
}

TEST_F(SplitSync, ABlockAndAConflictingOneAHeightAboveHeldApartSettleOnTheLowerOnEveryNode) {
    // Every node holds an empty block at 17; two nodes hold beside it a
    // block at 17 spending the owner's change of 16, the others a block at
    // 18 on the empty one spending it too.
    const auto [coin, value] = chains_.ChangeOf(16);
    const CBlock base = chains_.Empty(17, chains_.At(16).hash(), chains_.At(16).time() + 5 * kSecond);
    const CBlock& lower = chains_.At(17);
    const CBlock above = chains_.Extend(base, coin, value, 1, 1).front();
    ASSERT_EQ(above.height(), 18);
    ASSERT_NO_FATAL_FAILURE(Start(5, 2, {base, lower}, {base, above}));

    ASSERT_TRUE(Within(kFewRounds, [&] { return AllHoldAt(dirs_, 17, 17, {base.hash(), lower.hash()}); }))
        << "lower " << lower.hash() << " above " << above.hash() << "\n" << net_.Logs();
    ASSERT_TRUE(RoundsSucceedFromNow()) << net_.Logs();
    ASSERT_TRUE(ChainGoesOnFrom(lower)) << net_.Logs();
}

}  // namespace
}  // namespace splitsync
