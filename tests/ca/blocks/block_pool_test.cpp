// Intake of the block pool and its pass: duplicates, refused and
// conflicting broadcasts, blocks waiting for their previous block,
// rollbacks by age, each queued block's own save type, and the timers.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_pool.h"
#include "ca/rules/clock.h"
#include "common/global.h"
#include "tests/ca/blocks/pool_fixture.h"
#include "utils/accounts/hash.h"
#include "tests/harness/wait.h"

namespace pooltest {
namespace {
using global::ca::SaveType;

class BlockPool : public PoolTest {
protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        AddPeers(1, 1);  // a chain height to pass with
    }
    BlockCacheMap Set(const std::vector<CBlock>& blocks)
    {
        BlockCacheMap map;
        for (const CBlock& b : blocks) map[static_cast<uint64_t>(b.height())].insert(b);
        return map;
    }
};

TEST_F(BlockPool, BroadcastTwiceIsQueuedOnceAndATrueStatusSticks)
{
    const CBlock block = Genuine(mint_, {Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond)}, kT0 + 2 * kSecond);
    BlockHelper& pool = PoolAccess::Pool();
    pool.AddBroadcastBlock(block, false);
    pool.AddBroadcastBlock(block, false);
    ASSERT_EQ(PoolAccess::Broadcast().size(), 1u);
    EXPECT_FALSE(PoolAccess::Status().at(block.hash()).first);
    // A copy of a recorded hash is not checked again: one with a failing
    // signature sets the status it brings and takes no place.
    CBlock spoiled = block;
    spoiled.mutable_sign(1)->set_sign(spoiled.sign(2).sign());
    pool.AddBroadcastBlock(spoiled, true);
    ASSERT_EQ(PoolAccess::Broadcast().size(), 1u);
    EXPECT_EQ(PoolAccess::Broadcast().begin()->SerializeAsString(), block.SerializeAsString());
    EXPECT_TRUE(PoolAccess::Status().at(block.hash()).first);
    pool.AddBroadcastBlock(block, false);
    EXPECT_TRUE(PoolAccess::Status().at(block.hash()).first);

    pool.Process();
    EXPECT_TRUE(Stored(block.hash()));
    EXPECT_EQ(Top(), 2u);
    EXPECT_TRUE(PoolAccess::Broadcast().empty());
}

TEST_F(BlockPool, ForgedFarAheadOrLateBroadcastIsNeverQueuedAndOneTimedAheadWaitsForItsTime)
{
    const CTransaction tx = Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond);
    const CBlock good = Genuine(mint_, {tx}, kT0 + 2 * kSecond);

    CBlock changed = good;  // a changed byte: the hash no longer recomputes
    changed.set_time(good.time() + 1);
    CBlock forged = good;  // signature 3 made over something else
    forged.mutable_sign(3)->set_sign(forged.sign(4).sign());
    CBlock outsider = Genuine(mint_, {tx}, kT0 + 2 * kSecond);  // signer 14 signed no transaction
    {
        std::vector<const Account*> signers{&blockfix::Key(1)};
        for (int i = 0; i < 13; ++i) signers.push_back(&blockfix::Key(200 + i));
        signers.push_back(&blockfix::Key(999));
        blockfix::Seal(outsider, signers);
    }
    CBlock wrong_packager = Genuine(mint_, {tx}, kT0 + 2 * kSecond, 3);
    CBlock sixteen = good;  // one signer signs twice
    *sixteen.add_sign() = good.sign(5);
    const uint64_t now = ca_clock::Now();
    const CBlock far_ahead = Genuine(mint_, {tx}, now + 61 * kSecond);
    const CBlock late = Genuine(mint_, {tx}, now - 61 * kSecond);

    for (const CBlock* block :
         std::vector<const CBlock*>{&changed, &forged, &outsider, &wrong_packager, &sixteen, &far_ahead, &late})
    {
        PoolAccess::Pool().AddBroadcastBlock(*block, true);
        EXPECT_TRUE(PoolAccess::Broadcast().empty());
        EXPECT_TRUE(PoolAccess::Status().empty());
        EXPECT_TRUE(PoolAccess::Pending().empty());
    }

    // Timed ahead, but not further than a block may wait: taken, and saved
    // once this node's clock is no more than 5 s behind its time.
    const CBlock ahead =
        Genuine(mint_, {Pay(1, Funded(1), kCoins, 2, 10, now + 58 * kSecond)}, now + 59 * kSecond);
    PoolAccess::Pool().AddBroadcastBlock(ahead, true);
    EXPECT_EQ(PoolAccess::Broadcast().size(), 1u);
    PoolAccess::Pool().Process();
    EXPECT_FALSE(Stored(ahead.hash()));
    EXPECT_EQ(PoolAccess::HashPending().count(ahead.hash()), 1u);
    SetNow(ahead.time() - ca_clock::kMaxAhead - 1);
    PoolAccess::Pool().Process();
    EXPECT_FALSE(Stored(ahead.hash()));
    SetNow(ahead.time() - ca_clock::kMaxAhead);
    PoolAccess::Pool().Process();
    EXPECT_TRUE(Stored(ahead.hash()));
    EXPECT_TRUE(PoolAccess::HashPending().empty());
}

// A block lost in the order is remembered, whatever the clock says, until
// it stands so far below the top that no block could come before it: the
// broadcast intake takes no copy of it meanwhile.
TEST_F(BlockPool, ALostBlockIsRememberedUntilItFallsOutOfReach)
{
    const CBlock block = Genuine(mint_, {Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond)}, kT0 + 2 * kSecond);
    PoolAccess::RecordDoubleSpend(block);
    PoolAccess::Pool().AddBroadcastBlock(block, true);
    EXPECT_TRUE(PoolAccess::Broadcast().empty());

    SetNow(block.time() + 3600 * kSecond);
    PoolAccess::Pool().Process();
    EXPECT_EQ(PoolAccess::DoubleSpend().count(block.hash()), 1u);

    GrowTo(static_cast<uint64_t>(block.height()) + BlockHelper::kLostBelowTop);
    PoolAccess::Pool().Process();
    EXPECT_EQ(PoolAccess::DoubleSpend().count(block.hash()), 1u) << "at the edge of the reach";
    GrowTo(Top() + 1);
    PoolAccess::Pool().Process();
    EXPECT_TRUE(PoolAccess::DoubleSpend().empty());
}

// Conflicting broadcasts all stay queued, whatever order they came in; the
// pass saves the one first in the order (the earlier, at equal times the
// lower hash), however old, and the others lose to it.
TEST_F(BlockPool, ConflictingBroadcastsAllWaitAndThePassSavesTheFirstInTheOrder)
{
    const uint64_t time = kT0 + 2 * kSecond;
    const uint64_t earlier = time - kSecond;
    BlockHelper& pool = PoolAccess::Pool();
    auto queue = [&](const std::vector<const CBlock*>& blocks) {
        for (const CBlock* b : blocks) pool.AddBroadcastBlock(*b, false);
        ASSERT_EQ(PoolAccess::Broadcast().size(), blocks.size());
    };

    const CBlock first = Genuine(mint_, {Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond)}, earlier);
    const CBlock later = Genuine(mint_, {Pay(1, Funded(1), kCoins, 4, 10, kT0 + kSecond)}, time + 1);
    const CBlock middle = Genuine(mint_, {Pay(1, Funded(1), kCoins, 5, 11, kT0 + kSecond)}, time);
    SetNow(time + 50 * kSecond);
    queue({&middle, &later, &first});
    pool.Process();
    EXPECT_TRUE(Stored(first.hash())) << LogText();
    EXPECT_FALSE(Stored(later.hash()));
    EXPECT_FALSE(Stored(middle.hash()));
    EXPECT_EQ(PoolAccess::DoubleSpend().count(later.hash()), 1u);
    EXPECT_EQ(PoolAccess::DoubleSpend().count(middle.hash()), 1u);

    // Equal times: the lower hash is saved, whichever came first.
    const CBlock queued = Genuine(mint_, {Pay(2, Funded(2), kCoins, 5, 12, kT0 + kSecond)}, time, 2);
    const CBlock one = Genuine(mint_, {Pay(2, Funded(2), kCoins, 5, 13, kT0 + kSecond)}, earlier, 2);
    const CBlock tie = Genuine(mint_, {Pay(2, Funded(2), kCoins, 3, 10, kT0 + kSecond)}, earlier, 2);
    queue({&queued, &tie, &one});
    pool.Process();
    const bool tie_wins = tie.hash() < one.hash();
    EXPECT_EQ(Stored(tie.hash()), tie_wins) << LogText();
    EXPECT_EQ(Stored(one.hash()), !tie_wins);
    EXPECT_FALSE(Stored(queued.hash()));
}

TEST_F(BlockPool, BlockWithoutItsPreviousWaitsAndIsFetchedOnlyUpToThreeAboveTheTop)
{
    // Top is 1: a block at 4 has its previous block asked for, one at 5 not.
    const CBlock at4 = Spending(4, getsha256hash("unknown 3"), 1, kT0 + 5 * kSecond);
    const CBlock at5 = Spending(5, getsha256hash("unknown 4"), 1, kT0 + 6 * kSecond);
    PoolAccess::Pool().AddBroadcastBlock(at4, false);
    PoolAccess::Pool().AddBroadcastBlock(at5, false);
    EXPECT_TRUE(PoolAccess::Broadcast().empty());
    ASSERT_EQ(PoolAccess::Pending().count(4), 1u);
    ASSERT_EQ(PoolAccess::Pending().count(5), 1u);
    EXPECT_EQ(PoolAccess::Pending().at(4).begin()->first, at4.prevhash());
    ASSERT_EQ(PoolAccess::Missing().size(), 1u);
    EXPECT_EQ(PoolAccess::Missing().begin()->hash, at4.prevhash());
    EXPECT_FALSE(*PoolAccess::Missing().begin()->tx_or_block_);

    // A height keeps at most 100 waiting blocks.
    for (int i = 0; i < 120; ++i)
    {
        PoolAccess::Pool().AddBroadcastBlock(
            Spending(6, getsha256hash("p" + std::to_string(i)), 1, kT0 + kSecond + static_cast<uint64_t>(i)), false);
    }
    EXPECT_EQ(PoolAccess::Pending().at(6).size(), 100u);
}

// The duplicate record of a block lives 60 s from the block's time; a
// block still waiting past that stays charged to the peer that sent it,
// never to this node's own share (which never gives way), until it waits
// nowhere.
TEST_F(BlockPool, AWaitingBlockStaysChargedToItsSenderOnceItsDuplicateRecordExpires)
{
    const CBlock orphan = Spending(4, getsha256hash("unknown 3"), 1, kT0 + kSecond);
    const CBlock gone = Spending(5, getsha256hash("unknown 4"), 1, kT0 + kSecond);
    for (const CBlock& block : {orphan, gone}) PoolAccess::Pool().AddBroadcastBlock(block, false, "10.0.0.7");
    ASSERT_EQ(PoolAccess::Pending().count(4), 1u);
    PoolAccess::StopWaiting(gone);
    EXPECT_EQ(PoolAccess::ChargedTo(orphan), "10.0.0.7");

    SetNow(kT0 + 62 * kSecond);
    PoolAccess::Pool().Process();
    ASSERT_EQ(PoolAccess::Status().count(orphan.hash()), 0u);
    ASSERT_EQ(PoolAccess::Pending().count(4), 1u);
    EXPECT_EQ(PoolAccess::ChargedTo(orphan), "10.0.0.7");
    EXPECT_EQ(PoolAccess::ChargedTo(gone), "");  // waits nowhere: nothing kept

    PoolAccess::StopWaiting(orphan);
    PoolAccess::Pool().Process();
    EXPECT_EQ(PoolAccess::ChargedTo(orphan), "");
}

TEST_F(BlockPool, WhatPeersFeedIsBoundedInCountBytesAndHeight)
{
    BlockHelper& pool = PoolAccess::Pool();
    const CTransaction tx = Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond);
    std::vector<const Account*> signers{&blockfix::Key(1)};
    const std::vector<const Account*> flow = blockfix::FlowSigners();
    signers.insert(signers.end(), flow.begin(), flow.begin() + 14);
    // A genuine block at the height on an unknown previous block, carrying
    // `filler` bytes of data.
    const auto waiting = [&](uint64_t height, int salt, size_t filler) {
        CBlock block = Genuine(height, getsha256hash("unknown " + std::to_string(salt)), {tx},
                               kT0 + 2 * kSecond + static_cast<uint64_t>(salt));
        block.set_data(std::string(filler, 'd'));
        blockfix::Seal(block, signers);
        return block;
    };

    // Top 1: a block waits for its previous one up to 1000 above the top.
    pool.AddBroadcastBlock(waiting(1001, 1, 0), false);
    pool.AddBroadcastBlock(waiting(1002, 2, 0), false);
    EXPECT_EQ(PoolAccess::Pending().count(1001), 1u);
    EXPECT_EQ(PoolAccess::Pending().count(1002), 0u);

    // A block larger than the rules allow is taken by no intake.
    const CBlock oversized = waiting(5, 3, ca_algorithm::kMaxBlockSize);
    ASSERT_GT(oversized.ByteSizeLong(), ca_algorithm::kMaxBlockSize);
    pool.AddBroadcastBlock(oversized, false);
    pool.AddMissingBlock(oversized);
    pool.AddSeekBlock({{oversized, "asked"}});
    EXPECT_EQ(PoolAccess::Status().count(oversized.hash()), 0u);
    EXPECT_EQ(PoolAccess::Pending().count(5), 0u);
    EXPECT_TRUE(PoolAccess::UtxoMissing().empty());
    EXPECT_TRUE(PoolAccess::HashPending().empty());

    // Waiting blocks of 900 kB: the pending heights hold at most 64 MiB.
    const size_t big = 900000;
    size_t pending_bytes = 0;
    for (int i = 0; i < 80; ++i)
    {
        const CBlock block = waiting(10 + static_cast<uint64_t>(i), 100 + i, big);
        pool.AddBroadcastBlock(block, false);
        if (PoolAccess::Pending().count(block.height()) > 0) pending_bytes += block.ByteSizeLong();
    }
    EXPECT_LE(pending_bytes, BlockHelper::kMaxPendingBytes);
    EXPECT_GT(pending_bytes, BlockHelper::kMaxPendingBytes - 2 * big);
    EXPECT_LT(PoolAccess::Pending().size(), 80u);

    // Blocks waiting for something missing: at most 1000, and at most
    // 64 MiB of them.
    BlockHelper::SeekBlocks small;
    for (int i = 0; i < 1001; ++i) small.push_back({waiting(7, 10000 + i, 0), "asked"});
    pool.AddSeekBlock(small);
    EXPECT_EQ(PoolAccess::HashPending().size(), BlockHelper::kMaxHashPendingBlocks);
    {
        std::lock_guard<std::mutex> lock(PoolAccess::PoolMutex());
        PoolAccess::HashPending().clear();
    }
    SetNow(kT0 + 120 * kSecond);
    pool.Process();  // an empty map starts its byte count afresh
    BlockHelper::SeekBlocks heavy;
    for (int i = 0; i < 80; ++i) heavy.push_back({waiting(7, 20000 + i, big), "asked"});
    pool.AddSeekBlock(heavy);
    EXPECT_EQ(PoolAccess::HashPending().size(), BlockHelper::kMaxHashPendingBytes / heavy.front().first.ByteSizeLong());

    // Lost double spends: at most 1000 and 32 MiB.
    for (int i = 0; i < 1001; ++i)
    {
        CBlock block;
        block.set_hash(getsha256hash("lost " + std::to_string(i)));
        PoolAccess::RecordDoubleSpend(block);
    }
    EXPECT_EQ(PoolAccess::DoubleSpend().size(), BlockHelper::kMaxDoubleSpendBlocks);

    // Broadcast blocks seen: a full record refuses a new block.
    for (size_t i = PoolAccess::Status().size(); i < BlockHelper::kMaxBroadcastStatus; ++i)
        PoolAccess::Status()[getsha256hash("seen " + std::to_string(i))] = {false, ca_clock::Now() + 100 * kSecond};
    const CBlock fresh = Genuine(mint_, {tx}, kT0 + 200 * kSecond);
    pool.AddBroadcastBlock(fresh, false);
    EXPECT_EQ(PoolAccess::Status().count(fresh.hash()), 0u);
    EXPECT_TRUE(PoolAccess::Broadcast().empty());
}

// A stranger's block (its own packager and flow signers, none of them a
// qualified node here) takes no place in any table, on a stored parent or
// an unknown one; a sender of genuine blocks holds at most its share of
// the blocks waiting for their previous block, and another sender still
// finds room.
TEST_F(BlockPool, AStrangersBlockTakesNoPlaceAndASenderOnlyItsShare)
{
    BlockHelper& pool = PoolAccess::Pool();
    std::vector<Account> keys(20);
    std::vector<const Account*> flow;
    for (size_t i = 1; i < keys.size(); ++i) flow.push_back(&keys[i]);
    const CTransaction own = blockfix::Transfer(keys[0], Funded(1), kCoins, keys[1].GetBase58(), 10,
                                                kT0 + kSecond, flow);
    std::vector<const Account*> signers{&keys[0]};
    signers.insert(signers.end(), flow.begin(), flow.begin() + 14);
    // Transactions of the stranger's each carrying one flow signature, by a
    // key of its making: the block's signers are all among the flow signers
    // it names, yet none is a qualified node.
    std::vector<CTransaction> rings;
    for (int j = 1; j <= 14; ++j)
    {
        CTransaction ring = blockfix::Transfer(keys[0], getsha256hash("ring " + std::to_string(j)), kCoins,
                                               keys[1].GetBase58(), 10, kT0 + kSecond, {});
        ring.mutable_verifysign(0)->set_pub(keys[j].GetPubStr());
        std::string sig;
        keys[j].Sign(ring.hash(), sig);
        ring.mutable_verifysign(0)->set_sign(sig);
        rings.push_back(ring);
    }
    for (const auto& [prev, txs] : std::vector<std::pair<std::string, std::vector<CTransaction>>>{
             {mint_.hash(), {own}}, {getsha256hash("nobody holds it"), {own}}, {mint_.hash(), rings},
             {getsha256hash("nobody holds it"), rings}})
    {
        const CBlock stranger = blockfix::MakeBlock(2, prev, kT0 + 2 * kSecond, txs, signers);
        pool.AddBroadcastBlock(stranger, true, "10.0.0.66");
        EXPECT_EQ(PoolAccess::Status().count(stranger.hash()), 0u);
        EXPECT_TRUE(PoolAccess::Broadcast().empty());
        EXPECT_TRUE(PoolAccess::Pending().empty());
        EXPECT_TRUE(PoolAccess::Missing().empty());
        pool.AddSeekBlock({{stranger, stranger.hash()}});
        EXPECT_TRUE(PoolAccess::HashPending().empty());
    }
    EXPECT_NE(LogText().find("names flow signers that are no qualified nodes here"), std::string::npos);

    const CTransaction tx = Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond);
    const auto waiting = [&](int salt) {
        return Genuine(3 + static_cast<uint64_t>(salt % 90), getsha256hash("unknown " + std::to_string(salt)), {tx},
                       kT0 + 2 * kSecond + static_cast<uint64_t>(salt));
    };
    const auto pending = [] {
        size_t n = 0;
        for (const auto& [height, blocks] : PoolAccess::Pending()) n += blocks.size();
        return n;
    };
    for (int i = 0; i < static_cast<int>(BlockHelper::kMaxPendingPerSender) + 10; ++i)
        pool.AddBroadcastBlock(waiting(i), false, "10.0.0.7");
    EXPECT_EQ(pending(), BlockHelper::kMaxPendingPerSender);
    pool.AddBroadcastBlock(waiting(5000), false, "10.0.0.8");
    EXPECT_EQ(pending(), BlockHelper::kMaxPendingPerSender + 1);
}

// Blocks waiting for their previous block, each at a height of its own
// unless told, from the senders named: one sender's flood of a height takes
// only its share of it, and a full height makes room from the address that
// holds the most of it for a sender that holds less, never from this
// node's own blocks.
class BlockPoolWaiting : public BlockPool {
protected:
    // A genuine block at height on an unknown previous block.
    CBlock Orphan(uint64_t height)
    {
        ++salt_;
        return Spending(height, getsha256hash("unknown " + std::to_string(salt_)), 1,
                        kT0 + kSecond + static_cast<uint64_t>(salt_));
    }
    // Sends the block from sender; whether it waits now.
    static bool Send(const CBlock& block, const std::string& sender)
    {
        PoolAccess::Pool().AddBroadcastBlock(block, false, sender);
        return Waits(block);
    }
    static bool Waits(const CBlock& block)
    {
        const auto found = PoolAccess::Pending().find(static_cast<uint64_t>(block.height()));
        if (found == PoolAccess::Pending().end()) return false;
        return std::any_of(found->second.begin(), found->second.end(),
                           [&](const auto& entry) { return entry.second.hash() == block.hash(); });
    }
    static size_t AtHeight(uint64_t height)
    {
        const auto found = PoolAccess::Pending().find(height);
        return found == PoolAccess::Pending().end() ? 0 : found->second.size();
    }
    static size_t Waiting(const std::vector<CBlock>& blocks)
    {
        return static_cast<size_t>(std::count_if(blocks.begin(), blocks.end(), Waits));
    }

private:
    int salt_ = 0;
};

TEST_F(BlockPoolWaiting, AFullHeightMakesRoomFromItsLargestHolderButNeverFromTheNodesOwn)
{
    const size_t share = BlockHelper::kMaxPendingPerHeightPerSender;
    // One sender's 100 blocks at one height: only its share waits.
    std::vector<CBlock> flood;
    for (size_t i = 0; i < BlockHelper::kMaxPendingPerHeight; ++i) flood.push_back(Orphan(5));
    for (const CBlock& block : flood) Send(block, "10.0.0.1");
    EXPECT_EQ(AtHeight(5), share);
    EXPECT_EQ(Waiting(flood), share);

    // Height 6 filled: eight senders at their share, a ninth with the rest.
    std::map<std::string, std::vector<CBlock>> by;
    const auto addr = [](int s) { return "10.0.1." + std::to_string(s); };
    for (int s = 1; s <= 9; ++s)
    {
        while (AtHeight(6) < BlockHelper::kMaxPendingPerHeight && by[addr(s)].size() < share)
        {
            by[addr(s)].push_back(Orphan(6));
            ASSERT_TRUE(Send(by[addr(s)].back(), addr(s)));
        }
    }
    ASSERT_EQ(AtHeight(6), BlockHelper::kMaxPendingPerHeight);
    ASSERT_LT(by[addr(9)].size(), share - 1);

    // An honest child from another sender waits: the first of the largest
    // holders gives up its newest block.
    const CBlock child = Orphan(6);
    EXPECT_TRUE(Send(child, "10.0.2.1"));
    EXPECT_EQ(AtHeight(6), BlockHelper::kMaxPendingPerHeight);
    EXPECT_FALSE(Waits(by[addr(1)].back()));
    EXPECT_EQ(Waiting(by[addr(1)]), share - 1);
    // A sender that would hold as much as the largest after it is refused,
    // and no one gives way for it.
    EXPECT_FALSE(Send(Orphan(6), addr(1)));
    EXPECT_EQ(Waiting(by[addr(1)]), share - 1);
    EXPECT_TRUE(Waits(child));

    // This node's own block takes a place too, and its own blocks never
    // give way: a height full of them refuses every sender.
    const CBlock own = Orphan(6);
    EXPECT_TRUE(Send(own, ""));
    EXPECT_EQ(AtHeight(6), BlockHelper::kMaxPendingPerHeight);
    std::vector<CBlock> owns;
    for (size_t i = 0; i < BlockHelper::kMaxPendingPerHeight; ++i)
    {
        owns.push_back(Orphan(7));
        ASSERT_TRUE(Send(owns.back(), ""));
    }
    EXPECT_FALSE(Send(Orphan(7), "10.0.2.2"));
    EXPECT_FALSE(Send(Orphan(7), ""));
    EXPECT_EQ(Waiting(owns), owns.size());
}

TEST_F(BlockPoolWaiting, EveryHeightTakenMakesRoomFromTheLargestHolder)
{
    // Eight senders at their share each take heights of their own, this
    // node's blocks the rest.
    const size_t share = BlockHelper::kMaxPendingPerSender;
    const auto addr = [](int s) { return "10.0.1." + std::to_string(s); };
    // Heights above the top a block may wait at: all but the lowest taken.
    uint64_t height = 3;
    std::map<std::string, std::vector<CBlock>> by;
    for (int s = 1; s <= 8; ++s)
    {
        for (size_t i = 0; i < share; ++i)
        {
            by[addr(s)].push_back(Orphan(height++));
            ASSERT_TRUE(Send(by[addr(s)].back(), addr(s)));
        }
    }
    std::vector<CBlock> owns;
    while (PoolAccess::Pending().size() < BlockHelper::kMaxPendingHeights)
    {
        owns.push_back(Orphan(height++));
        ASSERT_TRUE(Send(owns.back(), ""));
    }
    ASSERT_LE(height, 1002u);
    EXPECT_FALSE(Send(Orphan(2), addr(1)));  // at its share

    // A child from another sender at the free height: a largest holder
    // gives up its newest block, and its height comes free.
    const CBlock child = Orphan(2);
    EXPECT_TRUE(Send(child, "10.0.2.1"));
    EXPECT_EQ(PoolAccess::Pending().size(), BlockHelper::kMaxPendingHeights);
    EXPECT_FALSE(Waits(by[addr(1)].back()));
    EXPECT_EQ(Waiting(by[addr(1)]), share - 1);
    // This node's own block gets in the same way at the height freed; its
    // own never give way.
    EXPECT_TRUE(Send(Orphan(static_cast<uint64_t>(by[addr(1)].back().height())), ""));
    EXPECT_EQ(Waiting(by[addr(2)]), share - 1);
    EXPECT_EQ(Waiting(owns), owns.size());
}

TEST_F(BlockPoolWaiting, FullBytesMakeRoomFromTheLargestHolderButNeverFromTheNodesOwn)
{
    std::vector<const Account*> signers{&blockfix::Key(1)};
    const std::vector<const Account*> flow = blockfix::FlowSigners();
    signers.insert(signers.end(), flow.begin(), flow.begin() + 14);
    uint64_t height = 10;
    const auto heavy = [&] {
        CBlock block = Orphan(height++);
        block.set_data(std::string(900000, 'd'));
        blockfix::Seal(block, signers);
        return block;
    };
    // This node's own blocks hold most of the bytes; one sender files no
    // more than its share of bytes.
    std::vector<CBlock> owns;
    const size_t size = heavy().ByteSizeLong();
    const size_t own_count = (BlockHelper::kMaxPendingBytes - BlockHelper::kMaxPendingBytesPerSender) / size - 1;
    for (size_t i = 0; i < own_count; ++i)
    {
        owns.push_back(heavy());
        ASSERT_TRUE(Send(owns.back(), ""));
    }
    std::vector<CBlock> flood;
    for (int i = 0; i < 20; ++i) flood.push_back(heavy());
    for (const CBlock& block : flood) Send(block, "10.0.0.1");
    const size_t per_sender = BlockHelper::kMaxPendingBytesPerSender / size;
    ASSERT_EQ(Waiting(flood), per_sender);

    // Full: an honest sender's blocks wait, the largest holder giving up
    // its newest, and so does this node's own block.
    std::vector<CBlock> honest;
    for (int i = 0; i < 3; ++i)
    {
        honest.push_back(heavy());
        EXPECT_TRUE(Send(honest.back(), "10.0.2.1"));
    }
    const CBlock own = heavy();
    EXPECT_TRUE(Send(own, ""));
    const size_t flood_left = Waiting(flood);
    EXPECT_LT(flood_left, per_sender);
    EXPECT_TRUE(Waits(flood.front()));
    EXPECT_FALSE(Waits(flood[per_sender - 1]));
    EXPECT_EQ(Waiting(owns), owns.size());
    size_t held = 0;
    for (const auto& [h, blocks] : PoolAccess::Pending())
        for (const auto& entry : blocks) held += entry.second.ByteSizeLong();
    EXPECT_LE(held, BlockHelper::kMaxPendingBytes);
}

TEST_F(BlockPool, OnlyRollbackBlocksOlderThanSixtySecondsAreRolledBack)
{
    const CBlock b2 = Genuine(mint_, {}, kT0 + 10 * kSecond);
    StoreDirect(b2);
    const CBlock b3 = Genuine(b2, {}, kT0 + 20 * kSecond);
    StoreDirect(b3);
    SetNow(b2.time() + 61 * kSecond);  // b3 is 51 s old
    PoolAccess::Pool().AddRollbackBlock(Set({b3}));
    PoolAccess::Pool().Process();
    EXPECT_TRUE(Stored(b3.hash()));
    EXPECT_TRUE(PoolAccess::RollbackQueue().empty());

    SetNow(b3.time() + 59 * kSecond);
    PoolAccess::Pool().AddRollbackBlock(Set({b3}));
    PoolAccess::Pool().Process();
    EXPECT_TRUE(Stored(b3.hash()));

    SetNow(b3.time() + 61 * kSecond);
    PoolAccess::Pool().AddRollbackBlock(Set({b3}));
    PoolAccess::Pool().Process();
    EXPECT_FALSE(Stored(b3.hash()));
    EXPECT_TRUE(Stored(b2.hash()));
    EXPECT_EQ(Top(), 2u);
}

TEST_F(BlockPool, EachQueuedSyncBlockKeepsItsOwnSaveType)
{
    // Every save type runs the full check: a block whose flow signers hold
    // no stake is refused from zero as by new sync.
    const std::vector<const Account*> unstaked_flow = blockfix::FlowSigners(300);
    std::vector<const Account*> unstaked_signers{&blockfix::Key(1)};
    unstaked_signers.insert(unstaked_signers.end(), unstaked_flow.begin(), unstaked_flow.begin() + 14);
    const CBlock unstaked = blockfix::MakeBlock(
        2, mint_.hash(), kT0 + 2 * kSecond,
        {blockfix::Transfer(blockfix::Key(1), Funded(1), kCoins, blockfix::Key(2).GetBase58(), 10, kT0 + kSecond,
                            unstaked_flow)},
        unstaked_signers);
    for (SaveType type : {SaveType::SyncFromZero, SaveType::SyncNormal})
    {
        PoolAccess::Pool().AddSyncBlock(Set({unstaked}), type);
        PoolAccess::Pool().Process();
        EXPECT_FALSE(Stored(unstaked.hash())) << static_cast<int>(type);
    }

    // Genuine blocks of both types queued together are saved in one pass.
    const CBlock from_zero = Genuine(mint_, {Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond)}, kT0 + 2 * kSecond);
    const CBlock new_sync = Genuine(from_zero, {Pay(2, Funded(2), kCoins, 3, 10, kT0 + 3 * kSecond)},
                                    kT0 + 4 * kSecond, 2);
    PoolAccess::Pool().AddSyncBlock(Set({from_zero}), SaveType::SyncFromZero);
    PoolAccess::Pool().AddSyncBlock(Set({new_sync}), SaveType::SyncNormal);
    PoolAccess::Pool().Process();
    EXPECT_TRUE(Stored(from_zero.hash()));
    EXPECT_TRUE(Stored(new_sync.hash()));

    // A forged from-zero block is refused as well.
    CBlock forged = Spending(from_zero, 3, kT0 + 5 * kSecond);
    forged.mutable_sign(1)->set_sign(forged.sign(2).sign());
    PoolAccess::Pool().AddSyncBlock(Set({forged}), SaveType::SyncFromZero);
    PoolAccess::Pool().Process();
    EXPECT_FALSE(Stored(forged.hash()));

    // After stopSaveBlock synced blocks are no longer saved.
    const CBlock next = Spending(from_zero, 4, kT0 + 6 * kSecond);
    PoolAccess::Pool().stopSaveBlock();
    PoolAccess::Pool().AddSyncBlock(Set({next}), SaveType::SyncFromZero);
    PoolAccess::Pool().Process();
    EXPECT_FALSE(Stored(next.hash()));
}

TEST_F(BlockPool, PassWithoutChainHeightSavesNothing)
{
    MagicSingleton<PeerNode>::DesInstance();
    const CBlock block = Spending(mint_, 1, kT0 + 2 * kSecond);
    PoolAccess::Pool().AddBroadcastBlock(block, false);
    PoolAccess::Pool().Process();
    EXPECT_FALSE(Stored(block.hash()));
    EXPECT_NE(LogText().find("fail to get chain height"), std::string::npos);
    EXPECT_TRUE(PoolAccess::Broadcast().empty());
}

TEST_F(BlockPool, TimersRunThePassUntilStopped)
{
    ca_clock::SetForTest({});  // the timer thread reads the real clock
    const uint64_t now = ca_clock::Now();
    const CBlock block = Spending(mint_, 1, now);
    PoolAccess::Pool().AddBroadcastBlock(block, false);
    StartBlockPoolTimers();
    EXPECT_TRUE(zavtest::WaitUntil([&] { return Stored(block.hash()); }));
    StopBlockPoolTimers();
    EXPECT_TRUE(global::ca::blockpool_timer.IsExpired());
    EXPECT_TRUE(global::ca::seekblock_timer.IsExpired());
    EXPECT_FALSE(PoolAccess::SaveEnabled());

    const CBlock next = Spending(block, 2, now + kSecond);
    PoolAccess::Pool().AddBroadcastBlock(next, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(Stored(next.hash()));
}

}  // namespace
}  // namespace pooltest
