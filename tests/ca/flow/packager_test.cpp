// The packager choice by VRF over a real store of signed blocks, and the two
// checks of a choice: the verifier's and the packager's own at admission.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/rules/chain_rules.h"
#include "ca/flow/tx_flow.h"
#include "ca/rules/vrf.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "net/peer_node.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/harness/time_units.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/hash.h"

namespace {

using blockfix::Key;

class PackagerTest : public ::testing::Test {
protected:
    static constexpr uint64_t kTime = 1709251200ULL * kSecond;
    void SetUp() override
    {
        dir_ = std::make_unique<ScratchDir>();
        log_ = std::make_unique<rulestest::CapturedLog>();
        store_ = std::make_unique<rulestest::ScratchStore>();
        Become(Key(1));
    }
    void TearDown() override
    {
        SetBlockPackagerForTest({});
        MagicSingleton<PeerNode>::DesInstance();
        MagicSingleton<AccountManager>::DesInstance();
        store_.reset();
        log_.reset();
        dir_.reset();
    }

    // Makes the key this node's default account and identity.
    static void Become(const Account& key)
    {
        auto accounts = MagicSingleton<AccountManager>::GetInstance();
        accounts->AddAccount(key);
        ASSERT_EQ(accounts->SetDefaultAccount(key.GetBase58()), 0);
        MagicSingleton<PeerNode>::GetInstance()->set_self_id(key.GetBase58());
    }
    static void Online(const std::string& addr)
    {
        Node node(addr);
        MagicSingleton<PeerNode>::GetInstance()->add_or_update(node);
    }

    // Signers: key 10 + first packages, 11 + first, ... (count keys).
    static std::vector<const Account*> Signers(int first, int count = 7)
    {
        return blockfix::BlockSigners(10 + first, count);
    }
    // A block at height signed by the signers, every signer online.
    static CBlock Stored(uint64_t height, uint64_t time, const std::vector<const Account*>& signers)
    {
        CBlock block = blockfix::MakeBlock(height, "prev" + std::to_string(time), time, {}, signers);
        DBReadWriter db;
        blockfix::StoreBlock(db, block);
        EXPECT_EQ(db.TransactionCommit(), DB_SUCCESS);
        for (const Account* signer : signers) Online(signer->GetBase58());
        return block;
    }
    static void Top(uint64_t top)
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetBlockTop(top), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    static std::string RecordHash(const Vrf& vrf)
    {
        return nlohmann::json::parse(vrf.data())["hash"].get<std::string>();
    }
    // A transaction spending the two outputs at time, packaged by identity;
    // its choice input is Input(time).
    static CTransaction Tx(uint64_t time, const std::string& identity)
    {
        CTransaction tx;
        tx.set_time(time);
        tx.set_identity(identity);
        tx.set_type(global::ca::kTransactionType);
        tx.mutable_utxo()->add_vin()->add_prevout()->set_hash("out1");
        tx.mutable_utxo()->mutable_vin(0)->add_prevout()->set_hash("out2");
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        return tx;
    }
    static std::string Input(uint64_t time) { return "out1out2" + std::to_string(time); }

    std::unique_ptr<ScratchDir> dir_;
    std::unique_ptr<rulestest::CapturedLog> log_;
    std::unique_ptr<rulestest::ScratchStore> store_;
};

TEST_F(PackagerTest, ChoosesAmongSignersTwoToSixOfTheEarliestReferenceBlock)
{
    // Blocks at 40 and 49 with signers of their own; at 49 two more blocks,
    // the earliest of which is the reference.
    const CBlock at40 = Stored(40, kTime, Signers(0));
    Stored(49, kTime + 3 * kSecond, Signers(20));
    const CBlock at49 = Stored(49, kTime + 2 * kSecond, Signers(40));
    struct Case {
        uint64_t top;
        const CBlock* reference;
    };
    for (const Case& c : {Case{49, &at49}, Case{50, &at40}, Case{59, &at49}})
    {
        SCOPED_TRACE(c.top);
        Top(c.top);
        std::string packager;
        Vrf vrf;
        testing::internal::CaptureStdout();
        ASSERT_EQ(GetBlockPackager(packager, Input(kTime), vrf), 0);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("packager: " + packager), std::string::npos);
        EXPECT_EQ(vrf.data(), R"({"hash":")" + c.reference->hash() + R"(","percentage":0,"range":0})");
        EXPECT_EQ(vrf.vrfsign().pub(), Key(1).GetPubStr());

        // The index is the character sum of the proof's hash modulo 5, over
        // signers 2 to 6.
        const std::string output = getsha256hash(vrf.vrfsign().sign());
        int64_t sum = 0;
        for (char ch : output) sum += static_cast<signed char>(ch);
        EXPECT_EQ(packager, GetBase58Addr(c.reference->sign(2 + sum % 5).pub()));

        // The same input, key and store give the same choice.
        std::string again;
        Vrf vrf2;
        ASSERT_EQ(GetBlockPackager(again, Input(kTime), vrf2), 0);
        EXPECT_EQ(again, packager);
        EXPECT_EQ(vrf2.SerializeAsString(), vrf.SerializeAsString());
    }
}

TEST_F(PackagerTest, BlocksOfEqualTimeAreOrderedByHash)
{
    const CBlock a = Stored(5, kTime, Signers(0));
    const CBlock b = Stored(5, kTime, Signers(20));
    Top(5);
    std::string packager;
    Vrf vrf;
    ASSERT_EQ(GetBlockPackager(packager, Input(kTime), vrf), 0);
    EXPECT_EQ(RecordHash(vrf), std::min(a.hash(), b.hash()));
}

TEST_F(PackagerTest, ChoiceFailures)
{
    std::string packager;
    Vrf vrf;
    EXPECT_EQ(GetBlockPackager(packager, Input(kTime), vrf), -1);  // no top

    Top(7);
    EXPECT_EQ(GetBlockPackager(packager, Input(kTime), vrf), -2);  // nothing at the height
    {
        // The height lists a block that is not stored.
        DBReadWriter db;
        ASSERT_EQ(db.SetBlockHashByBlockHeight(7, getsha256hash("absent"), false), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    Stored(7, kTime, Signers(0));
    EXPECT_EQ(GetBlockPackager(packager, Input(kTime), vrf), -2);

    Top(8);
    Stored(8, kTime, Signers(0, 6));
    EXPECT_EQ(GetBlockPackager(packager, Input(kTime), vrf), -5);  // six signatures
    EXPECT_TRUE(packager.empty());
    EXPECT_TRUE(vrf.data().empty());
}

TEST_F(PackagerTest, APickOfThisNodeOrOfAnAbsentPeerFails)
{
    const CBlock block = Stored(3, kTime, Signers(0));
    Top(3);
    // This node signs the block at position 2; some input picks it.
    Become(Key(12));
    int self = 0, absent = 0;
    for (uint64_t t = kTime; t < kTime + 200 && (self == 0 || absent == 0); ++t)
    {
        std::string packager;
        Vrf vrf;
        const int ret = GetBlockPackager(packager, Input(t), vrf);
        if (ret == -6)
        {
            ++self;
            EXPECT_TRUE(packager.empty());
        }
        else
        {
            ASSERT_EQ(ret, 0);
            EXPECT_NE(packager, Key(12).GetBase58());
            // The same pick, once its node left the peer table, is refused
            // instead of replaced by another signer.
            MagicSingleton<PeerNode>::GetInstance()->delete_node(packager);
            std::string second;
            Vrf none;
            EXPECT_EQ(GetBlockPackager(second, Input(t), none), -7);
            EXPECT_TRUE(second.empty());
            Online(packager);
            ++absent;
        }
    }
    EXPECT_GT(self, 0);
    EXPECT_GT(absent, 0);
    EXPECT_NE(log_->Text().find("is not online"), std::string::npos);
}

TEST_F(PackagerTest, VerifierAndPackagerChecks)
{
    const CBlock reference = Stored(60, kTime, Signers(0));
    const CBlock laterAtReference = Stored(60, kTime + 1, Signers(30));
    const CBlock sixSigned = Stored(61, kTime, Signers(20, 6));
    Top(70);
    std::string packager;
    Vrf record;
    ASSERT_EQ(GetBlockPackager(packager, Input(kTime), record), 0);
    const CTransaction tx = Tx(kTime, packager);
    std::string other = Key(10 + 2).GetBase58();
    if (other == packager) other = Key(10 + 3).GetBase58();

    // Each case changes the transaction or the record; expected codes of
    // the verifier and of the packager's self-check, for a transaction
    // built on top 70 (reference height 60) unless the case says another.
    struct Case {
        const char* name;
        std::function<void(CTransaction&, Vrf&)> change;
        int verifier;
        int self;
        uint64_t top = 70;
    };
    const std::string garbage = getsha256hash("garbage");
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetBlockByBlockHash(garbage, "\xff\xff\xff"), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    const auto pointAt = [](const std::string& hash) {
        return [hash](CTransaction&, Vrf& vrf) {
            vrf.set_data(R"({"hash":")" + hash + R"(","percentage":0,"range":0})");
        };
    };
    const std::vector<Case> cases = {
        {"the choice", [](CTransaction&, Vrf&) {}, 0, 0},
        {"no range", [](CTransaction&, Vrf& vrf) { vrf.set_data(R"({"hash":"h"})"); }, -1, -2},
        {"bad key", [](CTransaction&, Vrf& vrf) { vrf.mutable_vrfsign()->set_pub("key"); }, -2, -3},
        {"other key", [](CTransaction&, Vrf& vrf) { vrf.mutable_vrfsign()->set_pub(Key(2).GetPubStr()); }, -3, -4},
        {"new time", [](CTransaction& tx, Vrf&) { tx.set_time(tx.time() + 1); }, -3, -4},
        {"new input", [](CTransaction& tx, Vrf&) {
             tx.mutable_utxo()->mutable_vin(0)->mutable_prevout(1)->set_hash("out3");
         }, -3, -4},
        {"block not stored", pointAt(getsha256hash("unknown")), -4, -5},
        {"block unparsable", pointAt(garbage), -5, -6},
        // The record names its block outside what the proof covers: only
        // the reference block of the top the transaction was built on
        // counts, not any other stored block.
        {"a block of another height", pointAt(sixSigned.hash()), -8, -9},
        {"a later block of the reference height", pointAt(laterAtReference.hash()), -8, -9},
        {"the choice, checked for another top", [](CTransaction&, Vrf&) {}, -8, -9, 71},
        {"six signatures", pointAt(sixSigned.hash()), -6, -7, 71},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CTransaction changed = tx;
        Vrf vrf = record;
        c.change(changed, vrf);
        EXPECT_EQ(IsVrfVerifyNode(changed, vrf, c.top), c.verifier);
        TxMsgReq msg;
        msg.mutable_txmsginfo()->set_tx(changed.SerializeAsString());
        msg.mutable_txmsginfo()->set_height(c.top);
        *msg.mutable_vrfinfo() = vrf;
        EXPECT_EQ(IsVrfVerifyNode(packager, msg), c.self);
    }

    // A node that is not the first pick (such as a second pick the issuer
    // fell back to) fails both checks.
    CTransaction elsewhere = tx;
    elsewhere.set_identity(other);
    EXPECT_EQ(IsVrfVerifyNode(elsewhere, record, 70), -7);
    TxMsgReq msg;
    msg.mutable_txmsginfo()->set_tx(elsewhere.SerializeAsString());
    msg.mutable_txmsginfo()->set_height(70);
    *msg.mutable_vrfinfo() = record;
    EXPECT_EQ(IsVrfVerifyNode(other, msg), -8);
    EXPECT_NE(log_->Text().find("Issuing node = " + packager + " not equal target node = " + other),
              std::string::npos);

    msg.mutable_txmsginfo()->set_tx("\xff\xff");
    EXPECT_EQ(IsVrfVerifyNode(packager, msg), -1);
}

}  // namespace
