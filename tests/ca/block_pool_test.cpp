// Intake of the block pool and its pass: duplicates, refused and
// conflicting broadcasts, blocks waiting for their previous block,
// rollbacks by age, each queued block's own save type, and the timers.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ca/ca_algorithm.h"
#include "ca/ca_blockhelper.h"
#include "ca/ca_clock.h"
#include "common/global.h"
#include "tests/ca/pool_fixture.h"
#include "utils/hash.h"

namespace {
using namespace pooltest;
using global::ca::SaveType;

// Tests hand blocks to the pool's intake and read its queues through PoolAccess, so an assertion
// made before Process() covers the intake alone, while Stored() and Top() after it show what the
// pass did.
class BlockPool : public PoolTest {
protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        AddPeers(1, 1);  // a chain height to pass with
    }
    // Groups blocks under their own height, the shape AddSyncBlock() and AddRollbackBlock() take:
    // Set({b3}) with b3 at height 3 gives one entry, 3, holding b3.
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
    pool.AddBroadcastBlock(block, true);
    EXPECT_EQ(PoolAccess::Broadcast().size(), 1u);
    EXPECT_TRUE(PoolAccess::Status().at(block.hash()).first);
    // The status came as false, false, true and now false again: a late false must not undo the
    // true.
    pool.AddBroadcastBlock(block, false);
    EXPECT_TRUE(PoolAccess::Status().at(block.hash()).first);

    // Up to here the block is only queued. The pass stores it at height 2, above the mint block at
    // 1, and empties the broadcast queue.
    pool.Process();
    EXPECT_TRUE(Stored(block.hash()));
    EXPECT_EQ(Top(), 2u);
    EXPECT_TRUE(PoolAccess::Broadcast().empty());
}

TEST_F(BlockPool, ForgedOrFarFutureBroadcastIsNeverQueued)
{
    const CTransaction tx = Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond);
    const CBlock good = Genuine(mint_, {tx}, kT0 + 2 * kSecond);

    CBlock changed = good;  // a changed byte: the hash no longer recomputes
    changed.set_time(good.time() + 1);
    CBlock forged = good;  // signature 3 made over something else
    // The bytes copied in are those of signature 4, so entry 3 still names its own signer but
    // carries a signature that another one made.
    forged.mutable_sign(3)->set_sign(forged.sign(4).sign());
    CBlock outsider = Genuine(mint_, {tx}, kT0 + 2 * kSecond);  // signer 14 signed no transaction
    {
        // Key 1 takes place 0, keys 200 to 212 fill places 1 to 13, and key 999 lands in place 14,
        // which makes 15 signers.
        std::vector<const Account*> signers{&blockfix::Key(1)};
        for (int i = 0; i < 13; ++i) signers.push_back(&blockfix::Key(200 + i));
        signers.push_back(&blockfix::Key(999));
        blockfix::Seal(outsider, signers);
    }
    CBlock wrong_packager = Genuine(mint_, {tx}, kT0 + 2 * kSecond, 3);
    const CBlock ahead = Genuine(mint_, {tx}, ca_clock::Now() + 601 * kSecond);

    // A status of true does not help a bad block: it leaves no status entry, and it is not kept
    // waiting as if only its previous block were absent.
    for (const CBlock* block : std::vector<const CBlock*>{&changed, &forged, &outsider, &wrong_packager, &ahead})
    {
        PoolAccess::Pool().AddBroadcastBlock(*block, true);
        EXPECT_TRUE(PoolAccess::Broadcast().empty());
        EXPECT_TRUE(PoolAccess::Status().empty());
        EXPECT_TRUE(PoolAccess::Pending().empty());
    }
    // The same transaction in a block 599 s ahead is queued where 601 s was refused, so the limit
    // lies between the two. It also shows that the refusals above were due to the blocks and not
    // to a pool that takes nothing.
    const CBlock near = Genuine(mint_, {tx}, ca_clock::Now() + 599 * kSecond);
    PoolAccess::Pool().AddBroadcastBlock(near, true);
    EXPECT_EQ(PoolAccess::Broadcast().size(), 1u);
}

TEST_F(BlockPool, DoubleSpendLoserIsRefusedUntilThirtySecondsAfterItsTime)
{
    const CBlock block = Genuine(mint_, {Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond)}, kT0 + 2 * kSecond);
    // The entry is planted directly, so the test does not depend on a pass choosing this block as
    // the loser of a conflict.
    PoolAccess::DoubleSpend().emplace(block.hash(), block);
    PoolAccess::Pool().AddBroadcastBlock(block, true);
    EXPECT_TRUE(PoolAccess::Broadcast().empty());

    // The block's time is kT0 + 2 s, so its entry must survive a pass one tick before kT0 + 32 s
    // and be gone after a pass at exactly kT0 + 32 s.
    SetNow(block.time() + 30 * kSecond - 1);
    PoolAccess::Pool().Process();
    EXPECT_EQ(PoolAccess::DoubleSpend().count(block.hash()), 1u);
    PoolAccess::Pool().AddBroadcastBlock(block, true);
    EXPECT_TRUE(PoolAccess::Broadcast().empty());

    SetNow(block.time() + 30 * kSecond);
    // The pass is what clears the entry, so it runs after the clock has moved and before the block
    // is offered again.
    PoolAccess::Pool().Process();
    EXPECT_TRUE(PoolAccess::DoubleSpend().empty());
    PoolAccess::Pool().AddBroadcastBlock(block, true);
    EXPECT_EQ(PoolAccess::Broadcast().size(), 1u);
}

TEST_F(BlockPool, ConflictingBroadcastsKeepTheLowerOrEarlierOne)
{
    // All four blocks spend the same output of key 1 and differ in payee and block time, so any
    // two of them conflict. With times of +0, +0, +1 and -1 against `time`, the queue holds first,
    // first, first and then earlier.
    const uint64_t time = kT0 + 2 * kSecond;
    const CBlock first = Genuine(mint_, {Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond)}, time);
    const CBlock second = Genuine(mint_, {Pay(1, Funded(1), kCoins, 3, 10, kT0 + kSecond)}, time);
    const CBlock later = Genuine(mint_, {Pay(1, Funded(1), kCoins, 4, 10, kT0 + kSecond)}, time + 1);
    const CBlock earlier = Genuine(mint_, {Pay(1, Funded(1), kCoins, 5, 10, kT0 + kSecond)}, time - 1);
    BlockHelper& pool = PoolAccess::Pool();
    pool.AddBroadcastBlock(first, false);
    pool.AddBroadcastBlock(second, false);  // equal time: the queued one stays
    pool.AddBroadcastBlock(later, false);
    ASSERT_EQ(PoolAccess::Broadcast().size(), 1u);
    EXPECT_EQ(PoolAccess::Broadcast().begin()->hash(), first.hash());
    // The log line carries the first six characters of the hash, which proves that second was the
    // one discarded.
    EXPECT_NE(LogText().find("block " + second.hash().substr(0, 6) + " has conflict, discard!"), std::string::npos);

    pool.AddBroadcastBlock(earlier, false);  // earlier: replaces the queued one
    ASSERT_EQ(PoolAccess::Broadcast().size(), 1u);
    EXPECT_EQ(PoolAccess::Broadcast().begin()->hash(), earlier.hash());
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
    // Waiting blocks are keyed by height and then by the hash of the block they wait for.
    EXPECT_EQ(PoolAccess::Pending().at(4).begin()->first, at4.prevhash());
    ASSERT_EQ(PoolAccess::Missing().size(), 1u);
    EXPECT_EQ(PoolAccess::Missing().begin()->hash, at4.prevhash());
    // The hash asked for is a block's, and the flag that goes with it is false.
    EXPECT_FALSE(*PoolAccess::Missing().begin()->tx_or_block_);

    // A height keeps at most 100 waiting blocks.
    for (int i = 0; i < 120; ++i)
    {
        // Each block names a different previous hash, so none replaces another and the size below
        // counts blocks: of the 120 offered, 100 stay.
        PoolAccess::Pool().AddBroadcastBlock(
            Spending(6, getsha256hash("p" + std::to_string(i)), 1, kT0 + kSecond + static_cast<uint64_t>(i)), false);
    }
    EXPECT_EQ(PoolAccess::Pending().at(6).size(), 100u);
}

TEST_F(BlockPool, OnlyRollbackBlocksOlderThanSixtySecondsAreRolledBack)
{
    const CBlock b2 = Genuine(mint_, {}, kT0 + 10 * kSecond);
    StoreDirect(b2);
    const CBlock b3 = Genuine(b2, {}, kT0 + 20 * kSecond);
    StoreDirect(b3);
    // The clock stands at kT0 + 71 s, where b2 is already 61 s old. Only the age of the queued
    // block itself may count, not that of the block below it.
    SetNow(b2.time() + 61 * kSecond);  // b3 is 51 s old
    PoolAccess::Pool().AddRollbackBlock(Set({b3}));
    PoolAccess::Pool().Process();
    EXPECT_TRUE(Stored(b3.hash()));
    // A block that is too young is dropped from the queue and not held for a later pass, so the
    // set is queued again before each pass below.
    EXPECT_TRUE(PoolAccess::RollbackQueue().empty());

    SetNow(b3.time() + 59 * kSecond);
    PoolAccess::Pool().AddRollbackBlock(Set({b3}));
    PoolAccess::Pool().Process();
    EXPECT_TRUE(Stored(b3.hash()));

    // With 59 s refused and 61 s accepted, the limit is bracketed from both sides. Only b3 goes,
    // and the top falls from 3 to 2.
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
    // The packager is key 1, and the other 14 places go to the flow signers without stake, so the
    // block has its 15 signers and fails on their stake.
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
    // This block builds on from_zero, so the single pass has to save height 2 before height 3
    // although the two were queued with different save types.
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
    // This call has to stay below the saves above, which need saving to be still switched on.
    PoolAccess::Pool().stopSaveBlock();
    PoolAccess::Pool().AddSyncBlock(Set({next}), SaveType::SyncFromZero);
    PoolAccess::Pool().Process();
    EXPECT_FALSE(Stored(next.hash()));
}

TEST_F(BlockPool, PassWithoutChainHeightSavesNothing)
{
    // Dropping the peer table removes the peer that SetUp() added, and with it the pass's source
    // for the chain height.
    MagicSingleton<PeerNode>::DesInstance();
    const CBlock block = Spending(mint_, 1, kT0 + 2 * kSecond);
    PoolAccess::Pool().AddBroadcastBlock(block, false);
    PoolAccess::Pool().Process();
    EXPECT_FALSE(Stored(block.hash()));
    EXPECT_NE(LogText().find("fail to get chain height"), std::string::npos);
    // The pass empties the queue even though it saved nothing, so the block is not retried from
    // there by a later pass.
    EXPECT_TRUE(PoolAccess::Broadcast().empty());
}

TEST_F(BlockPool, TimersRunThePassUntilStopped)
{
    ca_clock::SetForTest({});  // the timer thread reads the real clock
    const CBlock block = Spending(mint_, 1, kT0 + 2 * kSecond);
    PoolAccess::Pool().AddBroadcastBlock(block, false);
    StartBlockPoolTimers();
    // Polls every 10 ms for at most about 3 s and stops as soon as the timer's pass has stored the
    // block.
    for (int i = 0; i < 300 && !Stored(block.hash()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Stored(block.hash()));
    StopBlockPoolTimers();
    EXPECT_TRUE(global::ca::blockpool_timer.IsExpired());
    EXPECT_TRUE(global::ca::seekblock_timer.IsExpired());
    EXPECT_FALSE(PoolAccess::SaveEnabled());

    // The previous block of next is already stored, so waiting for it cannot be why next stays
    // unsaved.
    const CBlock next = Spending(block, 2, kT0 + 3 * kSecond);
    PoolAccess::Pool().AddBroadcastBlock(next, false);
    // Nothing signals that a pass did not happen, so the test can only wait a fixed time before it
    // looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(Stored(next.hash()));
}

}  // namespace
