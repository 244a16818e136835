// Outputs named twice, against every stage a transaction meets, on a store
// made by saving blocks: a stake and an investment of the attacker, and the
// stake of another node that paid the attacker its change. An unstake or a
// disinvest naming the returned output twice would mint its value again; a
// transfer naming one output under two indexes would count it twice; an
// unstake counting another output through its first input would return
// another node's stake. Each is refused by the stateless check (every
// kind) or by the store check, which counts an output once; two spends of
// one stake or investment share no pool and no block; saving spends each
// output once, also where two owners name outputs of one transaction under
// one index. The honest unstake and disinvest pass every stage.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ca/flow/pending_pool.h"
#include "ca/flow/tx_conflicts.h"
#include "ca/flow/tx_flow.h"
#include "ca/rules/chain_rules.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "tests/attack/forgery.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/chain_state.h"
#include "utils/text/base64.h"

namespace chainstate {
namespace {

using blockfix::Key;
using Prevs = std::vector<std::pair<std::string, uint32_t>>;
using Outs = std::vector<std::pair<std::string, int64_t>>;

constexpr int64_t kCoin = 100000000;
constexpr int64_t kStaked = 1000 * kCoin;
constexpr int64_t kInvested = 100 * kCoin;
constexpr int64_t kFunds = 5000 * kCoin;
// The height of the block the checks are for, past the start's relaxations.
constexpr uint64_t kCheckHeight = 1000;
// The store check's verdict is not asked for.
constexpr int kStatelessOnly = 1;

class SpentOnce : public ChainStateTest {
protected:
    static constexpr uint64_t kNow = kDay2023 + 12 * kHour;
    static constexpr uint64_t kBefore = kNow - 2 * kDay;

    const Account& attacker_ = Key(61);
    const Account& other_ = Key(62);  // the other node, which staked too
    const Account& bonus_ = Key(63);  // invested in
    const Account& payee_ = Key(64);
    uint32_t serial_ = 600;

    void SetUp() override
    {
        ChainStateTest::SetUp();
        SetNow(kNow);
        {
            DBReadWriter db;
            for (std::string* fund : {&stakeFunds_, &investFunds_, &spare_, &spare2_})
                *fund = Fund(db, attacker_.GetBase58(), kFunds);
            otherFunds_ = Fund(db, other_.GetBase58(), kFunds);
            blockfix::Qualify(db, bonus_.GetBase58(), kBefore, ++serial_);
            Commit(db);
        }
        StoreBlock(10, kBefore - kHour, "base");

        // The other node's stake pays its change to the attacker.
        const CTransaction otherStake =
            Build(other_, global::ca::kTxTypeStake, StakeData(), {{{otherFunds_, 0}}},
                  {{global::ca::kVirtualStakeAddr, kStaked}, {attacker_.GetBase58(), 0}}, 1, kFunds, kBefore);
        const CTransaction stake =
            Build(attacker_, global::ca::kTxTypeStake, StakeData(), {{{stakeFunds_, 0}}},
                  {{global::ca::kVirtualStakeAddr, kStaked}, {attacker_.GetBase58(), 0}}, 1, kFunds, kBefore);
        const CTransaction invest =
            Build(attacker_, global::ca::kTxTypeInvest,
                  R"({"TxInfo":{"BonusAddr":")" + bonus_.GetBase58() + R"(","InvestAmount":)" +
                      std::to_string(kInvested) + R"(,"InvestType":"Normal"}})",
                  {{{investFunds_, 0}}}, {{global::ca::kVirtualInvestAddr, kInvested}, {attacker_.GetBase58(), 0}}, 1,
                  kFunds, kBefore);
        ASSERT_EQ(Save({otherStake, stake, invest}), 0) << LogText();
        stake_ = stake.hash();
        stakeChange_ = stake.utxo().vout(1).value();
        otherStake_ = otherStake.hash();
        otherChange_ = otherStake.utxo().vout(1).value();
        invest_ = invest.hash();
        investChange_ = invest.utxo().vout(1).value();
    }

    std::string Fund(DBReadWriter& db, const std::string& addr, int64_t value)
    {
        const std::string hash = blockfix::Fund(db, addr, static_cast<uint64_t>(value), ++serial_);
        int64_t balance = 0;
        db.GetBalanceByAddress(addr, balance);
        EXPECT_EQ(db.SetBalanceByAddress(addr, balance + value), DB_SUCCESS);
        return hash;
    }

    static std::string StakeData()
    {
        return R"({"TxInfo":{"StakeAmount":)" + std::to_string(kStaked) + R"(,"StakeType":"Net"}})";
    }
    std::string UnstakeData() const { return R"({"TxInfo":{"UnstakeUtxo":")" + stake_ + R"("}})"; }
    std::string DisinvestData() const
    {
        return R"({"TxInfo":{"BonusAddr":")" + bonus_.GetBase58() + R"(","DisinvestUtxo":")" + invest_ + R"("}})";
    }

    // A transaction of `owner`, packaged by it (its flow signature 0), of
    // the kind: see forgery::Issued.
    CTransaction Build(const Account& owner, uint32_t type, const std::string& data, const std::vector<Prevs>& vins,
                       const Outs& outs, size_t change, int64_t in, uint64_t time = kNow) const
    {
        CTransaction tx = forgery::Issued(owner, owner.GetBase58(), type, data, vins, outs, change, in, time);
        blockfix::Resign(tx, owner, {});
        return tx;
    }
    CTransaction Unstake(const std::vector<Prevs>& vins, int64_t in, uint64_t time = kNow) const
    {
        return Build(attacker_, global::ca::kTxTypeUnstake, UnstakeData(), vins,
                     {{attacker_.GetBase58(), kStaked}, {attacker_.GetBase58(), 0}}, 1, in, time);
    }
    CTransaction Disinvest(const std::vector<Prevs>& vins, int64_t in, uint64_t time = kNow) const
    {
        return Build(attacker_, global::ca::kTxTypeDisinvest, DisinvestData(), vins,
                     {{attacker_.GetBase58(), kInvested}, {attacker_.GetBase58(), 0}}, 1, in, time);
    }
    // The kind paying two outputs and change, its inputs the spare output
    // named under indexes 0 and 1.
    CTransaction Twice(uint32_t type, const std::string& data) const
    {
        return Build(attacker_, type, data, {{{spare_, 0}, {spare_, 1}}},
                     {{payee_.GetBase58(), kCoin}, {attacker_.GetBase58(), 0}}, 1, 2 * kFunds);
    }

    int Save(const std::vector<CTransaction>& txs)
    {
        const CBlock block = blockfix::BlockOnTop(txs, kBefore);
        saved_ = block.hash();
        return blockfix::Save(block);
    }

    static std::vector<std::string> Utxos(const std::string& addr)
    {
        std::vector<std::string> hashes;
        DBReader().GetUtxoHashsByAddress(addr, hashes);
        return hashes;
    }
    static int64_t Balance(const std::string& addr)
    {
        int64_t balance = 0;
        DBReader().GetBalanceByAddress(addr, balance);
        return balance;
    }
    static bool Holds(const std::string& addr, const std::string& hash)
    {
        const std::vector<std::string> hashes = Utxos(addr);
        return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
    }

    std::string stakeFunds_, investFunds_, spare_, spare2_, otherFunds_;
    std::string stake_, otherStake_, invest_, saved_;
    int64_t stakeChange_ = 0, otherChange_ = 0, investChange_ = 0;
};

// Each forgery against the stateless and the store check (the latter for
// the block height past the start's relaxations), the honest unstake and
// disinvest beside them.
TEST_F(SpentOnce, StatelessAndStoreChecksCountEachOutputOnce)
{
    const struct {
        const char* name;
        CTransaction tx;
        int stateless;
        int store;
    } cases[] = {
        {"honest unstake: the stake, then its change", Unstake({{{stake_, 1}}, {{stake_, 0}}}, kStaked + stakeChange_),
         0, 0},
        {"unstake naming its stake twice",
         Unstake({{{stake_, 1}, {stake_, 1}}, {{stake_, 0}}}, 2 * kStaked + stakeChange_), -40, -4},
        {"unstake counting another node's stake through its first input",
         Unstake({{{stake_, 1}, {otherStake_, 0}}, {{stake_, 0}}}, 2 * kStaked + stakeChange_), 0, -12},
        {"honest disinvest: the investment, then its change",
         Disinvest({{{invest_, 1}}, {{invest_, 0}}}, kInvested + investChange_), 0, 0},
        {"disinvest naming its investment twice",
         Disinvest({{{invest_, 1}, {invest_, 1}}, {{invest_, 0}}}, 2 * kInvested + investChange_), -40, -4},
        // The other output is not held under the pseudo-address its first
        // input is read under: its value cannot be read, which fails.
        {"disinvest counting another output through its first input",
         Disinvest({{{invest_, 1}, {otherStake_, 0}}, {{invest_, 0}}}, kInvested + investChange_), 0, -4},
        {"transfer naming one output under two indexes", Twice(global::ca::kTxTypeTx, ""), -41, -4},
        {"stake naming one output under two indexes", Twice(global::ca::kTxTypeStake, StakeData()), -41,
         kStatelessOnly},
        {"invest naming one output under two indexes",
         Twice(global::ca::kTxTypeInvest, R"({"TxInfo":{"BonusAddr":")" + bonus_.GetBase58() +
                                              R"(","InvestAmount":1,"InvestType":"Normal"}})"),
         -41, kStatelessOnly},
        {"bonus claim naming one output under two indexes",
         Twice(global::ca::kTxTypeBonus, R"({"TxInfo":{"BonusAddrList":3,"BonusAmount":0}})"), -41, kStatelessOnly},
        {"declaration naming one output under two indexes",
         [&] {
             CTransaction tx = Twice(global::ca::kTxTypeDeclaration,
                                     R"({"TxInfo":{"MultiSignPub":")" + Base64Encode(Key(65).GetPubStr()) +
                                         R"(","SignAddrList":[")" + Key(66).GetBase58() + R"(",")" +
                                         Key(67).GetBase58() + R"("],"SignThreshold":2}})");
             forgery::SignDeclaration(tx, attacker_, Key(65));
             return tx;
         }(),
         -41, kStatelessOnly},
        {"deploy naming one output under two indexes", Twice(global::ca::kTxTypeDeployContract, "{}"), -41,
         kStatelessOnly},
        {"call naming one output under two indexes", Twice(global::ca::kTxTypeCallContract, "{}"), -41,
         kStatelessOnly},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(c.tx), c.stateless) << c.name;
        if (c.store != kStatelessOnly)
            EXPECT_EQ(ca_algorithm::VerifyTransactionTx(c.tx, kCheckHeight), c.store) << c.name;
    }
}

// Two honest returns of one stake, or of one investment, each spending
// other coins for its gas: the pool takes the first only, and a block
// holding both fails its check, naming the later one.
TEST_F(SpentOnce, TwoReturnsOfOneStakeOrInvestmentShareNoPoolAndNoBlock)
{
    const struct {
        const char* name;
        CTransaction first, second;
    } cases[] = {
        {"two unstakes", Unstake({{{stake_, 1}}, {{stake_, 0}}}, kStaked + stakeChange_),
         Unstake({{{stake_, 1}}, {{spare_, 0}}}, kStaked + kFunds, kNow + 1)},
        {"two disinvests", Disinvest({{{invest_, 1}}, {{invest_, 0}}}, kInvested + investChange_),
         Disinvest({{{invest_, 1}}, {{spare2_, 0}}}, kInvested + kFunds, kNow + 1)},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(ca_algorithm::VerifyTransactionTx(c.first, kCheckHeight), 0) << c.name;
        ASSERT_EQ(ca_algorithm::VerifyTransactionTx(c.second, kCheckHeight), 0) << c.name;

        CtransactionCache pool;
        TxMsgReq msg;
        EXPECT_EQ(pool.add_cache(c.first, msg), 0) << c.name;
        EXPECT_EQ(pool.add_cache(c.second, msg), -1) << c.name;

        CBlock block = blockfix::MakeBlock(11, "prev", kNow, {c.first, c.second}, blockfix::BlockSigners());
        EXPECT_EQ(ca_algorithm::MemVerifyBlock(block), -9) << c.name;
        std::vector<CTransaction> named;
        Checker::CheckConflict(block, named);
        ASSERT_EQ(named.size(), 1u) << c.name;
        EXPECT_EQ(named[0].hash(), c.second.hash()) << c.name;
    }
}

// Saving spends each output once: one output named under two indexes
// leaves once, and two owners' outputs of one transaction, named under
// one index, both leave; removing the block brings both back.
TEST_F(SpentOnce, SavingSpendsEachOutputOnceAndRemovalRestoresIt)
{
    const std::string attacker = attacker_.GetBase58();
    const std::string contract = Key(68).GetBase58();
    std::string shared;
    {
        // One transaction paying the attacker and a contract.
        DBReadWriter db;
        CTransaction pays;
        pays.set_time(kBefore);
        pays.set_n(++serial_);
        pays.set_type(global::ca::kTransactionType);
        for (const std::string& to : {attacker, contract})
        {
            CTxOutput* out = pays.mutable_utxo()->add_vout();
            out->set_addr(to);
            out->set_value(kFunds);
            ASSERT_EQ(db.SetUtxoHashsByAddress(to, ca_algorithm::CalcTransactionHash(pays)), DB_SUCCESS);
        }
        pays.set_hash(ca_algorithm::CalcTransactionHash(pays));
        ASSERT_EQ(db.SetTransactionByHash(pays.hash(), pays.SerializeAsString()), DB_SUCCESS);
        for (const std::string& to : {attacker, contract})
        {
            ASSERT_EQ(db.SetUtxoValueByUtxoHashs(pays.hash(), to, std::to_string(kFunds)), DB_SUCCESS);
            ASSERT_EQ(db.SetBalanceByAddress(to, Balance(to) + kFunds), DB_SUCCESS);
        }
        Commit(db);
        shared = pays.hash();
    }

    // The spare output named twice, its coins counted once; and a call in
    // which the attacker and the contract spend their outputs of `shared`.
    const CTransaction twice = Build(attacker_, global::ca::kTxTypeTx, "", {{{spare_, 0}, {spare_, 1}}},
                                     {{payee_.GetBase58(), kCoin}, {attacker, 0}}, 1, kFunds);
    CTransaction call;
    call.set_time(kNow);
    call.set_type(global::ca::kTransactionType);
    call.set_txtype(global::ca::kTxTypeCallContract);
    call.set_data(R"({"TxInfo":{"Output":"","PrevHash":{},"Storage":null,"selfdestructs":{}}})");
    CTxInput* own = call.mutable_utxo()->add_vin();
    own->add_prevout()->set_hash(shared);
    own->mutable_vinsign()->set_pub(attacker_.GetPubStr());
    CTxInput* theirs = call.mutable_utxo()->add_vin();
    theirs->add_prevout()->set_hash(shared);
    theirs->set_contractaddr(contract);
    for (const std::string& to : {payee_.GetBase58(), std::string(global::ca::kVirtualBurnGasAddr)})
    {
        CTxOutput* out = call.mutable_utxo()->add_vout();
        out->set_addr(to);
        out->set_value(kFunds);
    }
    call.set_hash(ca_algorithm::CalcTransactionHash(call));

    const int64_t attackerBefore = Balance(attacker);
    const int64_t contractBefore = Balance(contract);
    ASSERT_EQ(Save({twice, call}), 0) << LogText();
    EXPECT_FALSE(Holds(attacker, spare_));
    EXPECT_FALSE(Holds(attacker, shared));
    EXPECT_FALSE(Holds(contract, shared));
    EXPECT_EQ(Balance(contract), contractBefore - kFunds);
    // Both outputs of the attacker left once; the transfer's change came.
    EXPECT_EQ(Balance(attacker), attackerBefore - 2 * kFunds + twice.utxo().vout(1).value());

    DBReadWriter writer;
    ASSERT_EQ(ca_algorithm::DeleteBlock(writer, saved_), 0) << LogText();
    Commit(writer);
    EXPECT_TRUE(Holds(attacker, spare_));
    EXPECT_TRUE(Holds(attacker, shared));
    EXPECT_TRUE(Holds(contract, shared));
    EXPECT_EQ(Balance(contract), contractBefore);
    EXPECT_EQ(Balance(attacker), attackerBefore);
}

}  // namespace
}  // namespace chainstate
