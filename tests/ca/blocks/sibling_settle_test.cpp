// Sibling blocks that use one allowance (two stakes of one address, two
// investments of one investor, two bonus claims of one node and day) are
// settled as a double spend is: whichever order and road they come by,
// stored or queued, every node keeps the same one and ends with the same
// store; so are a deploy and a run that found the deploy's address empty.
// Siblings whose shared key the store's check does not refuse (two
// investments in one node, well inside its limits) both stay.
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
#include "tests/ca/blocks/sibling_fixture.h"
#include "tests/ca/contract/contract_chain.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/chain_state.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/evm_utils.h"

namespace pooltest {
namespace {
using namespace settlefix;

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

// A block whose flow signer's standing a sibling changes: its unstake, or a
// disinvest from it that leaves it qualified. After the unstake in the
// order, the signed block fails its check and is lost; before it, or after
// the disinvest, it reads a standing that holds, and both stay. Either way
// every order of arrival ends alike, by broadcast as by synchronisation; a
// node that stored the withdrawal takes the earlier signed block in, to
// settle, rather than dropping it for the standing the withdrawal took.
TEST_F(SiblingSettle, ASignersWithdrawalSettlesWithTheBlocksItSignedInEitherOrder)
{
    const Account& staker = blockfix::Key(kStaker);
    const Account& other = blockfix::Key(kOtherInvestor);
    // Height 3: the staker stakes and is invested in, so it may sign; a
    // second, small investment in it can be taken out again.
    const CTransaction stake = Stake(0, kT0 + 2 * kSecond);
    const CTransaction backing = Backing(kT0 + 2 * kSecond);
    const CTransaction extra = Invest(kOtherInvestor, 0, kStaker, kT0 + 2 * kSecond);
    const CBlock b3 = Genuine(b2_, {stake, backing, extra}, kT0 + 3 * kSecond);

    // Its unstake, or the disinvest, and a transfer it flow-signs, in
    // siblings of height 4.
    const auto unstake = [&](uint64_t time) { return std::make_pair(Unstake(stake, time), kStaker); };
    const auto disinvest = [&](uint64_t time) {
        const int64_t change = extra.utxo().vout(1).value();
        CTransaction tx = forgery::Issued(
            other, other.GetBase58(), global::ca::kTxTypeDisinvest,
            R"({"TxInfo":{"BonusAddr":")" + staker.GetBase58() + R"(","DisinvestUtxo":")" + extra.hash() +
                R"("}})",
            {{{extra.hash(), 1}}, {{extra.hash(), 0}}}, {{other.GetBase58(), kInvestAmount}, {other.GetBase58(), 0}},
            1, kInvestAmount + change, time);
        forgery::SignAll(tx, other, other, other.GetPubStr(), blockfix::FlowSigners());
        return std::make_pair(tx, kOtherInvestor);
    };
    struct Kind {
        const char* name;
        std::function<std::pair<CTransaction, int>(uint64_t)> withdraw;
        uint64_t time;  // the siblings' time
        bool ends_standing;
    };
    for (const Kind& kind : {Kind{"its unstake", unstake, kT0 + 100 * kSecond, true},
                             Kind{"a disinvest that leaves it qualified", disinvest, kT0 + 2 * kDay + 100 * kSecond,
                                  false}})
    {
        SCOPED_TRACE(kind.name);
        const uint64_t time = kind.time;
        const auto [withdraw, packager] = kind.withdraw(time - kSecond);
        for (const bool withdrawal_first : {true, false})
        {
            SCOPED_TRACE(withdrawal_first ? "the withdrawal timed first" : "the signed block timed first");
            const CBlock withdrawal = Genuine(b3, {withdraw}, withdrawal_first ? time : time + 1, packager);
            const CBlock signed_block = SignedWith(staker, b3, 1, 10, withdrawal_first ? time + 1 : time);
            const CBlock& earlier = withdrawal_first ? withdrawal : signed_block;
            const CBlock& later = withdrawal_first ? signed_block : withdrawal;
            const auto prepare = [&] {
                StoreDirect(b3);
                SetNow(time + 5 * kSecond);
            };
            for (const SaveType road : {SaveType::Broadcast, SaveType::SyncNormal})
            {
                SCOPED_TRACE(road == SaveType::Broadcast ? "broadcast" : "synchronised");
                if (withdrawal_first && kind.ends_standing)
                    ExpectTheEarlierStaysInEitherOrder(earlier, later, prepare, road);
                else
                    ExpectBothStayInEitherOrder(earlier, later, prepare, road);
            }
        }
    }
}

// Z takes an output from W, W one from L; Z and L share nothing. A block
// refused for losing to W is tried again once Z rolls W back: every order
// ends with Z and L.
TEST_F(SiblingSettle, ALoserIsTriedAgainWhenItsWinnerIsDisplaced)
{
    const Account& k = blockfix::Key(kNode);
    const auto flow = blockfix::FlowSigners();
    const uint64_t time = kT0 + 100 * kSecond;
    const std::string o1 = funds_.at(kNode)[0], o2 = funds_.at(kNode)[1];
    const std::string to = blockfix::Key(2).GetBase58();
    const CBlock z = Genuine(b2_, {blockfix::Transfer(k, o1, kFunds, to, 11, time - kSecond, flow)}, time, kNode);
    const CBlock w = Genuine(b2_,
                             {blockfix::Transfer(k, o1, kFunds, to, 12, time - kSecond, flow),
                              blockfix::Transfer(k, o2, kFunds, to, 13, time - kSecond, flow)},
                             time + 1, kNode);
    const CBlock l = Genuine(b2_, {blockfix::Transfer(k, o2, kFunds, to, 14, time - kSecond, flow)}, time + 2, kNode);
    ExpectEveryOrderEndsAlike({{&w, &l, &z}, {&z, &w, &l}, {&l, &w, &z}, {&w, &z, &l}}, {&z, &l}, {&w},
                              time + 5 * kSecond, 1, [&](const std::vector<const CBlock*>& order, const CBlock& block) {
                                  if (&block == order.back())
                                      EXPECT_EQ(PoolAccess::DoubleSpend().count(l.hash()), 0u);
                              });
}

// A transaction spends o1, spent below the siblings' height, and o2, spent
// by a later sibling: moving that sibling would not let it pass, so it
// loses at once, the sibling never rolled back, and both orders keep the
// sibling alone.
TEST_F(SiblingSettle, AKeySpentBelowTheHeightLosesWithoutARollback)
{
    const Account& k = blockfix::Key(kNode);
    const auto flow = blockfix::FlowSigners();
    const uint64_t time = kT0 + 100 * kSecond;
    const std::string o1 = funds_.at(kNode)[0], o2 = funds_.at(kNode)[1];
    const std::string to = blockfix::Key(2).GetBase58();
    const CBlock b3 = Genuine(b2_, {blockfix::Transfer(k, o1, kFunds, to, 11, kT0 + 2 * kSecond, flow)},
                              kT0 + 3 * kSecond, kNode);
    CTransaction both = forgery::Issued(k, k.GetBase58(), global::ca::kTxTypeTx, "", {{{o1, 0}, {o2, 0}}},
                                        {{to, 12}, {k.GetBase58(), 0}}, 1, 2 * kFunds, time - kSecond);
    forgery::SignAll(both, k, k, k.GetPubStr(), flow);
    const CBlock newcomer = Genuine(b3, {both}, time, kNode);
    const CBlock sibling =
        Genuine(b3, {blockfix::Transfer(k, o2, kFunds, to, 13, time - kSecond, flow)}, time + 1, kNode);
    std::map<std::string, std::string> stores[2];
    for (int order = 0; order < 2; ++order)
    {
        SCOPED_TRACE(order == 0 ? "the sibling first" : "the newcomer first");
        Reopen();
        StoreDirect(b3);
        SetNow(time + 5 * kSecond);
        if (order == 0)
        {
            ASSERT_EQ(Save(sibling), 0) << LogText();
            EXPECT_EQ(Save(newcomer), -3) << LogText();
            EXPECT_EQ(Moved(LogText()), 0u) << "the sibling was rolled back";
        }
        else
        {
            EXPECT_EQ(Save(newcomer), -3) << LogText();
            EXPECT_EQ(Save(sibling), 0) << LogText();
        }
        EXPECT_TRUE(Stored(sibling.hash()));
        EXPECT_FALSE(Stored(newcomer.hash()));
        EXPECT_EQ(PoolAccess::DoubleSpend().count(newcomer.hash()), 1u);
        stores[order] = DumpStore();
    }
    EXPECT_TRUE(stores[0] == stores[1]) << "the store depends on the order";
}

// A deploy and a run that found the deploy's address empty, in sibling
// blocks: after the deploy in the order the run fails and is lost; before
// it, the run read the address as it stood and both stay. By broadcast as
// by synchronisation, whichever came first, every store ends with the same
// blocks and contract records.
TEST_F(SiblingSettle, ADeployAndALookAtItsAddressSettleAlikeInEitherOrder)
{
    const Account& deployer = blockfix::Key(kStaker);
    const Account& caller = blockfix::Key(kInvestor);
    const std::string looker_owner = blockfix::Key(1).GetBase58();
    std::string looker;
    // A contract that reads the code size of the address its input names
    // (PUSH1 0 CALLDATALOAD EXTCODESIZE POP STOP).
    // The runs are built over half a minute after block 2, so that their
    // senders package them themselves; the siblings follow a second later.
    const uint64_t built = kT0 + 60 * kSecond;
    const auto prepare = [&] {
        DBReadWriter db;
        looker = blockfix::DeployRaw(db, looker_owner, "6000353b5000", "looker");
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
        SetNow(built);
    };
    prepare();

    // Both built on the same state, as two packagers would build them.
    auto accounts = MagicSingleton<AccountManager>::GetInstance();
    for (const Account* account : {&deployer, &caller}) ASSERT_EQ(accounts->AddAccount(*account), 0);
    TxHelper::vrfAgentType type;
    Vrf vrf;
    CTransaction deploy;
    ASSERT_EQ(accounts->SetDefaultAccount(deployer.GetBase58()), 0);
    // Creation code that returns the one-byte runtime STOP.
    ASSERT_EQ(TxHelper::CreateEvmDeployContractTransaction(deployer.GetBase58(),
                                                           evm_utils::generateEvmAddr(deployer.GetPubStr()),
                                                           "600180600b6000396000f300", 3, nlohmann::json::object(),
                                                           deploy, type, vrf),
              0);
    FlowSigned(deployer, deploy);
    const std::string made = evm_utils::generateContractAddr(deployer.GetBase58() + deploy.hash());
    const catest::Addr made_evm =
        catest::AddrOfEvm(evm_utils::stringToEvmAddr(evm_utils::generateEvmAddr(deployer.GetBase58() + deploy.hash())));
    CTransaction look;
    ASSERT_EQ(accounts->SetDefaultAccount(caller.GetBase58()), 0);
    ASSERT_EQ(TxHelper::CreateEvmCallContractTransaction(caller.GetBase58(), looker_owner, looker,
                                                         catest::Word(made_evm),
                                                         evm_utils::generateEvmAddr(caller.GetPubStr()), 3, look, type,
                                                         vrf, 0, 0),
              0);
    FlowSigned(caller, look);
    MagicSingleton<AccountManager>::DesInstance();
    ASSERT_EQ(nlohmann::json::parse(look.data()).at("TxInfo").at("PrevHash").at(made), "");

    const uint64_t time = built + kSecond;
    for (const bool deploy_first : {true, false})
    {
        SCOPED_TRACE(deploy_first ? "the deploy timed first" : "the look timed first");
        const CBlock deployed = Genuine(b2_, {deploy}, deploy_first ? time : time + 1, kStaker);
        const CBlock looked = Genuine(b2_, {look}, deploy_first ? time + 1 : time, kInvestor);
        for (const SaveType road : {SaveType::Broadcast, SaveType::SyncNormal})
        {
            SCOPED_TRACE(road == SaveType::Broadcast ? "broadcast" : "synchronised");
            if (deploy_first)
                ExpectTheEarlierStaysInEitherOrder(deployed, looked, prepare, road);
            else
                ExpectBothStayInEitherOrder(looked, deployed, prepare, road);
            std::string record;
            EXPECT_EQ(DBReader().GetContractDeployUtxoByContractAddr(made, record), DB_SUCCESS);
        }
    }
}


// A block displaces a stored sibling it shares an output with, but one of
// its signers is no qualified node, which no displaced sibling explains: it
// loses at once by every road, its rival never rolled back, and both orders
// keep the rival.
TEST_F(SiblingSettle, ASignerNoDisplacedSiblingExplainsLosesWithoutARollback)
{
    const Account& k = blockfix::Key(kNode);
    const uint64_t time = kT0 + 100 * kSecond;
    const std::string o1 = funds_.at(kNode)[0];
    const std::string to = blockfix::Key(2).GetBase58();
    // Signed by a key neither staked nor invested in.
    const CBlock earlier = SignedWith(blockfix::Key(kOtherInvestor), b2_, 0, 11, time);
    const CBlock rival = Genuine(
        b2_, {blockfix::Transfer(k, o1, kFunds, to, 12, time - kSecond, blockfix::FlowSigners())}, time + 1, kNode);
    for (const SaveType road : {SaveType::Broadcast, SaveType::SyncNormal})
    {
        SCOPED_TRACE(road == SaveType::Broadcast ? "broadcast" : "synchronised");
        std::map<std::string, std::string> stores[2];
        for (int order = 0; order < 2; ++order)
        {
            SCOPED_TRACE(order == 0 ? "the rival first" : "the block first");
            Reopen();
            SetNow(time + 5 * kSecond);
            if (order == 0)
            {
                ASSERT_EQ(Save(rival), 0) << LogText();
                EXPECT_EQ(Save(earlier, road), -3) << LogText();
                EXPECT_EQ(Moved(LogText()), 0u) << "the rival was rolled back";
            }
            else
            {
                EXPECT_NE(Save(earlier, road), 0) << LogText();
                ASSERT_EQ(Save(rival), 0) << LogText();
            }
            EXPECT_TRUE(Stored(rival.hash()));
            EXPECT_FALSE(Stored(earlier.hash()));
            stores[order] = DumpStore();
        }
        EXPECT_TRUE(stores[0] == stores[1]) << "the store depends on the order";
    }
}

// The signer's stake stands on too little investment, so its own unstake
// in a stored block W after the block it signs is not why that block
// fails. The block is taken in to settle with W (its signer's standing is
// one W changes); it moves W once, fails, W is saved again, and the block
// is remembered as lost: queued again or saved by the sync road, it moves
// nothing more.
TEST_F(SiblingSettle, ABlockThatFailsAfterItsSettlementIsRememberedAndMovesNothingAgain)
{
    const CTransaction stake = Stake(0, kT0 + 2 * kSecond);
    const CBlock b3 = Genuine(b2_, {stake, Invest(kOtherInvestor, 0, kStaker, kT0 + 2 * kSecond)}, kT0 + 3 * kSecond);
    const uint64_t time = kT0 + 100 * kSecond;
    const CBlock withdrawal = Genuine(b3, {Unstake(stake, time - kSecond)}, time + 1, kStaker);
    const CBlock signed_block = SignedWith(blockfix::Key(kStaker), b3, 1, 10, time);

    StoreDirect(b3);
    SetNow(time + 5 * kSecond);
    ASSERT_NE(BlockHelper::VerifyBlockStanding(signed_block), 0) << "the signer stands";
    ASSERT_EQ(Save(withdrawal), 0) << LogText();
    BlockHelper& pool = PoolAccess::Pool();
    pool.AddBroadcastBlock(signed_block, false);
    ASSERT_EQ(PoolAccess::Broadcast().size(), 1u) << "not taken in to settle";
    pool.Process();
    EXPECT_EQ(Moved(LogText()), 1u) << LogText();
    EXPECT_TRUE(Stored(withdrawal.hash()));
    EXPECT_FALSE(Stored(signed_block.hash()));
    EXPECT_EQ(PoolAccess::DoubleSpend().count(signed_block.hash()), 1u);

    {
        std::lock_guard<std::mutex> lock(PoolAccess::PoolMutex());
        PoolAccess::HashPending().emplace(signed_block.hash(), std::make_pair(time + 5 * kSecond, signed_block));
    }
    pool.Process();
    EXPECT_EQ(Save(signed_block, SaveType::SyncNormal), -3);
    EXPECT_EQ(Moved(LogText()), 1u) << LogText();
    EXPECT_EQ(PoolAccess::HashPending().count(signed_block.hash()), 0u);
    EXPECT_EQ(PoolAccess::DoubleSpend().count(signed_block.hash()), 1u);
    EXPECT_TRUE(Stored(withdrawal.hash()));
}

// A queued block that loses again, to a stored sibling or to a block below
// that spent its output, leaves the queue, remembered as lost.
TEST_F(SiblingSettle, AQueuedBlockThatLosesLeavesTheQueue)
{
    const Account& k = blockfix::Key(kNode);
    const auto flow = blockfix::FlowSigners();
    const uint64_t time = kT0 + 100 * kSecond;
    const std::string o1 = funds_.at(kNode)[0];
    const std::string to = blockfix::Key(2).GetBase58();
    const CBlock winner = Genuine(b2_, {blockfix::Transfer(k, o1, kFunds, to, 11, time - kSecond, flow)}, time, kNode);
    struct Case {
        const char* name;
        CBlock loser;
        int code;
    };
    const std::vector<Case> cases = {
        {"a later sibling", Genuine(b2_, {blockfix::Transfer(k, o1, kFunds, to, 12, time - kSecond, flow)}, time + 1, kNode),
         -3},
        {"a block above", Genuine(winner, {blockfix::Transfer(k, o1, kFunds, to, 13, time - kSecond, flow)}, time + 1, kNode),
         -3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Reopen();
        SetNow(time + 5 * kSecond);
        ASSERT_EQ(Save(winner), 0) << LogText();
        {
            std::lock_guard<std::mutex> lock(PoolAccess::PoolMutex());
            PoolAccess::HashPending().emplace(c.loser.hash(), std::make_pair(time + 5 * kSecond, c.loser));
            EXPECT_EQ(PoolAccess::Pool().SaveBlock(c.loser, SaveType::Broadcast, BlockObtainMean::ByUtxo), c.code);
        }
        PoolAccess::Pool().Process();
        EXPECT_EQ(PoolAccess::HashPending().count(c.loser.hash()), 0u) << LogText();
        EXPECT_EQ(PoolAccess::DoubleSpend().count(c.loser.hash()), 1u);
        EXPECT_FALSE(Stored(c.loser.hash()));
    }
}

// Z displaces W, and A above, which spends W's change, goes with it and
// loses with it. Y then displaces Z: W and A are checked again after it and
// saved. Every order ends with Y, W and A.
TEST_F(SiblingSettle, ABlockThatWentWithALoserComesBackWithIt)
{
    const uint64_t time = kT0 + 100 * kSecond;
    const auto pay = [&](int slot, int64_t amount) { return NodePays(slot, amount, time - kSecond); };
    const int o1 = 0, o2 = 1, o3 = 2;
    const CBlock c = Genuine(b2_, {pay(o2, 9)}, time - 3, kNode);
    const CBlock y = Genuine(b2_, {pay(o3, 10)}, time - 1, kNode);
    const CBlock z = Genuine(b2_, {pay(o1, 11), pay(o3, 12)}, time, kNode);
    const CTransaction w_tx = pay(o1, 13);
    const CBlock w = Genuine(b2_, {w_tx}, time + 1, kNode);
    const CBlock a = Genuine(c, {SpendChange(w_tx, 14, time - kSecond)}, time + 2, kNode);
    ExpectEveryOrderEndsAlike({{&c, &w, &a, &z, &y}, {&c, &y, &w, &a, &z}, {&c, &z, &y, &w, &a}}, {&y, &w, &a},
                              {&z},
                              time + 5 * kSecond, 2, [&](const std::vector<const CBlock*>& order, const CBlock& block) {
                                  if (&block != &z || order[1] != &w) return;
                                  EXPECT_FALSE(Stored(w.hash()));
                                  EXPECT_FALSE(Stored(a.hash()));
                              });
}

// B at height 4 fails on an output S at height 3 spent. S' at height 3,
// before S, takes S's place (they share an output) without that output. B,
// lost to the block below, is checked again once S goes, by settlement or
// by the sync's rollback: every order ends with S' and B.
TEST_F(SiblingSettle, ALoserToABlockBelowIsTriedAgainWhenThatBlockGoes)
{
    const uint64_t time = kT0 + 100 * kSecond;
    const auto pay = [&](int slot, int64_t amount) { return NodePays(slot, amount, time - 10); };
    const int o1 = 0, o2 = 1, o3 = 2;
    const CBlock c = Genuine(b2_, {pay(o3, 10)}, time - 3, kNode);
    struct Case {
        const char* name;
        CBlock s_new, s, b;
    };
    const std::vector<Case> cases = {
        {"an output spent below", Genuine(b2_, {pay(o2, 11)}, time - 1, kNode),
         Genuine(b2_, {pay(o1, 12), pay(o2, 13)}, time, kNode), Genuine(c, {pay(o1, 14)}, time + 5, kNode)},
    };
    for (const auto& [name, s_new, s, b] : cases)
    {
        SCOPED_TRACE(name);
        std::map<std::string, std::string> stores[2];
        for (int order = 0; order < 2; ++order)
        {
            SCOPED_TRACE(order == 0 ? "S before B, S' last" : "S' before B, S last");
            Reopen();
            SetNow(time + 10);
            ASSERT_EQ(Save(c), 0) << LogText();
            ASSERT_EQ(Save(order == 0 ? s : s_new), 0) << LogText();
            EXPECT_EQ(Save(b), order == 0 ? -3 : 0) << LogText();
            EXPECT_EQ(Save(order == 0 ? s_new : s), order == 0 ? 0 : -3) << LogText();
            PoolAccess::Pool().Process();
            EXPECT_TRUE(Stored(s_new.hash())) << LogText();
            EXPECT_TRUE(Stored(b.hash())) << LogText();
            EXPECT_FALSE(Stored(s.hash()));
            stores[order] = DumpStore();
        }
        EXPECT_TRUE(stores[0] == stores[1]) << "the store depends on the order";

        // The sync's rollback of S gives B its retry too.
        Reopen();
        SetNow(time + 10);
        ASSERT_EQ(Save(c), 0) << LogText();
        ASSERT_EQ(Save(s), 0) << LogText();
        EXPECT_EQ(Save(b), -3) << LogText();
        {
            std::lock_guard<std::mutex> lock(PoolAccess::PoolMutex());
            PoolAccess::RollbackQueue()[3].insert(s);
            ASSERT_EQ(PoolAccess::RunRollbacks(), 0) << LogText();
            PoolAccess::RollbackQueue().clear();
        }
        EXPECT_EQ(PoolAccess::HashPending().count(b.hash()), 1u);
        PoolAccess::Pool().Process();
        EXPECT_TRUE(Stored(b.hash())) << LogText();
    }
}

// Z displaced W and took A, which spends W's change, with it; Y, before Z
// in the order, takes Z's place and also conflicts with W. Checked again
// with Y, W loses to Y and A, which cannot pass without W, loses with it:
// both are remembered, and neither waits to be tried on every pass.
TEST_F(SiblingSettle, ABlockThatWentWithALoserThatLosesAgainLosesWithIt)
{
    const uint64_t time = kT0 + 100 * kSecond;
    const auto pay = [&](int slot, int64_t amount) { return NodePays(slot, amount, time - kSecond); };
    const int o1 = 0, o2 = 1, o3 = 2, o4 = 3;
    const CBlock c = Genuine(b2_, {pay(o2, 9)}, time - 3, kNode);
    const CBlock y = Genuine(b2_, {pay(o3, 10), pay(o4, 11)}, time - 1, kNode);
    const CBlock z = Genuine(b2_, {pay(o1, 12), pay(o3, 13)}, time, kNode);
    const CTransaction w_tx = pay(o1, 14);
    const CBlock w = Genuine(b2_, {w_tx, pay(o4, 15)}, time + 1, kNode);
    const CBlock a = Genuine(c, {SpendChange(w_tx, 16, time - kSecond)}, time + 2, kNode);
    SetNow(time + 5 * kSecond);
    for (const CBlock* block : {&c, &w, &a, &z, &y}) Save(*block);
    PoolAccess::Pool().Process();
    EXPECT_TRUE(PoolAccess::HashPending().empty()) << LogText();
    EXPECT_TRUE(Stored(y.hash()));
    for (const CBlock* gone : {&z, &w, &a})
    {
        EXPECT_FALSE(Stored(gone->hash()));
        EXPECT_EQ(PoolAccess::DoubleSpend().count(gone->hash()), 1u);
    }
}

// E, timed before its sibling L at one height, spends what L made: E comes
// before L in the order, where that output does not exist yet, so E is lost
// whichever came first. Z and then Y displace L in turn: every order ends
// with Y and L.
TEST_F(SiblingSettle, ABlockSpendingWhatALaterSiblingMadeIsLost)
{
    const uint64_t time = kT0 + 100 * kSecond;
    const auto pay = [&](int slot, int64_t amount) { return NodePays(slot, amount, time - kSecond); };
    const int o1 = 0, o3 = 2;
    const CTransaction lost_tx = pay(o1, 13);
    const CBlock y = Genuine(b2_, {pay(o3, 10)}, time - 1, kNode);
    const CBlock z = Genuine(b2_, {pay(o1, 11), pay(o3, 12)}, time, kNode);
    const CBlock l = Genuine(b2_, {lost_tx}, time + 2, kNode);
    const CBlock e = Genuine(b2_, {SpendChange(lost_tx, 14, time - kSecond)}, time + 1, kNode);
    ExpectEveryOrderEndsAlike({{&l, &e, &z, &y}, {&y, &l, &e, &z}, {&e, &l, &y, &z}}, {&y, &l}, {&z, &e},
                              time + 5 * kSecond, 2);
}

// N, before S and R in the order, takes their outputs. Its settlement
// moves S, R, D (a sibling spending S's change) and a child built on any
// of them; U beside them, and a child on U, stay. Checked again after N,
// S and R lose, D loses with S (it spends what S made) and a child with
// its parent; a block built on a moved block never keeps it in place.
TEST_F(SiblingSettle, ADisplacementTakesWhatDependsOnTheDisplacedAndNothingElse)
{
    const uint64_t time = kT0 + 100 * kSecond;
    const auto pay = [&](int slot, int64_t amount) { return NodePays(slot, amount, time - kSecond); };
    const CTransaction s_tx = pay(0, 10);
    const CBlock s = Genuine(b2_, {s_tx}, time, kNode);
    const CBlock d = Genuine(b2_, {SpendChange(s_tx, 11, time - kSecond)}, time + 1, kNode);
    const CBlock r = Genuine(b2_, {pay(1, 12)}, time + 2, kNode);
    const CBlock u = Genuine(b2_, {pay(2, 13)}, time + 3, kNode);
    const CBlock n = Genuine(b2_, {pay(0, 14), pay(1, 15)}, time - 1, kNode);
    for (const CBlock* parent : {&d, &r, &u, static_cast<const CBlock*>(nullptr)})
    {
        SCOPED_TRACE(parent == &d ? "a child on D" : parent == &r ? "a child on R" : parent == &u ? "a child on U"
                                                                                                : "no child");
        Reopen();
        SetNow(time + 5 * kSecond);
        for (const CBlock* block : {&s, &d, &r, &u}) ASSERT_EQ(Save(*block), 0) << LogText();
        CBlock child;
        if (parent != nullptr)
        {
            child = Genuine(*parent, {pay(3, 16)}, time + 4, kNode);
            ASSERT_EQ(Save(child), 0) << LogText();
        }
        EXPECT_EQ(Save(n), 0) << LogText();
        EXPECT_TRUE(Stored(n.hash()));
        for (const CBlock* block : {&s, &d, &r}) EXPECT_FALSE(Stored(block->hash()));
        EXPECT_TRUE(Stored(u.hash()));
        if (parent != nullptr) EXPECT_EQ(Stored(child.hash()), parent == &u);
    }
}

// The record of lost blocks: each sender holds at most its share, its own
// oldest record giving way, and a full record makes room by taking from
// the address that holds the most, never from one holding less than the
// newcomer's sender.
TEST_F(SiblingSettle, TheRecordOfLostBlocksKeepsSenderShares)
{
    const uint64_t time = ca_clock::Now();
    auto lost = [&, n = 0]() mutable {
        CBlock block;
        block.set_height(3);
        block.set_time(time);
        block.set_hash("lost-" + std::to_string(n++));
        return block;
    };
    const size_t share = BlockHelper::kMaxDoubleSpendBlocks / BlockHelper::kSenderShareDivisor;
    const auto file = [&](const std::string& sender) {
        const CBlock block = lost();
        if (!sender.empty()) PoolAccess::SentBy(block, sender);
        PoolAccess::RecordDoubleSpend(block);
        return block.hash();
    };
    {
        std::lock_guard<std::mutex> lock(PoolAccess::PoolMutex());
        std::vector<std::string> filed;
        for (size_t i = 0; i < share + 10; ++i) filed.push_back(file("peer-a"));
        EXPECT_EQ(PoolAccess::DoubleSpend().size(), share);
        EXPECT_EQ(PoolAccess::DoubleSpend().count(filed.back()), 1u) << "its own oldest gives way";
        EXPECT_EQ(PoolAccess::DoubleSpend().count(filed.front()), 0u);
    }

    Reopen();
    std::lock_guard<std::mutex> lock(PoolAccess::PoolMutex());
    std::vector<std::string> small;
    for (size_t i = 0; i < 3; ++i) small.push_back(file("peer-small"));
    for (int sender = 0; PoolAccess::DoubleSpend().size() < BlockHelper::kMaxDoubleSpendBlocks; ++sender)
    {
        for (size_t i = 0; i < share && PoolAccess::DoubleSpend().size() < BlockHelper::kMaxDoubleSpendBlocks; ++i)
            file("peer-" + std::to_string(sender));
    }
    const std::string newcomer = file("peer-new");
    EXPECT_EQ(PoolAccess::DoubleSpend().count(newcomer), 1u) << "a full holder gave way";
    EXPECT_EQ(PoolAccess::DoubleSpend().size(), BlockHelper::kMaxDoubleSpendBlocks);
    for (const std::string& hash : small) EXPECT_EQ(PoolAccess::DoubleSpend().count(hash), 1u);
}

// A height crowded with more stored blocks than a height may hold waiting
// still has its standing changes read: a block whose signer only a sibling
// after it took the standing of (by its unstake) is taken in, and both
// stay, the block read the standing as it stood before the unstake.
TEST_F(SiblingSettle, ACrowdedHeightStillExcusesASignerItsSiblingWithdrew)
{
    const CTransaction stake = Stake(0, kT0 + 2 * kSecond);
    const CBlock b3 = Genuine(b2_, {stake, Backing(kT0 + 2 * kSecond)}, kT0 + 3 * kSecond);
    const uint64_t time = kT0 + 100 * kSecond;
    const CBlock withdrawal = Genuine(b3, {Unstake(stake, time - kSecond)}, time + 1, kStaker);
    const CBlock signed_block = SignedWith(blockfix::Key(kStaker), b3, 1, 10, time);
    StoreDirect(b3);
    SetNow(time + 5 * kSecond);
    ASSERT_EQ(Save(withdrawal), 0) << LogText();
    for (size_t i = 0; i < BlockHelper::kMaxPendingPerHeight; ++i)
    {
        const uint64_t at = time + 2 + i;
        StoreDirect(blockfix::MakeBlock(4, b3.hash(), at, {forgery::Mint(blockfix::Key(2).GetBase58(), 1, at)},
                                        blockfix::BlockSigners()));
    }
    BlockHelper& pool = PoolAccess::Pool();
    pool.AddBroadcastBlock(signed_block, false);
    EXPECT_EQ(PoolAccess::Broadcast().size(), 1u) << "dropped at intake";
    pool.Process();
    EXPECT_TRUE(Stored(signed_block.hash())) << LogText();
    EXPECT_TRUE(Stored(withdrawal.hash()));
}

}  // namespace
}  // namespace pooltest
