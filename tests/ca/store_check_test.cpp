// Transactions checked against the committed store: held outputs, balance,
// the rules of each kind and the qualification of flow signers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/ca_algorithm.h"
#include "ca/ca_blockhelper.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "tests/ca/block_fixture.h"
#include "tests/ca/chain_state.h"
#include "utils/base64.h"
#include "utils/hash.h"

// Reads the block pool's stack of missing outputs.
class MissingUtxoProbe : public BlockHelper {
public:
    // Works on a copy taken under the pool's lock, so reading leaves the pool's own stack as it
    // was. The newest entry comes first, since the copy is emptied from the top; an empty stack
    // gives an empty vector.
    static std::vector<std::string> Hashes()
    {
        BlockHelper& helper = *MagicSingleton<BlockHelper>::GetInstance();
        // Naming the members through the derived class yields pointers to members of BlockHelper,
        // which can then be applied to the singleton even though that object is no
        // MissingUtxoProbe.
        std::lock_guard<std::mutex> lock(helper.*(&MissingUtxoProbe::utxo_mutex));
        std::stack<std::string> copy = helper.*(&MissingUtxoProbe::missing_utxos);
        std::vector<std::string> hashes;
        for (; !copy.empty(); copy.pop()) hashes.push_back(copy.top());
        return hashes;
    }
};

namespace {
using namespace chainstate;
using blockfix::Key;

const uint64_t kNow = kDay2023 + 12 * kHour;
// Lies above 500, the last height at which FlowSignerQualification finds stake signers excused, so
// checks at this height get no such relief.
constexpr uint64_t kHeight = 1000;

// The checks under test are given no store handle, so test data is committed through a
// DBReadWriter of its own before a check is run.
class StoreCheck : public ChainStateTest {
protected:
    void SetUp() override
    {
        ChainStateTest::SetUp();
        SetNow(kNow);
    }

    const Account& owner_ = Key(1);
    const Account& packager_ = Key(2);
    // Shared by Fund, Qualify and Draft and raised before each use, so that no two records built
    // in one test are made from the same number.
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
        // The records are dated two days before the test clock, so the qualification is not a
        // fresh one at kNow.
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
        // The hash comes from the serial number, not from the content. Tests can therefore add
        // inputs and outputs or replace the data afterwards, and the hash stays the same.
        tx.set_hash(getsha256hash("tx" + std::to_string(++serial_)));
        return tx;
    }
    static void In(CTransaction& tx, const Account& who, const std::string& hash, uint32_t n = 0)
    {
        CTxInput* vin = tx.mutable_utxo()->add_vin();
        // Counted after the input was added, so the first input gets 0 and the second gets 1.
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
        // Drops the owner's entry that Draft put in. The packager must be added first, because the
        // first signer stands for the packager and the rest for the flow.
        tx.clear_verifysign();
        tx.add_verifysign()->set_pub(packager.GetPubStr());
        for (const Account* a : flow) tx.add_verifysign()->set_pub(a->GetPubStr());
    }

    // A transfer of 1000 from the owner's funded output.
    CTransaction FundedTransfer()
    {
        CTransaction tx = Draft(global::ca::kTxTypeTx);
        // The outputs below use up the funded amount exactly: 600 + 300 + 100 = 1000. Changing one
        // of them upsets the balance that the passing checks rely on.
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
        // Takes the hash off the owner's list and leaves the creating transaction stored, which is
        // the state of an output that has been spent.
        ASSERT_EQ(db.RemoveUtxoHashsByAddress(owner_.GetBase58(), tx.utxo().vin(0).prevout(0).hash()), DB_SUCCESS);
        Commit(db);
    }
    std::string missing;
    EXPECT_EQ(ca_algorithm::DoubleSpendCheck(tx, false, &missing), -8);
    EXPECT_EQ(missing, tx.utxo().vin(0).prevout(0).hash());
    // A spent output gives -20008 and a never stored one -30008 below, so callers can tell the two
    // apart although neither can be used.
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(tx, kHeight), -20008);

    // Never stored: handed to the block pool only with the switch on.
    const std::string unknown = getsha256hash("never stored");
    tx.mutable_utxo()->mutable_vin(0)->mutable_prevout(0)->set_hash(unknown);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(tx, kHeight, false), -30008);
    // Also shows that the spent output above was not reported. With the stack empty here, the
    // entry found after the next call must come from that call.
    EXPECT_TRUE(MissingUtxoProbe::Hashes().empty());
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(tx, kHeight, true), -30008);
    EXPECT_EQ(MissingUtxoProbe::Hashes(), std::vector<std::string>{unknown});
}

TEST_F(StoreCheck, UnreadableValueAddsNothingAndIsReported)
{
    CTransaction tx = FundedTransfer();
    const std::string& hash = tx.utxo().vin(0).prevout(0).hash();
    {
        DBReadWriter db;
        // The hash stays on the owner's list and just the value record goes, so the output still
        // counts as held but its 1000 cannot be read.
        ASSERT_EQ(db.RemoveUtxoValueByUtxoHashs(hash, owner_.GetBase58(), "1000"), DB_SUCCESS);
        Commit(db);
    }
    // The input adds 0 against outputs of 1000. The result is -4 and not one of the double-spend
    // codes, so the holding check was passed first.
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(tx, kHeight), -4);
    EXPECT_EQ(MissingUtxoProbe::Hashes(), std::vector<std::string>{hash});
}

TEST_F(StoreCheck, SecondStakeIsRefused)
{
    CTransaction tx = Draft(global::ca::kTxTypeStake, R"({"TxInfo":{"StakeAmount":900,"StakeType":"Net"}})");
    In(tx, owner_, Fund(owner_.GetBase58(), 1000));
    Out(tx, global::ca::kVirtualStakeAddr, 900);
    Out(tx, owner_.GetBase58(), 50);
    Out(tx, global::ca::kVirtualBurnGasAddr, 50);
    // Passing here, with 900 + 50 + 50 = 1000 and no stake on record, ties the later refusal to
    // the stored stake alone.
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(tx, kHeight), 0);
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetStakeAddressUtxo(owner_.GetBase58(), getsha256hash("earlier stake")), DB_SUCCESS);
        Commit(db);
    }
    EXPECT_EQ(ca_algorithm::DoubleSpendCheck(tx, false), -3);  // noted, not acted upon
    // This -8 belongs to the stake rule. A -8 from DoubleSpendCheck would come out as -20008, as
    // in OutputsMustBeHeldByTheirSigner, and its -3 above does not come out at all.
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(tx, kHeight), -8);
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
    // Neither the packager nor the node is qualified, and the packager is not an owner, yet height
    // 500 accepts both; one block later the same stake is refused.
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(stake, 500), 0);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(stake, 501), -37);

    // Transfers are never relaxed. The owner as packager is exempt.
    CTransaction transfer = FundedTransfer();
    PackagedBy(transfer, owner_, {&node});
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(transfer, 1), -37);
    Qualify(node);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(transfer, 1), 0);
    PackagedBy(transfer, packager_, {&node});
    // The node is qualified by now, so this refusal is down to the packager, who is no owner of
    // the transfer.
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(transfer, kHeight), -37);
    Qualify(packager_);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(transfer, kHeight), 0);
    // The return value -37 does not tell which signer failed; the log adds the address and the
    // inner code -99.
    EXPECT_NE(LogText().find("VerifyBonusAddr error ret:-99 sign_addr:(" + packager_.GetBase58() + ")"),
              std::string::npos);
}

TEST_F(StoreCheck, UnstakeInputsAndStakeAge)
{
    constexpr int64_t kStaked = 100000000000;
    // Stores a stake of the given time together with the records an unstake looks up: its block
    // hash, the owner's stake entries and the value under the stake address. The committed hash is
    // returned for use in the unstake data.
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
    // Funds a new gas input on each call, so the cases do not share one. Inputs of kStaked + 1000
    // match outputs of kStaked + 900 + 100; the two n arguments are what the cases vary.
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
    // The staked output has to be named with n 1. With n 0 it is refused with the same code as an
    // output that is not held.
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(unstake(old, 0, 0), kHeight), -20008);
    // The reverse holds for the gas input: n 0 passes above, n 1 is refused.
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(unstake(old, 1, 1), kHeight), -13);

    const std::string young = stakeOf(kNow - 10 * kSecond);
    // Built like the first passing case except for a stake ten seconds old instead of two days, so
    // the code stands for the age rule.
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(unstake(young, 1, 0), kHeight), -205);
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
    // The sums agree, 3499999999 + 901 + 100 = 3500001000, so the refusal does not come from the
    // balance.
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(invest, kHeight), -302);

    const Account multi(kBase58Ver_MultiSign);
    CTransaction declare = Draft(global::ca::kTxTypeDeclaration,
                                 R"({"TxInfo":{"MultiSignPub":")" + Base64Encode(multi.GetPubStr()) + R"("}})");
    In(declare, owner_, Fund(owner_.GetBase58(), 1000));
    Out(declare, multi.GetBase58(), 500);
    Out(declare, owner_.GetBase58(), 400);
    Out(declare, global::ca::kVirtualBurnGasAddr, 100);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(declare, kHeight), 0);
    {
        DBReadWriter db;
        // Marks the address as already declared. The same transaction passed just before, so -21
        // means a repeated declaration.
        ASSERT_EQ(db.SetMutliSignAddresses(multi.GetBase58()), DB_SUCCESS);
        Commit(db);
    }
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(declare, kHeight), -21);

    CTransaction broken = declare;
    broken.set_data("{");
    // The address is still on record here, yet the result is -1 and not -21: unreadable data is
    // refused before that rule is reached.
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(broken, kHeight), -1);
}

TEST_F(StoreCheck, ContractDataWithoutItsKeysDoesNotParse)
{
    // The data is valid JSON, unlike the cut-off text in the test above, but the result is the
    // same -1. The code alone does not separate a missing key from broken syntax.
    CTransaction call = Draft(global::ca::kTxTypeCallContract, R"({"TxInfo":{"DeployerAddr":"d"}})");
    In(call, owner_, Fund(owner_.GetBase58(), 1000));
    Out(call, owner_.GetBase58(), 900);
    Out(call, global::ca::kVirtualBurnGasAddr, 100);
    EXPECT_EQ(ca_algorithm::VerifyTransactionTx(call, kHeight), -1);
}

}  // namespace
