// Failure reports on a block and its rebuild without the transactions the
// reports name.
#include <gtest/gtest.h>

#include "tests/ca/blocks/block_flow_util.h"
#include "tests/harness/time_units.h"

namespace flowtest {
namespace {

// Finds rebuilt blocks by elimination: Open notes the hash of each block it registers, and Rebuilt
// returns the collections under any other hash. A block registered by other means would be counted
// as a rebuild.
class BlockStatusTest : public FlowTest {
protected:
    // A proposal of this node one second old, held for its signatures as
    // the packager holds it, its verifier stage opened for flow keys
    // 200 .. 224.
    CBlock Open(const std::vector<CTransaction>& txs) {
        CBlock block = Block(7, kNow - kSecond, txs);
        // Changing the data comes first, then the merkle root, the hash and the signature. The
        // hash must be final before registering, because the collection, the report stage and
        // opened_ are all keyed by it.
        block.set_data("kept data");
        block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
        block.set_hash(ca_algorithm::CalcBlockHash(block));
        SignOwn(block);
        BlockMsg held;
        held.set_block(block.SerializeAsString());
        EXPECT_EQ(Stroage()->AddBlock(held), 0);
        opened_.insert(block.hash());
        std::vector<std::string> nodes;
        for (int k = 200; k < 225; ++k) nodes.push_back(Addr(k));
        Vrf vrf;
        vrf.set_data("block vrf");
        Stroage()->AddBlockStatus(block.hash(), block, nodes, vrf);
        return block;
    }
    // The status must not be 0, which CheckData refuses with -1. Each entry of txs gets its own
    // TxStatus, repeats included, so one report can name a transaction several times.
    static BlockStatus Report(const std::string& hash, const std::string& id,
                              const std::vector<std::string>& txs = {}) {
        BlockStatus status;
        status.set_blockhash(hash);
        status.set_status(-99);
        status.set_id(id);
        for (const std::string& tx : txs) {
            TxStatus* entry = status.add_txstatus();
            entry->set_txhash(tx);
            entry->set_status(-99);
        }
        return status;
    }
    // Throws through at() when the hash has no report collection, so it suits only blocks whose
    // stage is open.
    size_t Reports(const std::string& hash) {
        return StroageProbe::Statuses(*Stroage()).at(hash).blockStatusList.size();
    }
    // Blocks this node proposed again (the signature collections).
    std::vector<CBlock> Rebuilt() {
        // Drained before reading, so that a rebuild still queued there is neither missed nor
        // wrongly taken as absent.
        DrainPools();
        std::vector<CBlock> out;
        for (const auto& [hash, msgs] : StroageProbe::Blocks(*Stroage())) {
            if (opened_.count(hash) != 0) continue;
            out.emplace_back();
            out.back().ParseFromString(msgs.at(0).block());
        }
        return out;
    }

    std::set<std::string> opened_;
};

TEST_F(BlockStatusTest, TwelfthVerifierReportRebuildsWithoutWhatThreeQuartersNamed) {
    const CTransaction a = Tx(own_, kNow - kSecond, 200, 20, 1);
    const CTransaction b = Tx(own_, kNow - kSecond, 200, 20, 2);
    const CTransaction c = Tx(own_, kNow - kSecond, 200, 20, 3);
    const CTransaction late = Tx(own_, kNow - 10 * kSecond, 200, 20, 4);
    // Still in time at the verify nodes, no longer inside the packager's
    // margin: kept, it would make the rebuilt proposal refused at home.
    const CTransaction aged = Tx(own_, kNow - 8 * kSecond, 200, 20, 5);
    const CBlock block = Open({a, b, c, late, aged});

    // The 12th report triggers, and 9 of 12 is the three quarters that removes a transaction.
    // Reports 1 to 9 name a, so it goes; b has 8 votes and stays; c is named nine times by one
    // report, which is one vote, and stays. The 13th report is still stored, the 14th is not,
    // hence the cap of 13.
    for (int i = 0; i < 14; ++i) {
        std::vector<std::string> named;
        if (i < 9) named.push_back(a.hash());
        if (i < 8) named.push_back(b.hash());
        if (i == 0) named.insert(named.end(), 9, c.hash());  // one report, one vote
        Stroage()->AddBlockStatus(Report(block.hash(), Addr(200 + i), named));
        EXPECT_EQ(Reports(block.hash()), std::min<size_t>(i + 1, 13)) << "report " << i + 1;
        if (i == 10) EXPECT_TRUE(Rebuilt().empty());
    }

    const auto rebuilt = Rebuilt();
    ASSERT_EQ(rebuilt.size(), 1u);  // the 13th report did not trigger again
    const CBlock& again = rebuilt[0];
    ASSERT_EQ(again.txs_size(), 2);
    EXPECT_EQ(again.txs(0).hash(), b.hash());
    EXPECT_EQ(again.txs(1).hash(), c.hash());
    EXPECT_EQ(again.height(), block.height());
    EXPECT_EQ(again.prevhash(), block.prevhash());
    EXPECT_EQ(again.data(), block.data());
    EXPECT_EQ(again.version(), 0u);
    // The rebuild takes the current time, not the old block's, which lay one second back. With its
    // transactions changed too, root and hash are new, and it starts again with this node's
    // signature alone.
    EXPECT_EQ(again.time(), kNow);
    EXPECT_NE(again.merkleroot(), block.merkleroot());
    EXPECT_EQ(again.merkleroot(), ca_algorithm::CalcBlockMerkle(again));
    EXPECT_EQ(again.hash(), ca_algorithm::CalcBlockHash(again));
    ASSERT_EQ(again.sign_size(), 1);
    EXPECT_EQ(GetBase58Addr(again.sign(0).pub()), own_);
    // The rebuilt block went out as a fresh proposal with its own stage.
    EXPECT_EQ(StroageProbe::Statuses(*Stroage()).count(again.hash()), 1u);
}

TEST_F(BlockStatusTest, RebuildWithoutTransactionsSubmitsNothing) {
    const CTransaction a = Tx(own_, kNow - kSecond, 200, 20, 1);
    const CBlock block = Open({a});
    // All 12 reports name the only transaction, so the trigger is reached but nothing is left to
    // propose.
    for (int i = 0; i < 12; ++i) Stroage()->AddBlockStatus(Report(block.hash(), Addr(200 + i), {a.hash()}));
    EXPECT_EQ(Reports(block.hash()), 12u);
    EXPECT_TRUE(Rebuilt().empty());
}

TEST_F(BlockStatusTest, BroadcastStageRebuildsAtThreeQuartersOfTheRelays) {
    const CBlock block = Open({Tx(own_, kNow - kSecond, 200, 20, 1)});
    Stroage()->AddBlockStatus(Report(block.hash(), Addr(200)));
    // Fifteen relays give a trigger of 15 * 3 / 4 = 11, rounded down. So 10 reports rebuild
    // nothing, the 11th does, the 12th is only stored and the 13th is not kept.
    std::set<std::string> relays;
    for (int k = 300; k < 315; ++k) relays.insert(Addr(k));
    Stroage()->AddBlockStatus(block.hash(), block, relays);
    EXPECT_EQ(Reports(block.hash()), 0u);  // the verifier stage's reports are gone

    Stroage()->AddBlockStatus(Report(block.hash(), Addr(201)));  // a verify node no longer counts
    for (int i = 0; i < 13; ++i) {
        Stroage()->AddBlockStatus(Report(block.hash(), Addr(300 + i)));
        EXPECT_EQ(Reports(block.hash()), std::min<size_t>(i + 1, 12)) << "report " << i + 1;
        if (i == 9) EXPECT_TRUE(Rebuilt().empty());
        if (i == 10) EXPECT_EQ(Rebuilt().size(), 1u);
    }
    // Still one: the reports after the trigger added no second rebuild. They named no transaction,
    // so the block was proposed again with the one it had.
    EXPECT_EQ(Rebuilt().size(), 1u);

    // With one relay the trigger count is 0: no report rebuilds.
    const CBlock lone = Open({Tx(own_, kNow - kSecond, 200, 20, 2)});
    Stroage()->AddBlockStatus(lone.hash(), lone, std::set<std::string>{Addr(300)});
    Stroage()->AddBlockStatus(Report(lone.hash(), Addr(300)));
    EXPECT_EQ(Reports(lone.hash()), 1u);
    // This one is the rebuild from the first half of the test; lone itself is in opened_ and not
    // counted, so a rebuild of it would make two.
    EXPECT_EQ(Rebuilt().size(), 1u);
}

TEST_F(BlockStatusTest, ReportsCountOnlyFromExpectedSendersOnceWithinFiveSeconds) {
    const CBlock block = Open({});
    const std::string hash = block.hash();
    BlockStatus notFailing = Report(hash, Addr(200));
    notFailing.set_status(0);

    struct Case {
        const char* name;
        BlockStatus report;
        uint64_t now;
        int code;
    };
    const uint64_t deadline = block.time() + 5 * kSecond;
    // The order matters, as CheckData uses up a sender and the cases share one collection. Node
    // 201 passes exactly at the deadline and is refused the second time. Node 202 comes 1 us late,
    // gets -7 and is used up all the same, so even a timely report from it then gives -3.
    const std::vector<Case> cases = {
        {"status 0", notFailing, kNow, -1},
        {"unknown block", Report(getsha256hash("other"), Addr(200)), kNow, -2},
        {"not a verify node", Report(hash, Addr(300)), kNow, -3},
        {"at block time + 5 s", Report(hash, Addr(201)), deadline, 0},
        {"the same node again", Report(hash, Addr(201)), kNow, -3},
        {"1 us later", Report(hash, Addr(202)), deadline + 1, -7},
        {"a late sender is used up", Report(hash, Addr(202)), kNow, -3},
    };
    for (const Case& c : cases) {
        now_ = c.now;
        EXPECT_EQ(Stroage()->CheckData(c.report), c.code) << c.name;
    }
    now_ = kNow;
    // Opening the broadcast stage replaces the expected senders: node 300, refused with -3 before,
    // now passes. Its repeat gives -5 here, where a repeated verify node gave -3.
    Stroage()->AddBlockStatus(hash, block, std::set<std::string>{Addr(300)});
    EXPECT_EQ(Stroage()->CheckData(Report(hash, Addr(300))), 0);
    EXPECT_EQ(Stroage()->CheckData(Report(hash, Addr(300))), -5);
}

TEST_F(BlockStatusTest, CollectionsAreForgottenFifteenSecondsAfterTheBlocksTime) {
    const CBlock block = Open({});
    // The block's time is kNow - 1 s, so the limit falls at kNow + 14 s. One microsecond before it
    // the collection stays; exactly at it the collection goes.
    now_ = block.time() + 15 * kSecond - 1;
    Stroage()->ExpiredDeleteCheck();
    EXPECT_EQ(StroageProbe::Statuses(*Stroage()).count(block.hash()), 1u);
    now_ = block.time() + 15 * kSecond;
    Stroage()->ExpiredDeleteCheck();
    EXPECT_EQ(StroageProbe::Statuses(*Stroage()).count(block.hash()), 0u);
}

TEST_F(BlockStatusTest, HandlerTakesOnlyReportsOfTheConnectionsPeer) {
    const Node reporter = AddPeer(Addr(200), 1);
    const CBlock block = Open({});
    // The handler returns 0 whether or not it takes the report, so only the report count tells the
    // two apart. Here the id says 201 while the connection belongs to 200.
    EXPECT_EQ(HandleBlockStatusMsg(std::make_shared<BlockStatus>(Report(block.hash(), Addr(201))), From(reporter)), 0);
    EXPECT_EQ(Reports(block.hash()), 0u);
    EXPECT_EQ(HandleBlockStatusMsg(std::make_shared<BlockStatus>(Report(block.hash(), Addr(200))), From(reporter)), 0);
    EXPECT_EQ(Reports(block.hash()), 1u);

    // Another verify node's identity speaking from the same remote address
    // adds no second voice.
    Node twin(Addr(201));
    // Only the IP is shared; port, descriptor and identity differ. Node 201 is an expected verify
    // node and its report matches its own connection, so the shared IP is what keeps the count at
    // 1.
    twin.public_ip = reporter.public_ip;
    twin.public_port = reporter.public_port + 1;
    twin.fd = reporter.fd + 1000;
    ASSERT_TRUE(MagicSingleton<PeerNode>::GetInstance()->add(twin));
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    buffers->add_buffer(twin.public_ip, static_cast<uint16_t>(twin.public_port), twin.fd);
    buffers->set_authenticated_id(Key(twin), twin.base58address);
    EXPECT_EQ(HandleBlockStatusMsg(std::make_shared<BlockStatus>(Report(block.hash(), Addr(201))), From(twin)), 0);
    EXPECT_EQ(Reports(block.hash()), 1u);

    // A report travels to its destination uncompressed at priority 14.
    doProtoBlockStatus(Report(block.hash(), own_), Addr(200));
    const auto frames = nettest::DecodeFrames(Cache(reporter));
    // A single frame also shows that the handler calls above sent the reporter nothing back.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, "BlockStatus");
    EXPECT_EQ(frames[0].priority, 14u);
    EXPECT_EQ(frames[0].compress, 0);
}

}  // namespace
}  // namespace flowtest
