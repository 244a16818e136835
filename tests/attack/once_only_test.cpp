// Allowances a kind may use once, and checks that must test what saving
// applies, on a store made by saving blocks: two bonus claims of one node
// on one day, each spending other coins; a declaration that names an
// address already declared in its output 0; a stake naming an output its
// owner spent; a transfer out of a declared multi-signature address with
// only the address's own signature. Each forgery meets the road an honest
// transaction takes (admission's checks, the pending pool, a block of its
// own, a sibling block) and is refused before saving could fail on it; the
// honest transfer beside it saves.
#include <algorithm>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ca/flow/pending_pool.h"
#include "ca/flow/tx_conflicts.h"
#include "ca/flow/tx_flow.h"
#include "ca/rules/chain_rules.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "net/global.h"
#include "tests/attack/forgery.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/chain_state.h"
#include "utils/clock/time_util.h"
#include "utils/text/base64.h"

namespace onceonly {
namespace {

using blockfix::Key;
using chainstate::ChainStateTest;
using chainstate::kDay2023;

constexpr int64_t kCoin = 100000000;
constexpr int64_t kFunds = 5000 * kCoin;
constexpr uint64_t kCheckHeight = 1000;

class OnceOnly : public ChainStateTest {
protected:
    static constexpr uint64_t kNow = kDay2023 + 12 * kHour;
    static constexpr uint64_t kBefore = kNow - 2 * kDay;

    const Account& node_ = Key(71);      // a qualified node that claims its bonus
    const Account& attacker_ = Key(72);
    const Account& honest_ = Key(73);
    const Account& payee_ = Key(74);
    const Account& investor_ = Key(80);
    uint32_t serial_ = 700;

    void SetUp() override
    {
        ChainStateTest::SetUp();
        SetNow(kNow);
        DBReadWriter db;
        // Staked, and 10,000 coins invested by an investor with a key.
        Stake(db, node_.GetBase58(), static_cast<int64_t>(chainstate::kStake), kBefore);
        Invest(db, investor_.GetBase58(), node_.GetBase58(), static_cast<int64_t>(chainstate::kQualifyingInvest),
               kBefore);
        SignedNormallyYesterday(db, node_.GetBase58(), kNow);
        BonusTotals(db, 1000000000000, 2200000000000, 0);
        for (int i = 0; i < 3; ++i) nodeFunds_.push_back(Fund(db, node_.GetBase58()));
        for (int i = 0; i < 3; ++i) attackerFunds_.push_back(Fund(db, attacker_.GetBase58()));
        honestFunds_ = Fund(db, honest_.GetBase58());
        Commit(db);
        StoreBlock(10, kBefore - kHour, "base");
    }

    std::string Fund(DBReadWriter& db, const std::string& addr)
    {
        const std::string hash = blockfix::Fund(db, addr, static_cast<uint64_t>(kFunds), ++serial_);
        int64_t balance = 0;
        db.GetBalanceByAddress(addr, balance);
        EXPECT_EQ(db.SetBalanceByAddress(addr, balance + kFunds), DB_SUCCESS);
        return hash;
    }

    CTransaction Build(const Account& owner, uint32_t type, const std::string& data, const std::string& prev,
                       const std::vector<std::pair<std::string, int64_t>>& outs, int64_t in,
                       uint64_t time = kNow) const
    {
        CTransaction tx = forgery::Issued(owner, owner.GetBase58(), type, data, {{{prev, 0}}}, outs, 1, in, time);
        blockfix::Resign(tx, owner, {});
        return tx;
    }
    CTransaction HonestTransfer() const
    {
        return Build(honest_, global::ca::kTxTypeTx, "", honestFunds_,
                     {{payee_.GetBase58(), kCoin}, {honest_.GetBase58(), 0}}, kFunds);
    }

    static int Save(const std::vector<CTransaction>& txs, bool commit = true)
    {
        return blockfix::Save(blockfix::BlockOnTop(txs, kNow), commit);
    }
    static bool Holds(const std::string& addr, const std::string& hash)
    {
        std::vector<std::string> hashes;
        DBReader().GetUtxoHashsByAddress(addr, hashes);
        return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
    }
    // Admission's checks of a transaction handed over for the next height.
    static int Admission(const CTransaction& tx)
    {
        TxMsgReq msg;
        msg.mutable_txmsginfo()->set_tx(tx.SerializeAsString());
        msg.mutable_txmsginfo()->set_height(kCheckHeight - 1);
        return VerifyTxMsgReq(msg);
    }

    std::vector<std::string> nodeFunds_, attackerFunds_;
    std::string honestFunds_;
};

// Two claims of one node on one day pass the store check one by one; the
// pool takes the first only, a block holding both fails its structure, two
// sibling blocks holding one each conflict, and once the first is saved
// the second is refused as a second claim of the day.
TEST_F(OnceOnly, TwoBonusClaimsOfOneNodeOnOneDay)
{
    uint64_t claimTime = kNow;
    std::map<std::string, uint64_t> bonus;
    ASSERT_EQ(ca_algorithm::CalcBonusValue(claimTime, node_.GetBase58(), bonus), 0);
    ASSERT_EQ(bonus.size(), 1u);
    const auto& [investor, amount] = *bonus.begin();
    const int64_t share = static_cast<int64_t>(static_cast<double>(amount) * 0.2 + 0.5);
    const auto claim = [&](const std::string& prev, uint64_t time) {
        return Build(node_, global::ca::kTxTypeBonus,
                     R"({"TxInfo":{"BonusAddrList":3,"BonusAmount":)" + std::to_string(amount) + "}}", prev,
                     {{investor, static_cast<int64_t>(amount) - share}, {node_.GetBase58(), 0}},
                     kFunds + static_cast<int64_t>(amount), time);
    };
    const CTransaction first = claim(nodeFunds_[0], kNow);
    const CTransaction second = claim(nodeFunds_[1], kNow - kHour);
    ASSERT_EQ(ca_algorithm::MemVerifyTransactionTx(first), 0);
    ASSERT_EQ(ca_algorithm::MemVerifyTransactionTx(second), 0);
    ASSERT_EQ(ca_algorithm::VerifyTransactionTx(first, kCheckHeight), 0) << LogText();
    ASSERT_EQ(ca_algorithm::VerifyTransactionTx(second, kCheckHeight), 0);

    CtransactionCache pool;
    EXPECT_EQ(pool.add_cache(first, TxMsgReq()), 0);
    EXPECT_EQ(pool.add_cache(second, TxMsgReq()), -1);
    const CTransaction honest = HonestTransfer();
    EXPECT_EQ(pool.add_cache(honest, TxMsgReq()), 0);

    // Timed as the older claim: no transaction in it is older than a block
    // may hold.
    const CBlock both =
        blockfix::MakeBlock(11, "prev", kNow - kHour, {first, second, honest}, blockfix::BlockSigners());
    EXPECT_EQ(ca_algorithm::MemVerifyBlock(both), -9);
    const CBlock a = blockfix::MakeBlock(11, "prev", kNow, {first}, blockfix::BlockSigners());
    const CBlock b = blockfix::MakeBlock(11, "prev", kNow + 1, {second, honest}, blockfix::BlockSigners());
    EXPECT_TRUE(Checker::CheckConflict(a, b));

    ASSERT_EQ(Save({first, honest}), 0) << LogText();
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(second, kCheckHeight), -406);
    // A claim of the next day is another allowance; it still meets the first
    // one, as it reads the totals of the day the first one's claim moved.
    const CTransaction next = claim(nodeFunds_[2], kNow + kDay);
    const std::vector<std::string> first_keys = ca_algorithm::ConflictKeys(first);
    for (const std::string& key : ca_algorithm::ConflictKeys(next))
    {
        if (key.rfind("!bonus:", 0) == 0)
            EXPECT_FALSE(std::binary_search(first_keys.begin(), first_keys.end(), key));
    }
    EXPECT_TRUE(Checker::CheckConflict(first, next));
}

// A declaration of the attacker's own key whose output 0 names an address
// declared already: saving would fail on that address together with every
// transaction of its block. It is refused by the store check; the honest
// transfer saves.
TEST_F(OnceOnly, DeclarationNamingADeclaredAddress)
{
    const Account declared(kBase58Ver_MultiSign);
    const Account own(kBase58Ver_MultiSign);
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetMutliSignAddresses(declared.GetBase58()), DB_SUCCESS);
        Commit(db);
    }
    CTransaction forged = Build(
        attacker_, global::ca::kTxTypeDeclaration,
        R"({"TxInfo":{"MultiSignPub":")" + Base64Encode(own.GetPubStr()) + R"(","SignAddrList":[")" +
            Key(75).GetBase58() + R"(",")" + Key(76).GetBase58() + R"("],"SignThreshold":1}})",
        attackerFunds_[0], {{declared.GetBase58(), kCoin}, {attacker_.GetBase58(), 0}}, kFunds);
    forgery::SignDeclaration(forged, attacker_, own);
    const CTransaction honest = HonestTransfer();
    ASSERT_EQ(ca_algorithm::MemVerifyTransactionTx(forged), 0);
    EXPECT_NE(Save({forged, honest}, false), 0) << "the forgery would have failed its block";
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(forged, kCheckHeight), -41);
    EXPECT_EQ(Admission(forged), -2041);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(honest, kCheckHeight), 0);
    ASSERT_EQ(Save({honest}), 0) << LogText();
    EXPECT_FALSE(Holds(honest_.GetBase58(), honestFunds_));
}

// A stake naming an output its owner spent in a saved block: saving would
// fail on it with its whole block. The store check looks the output up.
TEST_F(OnceOnly, StakeNamingASpentOutput)
{
    const CTransaction spend = Build(attacker_, global::ca::kTxTypeTx, "", attackerFunds_[0],
                                     {{payee_.GetBase58(), kCoin}, {attacker_.GetBase58(), 0}}, kFunds);
    ASSERT_EQ(Save({spend}), 0) << LogText();
    const CTransaction forged =
        Build(attacker_, global::ca::kTxTypeStake, R"({"TxInfo":{"StakeAmount":100000000000,"StakeType":"Net"}})",
              attackerFunds_[0], {{global::ca::kVirtualStakeAddr, 1000 * kCoin}, {attacker_.GetBase58(), 0}}, kFunds);
    const CTransaction honest = HonestTransfer();
    ASSERT_EQ(ca_algorithm::MemVerifyTransactionTx(forged), 0);
    EXPECT_NE(Save({forged, honest}, false), 0) << "the forgery would have failed its block";
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(forged, kCheckHeight), -20008);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(honest, kCheckHeight), 0);
    ASSERT_EQ(Save({honest}), 0) << LogText();
}

// A transfer out of a declared 2-of-3 address carrying only the address's
// own signature: admission (the road of TxMsgReq and /send_message) and
// the block's store check refuse it alike; with two co-signers it passes.
TEST_F(OnceOnly, MultiSignTransferWithOnlyTheOwnersSignature)
{
    const Account multi(kBase58Ver_MultiSign);
    const std::vector<const Account*> cosigners = {&Key(77), &Key(78), &Key(79)};
    std::string funded;
    {
        CTransaction declaration;
        declaration.set_txtype(global::ca::kTxTypeDeclaration);
        declaration.set_data(R"({"TxInfo":{"MultiSignPub":")" + Base64Encode(multi.GetPubStr()) +
                             R"(","SignAddrList":[")" + cosigners[0]->GetBase58() + R"(",")" +
                             cosigners[1]->GetBase58() + R"(",")" + cosigners[2]->GetBase58() +
                             R"("],"SignThreshold":2}})");
        DBReadWriter db;
        const std::string hash = Store(db, declaration);
        ASSERT_EQ(db.SetMutliSignAddresses(multi.GetBase58()), DB_SUCCESS);
        ASSERT_EQ(db.SetMutliSignAddressUtxo(multi.GetBase58(), hash), DB_SUCCESS);
        funded = Fund(db, multi.GetBase58());
        Commit(db);
    }
    const auto transfer = [&](size_t signers) {
        CTransaction tx = forgery::Transfer(node_, multi, multi.GetBase58(), multi.GetPubStr(), funded, kFunds,
                                            payee_.GetBase58(), kCoin, kNow, {});
        CTxUtxo bare = tx.utxo();
        bare.clear_multisign();
        const std::string message = getsha256hash(bare.SerializeAsString());
        for (size_t i = 0; i < signers; ++i)
        {
            CSign* sign = tx.mutable_utxo()->add_multisign();
            sign->set_pub(cosigners[i]->GetPubStr());
            sign->set_sign(forgery::Sign(*cosigners[i], message));
        }
        tx.clear_verifysign();
        zavtest::SignWhole(tx, multi);
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        CSign* own = tx.add_verifysign();
        own->set_pub(node_.GetPubStr());
        own->set_sign(forgery::Sign(node_, tx.hash()));
        return tx;
    };
    const CTransaction alone = transfer(0);
    const CTransaction cosigned = transfer(2);
    ASSERT_EQ(ca_algorithm::MemVerifyTransactionTx(alone), 0);
    ASSERT_EQ(ca_algorithm::MemVerifyTransactionTx(cosigned), 0);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(alone, kCheckHeight), -43);
    EXPECT_EQ(Admission(alone), -2043);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(transfer(1), kCheckHeight), -43);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(cosigned, kCheckHeight), 0);
    // The relay refuses it before its store check.
    MultiSignTxReq req;
    req.set_txraw(alone.SerializeAsString());
    req.set_height(kCheckHeight - 1);
    msg_data local;
    local.fd = -1;  // handed over locally: no connection to answer
    EXPECT_EQ(HandleMultiSignTxReq(std::make_shared<MultiSignTxReq>(req), local), -12);
}

}  // namespace
}  // namespace onceonly
