// Transactions checked against the committed store: held outputs, balance,
// the rules of each kind and the qualification of flow signers.
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/rules/chain_rules.h"
#include "ca/rules/amount.h"
#include "ca/blocks/block_pool.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/blocks/block_helper_probe.h"
#include "tests/ca/rules/chain_state.h"
#include "utils/text/base64.h"
#include "utils/clock/time_util.h"
#include "utils/accounts/hash.h"

// Reads the block pool's stack of missing outputs.
class MissingUtxoProbe : public BlockHelper {
public:
    static std::vector<std::string> Hashes()
    {
        BlockHelper& helper = *MagicSingleton<BlockHelper>::GetInstance();
        std::lock_guard<std::mutex> lock(helper.*(&MissingUtxoProbe::utxo_mutex));
        const auto& stack = helper.*(&MissingUtxoProbe::missing_utxos);
        return std::vector<std::string>(stack.rbegin(), stack.rend());
    }
};

namespace chainstate {
namespace {
using blockfix::Key;

constexpr uint64_t kHeight = 1000;

class StoreCheck : public PoolStateTest {
protected:
    static constexpr uint64_t kNow = kDay2023 + 12 * kHour;
    void SetUp() override
    {
        ChainStateTest::SetUp();
        SetNow(kNow);
    }

    const Account& owner_ = Key(1);
    const Account& packager_ = Key(2);
    uint32_t serial_ = 0;

    std::string Fund(const std::string& addr, uint64_t value)
    {
        DBReadWriter db;
        const std::string hash = blockfix::Fund(db, addr, value, ++serial_);
        Commit(db);
        return hash;
    }
    void Qualify(const Account& who)
    {
        DBReadWriter db;
        blockfix::Qualify(db, who.GetBase58(), kNow - 2 * kDay, ++serial_);
        Commit(db);
    }

    // A transaction of the owner, packaged by the owner unless told, with
    // the given flow signers after the packager.
    CTransaction Draft(uint32_t type, const std::string& data = "")
    {
        CTransaction tx;
        tx.set_time(kNow);
        tx.set_type(global::ca::kTransactionType);
        tx.set_txtype(type);
        tx.set_data(data);
        tx.set_identity(owner_.GetBase58());
        tx.mutable_utxo()->add_owner(owner_.GetBase58());
        tx.add_verifysign()->set_pub(owner_.GetPubStr());
        tx.set_hash(getsha256hash("tx" + std::to_string(++serial_)));
        return tx;
    }
    static void In(CTransaction& tx, const Account& who, const std::string& hash, uint32_t n = 0)
    {
        CTxInput* vin = tx.mutable_utxo()->add_vin();
        vin->set_sequence(tx.utxo().vin_size() - 1);
        CTxPrevOutput* prev = vin->add_prevout();
        prev->set_hash(hash);
        prev->set_n(n);
        vin->mutable_vinsign()->set_pub(who.GetPubStr());
    }
    static void Out(CTransaction& tx, const std::string& addr, int64_t value)
    {
        CTxOutput* out = tx.mutable_utxo()->add_vout();
        out->set_addr(addr);
        out->set_value(value);
    }
    static void PackagedBy(CTransaction& tx, const Account& packager, const std::vector<const Account*>& flow)
    {
        tx.set_identity(packager.GetBase58());
        tx.clear_verifysign();
        tx.add_verifysign()->set_pub(packager.GetPubStr());
        for (const Account* a : flow) tx.add_verifysign()->set_pub(a->GetPubStr());
    }

    // A transfer of 1000 from the owner's funded output.
    CTransaction FundedTransfer()
    {
        CTransaction tx = Draft(global::ca::kTxTypeTx);
        In(tx, owner_, Fund(owner_.GetBase58(), 1000));
        Out(tx, Key(3).GetBase58(), 600);
        Out(tx, owner_.GetBase58(), 300);
        Out(tx, global::ca::kVirtualBurnGasAddr, 100);
        return tx;
    }
};

TEST_F(StoreCheck, OutputsMustBeHeldByTheirSigner)
{
    CTransaction tx = FundedTransfer();
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(tx, kHeight), 0);

    // Spent: the creating transaction is stored, the output no longer held.
    Fund(owner_.GetBase58(), 1);  // the owner still has a list
    {
        DBReadWriter db;
        ASSERT_EQ(db.RemoveUtxoHashsByAddress(owner_.GetBase58(), tx.utxo().vin(0).prevout(0).hash()), DB_SUCCESS);
        Commit(db);
    }
    std::string missing;
    EXPECT_EQ(ca_algorithm::DoubleSpendCheck(tx, false, &missing), -8);
    EXPECT_EQ(missing, tx.utxo().vin(0).prevout(0).hash());
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(tx, kHeight), -20008);

    // Never stored: handed to the block pool only with the switch on.
    const std::string unknown = getsha256hash("never stored");
    tx.mutable_utxo()->mutable_vin(0)->mutable_prevout(0)->set_hash(unknown);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(tx, kHeight, false), -30008);
    EXPECT_TRUE(MissingUtxoProbe::Hashes().empty());
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(tx, kHeight, true), -30008);
    EXPECT_EQ(MissingUtxoProbe::Hashes(), std::vector<std::string>{unknown});
}

// A held output whose value cannot be read fails the check, even when the
// other inputs balance the outputs alone: saving could not spend it.
TEST_F(StoreCheck, UnreadableValueFailsAndIsReported)
{
    CTransaction tx = FundedTransfer();
    const std::string& hash = tx.utxo().vin(0).prevout(0).hash();
    {
        DBReadWriter db;
        ASSERT_EQ(db.RemoveUtxoValueByUtxoHashs(hash, owner_.GetBase58(), "1000"), DB_SUCCESS);
        Commit(db);
    }
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(tx, kHeight), -4);
    EXPECT_EQ(MissingUtxoProbe::Hashes(), std::vector<std::string>{hash});

    // A second input of 1000 balances the outputs by itself: the unreadable
    // one must still fail, not count as nothing.
    tx.mutable_utxo()->mutable_vin(0)->add_prevout()->set_hash(Fund(owner_.GetBase58(), 1000));
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(tx, kHeight), -4);

    // A value text that is no amount reads as nothing either.
    CTransaction garbled = FundedTransfer();
    const std::string& other = garbled.utxo().vin(0).prevout(0).hash();
    {
        DBReadWriter db;
        ASSERT_EQ(db.RemoveUtxoValueByUtxoHashs(other, owner_.GetBase58(), "1000"), DB_SUCCESS);
        ASSERT_EQ(db.SetUtxoValueByUtxoHashs(other, owner_.GetBase58(), "1000_x"), DB_SUCCESS);
        Commit(db);
    }
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(garbled, kHeight), -4);
}

TEST_F(StoreCheck, SecondStakeIsRefused)
{
    CTransaction tx = Draft(global::ca::kTxTypeStake, R"({"TxInfo":{"StakeAmount":900,"StakeType":"Net"}})");
    In(tx, owner_, Fund(owner_.GetBase58(), 1000));
    Out(tx, global::ca::kVirtualStakeAddr, 900);
    Out(tx, owner_.GetBase58(), 50);
    Out(tx, global::ca::kVirtualBurnGasAddr, 50);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(tx, kHeight), 0);
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetStakeAddressUtxo(owner_.GetBase58(), getsha256hash("earlier stake")), DB_SUCCESS);
        Commit(db);
    }
    EXPECT_EQ(ca_algorithm::DoubleSpendCheck(tx, false), -3);  // noted, not acted upon
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(tx, kHeight), -8);
}

// A stake's inputs are looked up like any other kind's: one that names an
// output its owner no longer holds fails before saving would.
TEST_F(StoreCheck, StakeInputsMustBeHeld)
{
    CTransaction tx = Draft(global::ca::kTxTypeStake, R"({"TxInfo":{"StakeAmount":900,"StakeType":"Net"}})");
    In(tx, owner_, Fund(owner_.GetBase58(), 1000));
    Out(tx, global::ca::kVirtualStakeAddr, 900);
    Out(tx, owner_.GetBase58(), 50);
    Out(tx, global::ca::kVirtualBurnGasAddr, 50);
    Fund(owner_.GetBase58(), 1);  // the owner still has a list
    {
        DBReadWriter db;
        ASSERT_EQ(db.RemoveUtxoHashsByAddress(owner_.GetBase58(), tx.utxo().vin(0).prevout(0).hash()), DB_SUCCESS);
        Commit(db);
    }
    EXPECT_EQ(ca_algorithm::DoubleSpendCheck(tx, false), -8);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(tx, kHeight), -20008);
}

// The flow signers of the chain's first heights need no qualification for
// stakes; the packager is exempt only when it is an owner.
TEST_F(StoreCheck, FlowSignerQualification)
{
    const Account& node = Key(4);
    CTransaction stake = Draft(global::ca::kTxTypeStake, R"({"TxInfo":{"StakeAmount":900,"StakeType":"Net"}})");
    In(stake, owner_, Fund(owner_.GetBase58(), 1000));
    Out(stake, global::ca::kVirtualStakeAddr, 900);
    Out(stake, owner_.GetBase58(), 50);
    Out(stake, global::ca::kVirtualBurnGasAddr, 50);
    PackagedBy(stake, packager_, {&node});
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(stake, 500), 0);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(stake, 501), -37);

    // Transfers are never relaxed. The owner as packager is exempt.
    CTransaction transfer = FundedTransfer();
    PackagedBy(transfer, owner_, {&node});
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(transfer, 1), -37);
    Qualify(node);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(transfer, 1), 0);
    PackagedBy(transfer, packager_, {&node});
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(transfer, kHeight), -37);
    Qualify(packager_);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(transfer, kHeight), 0);
    EXPECT_NE(LogText().find("VerifyBonusAddr error ret:-99 sign_addr:(" + packager_.GetBase58() + ")"),
              std::string::npos);
}

// A bonus claim pays each investor its bonus less the node's share, the
// share rounded half up, each investor exactly once, and gives the node
// its change plus the shares.
TEST_F(StoreCheck, BonusOutputsKeepTheNodeShare)
{
    const std::string node = owner_.GetBase58();
    const std::string investor = "investor-of-" + node;
    {
        // The node is staked, holds 10,000 coins of investment two days old
        // and signed normally yesterday.
        DBReadWriter db;
        blockfix::Qualify(db, node, kNow - 2 * kDay, ++serial_);
        const uint64_t yesterday = MagicSingleton<TimeUtil>::GetInstance()->getPeriod(kNow) - 1;
        ASSERT_EQ(db.SetSignAddrByPeriod(yesterday, node), DB_SUCCESS);
        ASSERT_EQ(db.SetSignNumberByPeriod(yesterday, node, 30), DB_SUCCESS);
        ASSERT_EQ(db.SetSignAddrByPeriod(yesterday, "peer"), DB_SUCCESS);
        ASSERT_EQ(db.SetSignNumberByPeriod(yesterday, "peer", 1), DB_SUCCESS);
        ASSERT_EQ(db.SetBlockNumberByPeriod(yesterday, 2), DB_SUCCESS);
        uint64_t invested = 1000000000000;
        uint64_t circulation = 2200000000000;  // about 45 % of it invested
        uint64_t burnt = 0;
        ASSERT_EQ(db.SetTotalInvestAmount(invested), DB_SUCCESS);
        ASSERT_EQ(db.SetTotalCirculation(circulation), DB_SUCCESS);
        ASSERT_EQ(db.SetDM(burnt), DB_SUCCESS);
        Commit(db);
    }
    uint64_t claimTime = kNow;
    std::map<std::string, uint64_t> bonus;
    ASSERT_EQ(ca_algorithm::CalcBonusValue(claimTime, node, bonus), 0);
    // 409,219,479 x 0.2 = 81,843,895.8: the share rounds up, where cutting
    // the fraction would pay the investor one unit more.
    const uint64_t amount = bonus.at(investor);
    ASSERT_EQ(amount, 409219479u);
    const uint64_t share = 81843896;

    // Enough to pay the investor twice without a negative change.
    constexpr uint64_t kIn = 1000000000;
    constexpr uint64_t kGas = 100;
    const std::string prev = Fund(node, kIn);
    const auto claim = [&](std::vector<uint64_t> to_investor, const std::string& change_addr, uint64_t change) {
        CTransaction tx = Draft(global::ca::kTxTypeBonus, R"({"TxInfo":{"BonusAmount":)" + std::to_string(amount) + "}}");
        In(tx, owner_, prev);
        for (uint64_t paid : to_investor) Out(tx, investor, static_cast<int64_t>(paid));
        Out(tx, change_addr, static_cast<int64_t>(change));
        Out(tx, global::ca::kVirtualBurnGasAddr, kGas);
        return tx;
    };
    const uint64_t paid = amount - share;
    const uint64_t change = kIn - kGas + share;
    // Paying the investor twice balances only with a change of the input
    // less the gas and the second payment: short of the two shares.
    const uint64_t twiceChange = kIn + amount - kGas - 2 * paid;
    const struct {
        const char* name;
        CTransaction tx;
        int code;
    } cases[] = {
        {"exact share", claim({paid}, node, change), 0},
        {"one unit more to the investor", claim({paid + 1}, node, change - 1), -23},
        {"one unit less to the investor", claim({paid - 1}, node, change + 1), -23},
        {"paid twice, change to the node", claim({paid, paid}, node, twiceChange), -24},
        // Every investor exactly once, the change to the claimant: a share
        // paid twice or left out never flows to another address.
        {"paid twice, change to another address", claim({paid, paid}, Key(3).GetBase58(), twiceChange), -24},
        {"investor left out, its amount to the node", claim({}, node, kIn + amount - kGas), -24},
        {"investor left out, its amount elsewhere", claim({}, Key(3).GetBase58(), kIn + amount - kGas), -24},
        {"change to another address", claim({paid}, Key(3).GetBase58(), change), -25},
    };
    for (const auto& c : cases) EXPECT_EQ(ca_algorithm::VerifyTransactionTx(c.tx, kHeight), c.code) << c.name;
}

TEST_F(StoreCheck, UnstakeInputsAndStakeAge)
{
    constexpr int64_t kStaked = 100000000000;
    auto stakeOf = [&](uint64_t time) {
        CTransaction stake = StakeTx(time, kStaked);
        Out(stake, owner_.GetBase58(), 5);
        DBReadWriter db;
        const std::string hash = Store(db, stake);
        EXPECT_EQ(db.SetBlockHashByTransactionHash(hash, getsha256hash("stake block")), DB_SUCCESS);
        EXPECT_EQ(db.SetStakeAddresses(owner_.GetBase58()), DB_SUCCESS);
        EXPECT_EQ(db.SetStakeAddressUtxo(owner_.GetBase58(), hash), DB_SUCCESS);
        EXPECT_EQ(db.SetUtxoValueByUtxoHashs(hash, global::ca::kVirtualStakeAddr, std::to_string(kStaked)),
                  DB_SUCCESS);
        Commit(db);
        return hash;
    };
    auto unstake = [&](const std::string& stake, uint32_t stakeN, uint32_t gasN) {
        CTransaction tx = Draft(global::ca::kTxTypeUnstake, R"({"TxInfo":{"UnstakeUtxo":")" + stake + R"("}})");
        In(tx, owner_, stake, stakeN);
        In(tx, owner_, Fund(owner_.GetBase58(), 1000), gasN);
        Out(tx, owner_.GetBase58(), kStaked);
        Out(tx, owner_.GetBase58(), 900);
        Out(tx, global::ca::kVirtualBurnGasAddr, 100);
        return tx;
    };
    const std::string old = stakeOf(kNow - 2 * kDay);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(unstake(old, 1, 0), kHeight), 0);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(unstake(old, 0, 0), kHeight), -20008);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(unstake(old, 1, 1), kHeight), -13);

    const std::string young = stakeOf(kNow - 10 * kSecond);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(unstake(young, 1, 0), kHeight), -205);

    // The age is the unstake's own: every node decides alike, whatever its
    // clock says. Timed 60 s after the stake it passes now; timed 10 s
    // after, it fails even on a node whose clock has moved on a day.
    CTransaction later = unstake(young, 1, 0);
    later.set_time(kNow + 50 * kSecond);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(later, kHeight), 0);
    CTransaction early = unstake(young, 1, 0);
    SetNow(kNow + kDay);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(early, kHeight), -205);
}

TEST_F(StoreCheck, InvestmentAndDeclarationRules)
{
    CTransaction invest = Draft(global::ca::kTxTypeInvest,
                                R"({"TxInfo":{"BonusAddr":")" + Key(5).GetBase58() +
                                    R"(","InvestAmount":3499999999,"InvestType":"Normal"}})");
    In(invest, owner_, Fund(owner_.GetBase58(), 3500001000));
    Out(invest, global::ca::kVirtualInvestAddr, 3499999999);
    Out(invest, owner_.GetBase58(), 901);
    Out(invest, global::ca::kVirtualBurnGasAddr, 100);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(invest, kHeight), -302);

    const Account multi(kBase58Ver_MultiSign);
    CTransaction declare = Draft(global::ca::kTxTypeDeclaration,
                                 R"({"TxInfo":{"MultiSignPub":")" + Base64Encode(multi.GetPubStr()) +
                                     R"(","SignAddrList":[")" + Key(6).GetBase58() + R"(",")" +
                                     Key(7).GetBase58() + R"("],"SignThreshold":2}})");
    In(declare, owner_, Fund(owner_.GetBase58(), 1000));
    Out(declare, multi.GetBase58(), 500);
    Out(declare, owner_.GetBase58(), 400);
    Out(declare, global::ca::kVirtualBurnGasAddr, 100);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(declare, kHeight), 0);

    // Saving declares the address output 0 pays: it must be the key's. A
    // declaration that names another (declared or not) multi-signature
    // address there fails here rather than when its block is saved.
    const Account other(kBase58Ver_MultiSign);
    CTransaction elsewhere = declare;
    elsewhere.mutable_utxo()->mutable_vout(0)->set_addr(other.GetBase58());
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(elsewhere, kHeight), -41);
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetMutliSignAddresses(other.GetBase58()), DB_SUCCESS);
        Commit(db);
    }
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(elsewhere, kHeight), -41);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(declare, kHeight), 0);
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetMutliSignAddresses(multi.GetBase58()), DB_SUCCESS);
        Commit(db);
    }
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(declare, kHeight), -21);

    CTransaction broken = declare;
    broken.set_data("{");
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(broken, kHeight), -1);
}

// A transfer out of a declared multi-signature address carries, after the
// address's own signature, exactly the declared threshold of signatures of
// declared co-signers; an address never declared cannot be spent from.
TEST_F(StoreCheck, MultiSignTransfersNeedTheDeclaredCosigners)
{
    const Account multi(kBase58Ver_MultiSign);
    const std::string addr = multi.GetBase58();
    const Account& a = Key(6);
    const Account& b = Key(7);
    const Account& c = Key(8);
    const Account& stranger = Key(9);
    const auto transfer = [&](const std::vector<const Account*>& cosigners) {
        CTransaction tx;
        tx.set_time(kNow);
        tx.set_type(global::ca::kTransactionType);
        tx.set_txtype(global::ca::kTxTypeTx);
        tx.set_identity(packager_.GetBase58());
        tx.mutable_utxo()->add_owner(addr);
        tx.add_verifysign()->set_pub(packager_.GetPubStr());
        In(tx, multi, Fund(addr, 1000));
        Out(tx, Key(3).GetBase58(), 600);
        Out(tx, addr, 300);
        Out(tx, global::ca::kVirtualBurnGasAddr, 100);
        tx.mutable_utxo()->add_multisign()->set_pub(multi.GetPubStr());
        for (const Account* who : cosigners) tx.mutable_utxo()->add_multisign()->set_pub(who->GetPubStr());
        tx.set_hash(getsha256hash("multi" + std::to_string(++serial_)));
        return tx;
    };
    Qualify(packager_);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(transfer({&a, &b}), kHeight), -45) << "not declared";
    {
        CTransaction declaration = Draft(
            global::ca::kTxTypeDeclaration,
            R"({"TxInfo":{"MultiSignPub":")" + Base64Encode(multi.GetPubStr()) + R"(","SignAddrList":[")" +
                a.GetBase58() + R"(",")" + b.GetBase58() + R"(",")" + c.GetBase58() + R"("],"SignThreshold":2}})");
        DBReadWriter db;
        const std::string hash = Store(db, declaration);
        ASSERT_EQ(db.SetMutliSignAddresses(addr), DB_SUCCESS);
        ASSERT_EQ(db.SetMutliSignAddressUtxo(addr, hash), DB_SUCCESS);
        Commit(db);
    }
    const struct {
        const char* name;
        std::vector<const Account*> cosigners;
        int code;
    } cases[] = {
        {"the owner's signature alone", {}, -43},
        {"one co-signer of two", {&a}, -43},
        {"two declared co-signers", {&a, &c}, 0},
        {"out of the declared order", {&c, &b}, -44},
        {"one co-signer twice", {&a, &a}, -44},
        {"three co-signers for a threshold of two", {&a, &b, &c}, -43},
        {"an undeclared co-signer", {&a, &stranger}, -44},
    };
    for (const auto& t : cases)
    {
        EXPECT_EQ(ca_algorithm::VerifyTransactionTx(transfer(t.cosigners), kHeight), t.code) << t.name;
    }
}

TEST_F(StoreCheck, ContractDataWithoutItsKeysDoesNotParse)
{
    CTransaction call = Draft(global::ca::kTxTypeCallContract, R"({"TxInfo":{"DeployerAddr":"d"}})");
    In(call, owner_, Fund(owner_.GetBase58(), 1000));
    Out(call, owner_.GetBase58(), 900);
    Out(call, global::ca::kVirtualBurnGasAddr, 100);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(call, kHeight), -1);
}

}  // namespace

// Sums of amounts never wrap: a total that would pass the largest amount
// fails the balance, whatever its unsigned remainder.
TEST_F(StoreCheck, AmountSumsCannotWrap)
{
    using ca_algorithm::kMaxAmount;
    constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
    constexpr uint64_t kIn = 1000;
    constexpr int64_t kGas = 100;
    const std::string payee = Key(3).GetBase58();
    const auto transfer = [&](uint64_t in, const std::vector<int64_t>& paid, int64_t change) {
        CTransaction tx = Draft(global::ca::kTxTypeTx);
        In(tx, owner_, Fund(owner_.GetBase58(), in));
        for (int64_t value : paid) Out(tx, payee, value);
        Out(tx, owner_.GetBase58(), change);
        Out(tx, global::ca::kVirtualBurnGasAddr, kGas);
        return tx;
    };
    // 18 outputs of the largest amount and a change that brings the sum,
    // modulo 2^64, back to the input: each output is legal, their sum not.
    const uint64_t wrappedChange = kIn + (~uint64_t{0} - 18 * static_cast<uint64_t>(kMaxAmount) + 1) - kGas;
    const struct {
        const char* name;
        CTransaction tx;
        int code;
    } cases[] = {
        {"2^63-1 twice and a change", transfer(kIn, {kInt64Max, kInt64Max}, kIn - kGas + 2), -4},
        {"legal outputs whose sum wraps",
         transfer(kIn, std::vector<int64_t>(18, kMaxAmount), static_cast<int64_t>(wrappedChange)), -4},
        {"the largest sum", transfer(static_cast<uint64_t>(kMaxAmount), {kMaxAmount - kGas}, 0), 0},
        {"one unit above it", transfer(static_cast<uint64_t>(kMaxAmount) + 1, {kMaxAmount - kGas}, 1), -4},
    };
    for (const auto& c : cases) EXPECT_EQ(ca_algorithm::VerifyTransactionTx(c.tx, kHeight), c.code) << c.name;

    // Two held outputs of the largest amount: the input total passes it.
    CTransaction twoInputs = transfer(static_cast<uint64_t>(kMaxAmount), {kMaxAmount - kGas}, 0);
    In(twoInputs, owner_, Fund(owner_.GetBase58(), static_cast<uint64_t>(kMaxAmount)));
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(twoInputs, kHeight), -4);
}

// "TxInfo" amounts that are negative or above the largest amount do not
// parse: neither -k read as 2^64 - k nor a number past the cap.
TEST_F(StoreCheck, TxInfoAmountsOutsideTheLegalRangeDoNotParse)
{
    const std::string bonusAddr = Key(5).GetBase58();
    const auto invest = [&](const std::string& amount) {
        CTransaction tx = Draft(global::ca::kTxTypeInvest, R"({"TxInfo":{"BonusAddr":")" + bonusAddr +
                                                               R"(","InvestAmount":)" + amount +
                                                               R"(,"InvestType":"Normal"}})");
        In(tx, owner_, Fund(owner_.GetBase58(), 3500001000));
        Out(tx, global::ca::kVirtualInvestAddr, 3500000000);
        Out(tx, owner_.GetBase58(), 900);
        Out(tx, global::ca::kVirtualBurnGasAddr, 100);
        return tx;
    };
    const auto bonus = [&](const std::string& amount) {
        CTransaction tx = Draft(global::ca::kTxTypeBonus, R"({"TxInfo":{"BonusAmount":)" + amount + "}}");
        In(tx, owner_, Fund(owner_.GetBase58(), 1000));
        Out(tx, owner_.GetBase58(), 900);
        Out(tx, global::ca::kVirtualBurnGasAddr, 100);
        return tx;
    };
    const std::string aboveMax = std::to_string(ca_algorithm::kMaxAmount + 1);
    const struct {
        const char* name;
        CTransaction tx;
        int code;
    } cases[] = {
        {"InvestAmount -5", invest("-5"), -1},
        {"InvestAmount 2^64-5", invest("18446744073709551611"), -1},
        {"InvestAmount above the largest amount", invest(aboveMax), -1},
        {"InvestAmount legal: on to the invest rules", invest("3500000000"), -303},
        {"BonusAmount -1", bonus("-1"), -1},
        {"BonusAmount above the largest amount", bonus(aboveMax), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(ca_algorithm::VerifyTransactionTx(c.tx, kHeight), c.code) << c.name;
}

}  // namespace chainstate
