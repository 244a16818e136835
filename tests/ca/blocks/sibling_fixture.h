// The fixture of the settlement tests: real stores on the test genesis, four
// funded users, a staked and qualified node with an investor that signed
// normally the day before (so that it may claim its bonus), genuine blocks
// of every kind of transaction, and the pool's save roads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/blocks/block_pool.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/clock.h"
#include "ca/txbuild/tx_helper.h"
#include "common/magic_singleton.h"
#include "common/global.h"
#include "db/db_api.h"
#include "tests/attack/forgery.h"
#include "tests/ca/blocks/pool_fixture.h"
#include "tests/ca/contract/contract_chain.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/chain_state.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/evm_utils.h"

namespace pooltest {
namespace settlefix {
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
inline std::string Record(DBReadWriter& db, CTransaction tx, uint32_t n)
{
    tx.set_n(n);
    tx.set_type(global::ca::kTransactionType);
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    EXPECT_EQ(db.SetTransactionByHash(tx.hash(), tx.SerializeAsString()), DB_SUCCESS);
    return tx.hash();
}

// Signs tx again, as its owner and the flow signers, after its hash changed.
inline void FlowSigned(const Account& owner, CTransaction& tx)
{
    tx.clear_verifysign();
    std::vector<const Account*> signers{&owner};
    for (const Account* f : blockfix::FlowSigners()) signers.push_back(f);
    for (const Account* signer : signers)
    {
        CSign* sign = tx.add_verifysign();
        sign->set_pub(signer->GetPubStr());
        signer->Sign(tx.hash(), *sign->mutable_sign());
    }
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

    // The investment by key 4 that makes the staker a qualified node.
    CTransaction Backing(uint64_t time) const
    {
        return Issued(kInvestor, global::ca::kTxTypeInvest,
                      R"({"TxInfo":{"BonusAddr":")" + blockfix::Key(kStaker).GetBase58() + R"(","InvestAmount":)" +
                          std::to_string(chainstate::kQualifyingInvest) + R"(,"InvestType":"Normal"}})",
                      funds_.at(kInvestor)[0], global::ca::kVirtualInvestAddr,
                      static_cast<int64_t>(chainstate::kQualifyingInvest), time);
    }

    // The node pays `amount` to key 2 out of its output `slot`.
    CTransaction NodePays(int slot, int64_t amount, uint64_t time) const
    {
        return blockfix::Transfer(blockfix::Key(kNode), funds_.at(kNode)[slot], kFunds, blockfix::Key(2).GetBase58(),
                                  amount, time, blockfix::FlowSigners());
    }

    // The staker's unstake of the stake made by `stake`.
    static CTransaction Unstake(const CTransaction& stake, uint64_t time)
    {
        const Account& staker = blockfix::Key(kStaker);
        const int64_t change = stake.utxo().vout(1).value();
        CTransaction tx = forgery::Issued(
            staker, staker.GetBase58(), global::ca::kTxTypeUnstake,
            R"({"TxInfo":{"UnstakeUtxo":")" + stake.hash() + R"("}})", {{{stake.hash(), 1}}, {{stake.hash(), 0}}},
            {{staker.GetBase58(), kStakeAmount}, {staker.GetBase58(), 0}}, 1, kStakeAmount + change, time);
        forgery::SignAll(tx, staker, staker, staker.GetPubStr(), blockfix::FlowSigners());
        return tx;
    }

    // Key's disinvest of its investment `invest` in the node.
    static CTransaction Disinvest(int key, const CTransaction& invest, uint64_t time)
    {
        const Account& from = blockfix::Key(key);
        const int64_t change = invest.utxo().vout(1).value();
        CTransaction tx = forgery::Issued(
            from, from.GetBase58(), global::ca::kTxTypeDisinvest,
            R"({"TxInfo":{"BonusAddr":")" + blockfix::Key(kNode).GetBase58() + R"(","DisinvestUtxo":")" +
                invest.hash() + R"("}})",
            {{{invest.hash(), 1}}, {{invest.hash(), 0}}}, {{from.GetBase58(), kInvestAmount}, {from.GetBase58(), 0}},
            1, kInvestAmount + change, time);
        forgery::SignAll(tx, from, from, from.GetPubStr(), blockfix::FlowSigners());
        return tx;
    }

    // A call of the recorded contract `contract` (owned by key 1) by key,
    // built as its own packager at the clock's time.
    static CTransaction CallContract(int key, const std::string& contract)
    {
        const Account& caller = blockfix::Key(key);
        auto accounts = MagicSingleton<AccountManager>::GetInstance();
        EXPECT_EQ(accounts->AddAccount(caller), 0);
        EXPECT_EQ(accounts->SetDefaultAccount(caller.GetBase58()), 0);
        TxHelper::vrfAgentType type;
        Vrf vrf;
        CTransaction tx;
        EXPECT_EQ(TxHelper::CreateEvmCallContractTransaction(caller.GetBase58(), blockfix::Key(1).GetBase58(),
                                                             contract, "", evm_utils::generateEvmAddr(caller.GetPubStr()),
                                                             5, tx, type, vrf, 0, 0),
                  0);
        MagicSingleton<AccountManager>::DesInstance();
        FlowSigned(caller, tx);
        return tx;
    }

    // A block on prev packaged by the node, paying `amount` out of its
    // output `slot`, with `signer` among its transaction's flow signers and
    // its own signers.
    CBlock SignedWith(const Account& signer, const CBlock& prev, int slot, int64_t amount, uint64_t time) const
    {
        std::vector<const Account*> flow{&signer};
        for (const Account* f : blockfix::FlowSigners(200, 18)) flow.push_back(f);
        std::vector<const Account*> signers{&blockfix::Key(kNode)};
        signers.insert(signers.end(), flow.begin(), flow.begin() + 14);
        const CTransaction pay = blockfix::Transfer(blockfix::Key(kNode), funds_.at(kNode)[slot], kFunds,
                                                    blockfix::Key(2).GetBase58(), amount, time - kSecond, flow);
        return blockfix::MakeBlock(static_cast<uint64_t>(prev.height()) + 1, prev.hash(), time, {pay}, signers);
    }

    // Runs `save` for both orders (0 and 1, traced as named), each on a
    // fresh store that `prepare` adds to, and expects both to end with the
    // same store. False when a save stopped on a fatal failure, as the
    // caller's own assertion would have stopped it.
    bool ExpectBothOrdersEndAlike(const char* first, const char* second, const std::function<void()>& prepare,
                                  const std::function<void(int order)>& save)
    {
        std::map<std::string, std::string> stores[2];
        for (int order = 0; order < 2; ++order)
        {
            SCOPED_TRACE(order == 0 ? first : second);
            Reopen();
            if (prepare) prepare();
            const bool failed_before = HasFatalFailure();
            save(order);
            if (!failed_before && HasFatalFailure()) return false;
            stores[order] = DumpStore();
        }
        EXPECT_TRUE(stores[0] == stores[1]) << "the store depends on the order";
        return true;
    }

    // Saves the siblings in both orders, each on a fresh store that
    // `prepare` adds to, the first by broadcast, the second by `road`: the
    // earlier one stays, the later one is refused as a lost conflict
    // (remembered when broadcast), and both orders end with the same store.
    // Queued in either order, both wait and the pass keeps the earlier; and
    // so does a node that takes them in through its intake one pass apart,
    // in either order.
    void ExpectTheEarlierStaysInEitherOrder(const CBlock& earlier, const CBlock& later,
                                            const std::function<void()>& prepare = {},
                                            SaveType road = SaveType::Broadcast)
    {
        const bool finished = ExpectBothOrdersEndAlike("earlier first", "later first", prepare, [&](int order) {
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
            // Lost in the order by every road, it is remembered.
            EXPECT_EQ(PoolAccess::DoubleSpend().count(later.hash()), 1u);
        });
        if (!finished || road != SaveType::Broadcast) return;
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
        ExpectBothOrdersEndAlike("earlier a pass before", "later a pass before", prepare, [&](int order) {
            BlockHelper& pool = PoolAccess::Pool();
            pool.AddBroadcastBlock(order == 0 ? earlier : later, false);
            pool.Process();
            ASSERT_TRUE(Stored((order == 0 ? earlier : later).hash())) << LogText();
            pool.AddBroadcastBlock(order == 0 ? later : earlier, false);
            pool.Process();
            EXPECT_TRUE(Stored(earlier.hash())) << LogText();
            EXPECT_FALSE(Stored(later.hash()));
        });
    }

    // Both siblings are saved in either order, the first by broadcast and
    // the second by `road`, each on a fresh store that `prepare` adds to,
    // to the same store.
    void ExpectBothStayInEitherOrder(const CBlock& a, const CBlock& b, const std::function<void()>& prepare = {},
                                     SaveType road = SaveType::Broadcast)
    {
        ExpectBothOrdersEndAlike("earlier first", "later first", prepare, [&](int order) {
            EXPECT_EQ(Save(order == 0 ? a : b), 0) << LogText();
            EXPECT_EQ(Save(order == 0 ? b : a, road), 0) << LogText();
            EXPECT_TRUE(Stored(a.hash()));
            EXPECT_TRUE(Stored(b.hash()));
        });
    }

    // Saves the blocks in each order on a fresh store at `now`, then runs
    // `passes` passes of the pool: the kept blocks are stored, the dropped
    // ones not, and every order ends with the same store. `saved` runs
    // after each save.
    void ExpectEveryOrderEndsAlike(const std::vector<std::vector<const CBlock*>>& orders,
                                   const std::vector<const CBlock*>& kept, const std::vector<const CBlock*>& dropped,
                                   uint64_t now, int passes,
                                   const std::function<void(const std::vector<const CBlock*>&, const CBlock&)>& saved = {})
    {
        std::vector<std::map<std::string, std::string>> stores;
        for (const auto& order : orders)
        {
            SCOPED_TRACE("order " + std::to_string(&order - orders.data()));
            Reopen();
            SetNow(now);
            for (const CBlock* block : order)
            {
                Save(*block);
                if (saved) saved(order, *block);
            }
            for (int pass = 0; pass < passes; ++pass) PoolAccess::Pool().Process();
            for (const CBlock* block : kept) EXPECT_TRUE(Stored(block->hash())) << LogText();
            for (const CBlock* block : dropped) EXPECT_FALSE(Stored(block->hash()));
            stores.push_back(DumpStore());
        }
        for (size_t i = 1; i < stores.size(); ++i) EXPECT_TRUE(stores[i] == stores[0]) << "order " << i;
    }

    CBlock b2_;
    std::map<int, std::vector<std::string>> funds_;
};

// Counts how often the log says a settlement moved a stored block.
inline size_t Moved(const std::string& log)
{
    const std::string said = "moves stored block";
    size_t count = 0;
    for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++count;
    return count;
}

// A spend of a block's change, on another block.
inline CTransaction SpendChange(const CTransaction& tx, int64_t amount, uint64_t time)
{
    return blockfix::Transfer(blockfix::Key(kNode), tx.hash(), tx.utxo().vout(1).value(),
                              blockfix::Key(2).GetBase58(), amount, time, blockfix::FlowSigners());
}

}  // namespace settlefix
}  // namespace pooltest
