// Saving blocks from the pool: the checks of each save type, double-spend
// settlement against stored blocks, waiting for missing blocks, waiting
// children, and the rollbacks.
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_pool.h"
#include "ca/rules/clock.h"
#include "common/global.h"
#include "net/peer_node.h"
#include "tests/ca/blocks/pool_fixture.h"
#include "utils/accounts/hash.h"

namespace pooltest {
namespace {
using global::ca::BlockObtainMean;
using global::ca::SaveType;

class SaveRollback : public PoolTest {
protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        AddPeers(1, 1);
    }
    static int Save(const CBlock& block, SaveType type = SaveType::Broadcast,
                    BlockObtainMean mean = BlockObtainMean::Normal)
    {
        std::lock_guard<std::mutex> lock(PoolAccess::PoolMutex());
        return PoolAccess::Pool().SaveBlock(block, type, mean);
    }
};

TEST_F(SaveRollback, StoredBlockGivesZeroAndChangesNothing)
{
    const CBlock b2 = Genuine(mint_, {Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond)}, kT0 + 2 * kSecond);
    ASSERT_EQ(Save(b2), 0);
    EXPECT_EQ(Top(), 2u);
    EXPECT_EQ(Save(b2), 0);
    EXPECT_NE(LogText().find("BlockHelper block " + b2.hash().substr(0, 6) + " already in saved , skip"),
              std::string::npos);
    EXPECT_EQ(Save(mint_, SaveType::SyncNormal), 0);
}

TEST_F(SaveRollback, FarBelowTheTopOnlyFetchedBlocksGoOnToTheSignatureCheck)
{
    GrowTo(53);
    // Height 2 is 51 below the top.
    const CBlock low = Spending(mint_, 1, kT0 + 500 * kSecond);
    SetNow(low.time());
    CBlock forged = low;
    forged.mutable_sign(5)->set_sign(forged.sign(6).sign());
    EXPECT_EQ(Save(forged, SaveType::Broadcast, BlockObtainMean::Normal), -2);
    EXPECT_EQ(Save(forged, SaveType::Broadcast, BlockObtainMean::ByPreHash), -9);
    EXPECT_EQ(Save(forged, SaveType::Broadcast, BlockObtainMean::ByUtxo), -9);
    EXPECT_EQ(Save(low, SaveType::Broadcast, BlockObtainMean::Normal), -2);
    EXPECT_EQ(Save(low, SaveType::Broadcast, BlockObtainMean::ByUtxo), 0);
    EXPECT_TRUE(Stored(low.hash()));
}

TEST_F(SaveRollback, ForgedBlocksAreRefusedByEverySaveType)
{
    const CTransaction tx = Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond);
    const CBlock good = Genuine(mint_, {tx}, kT0 + 2 * kSecond);
    CBlock changed = good;
    changed.mutable_txs(0)->mutable_utxo()->mutable_vout(0)->set_value(11);
    CBlock forged = good;
    forged.mutable_sign(14)->set_sign(forged.sign(0).sign());
    CBlock outsider = good;
    {
        std::vector<const Account*> signers{&blockfix::Key(1)};
        for (int i = 0; i < 14; ++i) signers.push_back(&blockfix::Key(i == 7 ? 777 : 200 + i));
        blockfix::Seal(outsider, signers);
    }
    CBlock fourteen = good;
    fourteen.mutable_sign()->RemoveLast();
    for (SaveType type : {SaveType::Broadcast, SaveType::SyncNormal, SaveType::SyncFromZero})
    {
        for (const CBlock* block : {&changed, &forged, &outsider, &fourteen})
        {
            EXPECT_EQ(Save(*block, type), -9) << static_cast<int>(type);
            EXPECT_FALSE(Stored(block->hash()));
        }
    }
    EXPECT_EQ(Top(), 1u);
    EXPECT_EQ(Save(good, SaveType::SyncFromZero), 0);
}

// Two spends at one height with equal times: the lower hash is kept,
// whichever was stored first, so every node ends with the same one.
TEST_F(SaveRollback, EqualTimeDoubleSpendKeepsTheLowerHash)
{
    const uint64_t time = kT0 + 2 * kSecond;
    const CBlock x = Genuine(mint_, {Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond)}, time);
    const CBlock y = Genuine(mint_, {Pay(1, Funded(1), kCoins, 3, 10, kT0 + kSecond)}, time);
    const CBlock& low = x.hash() < y.hash() ? x : y;
    const CBlock& high = x.hash() < y.hash() ? y : x;
    ASSERT_EQ(Save(high), 0);
    EXPECT_EQ(Save(low), 0);
    EXPECT_TRUE(Stored(low.hash()));
    EXPECT_FALSE(Stored(high.hash()));
    EXPECT_EQ(Save(high), -3);
    EXPECT_TRUE(Stored(low.hash()));
    EXPECT_FALSE(Stored(high.hash()));
    EXPECT_EQ(PoolAccess::DoubleSpend().count(high.hash()), 1u);

    // An earlier block at the same height wins and is saved instead.
    const CBlock earlier = Genuine(mint_, {Pay(1, Funded(1), kCoins, 4, 10, kT0 + kSecond)}, time - 1);
    EXPECT_EQ(Save(earlier), 0);
    EXPECT_TRUE(Stored(earlier.hash()));
    EXPECT_FALSE(Stored(low.hash()));
}

// A stored spender gives way to any block before it in the order that
// spends the same output, at its own height or below, by every road and
// however old, and the blocks built on it go with it; a block after it in
// the order loses. So does a block whose coming would move a stored block
// more than kSettleReach heights above it.
TEST_F(SaveRollback, AStoredSpenderGivesWayToABlockBeforeItInTheOrderWithinTheReach)
{
    const CBlock b2 = Genuine(mint_, {}, kT0 + 2 * kSecond);
    const CBlock spender = Genuine(b2, {Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond)}, kT0 + 3 * kSecond);
    uint64_t amount = 10;
    const auto rival = [&](const CBlock& prev, uint64_t time) {
        return Genuine(prev, {Pay(1, Funded(1), kCoins, 3, ++amount, kT0 + kSecond)}, time);
    };
    const uint64_t reach = BlockHelper::kSettleReach;
    struct Case {
        const char* name;
        CBlock rival;
        uint64_t built_above;  // heights built on the spender
        bool wins;
    };
    const std::vector<Case> cases = {
        {"lower, timed later", rival(mint_, kT0 + 5 * kSecond), 1, true},
        {"same height, earlier, a block built on it", rival(b2, spender.time() - 1), 1, true},
        {"same height, later", rival(b2, spender.time() + 1), 1, false},
        {"same height, earlier, blocks built up to the reach", rival(b2, spender.time() - 1), reach, true},
        {"same height, earlier, blocks built past the reach", rival(b2, spender.time() - 1), reach + 1, false},
    };
    for (const Case& c : cases)
    {
        for (const SaveType road : {SaveType::Broadcast, SaveType::SyncNormal})
        {
            SCOPED_TRACE(std::string(c.name) + (road == SaveType::Broadcast ? ", broadcast" : ", synchronised"));
            Reopen();
            StoreDirect(b2);
            SetNow(kT0 + 4 * kSecond);
            ASSERT_EQ(Save(spender), 0) << LogText();
            std::vector<CBlock> above{spender};
            for (uint64_t i = 0; i < c.built_above; ++i)
            {
                above.push_back(Genuine(above.back(), {}, kT0 + (4 + i) * kSecond));
                StoreDirect(above.back());
            }
            // Long after: age plays no part.
            SetNow(kT0 + 3600 * kSecond);
            EXPECT_EQ(Save(c.rival, road), c.wins ? 0 : -3) << LogText();
            EXPECT_EQ(Stored(c.rival.hash()), c.wins);
            for (const CBlock& b : above) EXPECT_EQ(Stored(b.hash()), !c.wins);
            EXPECT_EQ(PoolAccess::DoubleSpend().count(c.wins ? spender.hash() : c.rival.hash()), 1u);
        }
    }
}

TEST_F(SaveRollback, DoubleSpendOfABlockFailingAnotherCheckRollsNothingBack)
{
    const CBlock b2 = Genuine(mint_, {}, kT0 + 2 * kSecond);
    StoreDirect(b2);
    const CBlock spender = Genuine(b2, {Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond)}, kT0 + 3 * kSecond);
    ASSERT_EQ(Save(spender), 0);

    // Before the spender in the order, but its second transaction spends a
    // transaction this node has never seen: it waits while that is fetched,
    // and the spender stays.
    const std::string unknown = getsha256hash("never seen");
    const CBlock rival = Genuine(b2,
                                 {Pay(1, Funded(1), kCoins, 3, 10, kT0 + kSecond),
                                  Pay(1, unknown, kCoins, 3, 10, kT0 + kSecond)},
                                 spender.time() - 1);
    EXPECT_EQ(Save(rival), -11);
    EXPECT_TRUE(Stored(spender.hash()));
    EXPECT_FALSE(Stored(rival.hash()));
    EXPECT_EQ(PoolAccess::HashPending().count(rival.hash()), 1u);
    ASSERT_EQ(PoolAccess::Missing().size(), 1u);
    EXPECT_EQ(PoolAccess::Missing().begin()->hash, unknown);
    EXPECT_TRUE(*PoolAccess::Missing().begin()->tx_or_block_);
    EXPECT_TRUE(PoolAccess::DoubleSpend().empty());
}

// A block's stored rivals are read up to a bound: a block whose settlement
// would read more is kept to be tried again, never settled on the part of
// its rivals the bound let through.
TEST_F(SaveRollback, ASettlementPastItsBoundIsNotDecidedNow)
{
    const CBlock spender = Genuine(mint_, {Pay(1, Funded(1), kCoins, 2, 10, kT0 + kSecond)}, kT0 + 3 * kSecond);
    ASSERT_EQ(Save(spender), 0);
    // Empty siblings, one past the bound with the spender.
    std::vector<CBlock> siblings;
    for (size_t i = 1; i <= BlockHelper::kMaxSettleBlocks; ++i)
    {
        siblings.push_back(Genuine(mint_, {}, kT0 + 3 * kSecond + i));
        StoreDirect(siblings.back());
    }
    const CBlock rival = Genuine(mint_, {Pay(1, Funded(1), kCoins, 3, 10, kT0 + kSecond)}, kT0 + 2 * kSecond);
    SetNow(kT0 + 3 * kSecond);
    EXPECT_EQ(Save(rival), -13);
    EXPECT_EQ(PoolAccess::HashPending().count(rival.hash()), 1u);
    EXPECT_EQ(PoolAccess::DoubleSpend().count(rival.hash()), 0u);
    EXPECT_TRUE(Stored(spender.hash()));

    // At the bound it is settled: before the spender in the order, it wins.
    ASSERT_EQ(ca_algorithm::RollBackByHash(siblings.back().hash()), 0);
    EXPECT_EQ(Save(rival), 0) << LogText();
    EXPECT_TRUE(Stored(rival.hash()));
    EXPECT_FALSE(Stored(spender.hash()));
}

TEST_F(SaveRollback, WaitingChildOfASavedBlockIsSavedInTheSamePass)
{
    const CBlock parent = Spending(mint_, 1, kT0 + 2 * kSecond);
    const CBlock child = Spending(parent, 2, kT0 + 3 * kSecond);
    const CBlock grandchild = Spending(child, 3, kT0 + 4 * kSecond);
    const CBlock stranger = Spending(3, getsha256hash("other parent"), 4, kT0 + 5 * kSecond);
    BlockHelper& pool = PoolAccess::Pool();
    pool.AddBroadcastBlock(grandchild, false);
    pool.AddBroadcastBlock(child, false);
    pool.AddBroadcastBlock(stranger, false);
    pool.AddBroadcastBlock(parent, false);
    pool.Process();
    EXPECT_TRUE(Stored(parent.hash()));
    EXPECT_TRUE(Stored(child.hash()));
    EXPECT_TRUE(Stored(grandchild.hash()));
    EXPECT_FALSE(Stored(stranger.hash()));
    // The own height follows the stored top.
    DrainPools();
    EXPECT_EQ(MagicSingleton<PeerNode>::GetInstance()->get_self_node().height, 4u);
}

TEST_F(SaveRollback, WaitingBlockIsRetriedForSixtySeconds)
{
    const std::string unknown = getsha256hash("never seen");
    const CBlock block = Genuine(mint_, {Pay(1, unknown, kCoins, 3, 10, kT0 + kSecond)}, kT0 + 5 * kSecond);
    EXPECT_EQ(Save(block), -11);
    ASSERT_EQ(PoolAccess::HashPending().count(block.hash()), 1u);
    const uint64_t entered = PoolAccess::HashPending().at(block.hash()).first;
    SetNow(entered + 60 * kSecond);
    PoolAccess::Pool().Process();
    EXPECT_EQ(PoolAccess::HashPending().count(block.hash()), 1u);
    SetNow(entered + 60 * kSecond + 1);
    PoolAccess::Pool().Process();
    EXPECT_EQ(PoolAccess::HashPending().count(block.hash()), 0u);
}

TEST_F(SaveRollback, QueuedRollbacksGoHighestFirst)
{
    GrowTo(12);
    DBReader reader;
    std::vector<std::string> at10, at12;
    ASSERT_EQ(reader.GetBlockHashsByBlockHeight(10, at10), DB_SUCCESS);
    ASSERT_EQ(reader.GetBlockHashsByBlockHeight(12, at12), DB_SUCCESS);
    std::string raw10, raw12;
    ASSERT_EQ(reader.GetBlockByBlockHash(at10[0], raw10), DB_SUCCESS);
    ASSERT_EQ(reader.GetBlockByBlockHash(at12[0], raw12), DB_SUCCESS);
    CBlock b10, b12;
    b10.ParseFromString(raw10);
    b12.ParseFromString(raw12);
    PoolAccess::RollbackQueue()[10].insert(b10);
    PoolAccess::RollbackQueue()[12].insert(b12);
    EXPECT_EQ(PoolAccess::RunRollbacks(), 0);
    EXPECT_EQ(Top(), 9u);
    const std::string log = LogText();
    const size_t first = log.find("roll back " + b12.hash() + " at height 12");
    const size_t second = log.find("roll back " + b10.hash() + " at height 10");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
}

TEST_F(SaveRollback, RollbackMenuRefusesAnUnknownChoice)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{{"3\n", "Input error !\n"},
                                           {"x\n", "Input error !\n"},
                                           {"0\n", ""},
                                           {"2\nnot-a-hash\n", "Rollback block hash: "}})
    {
        std::istringstream in(c.input);
        std::ostringstream out;
        auto* old_in = std::cin.rdbuf(in.rdbuf());
        auto* old_out = std::cout.rdbuf(out.rdbuf());
        PoolAccess::Pool().rollback_test();
        std::cin.rdbuf(old_in);
        std::cout.rdbuf(old_out);
        const std::string menu = "1.Rollback block from Height\n2.Rollback block from Hash\n0.Quit\n";
        EXPECT_EQ(out.str().substr(0, menu.size()), menu);
        EXPECT_NE(out.str().find(c.expected, menu.size()), std::string::npos) << c.input;
    }
    EXPECT_EQ(Top(), 1u);
}

}  // namespace
}  // namespace pooltest
