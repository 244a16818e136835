// The on-chain check between peers: answering from the chain database, and
// filing answers in the asker's wait, one per peer asked.
#include <gtest/gtest.h>

#include "common/global.h"
#include "net/global_data.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "net/net_check_tx.h"
#include "peer_util.h"

using nettest::PeerTest;

namespace {

// Each test gets a chain database under its own work directory, holding one transaction, so a
// lookup of stored_ gives flag 1 and one of absent_ gives flag 0.
class CheckTx : public PeerTest {
protected:
    CheckTx() {
        EXPECT_TRUE(DBInit((dir_.path() / "data.db").string()));
        DBReadWriter db;
        EXPECT_EQ(db.SetTransactionByHash(stored_, "raw transaction"), DB_SUCCESS);
        // The handler does not read through this DBReadWriter, so the row has to be committed
        // before a test sends its request.
        EXPECT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    // The database is closed in the destructor body, which runs before dir_ is destroyed.
    ~CheckTx() override { DBDestory(); }

    // The flag stays at its default 0, so a test can mark one answer by setting it to 1 and
    // recognise it later.
    static std::shared_ptr<CheckTxAck> Ack(const std::string& wait_id, const std::string& version = global::kVersion) {
        auto ack = std::make_shared<CheckTxAck>();
        ack->set_version(version);
        ack->set_msg_id(wait_id);
        ack->add_flaghash()->set_hash("h");
        return ack;
    }

    nettest::WorkDir dir_;
    // Both names are 64 hex characters, the form the request handler accepts; other lengths or
    // characters get -3.
    const std::string stored_ = std::string(64, 'a');
    const std::string absent_ = std::string(64, 'b');
};

}  // namespace

TEST_F(CheckTx, AnswersFlagsInRequestOrderOnTheRequestsConnection) {
    const Node asker = AddPeer("asker", 1);
    auto req = std::make_shared<CheckTxReq>();
    req->set_version(global::kVersion);
    req->set_msg_id("wait-7");
    // The repeated hash shows that duplicates are answered one by one, not merged: the flags must
    // come back as 1, 0, 1.
    for (const std::string& h : {stored_, absent_, stored_}) req->add_txhash(h);
    EXPECT_EQ(handleCheckTxReq(req, From(asker)), 0);

    const auto frames = nettest::DecodeFrames(Cache(asker));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].priority, 15u);
    CheckTxAck ack;
    ASSERT_TRUE(ack.ParseFromString(frames[0].payload));
    EXPECT_EQ(ack.version(), global::kVersion);
    EXPECT_EQ(ack.msg_id(), "wait-7");
    EXPECT_TRUE(ack.base58addr().empty());
    ASSERT_EQ(ack.flaghash_size(), 3);
    const std::vector<std::pair<std::string, uint32_t>> want = {{stored_, 1}, {absent_, 0}, {stored_, 1}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ack.flaghash(i).hash(), want[i].first);
        EXPECT_EQ(ack.flaghash(i).flag(), want[i].second);
    }

    // An empty list gets an empty answer; an incompatible version none.
    req->clear_txhash();
    EXPECT_EQ(handleCheckTxReq(req, From(asker)), 0);
    req->set_version("1_0.1.0_p");
    EXPECT_EQ(handleCheckTxReq(req, From(asker)), -1);
    req->set_version(global::kVersion);
    // The most hashes one check may name is answered; one more is not.
    for (int i = 0; i < kMaxCheckTxHashes; ++i) req->add_txhash(absent_);
    EXPECT_EQ(handleCheckTxReq(req, From(asker)), 0);
    req->add_txhash(stored_);
    EXPECT_EQ(handleCheckTxReq(req, From(asker)), -2);
    // Only hashes are looked up and echoed.
    for (const std::string& other : {std::string("h"), std::string(65, 'a'), std::string(63, 'a') + "x"}) {
        req->clear_txhash();
        req->add_txhash(stored_);
        req->add_txhash(other);
        EXPECT_EQ(handleCheckTxReq(req, From(asker)), -3) << other;
    }
    // The cache still holds the first answer, so three are expected: 3 flags, none, and the
    // maximum. The five refused requests add nothing, not even a partial answer.
    const auto all = nettest::MessagesOf<CheckTxAck>(Cache(asker));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].flaghash_size(), 0);
    EXPECT_EQ(all[2].flaghash_size(), kMaxCheckTxHashes);
}

TEST_F(CheckTx, EachAskedPeerCountsOnce) {
    const Node a = AddPeer("a", 1), b = AddPeer("b", 2), c = AddPeer("c", 3);
    const Node unauthenticated = AddPeer("d", 4, true, false);
    const Node left = ConnectionWithoutRecord("e", 5);
    auto registry = GlobalDataManager::GetGlobalDataManager();
    std::string wait_id;
    // Two answers complete this wait. Naming e among the asked peers means its answer can only be
    // dropped for its missing record.
    ASSERT_TRUE(registry->CreateWait(10, 2, {"a", "b", "e"}, wait_id));

    auto first = Ack(wait_id);
    first->mutable_flaghash(0)->set_flag(1);
    // Filed and dropped answers both return 0, so only the collected answers show which ones
    // counted.
    EXPECT_EQ(handleCheckTxAck(first, From(a)), 0);
    EXPECT_EQ(handleCheckTxAck(Ack(wait_id), From(a)), 0);                 // a second answer of a
    EXPECT_EQ(handleCheckTxAck(Ack(wait_id), From(c)), 0);                 // c was not asked
    EXPECT_EQ(handleCheckTxAck(Ack(wait_id), From(unauthenticated)), 0);   // no peer behind it
    EXPECT_EQ(handleCheckTxAck(Ack(wait_id), From(left)), 0);              // e left the table
    // A refused version does not use up b's turn: its next answer is the second one counted.
    EXPECT_EQ(handleCheckTxAck(Ack(wait_id, "1_0.1.0_p"), From(b)), -1);
    EXPECT_EQ(handleCheckTxAck(Ack(wait_id), From(b)), 0);

    std::vector<std::string> answers;
    EXPECT_TRUE(registry->WaitData(wait_id, answers));
    ASSERT_EQ(answers.size(), 2u);
    CheckTxAck got;
    ASSERT_TRUE(got.ParseFromString(answers[0]));
    // Flag 1 identifies a's first answer; its second one carried 0 and did not replace it.
    EXPECT_EQ(got.flaghash(0).flag(), 1u);

    // After the wait an answer is dropped quietly.
    EXPECT_EQ(handleCheckTxAck(Ack(wait_id), From(b)), 0);
}
