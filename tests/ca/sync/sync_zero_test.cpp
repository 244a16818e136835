// From-zero sync: segment answers, the quorum and agreement of sum hashes,
// the checked fetch of whole segments and their hand-over.
#include <thread>

#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/sync/sync_fixture.h"
#include "tests/harness/wait.h"

namespace {

using synctest::kNow;
using synctest::PeerId;

// A signed chain of heights 1 .. n in memory, one block per height.
const std::vector<CBlock>& SignedChain()
{
    static const std::vector<CBlock> chain = [] {
        std::vector<CBlock> out;
        std::string prev = "genesis";
        for (uint64_t h = 1; h <= 200; ++h)
        {
            out.push_back(synctest::GenuineBlock(h, prev, kNow - (300 - h) * kSecond));
            prev = out.back().hash();
        }
        return out;
    }();
    return chain;
}

std::vector<CBlock> SegmentBlocks(uint64_t h)
{
    const auto& chain = SignedChain();
    return std::vector<CBlock>(chain.begin() + static_cast<long>(h - 100), chain.begin() + static_cast<long>(h));
}

std::string SegmentSumHash(const std::vector<CBlock>& blocks)
{
    std::map<uint64_t, std::vector<std::string>> grouped;
    for (const CBlock& b : blocks) grouped[b.height()].push_back(b.hash());
    std::string out;
    SyncBlock::SumHeightsHash(grouped, out);
    return out;
}

// What a lying holder does when asked for a segment: fills the answer (its
// height already the one asked) and tells whether to send it.
using SegmentLie = std::function<bool(uint64_t asked, SyncFromZeroGetBlockAck& ack)>;

// Sends these blocks for any segment asked.
SegmentLie Sends(const std::vector<std::string>& raw)
{
    return [raw](uint64_t, SyncFromZeroGetBlockAck& ack) {
        for (const auto& r : raw) ack.add_blocks(r);
        return true;
    };
}

class FromZero : public synctest::SyncTest {
protected:
    void SetUp() override
    {
        synctest::SyncTest::SetUp();
        SyncBlock::new_sync_wait_s = 1;
    }
    // Sum-hash answers: per peer, segment height to sum hash (an empty map
    // answers code 0; no entry: silent). Block answers: per peer, what it
    // does instead of sending its true segment.
    std::function<void(const Node&, const nettest::SentFrame&)> Reply(
        std::map<std::string, std::map<uint64_t, std::string>> sums, std::map<std::string, SegmentLie> forged = {})
    {
        return [sums, forged](const Node& peer, const nettest::SentFrame& f) {
            if (f.type == "SyncFromZeroGetSumHashReq")
            {
                SyncFromZeroGetSumHashReq req;
                ASSERT_TRUE(req.ParseFromString(f.payload));
                auto it = sums.find(peer.base58address);
                if (it == sums.end()) return;
                auto ack = std::make_shared<SyncFromZeroGetSumHashAck>();
                ack->set_code(it->second.empty() ? 0 : 1);
                ack->set_self_node_id(peer.base58address);
                ack->set_msg_id(req.msg_id());
                for (const auto& [h, hash] : it->second)
                {
                    auto* e = ack->add_sum_hashes();
                    e->set_height(h);
                    e->set_hash(hash);
                }
                HandleFromZeroSyncGetSumHashAck(ack, From(peer));
            }
            else if (f.type == "SyncFromZeroGetBlockReq")
            {
                SyncFromZeroGetBlockReq req;
                ASSERT_TRUE(req.ParseFromString(f.payload));
                auto ack = std::make_shared<SyncFromZeroGetBlockAck>();
                ack->set_self_node_id(peer.base58address);
                ack->set_msg_id(req.msg_id());
                ack->set_height(req.height());
                auto it = forged.find(peer.base58address);
                if (it != forged.end())
                {
                    if (!it->second(req.height(), *ack)) return;
                }
                else
                {
                    for (const CBlock& b : SegmentBlocks(req.height())) ack->add_blocks(b.SerializeAsString());
                }
                HandleFromZeroSyncGetBlockAck(ack, From(peer));
            }
        };
    }
    static std::set<std::string> IdSet(const std::vector<Node>& nodes)
    {
        std::set<std::string> ids;
        for (const Node& n : nodes) ids.insert(n.base58address);
        return ids;
    }
    int SumHashStep(const std::vector<Node>& peers, std::map<std::string, std::map<uint64_t, std::string>> sums,
                    std::set<std::string>& agreeing, std::map<uint64_t, std::string>& agreed, uint64_t own = 0)
    {
        return Served<int>(
            [&] {
                return SyncBlock::GetFromZeroSyncSumHashNode(Ids(peers), {100, 200, 500}, own, agreeing, agreed);
            },
            peers, Reply(sums));
    }
    // Waits until the hand-over thread has emptied the cache.
    void WaitForHandOver(SyncBlock& sync)
    {
        const bool handed = zavtest::WaitUntil([&] {
            std::lock_guard<std::mutex> lock(sync.sync_from_zero_cache_mutex);
            return sync.sync_from_zero_cache.empty();
        });
        if (!handed) FAIL() << "no hand-over";
    }
};

TEST_F(FromZero, Answers)
{
    const Node asker = AddPeer("asker", 0);
    StoreChain(1, 100);
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetSumHashByHeight(100, "sum100"), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    for (const uint64_t h : {99, 100})
    {
        auto req = std::make_shared<SyncFromZeroGetBlockReq>();
        req->set_self_node_id("asker");
        req->set_msg_id("m");
        req->set_height(h);
        HandleFromZeroSyncGetBlockReq(req, From(asker));
    }
    const auto blocks = Sent<SyncFromZeroGetBlockAck>(asker);
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(blocks[0].blocks_size(), 100);
    CBlock first;
    ASSERT_TRUE(first.ParseFromString(blocks[0].blocks(0)));
    EXPECT_EQ(first.height(), 1u);

    for (const std::vector<uint64_t>& heights : {std::vector<uint64_t>{200, 100, 7}, std::vector<uint64_t>{300}})
    {
        auto req = std::make_shared<SyncFromZeroGetSumHashReq>();
        req->set_self_node_id("asker");
        req->set_msg_id("m");
        for (uint64_t h : heights) req->add_heights(h);
        HandleFromZeroSyncGetSumHashReq(req, From(asker));
    }
    const auto sums = Sent<SyncFromZeroGetSumHashAck>(asker);
    ASSERT_EQ(sums.size(), 2u);
    EXPECT_EQ(sums[0].code(), 1);
    ASSERT_EQ(sums[0].sum_hashes_size(), 1);
    EXPECT_EQ(sums[0].sum_hashes(0).height(), 100u);
    EXPECT_EQ(sums[0].sum_hashes(0).hash(), "sum100");
    EXPECT_EQ(sums[1].code(), 0);
}

// A segment is read block by block under the asker's charge and travels
// whole or not at all: a connection whose room ends before the last read
// gets nothing, one with room for it the whole segment.
TEST_F(FromZero, SegmentIsAnsweredWholeWithinTheAskersCharge)
{
    const Node asker = AddPeer("asker", 0);
    StoreChain(1, 100);
    const uint64_t copies = BlockAnswerBuild::kCopies;
    uint64_t all_but_last = 0;
    {
        DBReader reader;
        std::vector<std::string> hashes;
        ASSERT_EQ(reader.GetBlockHashesByBlockHeight(1, 99, hashes), DB_SUCCESS);
        for (const auto& hash : hashes)
        {
            std::string raw;
            ASSERT_EQ(reader.GetBlockByBlockHash(hash, raw), DB_SUCCESS);
            all_but_last += copies * raw.size();
        }
    }
    constexpr uint64_t kQuestion = 1000;
    const uint64_t last_read = kQuestion + copies * std::string("m").size() + all_but_last +
                               copies * ca_algorithm::kMaxBlockSize;
    for (const uint64_t room : {last_read - 1, last_read})
    {
        IntakeLimits limits;
        limits.registered_connection = room;
        IntakeBudget budget(limits);
        msg_data from = From(asker);
        from.intake = budget.take(Key(asker), true, kQuestion);
        ASSERT_TRUE(from.intake);
        auto req = std::make_shared<SyncFromZeroGetBlockReq>();
        req->set_self_node_id("asker");
        req->set_msg_id("m");
        req->set_height(100);
        HandleFromZeroSyncGetBlockReq(req, from);
        EXPECT_EQ(budget.held(Key(asker)), kQuestion);
    }
    const auto acks = Sent<SyncFromZeroGetBlockAck>(asker);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].blocks_size(), 100);
}

TEST_F(FromZero, QuorumOfAnswersAndAgreement)
{
    struct Case {
        int asked, known, answering, agreeing, code0;
        int code;
    };
    // Not all known asked: more than trunc(0.66 x asked) answers; all asked:
    // trunc(0.9 x asked). A sum hash needs 0.66 of the successful answers.
    // Code-0 answers count only when every known peer was asked. The node
    // goes on once 80 % (not all known asked) or 90 % (fewer than 20 known)
    // of the asked peers answered: no case has more peers answering than
    // that, so every answer counts (fewer wait out the time).
    const std::vector<Case> cases = {
        {20, 30, 14, 14, 0, 0}, {20, 30, 13, 13, 0, -3}, {10, 10, 9, 9, 0, 0},   {10, 10, 8, 8, 0, -3},
        {12, 12, 10, 7, 0, 0},  {12, 12, 10, 6, 0, -4},  {12, 12, 10, 7, 3, 0}, {20, 30, 14, 10, 4, -3},
    };
    for (const Case& c : cases)
    {
        ASSERT_LE(c.answering, static_cast<int>(static_cast<double>(c.asked) * (c.known < 20 ? 0.9 : 0.8)));
        ResetNet();
        const auto asked = AddPeers(0, c.asked, 1000);
        AddPeers(c.asked, c.known - c.asked, 1000);
        std::map<std::string, std::map<uint64_t, std::string>> sums;
        for (int i = 0; i < c.answering; ++i)
        {
            if (i >= c.answering - c.code0)
                sums[PeerId(i)] = {};
            else
                sums[PeerId(i)] = {{500, i < c.agreeing ? "agreed" : "other" + std::to_string(i)}};
        }
        std::set<std::string> agreeing;
        std::map<uint64_t, std::string> agreed;
        const int code = SumHashStep(asked, sums, agreeing, agreed);
        EXPECT_EQ(code, c.code) << c.asked << " " << c.answering << " " << c.agreeing << " " << c.code0;
        if (code == 0)
        {
            EXPECT_EQ(agreed, (std::map<uint64_t, std::string>{{500, "agreed"}}));
            EXPECT_EQ(agreeing.size(), static_cast<size_t>(c.agreeing));
        }
    }
}

TEST_F(FromZero, DisputedSegmentNextToTheOwnHeightNeedsAMajority)
{
    for (const int most : {6, 4})
    {
        ResetNet();
        const auto peers = AddPeers(0, 10, 1000);
        std::map<std::string, std::map<uint64_t, std::string>> sums;
        for (int i = 0; i < 10; ++i) sums[PeerId(i)] = {{100, i < most ? "most" : "rest" + std::to_string(i % 3)}};
        std::set<std::string> agreeing;
        std::map<uint64_t, std::string> agreed;
        const int code = SumHashStep(peers, sums, agreeing, agreed, 50);
        if (most == 6)
        {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(agreed, (std::map<uint64_t, std::string>{{100, "most"}}));
            EXPECT_EQ(agreeing.size(), 6u);
        }
        else
        {
            EXPECT_EQ(code, -4);
        }
    }
}

TEST_F(FromZero, SegmentsGoToPeersInOrderAndSilentOnesToTheNext)
{
    const auto peers = AddPeers(0, 10, 1000);
    std::map<uint64_t, std::string> agreed;
    for (uint64_t h = 100; h <= 700; h += 100) agreed[h] = "s" + std::to_string(h);
    std::set<std::string> ids = IdSet(peers);
    std::vector<uint64_t> heights = {100, 200, 300, 400, 500, 600, 700};
    SyncBlock sync;
    // Nobody answers: the first pass asks the seven lowest holders, in
    // order, the second gives the three lowest segments to the three left;
    // nobody has delivered, so nobody is left for a third pass.
    EXPECT_EQ(sync.GetFromZeroSyncBlockData(agreed, heights, ids, 0), -8);
    EXPECT_EQ(ids.size(), 7u);
    for (int i = 0; i < 10; ++i)
    {
        const auto reqs = Sent<SyncFromZeroGetBlockReq>(peers[i]);
        ASSERT_EQ(reqs.size(), 1u) << i;
        EXPECT_EQ(reqs[0].height(), 100u * (i < 7 ? i + 1 : i - 6)) << i;
    }
    std::set<std::string> five(ids.begin(), std::next(ids.begin(), 5));
    EXPECT_EQ(sync.GetFromZeroSyncBlockData(agreed, heights, five, 0), -2);
}

// A segment whose holder does not deliver it goes to another holder in the
// same round, one not asked yet first, then one that delivered; the
// segments go to the pool as soon as none below them is missing.
TEST_F(FromZero, UndeliveredSegmentsGoToTheNextHolderAndArrivalsToThePool)
{
    const std::map<uint64_t, std::string> agreed = {{100, SegmentSumHash(SegmentBlocks(100))},
                                                    {200, SegmentSumHash(SegmentBlocks(200))}};
    // peer001 serves segment 200 with one block's signature forged, then
    // with an unparsable block, then with a block changed after sealing,
    // then with a block signed validly by 15 keys that are not its signers
    // (its save would refuse it).
    std::vector<std::string> bad_sign, unparsable, changed, strangers;
    for (const CBlock& b : SegmentBlocks(200))
    {
        bad_sign.push_back(b.SerializeAsString());
        unparsable.push_back(b.SerializeAsString());
        changed.push_back(b.SerializeAsString());
        strangers.push_back(b.SerializeAsString());
    }
    {
        CBlock b = SegmentBlocks(200)[10];
        b.mutable_sign(3)->set_sign(b.sign(4).sign());
        bad_sign[10] = b.SerializeAsString();
        unparsable[20] = "\xff\xff";
        b = SegmentBlocks(200)[30];
        b.set_time(b.time() + 1);
        changed[30] = b.SerializeAsString();
        strangers[40] = synctest::BrokenCopies(SegmentBlocks(200)[40]).at(3).second.SerializeAsString();
    }
    for (const auto& forged : {bad_sign, unparsable, changed, strangers})
    {
        ResetNet();
        const auto again = AddPeers(0, 2, 1000);
        handed_.clear();
        SyncBlock sync;
        std::vector<uint64_t> heights = {100, 200};
        std::set<std::string> ids = IdSet(again);
        const int code = Served<int>([&] { return sync.GetFromZeroSyncBlockData(agreed, heights, ids, 0); },
                                     again, Reply({}, {{PeerId(1), Sends(forged)}}));
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(heights.empty());
        // The holder that delivered took the refused segment too.
        const auto asked = Sent<SyncFromZeroGetBlockReq>(again[0]);
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[1].height(), 200u);
        EXPECT_EQ(Sent<SyncFromZeroGetBlockReq>(again[1]).size(), 1u);
        WaitForHandOver(sync);
        ASSERT_EQ(handed_.size(), 2u);
        EXPECT_EQ(handed_[0].type, global::ca::SaveType::SyncFromZero);
        EXPECT_EQ(handed_[0].blocks.begin()->first, 1u);
        EXPECT_EQ(handed_[1].blocks.rbegin()->first, 200u);
        EXPECT_EQ(handed_[1].blocks.size(), 100u);
    }

    // A segment not agreed on stays missing: the one below it goes to the
    // pool at once.
    ResetNet();
    const auto peers = AddPeers(0, 2, 1000);
    handed_.clear();
    SyncBlock sync;
    std::vector<uint64_t> heights = {100, 200, 300};
    std::set<std::string> ids = {PeerId(0)};
    const std::map<uint64_t, std::string> first = {{100, agreed.at(100)}};
    EXPECT_EQ(Served<int>([&] { return sync.GetFromZeroSyncBlockData(first, heights, ids, 0); }, peers, Reply({})),
              0);
    EXPECT_EQ(heights, (std::vector<uint64_t>{200, 300}));
    WaitForHandOver(sync);
    ASSERT_EQ(handed_.size(), 1u);
    EXPECT_EQ(handed_[0].blocks.rbegin()->first, 100u);

    // Nor does a segment above a gap below it go: with the own height at 0
    // and nothing cached, segment 200 waits in the cache for segment 100.
    SyncBlock above;
    heights = {200};
    ids = {PeerId(0)};
    const std::map<uint64_t, std::string> second = {{200, agreed.at(200)}};
    EXPECT_EQ(Served<int>([&] { return above.GetFromZeroSyncBlockData(second, heights, ids, 0); }, peers, Reply({})),
              0);
    EXPECT_TRUE(heights.empty());
    EXPECT_EQ(handed_.size(), 1u);
    {
        std::lock_guard<std::mutex> lock(above.sync_from_zero_cache_mutex);
        EXPECT_EQ(above.sync_from_zero_cache.size(), 1u);
    }

    // A holder that delivered and then let a wait pass is left out too: a
    // third pass has nobody to ask.
    {
        ResetNet();
        const auto two = AddPeers(0, 2, 1000);
        SyncBlock sync;
        std::vector<uint64_t> asked = {100, 200};
        std::set<std::string> holders = IdSet(two);
        const SegmentLie only_100 = [](uint64_t h, SyncFromZeroGetBlockAck& ack) {
            if (h != 100) return false;
            for (const CBlock& block : SegmentBlocks(h)) ack.add_blocks(block.SerializeAsString());
            return true;
        };
        const SegmentLie silent = [](uint64_t, SyncFromZeroGetBlockAck&) { return false; };
        EXPECT_EQ(Served<int>([&] { return sync.GetFromZeroSyncBlockData(agreed, asked, holders, 0); }, two,
                              Reply({}, {{PeerId(0), only_100}, {PeerId(1), silent}})),
                  0);
        EXPECT_EQ(asked, std::vector<uint64_t>{200});
        EXPECT_EQ(Sent<SyncFromZeroGetBlockReq>(two[0]).size(), 2u);
        EXPECT_EQ(Sent<SyncFromZeroGetBlockReq>(two[1]).size(), 1u);
        WaitForHandOver(sync);
    }
}

// A segment goes only to a holder that reported its agreed sum: the lowest
// holder, which did not report segment 100's (it has not reached it), is
// asked for segment 200 alone, in the first pass and after.
TEST_F(FromZero, ASegmentGoesOnlyToAHolderThatReportedItsSum)
{
    const auto peers = AddPeers(0, 3, 1000);
    const std::map<uint64_t, std::string> agreed = {{100, SegmentSumHash(SegmentBlocks(100))},
                                                    {200, SegmentSumHash(SegmentBlocks(200))}};
    const SyncBlock::Reporters reporters = {{100, {PeerId(1), PeerId(2)}},
                                            {200, {PeerId(0), PeerId(1), PeerId(2)}}};
    const SegmentLie lacks_100 = [](uint64_t h, SyncFromZeroGetBlockAck& ack) {
        if (h == 100) return false;
        for (const CBlock& block : SegmentBlocks(h)) ack.add_blocks(block.SerializeAsString());
        return true;
    };
    SyncBlock sync;
    std::vector<uint64_t> heights = {100, 200};
    std::set<std::string> ids = IdSet(peers);
    EXPECT_EQ(Served<int>([&] { return sync.GetFromZeroSyncBlockData(agreed, heights, ids, 0, &reporters); }, peers,
                          Reply({}, {{PeerId(0), lacks_100}})),
              0);
    EXPECT_TRUE(heights.empty());
    const auto lowest = Sent<SyncFromZeroGetBlockReq>(peers[0]);
    ASSERT_EQ(lowest.size(), 1u);
    EXPECT_EQ(lowest[0].height(), 200u);
    const auto next = Sent<SyncFromZeroGetBlockReq>(peers[1]);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].height(), 100u);
    WaitForHandOver(sync);
}

// A peer whose segment was refused is not asked for it again while another
// peer can take its place, though its id comes first; in the round it
// served it, its segment went to the next holder.
TEST_F(FromZero, PeerThatServedARefusedSegmentIsAskedLast)
{
    const auto peers = AddPeers(0, 3, 1000);
    const std::map<uint64_t, std::string> agreed = {{100, SegmentSumHash(SegmentBlocks(100))},
                                                    {200, SegmentSumHash(SegmentBlocks(200))}};
    std::vector<std::string> changed;
    for (const CBlock& b : SegmentBlocks(100)) changed.push_back(b.SerializeAsString());
    CBlock b = SegmentBlocks(100)[30];
    b.set_time(b.time() + 1);
    changed[30] = b.SerializeAsString();

    SyncBlock sync;
    std::vector<uint64_t> heights = {100};
    std::set<std::string> ids = IdSet(peers);
    const std::map<uint64_t, std::string> first = {{100, agreed.at(100)}};
    EXPECT_EQ(Served<int>([&] { return sync.GetFromZeroSyncBlockData(first, heights, ids, 0); }, peers,
                          Reply({}, {{PeerId(0), Sends(changed)}})),
              0);
    EXPECT_EQ(Sent<SyncFromZeroGetBlockReq>(peers[0]).size(), 1u);
    EXPECT_EQ(Sent<SyncFromZeroGetBlockReq>(peers[1]).size(), 1u);
    EXPECT_TRUE(heights.empty());
    WaitForHandOver(sync);

    // A later round, segment 100 saved, that does not fetch all it asks
    // for: peer000 stays refused, so the two segments go to peer001 and
    // peer002 (nobody sends segment 300).
    heights = {200, 300};
    ids = IdSet(peers);
    const std::map<uint64_t, std::string> two = {{200, agreed.at(200)}, {300, "s300"}};
    sync.from_zero_refused_peers.insert(PeerId(0));
    const SegmentLie up_to_200 = [](uint64_t h, SyncFromZeroGetBlockAck& ack) {
        if (h > 200) return false;
        for (const CBlock& block : SegmentBlocks(h)) ack.add_blocks(block.SerializeAsString());
        return true;
    };
    EXPECT_EQ(Served<int>([&] { return sync.GetFromZeroSyncBlockData(two, heights, ids, 100); }, peers,
                          Reply({}, {{PeerId(1), up_to_200}, {PeerId(2), up_to_200}})),
              0);
    EXPECT_EQ(ids, (std::set<std::string>{PeerId(1), PeerId(2)}));
    EXPECT_EQ(Sent<SyncFromZeroGetBlockReq>(peers[0]).size(), 1u);
    EXPECT_EQ(heights, std::vector<uint64_t>{300});
    WaitForHandOver(sync);
}

// Twelve holders, the lowest of which lies one way or another: every round
// hands the honest segments over, and the node holds every segment below
// the chain's last one within two rounds.
TEST_F(FromZero, OneLyingHolderDoesNotHoldTheNodeBack)
{
    const std::string s100 = SegmentSumHash(SegmentBlocks(100));
    const std::string s200 = SegmentSumHash(SegmentBlocks(200));
    const std::map<uint64_t, std::string> sums = {{100, s100}, {200, s200}};
    const auto segment = [](uint64_t h, SyncFromZeroGetBlockAck& ack, size_t count) {
        const auto blocks = SegmentBlocks(h);
        for (size_t i = 0; i < count && i < blocks.size(); ++i) ack.add_blocks(blocks[i].SerializeAsString());
    };
    struct Case {
        const char* name;
        std::map<uint64_t, std::string> liar_sums;
        SegmentLie lie;  // none: sends its true segment
    };
    const std::vector<Case> cases = {
        {"silent when asked for its segment", sums, [](uint64_t, SyncFromZeroGetBlockAck&) { return false; }},
        {"reports the two sums swapped, first", {{100, s200}, {200, s100}}, nullptr},
        {"sends part of its segment",
         sums,
         [&](uint64_t h, SyncFromZeroGetBlockAck& ack) {
             segment(h, ack, 60);
             return true;
         }},
        {"sends another segment",
         sums,
         [&](uint64_t h, SyncFromZeroGetBlockAck& ack) {
             const uint64_t other = h == 100 ? 200 : 100;
             ack.set_height(other);
             segment(other, ack, 100);
             return true;
         }},
    };
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetBlockTop(0), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    for (const Case& c : cases)
    {
        // The store keeps the blocks an earlier case saved: the same chain,
        // which the rounds compare only below the height they are given.
        ResetNet();
        handed_.clear();
        const auto peers = AddPeers(0, 12, 350);
        std::map<std::string, std::map<uint64_t, std::string>> answers;
        for (const Node& n : peers) answers[n.base58address] = sums;
        answers[PeerId(0)] = c.liar_sums;
        std::map<std::string, SegmentLie> lies;
        if (c.lie) lies[PeerId(0)] = c.lie;
        SyncBlock sync;
        uint64_t top = 0;
        for (int round = 0; round < 2 && top < 200; ++round)
        {
            const size_t before = handed_.size();
            EXPECT_EQ(Served<int>([&] { return sync.RunFromZeroSyncOnce({}, 350, top); }, peers, Reply(answers, lies)),
                      0)
                << c.name << " round " << round;
            WaitForHandOver(sync);
            // The pool's part: the segments handed over are saved.
            EXPECT_GT(handed_.size(), before) << c.name << " round " << round;
            DBReadWriter db;
            for (size_t i = before; i < handed_.size(); ++i)
                for (const auto& [height, set] : handed_[i].blocks)
                {
                    EXPECT_EQ(height, top + 1) << c.name;
                    for (const CBlock& block : set) blockfix::StoreBlock(db, block);
                    top = height;
                }
            ASSERT_EQ(db.SetBlockTop(top), DB_SUCCESS);
            ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
        }
        EXPECT_EQ(top, 200u) << c.name;
    }
}

TEST_F(FromZero, OwnBlocksThatDifferFromASegment)
{
    const auto peers = AddPeers(0, 1, 1000);
    const std::map<uint64_t, std::string> agreed = {{100, SegmentSumHash(SegmentBlocks(100))}};
    {
        DBReadWriter db;
        for (const CBlock& b : SegmentBlocks(100))
            if (b.height() < 50) blockfix::StoreBlock(db, b);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    const CBlock mine = Store(50, kNow - 1000 * kSecond, "mine");
    struct Case {
        int extra_known;
        int code;
    };
    for (const Case c : {Case{0, -7}, Case{25, -6}})
    {
        AddPeers(100, c.extra_known, 1000);
        handed_.clear();
        SyncBlock::run_fast_sync = false;
        SyncBlock sync;
        std::set<std::string> ids = IdSet(peers);
        std::vector<uint64_t> heights = {100};
        const int code = Served<int>([&] { return sync.GetFromZeroSyncBlockData(agreed, heights, ids, 60); }, peers,
                                     Reply({}));
        EXPECT_EQ(code, c.code);
        EXPECT_TRUE(sync.sync_from_zero_cache.empty());
        if (c.code == -6)
        {
            EXPECT_EQ(SyncBlock::sync_send_zero_sync_num, 26u);
            EXPECT_TRUE(handed_.empty());
        }
        else
        {
            EXPECT_EQ(RolledBack(), std::vector<std::string>{mine.hash()});
            EXPECT_TRUE(SyncBlock::run_fast_sync);
            EXPECT_EQ(SyncBlock::fast_sync_height, 50u);
        }
    }
}

}  // namespace
