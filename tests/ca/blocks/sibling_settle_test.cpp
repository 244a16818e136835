// Sibling blocks that use one allowance (two stakes of one address, two
// investments of one investor, two bonus claims of one node and day) are
// settled as a double spend is: whichever order and road they come by,
// stored or queued, every node keeps the same one and ends with the same
// store. Siblings whose shared key the store's check does not refuse (two
// investments in one node, well inside its limits) both stay.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/blocks/block_pool.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/clock.h"
#include "common/global.h"
#include "db/db_api.h"
#include "tests/attack/forgery.h"
#include "tests/ca/blocks/pool_fixture.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/chain_state.h"

namespace pooltest {
namespace {
using global::ca::BlockObtainMean;
using global::ca::SaveType;

constexpr int64_t kFunds = 10000000000000;      // 100,000 coins per output
constexpr int64_t kStakeAmount = 100000000000;  // the smallest stake
constexpr int64_t kInvestAmount = 4000000000;   // 40 coins
constexpr int kStaker = 3;
constexpr int kInvestor = 4;
constexpr int kOtherInvestor = 5;
constexpr int kNode = 6;  // a qualified node that claims its bonus

// The records a node's daily claim reads.
struct ChainRecords : chainstate::ChainStateTest {
    using ChainStateTest::BonusTotals;
    using ChainStateTest::InvestTx;
    using ChainStateTest::SignedNormallyYesterday;
    using ChainStateTest::StakeTx;
};

// A stored transaction that only records stand on, the same in every store
// made (n tells equal ones apart).
std::string Record(DBReadWriter& db, CTransaction tx, uint32_t n)
{
    tx.set_n(n);
    tx.set_type(global::ca::kTransactionType);
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    EXPECT_EQ(db.SetTransactionByHash(tx.hash(), tx.SerializeAsString()), DB_SUCCESS);
    return tx.hash();
}

class SiblingSettle : public PoolTest {
protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        AddPeers(1, 1);
        funds_.clear();
        // Block 2 funds each user with four large outputs.
        std::vector<CTransaction> mints;
        for (int key : {kStaker, kInvestor, kOtherInvestor, kNode})
        {
            for (int slot = 0; slot < 4; ++slot)
            {
                mints.push_back(forgery::Mint(blockfix::Key(key).GetBase58(), kFunds, kT0 + 10 * key + slot));
                funds_[key].push_back(mints.back().hash());
            }
        }
        b2_ = blockfix::MakeBlock(2, mint_.hash(), kT0 + kSecond, mints, blockfix::BlockSigners());
        StoreDirect(b2_);

        // The node is staked, invested in by key 7 and signed normally the
        // day before the siblings.
        DBReadWriter db;
        const std::string node = blockfix::Key(kNode).GetBase58();
        const std::string investor = blockfix::Key(7).GetBase58();
        const uint64_t before = kT0 - 2 * kDay;
        const std::string stake = Record(db, ChainRecords::StakeTx(before, chainstate::kStake), 1);
        ASSERT_EQ(db.SetStakeAddresses(node), DB_SUCCESS);
        ASSERT_EQ(db.SetStakeAddressUtxo(node, stake), DB_SUCCESS);
        const std::string invest =
            Record(db, ChainRecords::InvestTx(before, chainstate::kQualifyingInvest, node), 2);
        ASSERT_EQ(db.SetBonusAddr(node), DB_SUCCESS);
        ASSERT_EQ(db.SetInvestAddrByBonusAddr(node, investor), DB_SUCCESS);
        ASSERT_EQ(db.SetBonusAddrByInvestAddr(investor, node), DB_SUCCESS);
        ASSERT_EQ(db.SetBonusAddrInvestAddrUtxoByBonusAddr(node, investor, invest), DB_SUCCESS);
        ChainRecords::SignedNormallyYesterday(db, node, kT0);
        ChainRecords::BonusTotals(db, 1000000000000, 2200000000000, 0);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }

    static int Save(const CBlock& block, SaveType type = SaveType::Broadcast)
    {
        std::lock_guard<std::mutex> lock(PoolAccess::PoolMutex());
        return PoolAccess::Pool().SaveBlock(block, type, BlockObtainMean::Normal);
    }

    static CTransaction Issued(int key, uint32_t type, const std::string& data, const std::string& prev,
                               const std::string& virtual_addr, int64_t amount, uint64_t time)
    {
        const Account& from = blockfix::Key(key);
        CTransaction tx = forgery::Issued(from, from.GetBase58(), type, data, {{{prev, 0}}},
                                          {{virtual_addr, amount}, {from.GetBase58(), 0}}, 1, kFunds, time);
        forgery::SignAll(tx, from, from, from.GetPubStr(), blockfix::FlowSigners());
        return tx;
    }
    CTransaction Stake(int slot, uint64_t time) const
    {
        return Issued(kStaker, global::ca::kTxTypeStake,
                      R"({"TxInfo":{"StakeAmount":)" + std::to_string(kStakeAmount) + R"(,"StakeType":"Net"}})",
                      funds_.at(kStaker)[slot], global::ca::kVirtualStakeAddr, kStakeAmount, time);
    }
    // An investment of key in flow signer `node` (a qualified node).
    CTransaction Invest(int key, int slot, int node, uint64_t time) const
    {
        return Issued(key, global::ca::kTxTypeInvest,
                      R"({"TxInfo":{"BonusAddr":")" + blockfix::Key(node).GetBase58() + R"(","InvestAmount":)" +
                          std::to_string(kInvestAmount) + R"(,"InvestType":"Normal"}})",
                      funds_.at(key)[slot], global::ca::kVirtualInvestAddr, kInvestAmount, time);
    }

    // The node's claim of the day of `time`, spending its output `slot`.
    CTransaction Claim(int slot, uint64_t time) const
    {
        const std::string node = blockfix::Key(kNode).GetBase58();
        uint64_t at = time;
        std::map<std::string, uint64_t> bonus;
        EXPECT_EQ(ca_algorithm::CalcBonusValue(at, node, bonus), 0);
        EXPECT_EQ(bonus.size(), 1u);
        if (bonus.empty()) return {};
        const auto& [investor, amount] = *bonus.begin();
        const int64_t share = static_cast<int64_t>(static_cast<double>(amount) * 0.2 + 0.5);
        const Account& from = blockfix::Key(kNode);
        CTransaction tx = forgery::Issued(
            from, from.GetBase58(), global::ca::kTxTypeBonus,
            R"({"TxInfo":{"BonusAddrList":3,"BonusAmount":)" + std::to_string(amount) + "}}",
            {{{funds_.at(kNode)[slot], 0}}}, {{investor, static_cast<int64_t>(amount) - share}, {node, 0}}, 1,
            kFunds + static_cast<int64_t>(amount), time);
        forgery::SignAll(tx, from, from, from.GetPubStr(), blockfix::FlowSigners());
        return tx;
    }

    void Reopen()
    {
        PoolTest::TearDown();
        Reset();
        SetUp();
    }

    // Saves the siblings in both orders, each on a fresh store that
    // `prepare` adds to, the first by broadcast, the second by `road`: the
    // earlier one stays, the later one is refused as a lost conflict
    // (remembered when broadcast), and both orders end with the same store.
    // Queued in either order, both wait and the pass keeps the earlier.
    void ExpectTheEarlierStaysInEitherOrder(const CBlock& earlier, const CBlock& later,
                                            const std::function<void()>& prepare = {},
                                            SaveType road = SaveType::Broadcast)
    {
        std::map<std::string, std::string> stores[2];
        for (int order = 0; order < 2; ++order)
        {
            SCOPED_TRACE(order == 0 ? "earlier first" : "later first");
            Reopen();
            if (prepare) prepare();
            if (order == 0)
            {
                ASSERT_EQ(Save(earlier), 0) << LogText();
            }
            else
            {
                ASSERT_EQ(Save(later), 0) << LogText();
                EXPECT_EQ(Save(earlier, road), 0) << LogText();
            }
            EXPECT_EQ(Save(later, road), -3);
            EXPECT_TRUE(Stored(earlier.hash()));
            EXPECT_FALSE(Stored(later.hash()));
            EXPECT_EQ(PoolAccess::DoubleSpend().count(later.hash()), road == SaveType::Broadcast ? 1u : 0u);
            stores[order] = DumpStore();
        }
        EXPECT_TRUE(stores[0] == stores[1]) << "the store depends on the order";
        if (road != SaveType::Broadcast) return;
        for (const CBlock* arriving : {&earlier, &later})
        {
            SCOPED_TRACE(arriving == &earlier ? "earlier queued first" : "later queued first");
            Reopen();
            if (prepare) prepare();
            BlockHelper& pool = PoolAccess::Pool();
            pool.AddBroadcastBlock(*arriving, false);
            pool.AddBroadcastBlock(arriving == &earlier ? later : earlier, false);
            EXPECT_EQ(PoolAccess::Broadcast().size(), 2u);
            pool.Process();
            EXPECT_TRUE(Stored(earlier.hash())) << LogText();
            EXPECT_FALSE(Stored(later.hash()));
        }
    }

    // Both siblings are saved in either order, to the same store.
    void ExpectBothStayInEitherOrder(const CBlock& a, const CBlock& b)
    {
        std::map<std::string, std::string> stores[2];
        for (int order = 0; order < 2; ++order)
        {
            SCOPED_TRACE(order == 0 ? "earlier first" : "later first");
            Reopen();
            EXPECT_EQ(Save(order == 0 ? a : b), 0) << LogText();
            EXPECT_EQ(Save(order == 0 ? b : a), 0) << LogText();
            EXPECT_TRUE(Stored(a.hash()));
            EXPECT_TRUE(Stored(b.hash()));
            stores[order] = DumpStore();
        }
        EXPECT_TRUE(stores[0] == stores[1]) << "the store depends on the order";
    }

    CBlock b2_;
    std::map<int, std::vector<std::string>> funds_;
};

// Each pair of siblings of height 3, the first timed earlier: saved by
// broadcast in either order, or queued in either order, the earlier one
// stays and the later one is refused as a lost conflict.
TEST_F(SiblingSettle, OnceOnlyAllowancesSettleAlikeInEitherOrder)
{
    struct Pair {
        const char* name;
        std::vector<CTransaction> first;
        std::vector<CTransaction> second;
        int packagers[2];
    };
    const uint64_t tx_time = kT0 + 2 * kSecond;
    const uint64_t time = kT0 + 3 * kSecond;
    const std::vector<Pair> pairs = {
        {"two stakes of one address", {Stake(0, tx_time)}, {Stake(1, tx_time)}, {kStaker, kStaker}},
        {"two investments of one investor",
         {Invest(kInvestor, 0, 200, tx_time)},
         {Invest(kInvestor, 1, 201, tx_time)},
         {kInvestor, kInvestor}},
        {"two bonus claims of one node and day", {Claim(0, tx_time)}, {Claim(1, tx_time)}, {kNode, kNode}},
        {"one output spent twice", {Stake(0, tx_time)}, {Invest(kStaker, 0, 200, tx_time)}, {kStaker, kStaker}},
    };
    for (const Pair& p : pairs)
    {
        SCOPED_TRACE(p.name);
        const CBlock earlier = Genuine(b2_, p.first, time, p.packagers[0]);
        const CBlock later = Genuine(b2_, p.second, time + 1, p.packagers[1]);
        ExpectTheEarlierStaysInEitherOrder(earlier, later);
    }
}

// Two investments in one node share its key (one in flight at a time in the
// pending pool and a block), but the store's check refuses neither while the
// node's limits hold: sibling blocks carrying them both stay in either order,
// and neither rolls the other back.
TEST_F(SiblingSettle, SiblingsSharingAKeyTheStoreDoesNotRefuseBothStay)
{
    const uint64_t tx_time = kT0 + 2 * kSecond;
    const uint64_t time = kT0 + 3 * kSecond;
    const CBlock earlier = Genuine(b2_, {Invest(kInvestor, 0, 200, tx_time)}, time, kInvestor);
    const CBlock later = Genuine(b2_, {Invest(kOtherInvestor, 0, 200, tx_time)}, time + 1, kOtherInvestor);
    ExpectBothStayInEitherOrder(earlier, later);
}

// A queued block that would win against honest queued siblings but then
// fails its own check takes none of them with it: they are saved.
TEST_F(SiblingSettle, AQueuedWinnerThatFailsItsCheckLosesNoQueuedSibling)
{
    const uint64_t tx_time = kT0 + 2 * kSecond;
    const uint64_t time = kT0 + 3 * kSecond;
    const CBlock stake = Genuine(b2_, {Stake(0, tx_time)}, time + 1, kStaker);
    const CBlock invest = Genuine(b2_, {Invest(kStaker, 1, 200, tx_time)}, time + 3, kStaker);
    // Another stake of the address (below the smallest stake) and another
    // investment of it, timed before both.
    CTransaction small = Issued(kStaker, global::ca::kTxTypeStake,
                                R"({"TxInfo":{"StakeAmount":)" + std::to_string(kStakeAmount - 1) +
                                    R"(,"StakeType":"Net"}})",
                                funds_.at(kStaker)[2], global::ca::kVirtualStakeAddr, kStakeAmount - 1, tx_time);
    const CBlock failing = Genuine(b2_, {small, Invest(kStaker, 3, 201, tx_time)}, time, kStaker);
    const CBlock valid = Genuine(b2_, {Stake(2, tx_time), Invest(kStaker, 3, 201, tx_time)}, time, kStaker);
    struct Case {
        const char* name;
        const CBlock* newcomer;
        bool newcomer_stays;
    };
    for (const Case& c : {Case{"the newcomer fails its check", &failing, false},
                          Case{"the newcomer passes", &valid, true}})
    {
        SCOPED_TRACE(c.name);
        Reopen();
        BlockHelper& pool = PoolAccess::Pool();
        pool.AddBroadcastBlock(stake, false);
        pool.AddBroadcastBlock(invest, false);
        pool.AddBroadcastBlock(*c.newcomer, false);
        EXPECT_EQ(PoolAccess::Broadcast().size(), 3u);
        pool.Process();
        EXPECT_EQ(Stored(c.newcomer->hash()), c.newcomer_stays) << LogText();
        EXPECT_EQ(Stored(stake.hash()), !c.newcomer_stays);
        EXPECT_EQ(Stored(invest.hash()), !c.newcomer_stays);
    }
}

// A block whose flow signer withdraws its stake in a sibling: saved after
// the withdrawal that block would fail its check, saved before it, it would
// stay. It settles with the withdrawal as a double spend does, the earlier
// of the two staying in either order, by broadcast as by synchronisation.
TEST_F(SiblingSettle, ASignersWithdrawalSettlesWithTheBlocksItSignedInEitherOrder)
{
    // Height 3: the staker stakes and is invested in, so it may sign.
    const Account& staker = blockfix::Key(kStaker);
    const CTransaction stake = Stake(0, kT0 + 2 * kSecond);
    CTransaction backing = Issued(kInvestor, global::ca::kTxTypeInvest,
                                  R"({"TxInfo":{"BonusAddr":")" + staker.GetBase58() + R"(","InvestAmount":)" +
                                      std::to_string(chainstate::kQualifyingInvest) + R"(,"InvestType":"Normal"}})",
                                  funds_.at(kInvestor)[0], global::ca::kVirtualInvestAddr,
                                  static_cast<int64_t>(chainstate::kQualifyingInvest), kT0 + 2 * kSecond);
    const CBlock b3 = Genuine(b2_, {stake, backing}, kT0 + 3 * kSecond);
    const uint64_t time = kT0 + 100 * kSecond;

    // Its unstake, and a transfer it flow-signs, in siblings of height 4.
    const int64_t change = stake.utxo().vout(1).value();
    CTransaction unstake = forgery::Issued(
        staker, staker.GetBase58(), global::ca::kTxTypeUnstake,
        R"({"TxInfo":{"UnstakeUtxo":")" + stake.hash() + R"("}})", {{{stake.hash(), 1}}, {{stake.hash(), 0}}},
        {{staker.GetBase58(), kStakeAmount}, {staker.GetBase58(), 0}}, 1, kStakeAmount + change, time - kSecond);
    forgery::SignAll(unstake, staker, staker, staker.GetPubStr(), blockfix::FlowSigners());
    std::vector<const Account*> flow{&staker};
    for (const Account* f : blockfix::FlowSigners(200, 18)) flow.push_back(f);
    const CTransaction pay = blockfix::Transfer(blockfix::Key(kOtherInvestor), funds_.at(kOtherInvestor)[0],
                                                kFunds, blockfix::Key(2).GetBase58(), 10, time - kSecond, flow);
    std::vector<const Account*> signers{&blockfix::Key(kOtherInvestor)};
    signers.insert(signers.end(), flow.begin(), flow.begin() + 14);

    for (const bool withdrawal_first : {true, false})
    {
        SCOPED_TRACE(withdrawal_first ? "the withdrawal timed first" : "the signed block timed first");
        const CBlock withdrawal = Genuine(b3, {unstake}, withdrawal_first ? time : time + 1, kStaker);
        const CBlock signed_block = blockfix::MakeBlock(4, b3.hash(), withdrawal_first ? time + 1 : time, {pay},
                                                        signers);
        const CBlock& earlier = withdrawal_first ? withdrawal : signed_block;
        const CBlock& later = withdrawal_first ? signed_block : withdrawal;
        for (const SaveType road : {SaveType::Broadcast, SaveType::SyncNormal})
        {
            SCOPED_TRACE(road == SaveType::Broadcast ? "broadcast" : "synchronised");
            ExpectTheEarlierStaysInEitherOrder(
                earlier, later,
                [&] {
                    StoreDirect(b3);
                    SetNow(time + 5 * kSecond);
                },
                road);
        }
    }
}

}  // namespace
}  // namespace pooltest
