// New sync: height-hash and block answers, the 4/5 quorum of block hashes
// with the rollback of own blocks, and the checked hand-over of blocks.
#include <algorithm>

#include "tests/ca/sync_fixture.h"

namespace {

using synctest::kNow;
using synctest::kSecond;
using synctest::PeerId;

// Plays both sides of the exchange in one process. The answering side is tested by calling the
// request handlers and reading back the acks with Sent; the asking side runs under Served, with
// the callback from Reply acting as the peers. What the sync passes on is read from handed_.
class NewSync : public synctest::SyncTest {
protected:
    void SetUp() override
    {
        synctest::SyncTest::SetUp();
        // Set after the base SetUp, so that this value is the one in force during the test.
        SyncBlock::new_sync_wait_s = 1;
    }
    // Answers height-hash requests with the hashes each peer reports
    // (code 0) and block requests with the given blocks.
    std::function<void(const Node&, const nettest::SentFrame&)> Reply(
        std::map<std::string, std::vector<std::string>> reports, std::vector<CBlock> blocks = {})
    {
        // Captured by value, because the callback is used after Reply has returned. It returns
        // void, which the ASSERT macros inside it require.
        return [reports, blocks](const Node& peer, const nettest::SentFrame& f) {
            if (f.type == "SyncGetHeightHashReq")
            {
                SyncGetHeightHashReq req;
                ASSERT_TRUE(req.ParseFromString(f.payload));
                auto it = reports.find(peer.base58address);
                // A peer without an entry stays silent. A peer with an empty list still answers
                // with code 0 and no hashes, so it counts as an answer.
                if (it == reports.end()) return;
                auto ack = std::make_shared<SyncGetHeightHashAck>();
                ack->set_code(0);
                ack->set_self_node_id(peer.base58address);
                // The id of the request is echoed so that the ack can be matched to the request
                // still waiting for it.
                ack->set_msg_id(req.msg_id());
                for (const auto& h : it->second) ack->add_block_hashes(h);
                HandleSyncGetHeightHashAck(ack, From(peer));
            }
            else if (f.type == "SyncGetBlockReq")
            {
                SyncGetBlockReq req;
                ASSERT_TRUE(req.ParseFromString(f.payload));
                auto ack = std::make_shared<SyncGetBlockAck>();
                ack->set_msg_id(req.msg_id());
                // The hashes asked for are ignored: each peer sends the whole list, which lets a
                // test deliver blocks nobody requested.
                for (const CBlock& b : blocks) ack->add_blocks(b.SerializeAsString());
                HandleSyncGetBlockAck(ack, From(peer));
            }
        };
    }
    static std::vector<std::string> Ids(const std::vector<Node>& nodes)
    {
        std::vector<std::string> ids;
        for (const Node& n : nodes) ids.push_back(n.base58address);
        return ids;
    }
    struct HashStep {
        int code = 0;
        std::vector<std::string> holders, wanted;
    };
    // Runs one hash step over the heights start to end and collects its code and both output
    // lists. Note the order of the two heights after the range: own comes before chain.
    HashStep RunHashStep(const std::vector<Node>& peers, uint64_t start, uint64_t end, uint64_t own, uint64_t chain,
                         const std::map<std::string, std::vector<std::string>>& reports)
    {
        HashStep out;
        out.code = Served<int>(
            [&] {
                return SyncBlock::GetSyncBlockHashNode(Ids(peers), start, end, own, chain, out.holders, out.wanted);
            },
            peers, Reply(reports));
        return out;
    }
    // Flattens the rollback hand-overs into block hashes and skips hand-overs of other kinds.
    std::vector<std::string> RolledBack() const
    {
        std::vector<std::string> out;
        for (const auto& h : handed_)
            if (h.kind == SyncBlock::HandOver::rollback)
                for (const auto& [height, set] : h.blocks)
                    for (const auto& b : set) out.push_back(b.hash());
        return out;
    }
};

TEST_F(NewSync, HeightHashAnswerCodes)
{
    const Node asker = AddPeer("asker", 0);
    const Node other = AddPeer("other", 0);
    StoreChain(1, 10);
    DBReader reader;
    std::vector<std::string> top3;
    ASSERT_EQ(reader.GetBlockHashesByBlockHeight(8, 10, top3), DB_SUCCESS);
    // The last case is compared with this sorted list, so the answer must be ordered by hash and
    // not by height.
    std::sort(top3.begin(), top3.end());
    struct Case {
        uint64_t start, end;
        int code;
        bool has_msg_id;
        size_t hashes;
    };
    // The limit is on end minus start: 1 to 501 differs by 500 and passes, 1 to 502 differs by 501
    // and gives -2. A range may run past the top: 8 to 20 on a chain of 10 yields the hashes of 8,
    // 9 and 10. Starting at 11 finds nothing and gives -4.
    const std::vector<Case> cases = {{5, 4, -1, false, 0},  {1, 502, -2, false, 0}, {11, 20, -4, true, 0},
                                     {1, 501, 0, true, 10}, {8, 20, 0, true, 3}};
    for (const Case& c : cases)
    {
        auto req = std::make_shared<SyncGetHeightHashReq>();
        req->set_self_node_id("asker");
        req->set_msg_id("m");
        req->set_start_height(c.start);
        req->set_end_height(c.end);
        HandleSyncGetHeightHashReq(req, From(asker));
        // The same request, still naming "asker", arrives from a different peer. It must get no
        // answer, since the id in the request does not belong to the sender.
        HandleSyncGetHeightHashReq(req, From(other));
    }
    EXPECT_TRUE(Sent<SyncGetHeightHashAck>(other).empty());
    const auto acks = Sent<SyncGetHeightHashAck>(asker);
    ASSERT_EQ(acks.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
    {
        EXPECT_EQ(acks[i].code(), cases[i].code) << i;
        EXPECT_EQ(acks[i].msg_id() == "m", cases[i].has_msg_id) << i;
        EXPECT_EQ(static_cast<size_t>(acks[i].block_hashes_size()), cases[i].hashes) << i;
    }
    EXPECT_EQ(std::vector<std::string>(acks[4].block_hashes().begin(), acks[4].block_hashes().end()), top3);
}

TEST_F(NewSync, BlockAnswerNeedsEveryBlockAndAtMost5000)
{
    const Node asker = AddPeer("asker", 0);
    const CBlock a = Store(1, kNow - 600 * kSecond);
    const CBlock b = Store(2, kNow - 600 * kSecond);
    const auto ask = [&](std::vector<std::string> hashes) {
        auto req = std::make_shared<SyncGetBlockReq>();
        req->set_self_node_id("asker");
        req->set_msg_id("m");
        for (const auto& h : hashes) req->add_block_hashes(h);
        HandleSyncGetBlockReq(req, From(asker));
    };
    // Asked with b before a, to show that the answer keeps the order of the request and not that
    // of the heights.
    ask({b.hash(), a.hash()});
    ask({a.hash(), "missing"});
    ask(std::vector<std::string>(5001, a.hash()));
    ask(std::vector<std::string>(5000, a.hash()));
    const auto acks = Sent<SyncGetBlockAck>(asker);
    // Two of the four requests are answered. One unknown hash or a 5001st entry leaves the whole
    // request without an ack, while 5000 copies of one hash are served as 5000 blocks, so
    // duplicates are not merged.
    ASSERT_EQ(acks.size(), 2u);
    ASSERT_EQ(acks[0].blocks_size(), 2);
    EXPECT_EQ(acks[0].blocks(0), b.SerializeAsString());
    EXPECT_EQ(acks[0].blocks(1), a.SerializeAsString());
    EXPECT_EQ(acks[1].blocks_size(), 5000);
}

TEST_F(NewSync, QuorumOfReportedHashes)
{
    StoreChain(1, 100);
    const std::string x = "x" + std::string(63, '0');
    const std::string y = "y" + std::string(63, '0');
    // Holders are the peers that reported all wanted hashes. With 9 answers and 5 reporters each,
    // x comes from peers 0 to 4 and y from 4 to 8, so peer 4 alone holds both. With 4 answers, x
    // comes from peer 0 and y from 2 and 3, so nobody holds both and the code is -9. The quorums
    // fit a division by 5 before the multiplication: 9 / 5 * 4 = 4, 4 / 5 * 4 = 0.
    struct Case {
        int answers, x_reporters, y_reporters;
        std::vector<std::string> wanted;
        size_t holders;
    };
    // 4 answers: a quorum of 0, everything reported counts; 9: 4 of them.
    for (const Case c : {Case{4, 1, 2, {x, y}, 0}, Case{9, 4, 3, {x}, 4}, Case{9, 5, 5, {x, y}, 1}})
    {
        // Peer ids start again at 0 in each case, so the network is reset first.
        ResetNet();
        const auto peers = AddPeers(0, c.answers, 101);
        std::map<std::string, std::vector<std::string>> reports;
        for (int i = 0; i < c.answers; ++i)
        {
            // The entry is made even for a peer that reports neither hash, such as peers 4 and 5
            // in the second case; without it the peer would be silent and the number of answers
            // would drop.
            reports[PeerId(i)] = {};
            if (i < c.x_reporters) reports[PeerId(i)].push_back(x);
            if (i >= c.answers - c.y_reporters) reports[PeerId(i)].push_back(y);
        }
        // Height 101 lies above the stored chain of 100, so there are no own blocks in the range
        // that could be rolled back.
        const auto step = RunHashStep(peers, 101, 101, 100, 101, reports);
        EXPECT_EQ(step.wanted, c.wanted) << c.answers << " " << c.x_reporters;
        EXPECT_EQ(step.code, c.holders == 0 ? -9 : 0) << c.answers << " " << c.x_reporters;
        EXPECT_EQ(step.holders.size(), c.holders);
    }
    EXPECT_TRUE(handed_.empty());
}

TEST_F(NewSync, OwnBlocksTheNetworkLacksAreRolledBackOnceEveryPeerWasAsked)
{
    StoreChain(1, 150);
    const auto peers = AddPeers(0, 5, 150);
    // Every peer reports the chain's own block of the height.
    const auto reports_of = [](uint64_t height) {
        std::vector<std::string> hashes;
        // EXPECT instead of ASSERT, because this lambda returns a value.
        EXPECT_EQ(DBReader().GetBlockHashsByBlockHeight(height, hashes), DB_SUCCESS);
        std::map<std::string, std::vector<std::string>> reports;
        for (int i = 0; i < 5; ++i) reports[PeerId(i)] = {hashes.front()};
        return reports;
    };
    // Height 100 is 11 below the chain height 111, height 105 only 6 below. For 105, an own height
    // of 120 is 15 above and allows a rollback once the block is 101 s old; an own height of 115
    // is exactly 10 above, which is not enough.
    struct Case {
        uint64_t height, chain, own, age_s;
        bool rolled;
    };
    // Far below the chain: whatever the age. Near the chain: only when more
    // than 10 below the own height and older than 100 s.
    for (const Case c : {Case{100, 111, 150, 10, true}, Case{105, 111, 120, 10, false},
                         Case{105, 111, 120, 101, true}, Case{105, 111, 115, 101, false}})
    {
        handed_.clear();
        // Read before the extra block is stored, so that the peers report the chain's block and
        // the extra one is known here alone.
        const auto reports = reports_of(c.height);
        const CBlock extra = Store(c.height, kNow - c.age_s * kSecond, "extra" + std::to_string(c.age_s));
        const auto step = RunHashStep(peers, c.height, c.height, c.own, c.chain, reports);
        EXPECT_EQ(step.code, c.rolled ? -8 : 0) << c.height << " " << c.own << " " << c.age_s;
        if (c.rolled) EXPECT_EQ(RolledBack(), std::vector<std::string>{extra.hash()});
        DBReadWriter db;
        // Takes the extra block out of the height index again. Otherwise the next case at this
        // height could report it or find it as a second unreported block.
        ASSERT_EQ(db.RemoveBlockHashByBlockHeight(c.height, extra.hash()), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }

    // Not every known peer asked: nothing rolled back, the count is raised.
    AddPeers(5, 30, 150);
    handed_.clear();
    const auto reports = reports_of(100);
    // This block meets the same conditions as the first case above, so the unasked peers are what
    // prevents its rollback.
    Store(100, kNow - 10 * kSecond, "far");
    EXPECT_EQ(RunHashStep(peers, 100, 100, 150, 111, reports).code, -7);
    EXPECT_TRUE(handed_.empty());
    // The 5 peers asked plus the 30 added later.
    EXPECT_EQ(SyncBlock::sync_send_new_sync_num, 35u);
}

TEST_F(NewSync, FetchedBlocksAreCheckedBeforeTheHandOver)
{
    StoreChain(1, 99);
    const auto peers = AddPeers(0, 2, 100);
    // An empty list of hashes succeeds at once, without a request to the peers or a hand-over.
    EXPECT_EQ(SyncBlock::GetSyncBlockData(Ids(peers), {}), 0);
    for (const Node& n : peers) EXPECT_TRUE(Frames(n).empty());
    EXPECT_TRUE(handed_.empty());

    const CBlock good = synctest::SyncTest::Block(100, kNow - 600 * kSecond, "good");
    CBlock forged = synctest::SyncTest::Block(100, kNow - 500 * kSecond, "forged");
    // Changed after the block was built, so its hash no longer fits its content. The hash is still
    // among those requested, which means the block has to be dropped for its content.
    forged.set_prevhash("changed");
    const CBlock unasked = synctest::SyncTest::Block(100, kNow - 400 * kSecond, "unasked");
    const int code = Served<int>(
        [&] { return SyncBlock::GetSyncBlockData(Ids(peers), {good.hash(), forged.hash()}); }, peers,
        Reply({}, {forged, good, unasked}));
    EXPECT_EQ(code, 0);
    // Both peers send all three blocks, yet one hand-over with one block results: the forged and
    // the unasked block are left out and the second copy of the good one adds nothing. Dropping
    // blocks does not turn the code into an error.
    ASSERT_EQ(handed_.size(), 1u);
    EXPECT_EQ(handed_[0].kind, SyncBlock::HandOver::sync);
    EXPECT_EQ(handed_[0].type, global::ca::SaveType::SyncNormal);
    ASSERT_EQ(handed_[0].blocks.at(100).size(), 1u);
    EXPECT_EQ(handed_[0].blocks.at(100).begin()->hash(), good.hash());

    // Nobody answers: -2.
    EXPECT_EQ(SyncBlock::GetSyncBlockData(Ids(peers), {good.hash()}), -2);
}

}  // namespace
