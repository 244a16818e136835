// The multi-signature relay: a transfer out of a declared multi-signature
// address is checked against its declaration, then admitted here or passed
// on to its packager; every request is answered on the connection it came
// in on (also one that never registered) with an empty message.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ca/flow/failed_tx_cache.h"
#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_storage.h"
#include "ca/rules/clock.h"
#include "ca/flow/tx_flow.h"
#include "ca/flow/pending_pool.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/cache.h"
#include "db/db_api.h"
#include "interface.pb.h"
#include "net/global.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"
#include "tests/ca/blocks/admission_fixture.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/harness/owner_signs.h"
#include "tests/net/net_test_util.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/text/base64.h"
#include "utils/accounts/hash.h"

namespace admissionfix {
namespace {

using blockfix::Key;

// Keys: 1 this node, 9 another packager, 11 .. 14 the co-signers A, B, C
// and the stranger D.
const Account& A() { return Key(11); }
const Account& B() { return Key(12); }
const Account& C() { return Key(13); }
const Account& D() { return Key(14); }

std::string Sign(const Account& who, const std::string& message)
{
    std::string sig;
    EXPECT_TRUE(who.Sign(message, sig));
    return sig;
}

struct Answered {
    int result = 0;
    bool answered = false;
    MultiSignTxAck ack;
};

// A 2-of-{A, B, C} multi-signature address with funds.
class MultiSignRelay : public PackagerTest {
protected:
    void SetUp() override
    {
        PackagerTest::SetUp();
        DBReadWriter db;
        funds_ = blockfix::Fund(db, owner_.GetBase58(), kFunds, 2);
        Declare(db, owner_, {A().GetBase58(), B().GetBase58(), C().GetBase58()}, 2);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }

    static void Declare(DBReadWriter& db, const Account& multi, const std::vector<std::string>& signers,
                        uint64_t threshold)
    {
        std::string list;
        for (const std::string& s : signers) list += (list.empty() ? "\"" : ",\"") + s + "\"";
        CTransaction declaration;
        declaration.set_txtype(global::ca::kTxTypeDeclaration);
        declaration.set_data(R"({"TxInfo":{"MultiSignPub":")" + Base64Encode(multi.GetPubStr()) +
                             R"(","SignAddrList":[)" + list + R"(],"SignThreshold":)" + std::to_string(threshold) +
                             "}}");
        declaration.set_hash(getsha256hash(multi.GetBase58() + "declaration"));
        ASSERT_EQ(db.SetTransactionByHash(declaration.hash(), declaration.SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(db.SetMutliSignAddresses(multi.GetBase58()), DB_SUCCESS);
        ASSERT_EQ(db.SetMutliSignAddressUtxo(multi.GetBase58(), declaration.hash()), DB_SUCCESS);
    }

    // A transfer out of the multi-signature address, co-signed by the
    // given keys, packaged by `packager`, then signed whole by the address.
    CTransaction Transfer(const std::vector<const Account*>& cosigners, const Account& packager,
                          const Account* multi = nullptr, const std::string* prev = nullptr) const
    {
        const Account& from = multi ? *multi : owner_;
        CTransaction tx = blockfix::Transfer(from, prev ? *prev : funds_, kFunds, Key(3).GetBase58(), 1000, kNow, {});
        tx.clear_verifysign();
        CTxUtxo bare = tx.utxo();
        bare.clear_multisign();
        const std::string utxoHash = getsha256hash(bare.SerializeAsString());
        for (const Account* signer : cosigners)
        {
            CSign* sign = tx.mutable_utxo()->add_multisign();
            sign->set_pub(signer->GetPubStr());
            sign->set_sign(Sign(*signer, utxoHash));
        }
        tx.set_identity(packager.GetBase58());
        // The address signs the whole transaction last, over its co-signers.
        zavtest::SignWhole(tx, from);
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        return tx;
    }

    // Sends the transfer as a request on a connection that never registered
    // and reads back what was answered on it.
    Answered Relay(const CTransaction& tx)
    {
        auto req = std::make_shared<MultiSignTxReq>();
        req->set_version(global::kVersion);
        req->set_height(kTop);
        req->set_txraw(tx.SerializeAsString());
        const int fd = 500 + connections_;
        msg_data from = socket_event(1, fd, 0x0200000A + (static_cast<uint32_t>(connections_) << 24), 50000);
        ++connections_;
        MagicSingleton<BufferCrol>::GetInstance()->add_buffer(from.ip, from.port, fd);
        Answered out;
        out.result = HandleMultiSignTxReq(req, from);
        std::string bytes =
            MagicSingleton<BufferCrol>::GetInstance()->get_write_buffer_queue(net_data::pack_port_and_ip(from.port, from.ip));
        const std::vector<CommonMsg> envelopes = nettest::TakeEnvelopes(bytes);
        if (envelopes.size() == 1 && envelopes[0].type() == "MultiSignTxAck")
        {
            out.answered = out.ack.ParseFromString(envelopes[0].data());
        }
        return out;
    }

    Account owner_{kBase58Ver_MultiSign};
    std::string funds_;
    int connections_ = 0;
};

TEST_F(MultiSignRelay, CoSignersMustBeExactlyThresholdDeclaredAndDistinct)
{
    struct Case {
        const char* what;
        std::vector<const Account*> cosigners;
        int expected;
    };
    for (const Case& c : std::vector<Case>{
             {"A and B", {&A(), &B()}, 1},
             {"A and C, in the declaration's order", {&A(), &C()}, 1},
             {"A alone", {&A()}, -12},
             {"A, B and C", {&A(), &B(), &C()}, -12},
             // One key twice is refused by the stateless check, before any
             // signature is verified.
             {"A twice", {&A(), &A()}, -166},
             {"A and D", {&A(), &D()}, -13},
             {"B before A, against the declaration", {&B(), &A()}, -13},
         })
    {
        const Answered out = Relay(Transfer(c.cosigners, Key(9)));
        EXPECT_EQ(out.result, c.expected) << c.what;
        ASSERT_TRUE(out.answered) << c.what;
        EXPECT_EQ(out.ack.code(), c.expected) << c.what;
        EXPECT_EQ(out.ack.version(), global::kVersion);
        EXPECT_TRUE(out.ack.message().empty()) << c.what;
    }
}

TEST_F(MultiSignRelay, DeclarationAndStoreFailures)
{
    // A declaration that lists one co-signer twice.
    const Account twice(kBase58Ver_MultiSign);
    DBReadWriter db;
    const std::string twiceFunds = blockfix::Fund(db, twice.GetBase58(), kFunds, 5);
    Declare(db, twice, {A().GetBase58(), A().GetBase58(), B().GetBase58()}, 2);
    // An output that is listed and valued but whose transaction is gone.
    const std::string gone = getsha256hash("gone");
    ASSERT_EQ(db.SetUtxoHashsByAddress(owner_.GetBase58(), gone), DB_SUCCESS);
    ASSERT_EQ(db.SetUtxoValueByUtxoHashs(gone, owner_.GetBase58(), std::to_string(kFunds)), DB_SUCCESS);
    ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);

    Answered out = Relay(Transfer({&A(), &B()}, Key(9), &twice, &twiceFunds));
    EXPECT_EQ(out.result, -10);
    EXPECT_TRUE(out.answered && out.ack.code() == -10 && out.ack.message().empty());

    out = Relay(Transfer({&A(), &B()}, Key(9), nullptr, &gone));
    EXPECT_EQ(out.result, -205);
    EXPECT_TRUE(out.answered && out.ack.code() == -205 && out.ack.message().empty());

    // A body that fails the stateless check.
    CTransaction broken = Transfer({&A(), &B()}, Key(9));
    broken.set_hash("short");
    out = Relay(broken);
    EXPECT_EQ(out.result, -104);
    EXPECT_TRUE(out.answered && out.ack.code() == -104);
}

TEST_F(MultiSignRelay, ForwardedToItsPackagerOrAdmittedHere)
{
    // The packager is a connected peer: the request goes on to it, without
    // height, and the sender hears 1.
    Node packager(Key(9).GetBase58());
    packager.fd = 90;
    packager.public_ip = 0x0900000A;
    packager.public_port = 41516;
    ASSERT_TRUE(MagicSingleton<PeerNode>::GetInstance()->add(packager));
    MagicSingleton<BufferCrol>::GetInstance()->add_buffer(packager.public_ip, packager.public_port, packager.fd);
    const CTransaction forwarded = Transfer({&A(), &B()}, Key(9));
    EXPECT_EQ(Relay(forwarded).ack.code(), 1);
    std::string bytes = MagicSingleton<BufferCrol>::GetInstance()->get_write_buffer_queue(
        net_data::pack_port_and_ip(packager.public_port, packager.public_ip));
    const std::vector<CommonMsg> sent = nettest::TakeEnvelopes(bytes);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), "MultiSignTxReq");
    MultiSignTxReq relayed;
    ASSERT_TRUE(relayed.ParseFromString(sent[0].data()));
    EXPECT_EQ(relayed.version(), global::kVersion);
    EXPECT_EQ(relayed.height(), 0u);
    EXPECT_EQ(relayed.txraw(), forwarded.SerializeAsString());

    // This node packages it: admission with its flow signers.
    QualifiedPeers(25);
    const CTransaction own = Transfer({&A(), &B()}, Self());
    const Answered out = Relay(own);
    EXPECT_EQ(out.result, 0) << LogText();
    EXPECT_EQ(out.ack.code(), 0);
    const auto pool = MagicSingleton<CtransactionCache>::GetInstance()->get_cache();
    ASSERT_EQ(pool.count(kTop + 1), 1u);
    EXPECT_EQ(pool.at(kTop + 1).front().get_transaction().hash(), own.hash());

    // Called by the console (no connection): nothing is answered.
    msg_data local;
    local.fd = -1;
    auto req = std::make_shared<MultiSignTxReq>();
    req->set_txraw(own.SerializeAsString());
    EXPECT_EQ(HandleMultiSignTxReq(req, local), -6);  // already pooled
}

}  // namespace
}  // namespace admissionfix
