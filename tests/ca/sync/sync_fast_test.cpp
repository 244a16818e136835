// Fast sync: the answers to hash and block requests, the majority tally with
// its rollbacks, and the checked hand-over of fetched blocks.
#include <algorithm>

#include "tests/ca/sync/sync_fixture.h"

namespace {

using synctest::kNow;
using synctest::PeerId;

// What a peer reports: height to hashes.
using Report = std::map<uint64_t, std::vector<std::string>>;

class FastSync : public synctest::SyncTest {
protected:
    // Answers hash requests with each peer's report (peers without one stay
    // silent) and block requests from the peer's own blocks when it has
    // some, else from the given blocks.
    std::function<void(const Node&, const nettest::SentFrame&)> Reply(
        std::map<std::string, Report> reports, std::vector<CBlock> blocks = {},
        std::map<std::string, std::vector<CBlock>> blocks_of = {}, std::set<std::string> one_at_a_time = {})
    {
        return [reports, blocks, blocks_of, one_at_a_time](const Node& peer, const nettest::SentFrame& f) {
            if (f.type == "FastSyncGetHashReq")
            {
                FastSyncGetHashReq req;
                ASSERT_TRUE(req.ParseFromString(f.payload));
                auto it = reports.find(peer.base58address);
                if (it == reports.end()) return;
                auto ack = std::make_shared<FastSyncGetHashAck>();
                ack->set_self_node_id(peer.base58address);
                ack->set_msg_id(req.msg_id());
                for (const auto& [height, hashes] : it->second)
                {
                    auto* item = ack->add_hashs();
                    item->set_height(height);
                    for (const auto& h : hashes) item->add_hashs(h);
                }
                HandleFastSyncGetHashAck(ack, From(peer));
            }
            else if (f.type == "FastSyncGetBlockReq")
            {
                FastSyncGetBlockReq req;
                ASSERT_TRUE(req.ParseFromString(f.payload));
                auto ack = std::make_shared<FastSyncGetBlockAck>();
                ack->set_msg_id(req.msg_id());
                auto own = blocks_of.find(peer.base58address);
                // A peer of one_at_a_time sends the first block asked of it alone.
                std::set<std::string> asked;
                for (const auto& group : req.hashs()) asked.insert(group.hashs().begin(), group.hashs().end());
                const bool one = one_at_a_time.count(peer.base58address) > 0;
                for (const CBlock& b : own != blocks_of.end() ? own->second : blocks)
                {
                    if (one && (asked.count(b.hash()) == 0 || ack->blocks_size() > 0)) continue;
                    auto* entry = ack->add_blocks();
                    entry->set_height(b.height());
                    entry->add_blocks(b.SerializeAsString());
                }
                HandleFastSyncGetBlockAck(ack, From(peer));
            }
        };
    }
    struct HashStep {
        bool ok = false;
        std::vector<FastSyncBlockHashs> wanted;
        std::vector<std::string> holders;
    };
    HashStep RunHashStep(const std::vector<Node>& peers, uint64_t start, uint64_t end, uint64_t chain,
                         const std::map<std::string, Report>& reports)
    {
        HashStep out;
        out.ok = Served<bool>(
            [&] {
                return SyncBlock::GetFastSyncSumHashNode(Ids(peers), start, end, out.wanted, out.holders, chain);
            },
            peers, Reply(reports));
        return out;
    }
    static std::vector<std::string> Wanted(const HashStep& step)
    {
        std::vector<std::string> out;
        for (const auto& g : step.wanted) out.insert(out.end(), g.hashs().begin(), g.hashs().end());
        return out;
    }
};

TEST_F(FastSync, HashAnswerListsSettledBlocksWithinTheRange)
{
    const Node asker = AddPeer("asker", 0);
    const Node other = AddPeer("other", 0);
    const CBlock old1 = Store(1, kNow - 600 * kSecond);
    Store(2, kNow - 59 * kSecond);  // too young to be listed
    const CBlock old3 = Store(3, kNow - 61 * kSecond);
    Store(3, kNow + 5 * kSecond, "x");  // timed in the future

    const auto ask = [&](const Node& via, uint64_t start, uint64_t end) {
        auto req = std::make_shared<FastSyncGetHashReq>();
        req->set_self_node_id("asker");
        req->set_msg_id("m");
        req->set_start_height(start);
        req->set_end_height(end);
        HandleFastSyncGetHashReq(req, From(via));
    };
    ask(asker, 1, 1002);  // wider than 1000
    ask(other, 1, 10);    // not the named asker's connection
    ask(asker, 1, 1001);
    ask(asker, 5, 4);
    EXPECT_TRUE(Sent<FastSyncGetHashAck>(other).empty());
    const auto acks = Sent<FastSyncGetHashAck>(asker);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].node_block_height(), 3u);
    ASSERT_EQ(acks[0].hashs_size(), 3);
    EXPECT_EQ(acks[0].hashs(0).hashs(0), old1.hash());
    EXPECT_EQ(acks[0].hashs(1).hashs_size(), 0);
    ASSERT_EQ(acks[0].hashs(2).hashs_size(), 1);
    EXPECT_EQ(acks[0].hashs(2).hashs(0), old3.hash());
}

TEST_F(FastSync, BlockAnswerCarriesHeldBlocksByHeight)
{
    const Node asker = AddPeer("asker", 0);
    const CBlock a = Store(1, kNow - 600 * kSecond);
    const CBlock b = Store(2, kNow - 600 * kSecond);
    const CBlock c = Store(2, kNow - 500 * kSecond, "c");
    const auto ask = [&](std::vector<std::pair<uint64_t, std::vector<std::string>>> groups) {
        auto req = std::make_shared<FastSyncGetBlockReq>();
        req->set_self_node_id("asker");
        req->set_msg_id("m");
        for (const auto& [height, hashes] : groups)
        {
            auto* g = req->add_hashs();
            g->set_height(height);
            for (const auto& h : hashes) g->add_hashs(h);
        }
        HandleFastSyncGetBlockReq(req, From(asker));
    };
    ask({{2, {c.hash(), "unknown"}}, {1, {a.hash()}}});
    std::vector<std::string> many(5001, "unknown");
    many[0] = a.hash();
    ask({{1, many}});  // more than 5000 hashes
    ask({{1, {"unknown"}}});  // holds none of them
    many.pop_back();
    ask({{1, many}});

    const auto acks = Sent<FastSyncGetBlockAck>(asker);
    ASSERT_EQ(acks.size(), 2u);
    ASSERT_EQ(acks[0].blocks_size(), 2);
    EXPECT_EQ(acks[0].blocks(0).height(), 2u);
    ASSERT_EQ(acks[0].blocks(0).blocks_size(), 1);
    CBlock got;
    ASSERT_TRUE(got.ParseFromString(acks[0].blocks(0).blocks(0)));
    EXPECT_EQ(got.hash(), c.hash());
    EXPECT_EQ(acks[0].blocks(1).height(), 1u);
    EXPECT_EQ(acks[1].blocks_size(), 1);
    (void)b;
}

TEST_F(FastSync, WaitExpectsEightOfTenAndGoesOnWithHalf)
{
    StoreChain(1, 100);
    const auto peers = AddPeers(0, 10, 100);
    const std::string x = synctest::SyncTest::Block(101, kNow - 600 * kSecond).hash();
    for (const int answering : {4, 5})
    {
        std::map<std::string, Report> reports;
        for (int i = 0; i < answering; ++i) reports[PeerId(i)] = {{101, {x}}};
        const auto step = RunHashStep(peers, 101, 101, 101, reports);
        EXPECT_EQ(step.ok, answering == 5) << answering;
        if (step.ok) EXPECT_EQ(step.holders.size(), 5u);
    }
}

TEST_F(FastSync, MajorityHashesOfASingleHeightAreFetchedHeldOrNot)
{
    const CBlock held = Store(100, kNow - 600 * kSecond);
    const std::string a = "a" + std::string(63, '0');
    const std::string b = "b" + std::string(63, '0');
    struct Case {
        int asked, answering, a_hits, b_hits;
        std::vector<std::string> wanted;
    };
    // The step goes on once 80 % of the asked peers (rounded down) have
    // answered; exactly that many answer, so the count is known. 2 answers
    // need 2 hits (1.32), 8 need 6 (5.28).
    for (const Case c : {Case{3, 2, 2, 1, {held.hash(), a}}, Case{10, 8, 6, 5, {held.hash(), a}},
                         Case{10, 8, 5, 5, {held.hash()}}})
    {
        ResetNet();
        const auto peers = AddPeers(0, c.asked, 100);
        std::map<std::string, Report> reports;
        for (int i = 0; i < c.answering; ++i)
        {
            Report r{{100, {held.hash()}}};
            if (i < c.a_hits) r[100].push_back(a);
            if (i >= c.answering - c.b_hits) r[100].push_back(b);
            r[100].push_back(held.hash());  // listed twice: one hit
            reports[PeerId(i)] = r;
        }
        const auto step = RunHashStep(peers, 100, 100, 100, reports);
        EXPECT_TRUE(step.ok) << c.asked << " " << c.a_hits;
        auto wanted = Wanted(step);
        std::sort(wanted.begin(), wanted.end());
        auto expected = c.wanted;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(wanted, expected) << c.asked << " " << c.a_hits;
        // The holders reported every wanted hash.
        EXPECT_EQ(step.holders.size(), static_cast<size_t>(wanted.size() == 1 ? c.answering : c.a_hits));
    }
    EXPECT_TRUE(handed_.empty());
}

TEST_F(FastSync, MinorityOwnBlockIsRolledBackOnceOldEnough)
{
    StoreChain(1, 99);
    // The step goes on once 4 of the 5 asked peers have answered; exactly
    // 4 answer, so every answer is counted whatever the order of arrival.
    const auto peers = AddPeers(0, 5, 100);
    const CBlock major = synctest::SyncTest::Block(100, kNow - 600 * kSecond, "major");
    for (const uint64_t age : {59, 61})
    {
        handed_.clear();
        const CBlock mine = Store(100, kNow - age * kSecond, "mine" + std::to_string(age));
        std::map<std::string, Report> reports;
        for (int i = 0; i < 4; ++i) reports[PeerId(i)] = {{100, {major.hash()}}};
        reports[PeerId(0)][100].push_back(mine.hash());
        const auto step = RunHashStep(peers, 100, 100, 100, reports);
        if (age == 59)
        {
            EXPECT_TRUE(RolledBack().empty());
        }
        else
        {
            EXPECT_FALSE(step.ok);
            EXPECT_EQ(RolledBack(), std::vector<std::string>{mine.hash()});
        }
    }

    // A peer listing an old block the node holds at another height, under
    // the asked height or under its own outside the range, says nothing
    // about that block: nothing is rolled back, and only the majority's
    // block is fetched.
    std::vector<std::string> at50;
    ASSERT_EQ(DBReader().GetBlockHashsByBlockHeight(50, at50), DB_SUCCESS);
    for (const Report& lie : {Report{{100, {major.hash(), at50.front()}}}, Report{{100, {major.hash()}}, {50, at50}}})
    {
        handed_.clear();
        std::map<std::string, Report> reports;
        for (int i = 0; i < 4; ++i) reports[PeerId(i)] = {{100, {major.hash()}}};
        reports[PeerId(0)] = lie;
        const auto step = RunHashStep(peers, 100, 100, 100, reports);
        EXPECT_TRUE(step.ok);
        EXPECT_EQ(Wanted(step), std::vector<std::string>{major.hash()});
        EXPECT_TRUE(RolledBack().empty());
    }
}

TEST_F(FastSync, ExtraOwnBlockBesideAMajorityHashDependsOnTheDistanceToTheChain)
{
    StoreChain(1, 99);
    const CBlock mine = Store(100, kNow - 600 * kSecond, "mine");
    const auto peers = AddPeers(0, 4, 120);
    const CBlock major = synctest::SyncTest::Block(100, kNow - 600 * kSecond, "major");
    std::map<std::string, Report> reports;
    for (int i = 0; i < 4; ++i) reports[PeerId(i)] = {{100, {major.hash()}}};

    auto step = RunHashStep(peers, 100, 100, 108, reports);
    EXPECT_TRUE(step.ok);
    EXPECT_EQ(Wanted(step), std::vector<std::string>{major.hash()});
    EXPECT_TRUE(RolledBack().empty());

    step = RunHashStep(peers, 100, 100, 111, reports);
    EXPECT_FALSE(step.ok);
    EXPECT_EQ(RolledBack(), std::vector<std::string>{mine.hash()});

    // A block too young for any peer to list stays, however far below the
    // chain: that nobody lists it says nothing about it.
    handed_.clear();
    const CBlock young = Store(100, kNow - 30 * kSecond, "young");
    step = RunHashStep(peers, 100, 100, 111, reports);
    for (const std::string& hash : RolledBack()) EXPECT_NE(hash, young.hash());
}

TEST_F(FastSync, RollbackWaitsUntilEveryKnownPeerWasAsked)
{
    StoreChain(1, 99);
    const CBlock mine = Store(100, kNow - 600 * kSecond, "mine");
    const auto peers = AddPeers(0, 40, 120);
    const CBlock major = synctest::SyncTest::Block(100, kNow - 600 * kSecond, "major");
    std::map<std::string, Report> reports;
    for (int i = 0; i < 40; ++i) reports[PeerId(i)] = {{100, {major.hash()}}};
    SyncBlock::SetFastSync(100);
    Served<int>(
        [&] {
            MagicSingleton<SyncBlock>::GetInstance()->RunRound(120, 100, {});
            return 0;
        },
        peers, Reply(reports));
    EXPECT_TRUE(handed_.empty());
    EXPECT_EQ(SyncBlock::sync_send_fast_sync_num, 55u);
    EXPECT_TRUE(SyncBlock::run_fast_sync);
    EXPECT_EQ(SyncBlock::fast_sync_height, 100u);
    size_t asked_peers = 0;
    for (const Node& n : peers) asked_peers += Sent<FastSyncGetHashReq>(n).size();
    EXPECT_EQ(asked_peers, 10u);

    // The next round asks all 40 and rolls the block back.
    Served<int>(
        [&] {
            MagicSingleton<SyncBlock>::GetInstance()->RunRound(120, 100, {});
            return 0;
        },
        peers, Reply(reports));
    asked_peers = 0;
    for (const Node& n : peers) asked_peers += Sent<FastSyncGetHashReq>(n).size();
    EXPECT_EQ(asked_peers, 50u);
    EXPECT_EQ(RolledBack(), std::vector<std::string>{mine.hash()});
}

TEST_F(FastSync, FetchedBlocksAreCheckedBeforeTheHandOver)
{
    StoreChain(1, 99);
    const auto peers = AddPeers(0, 1, 100);
    const CBlock good = synctest::GenuineBlock(100, "good", kNow - 600 * kSecond);
    const CBlock second = synctest::GenuineBlock(100, "second", kNow - 500 * kSecond);
    const CBlock unasked = synctest::GenuineBlock(100, "unasked", kNow - 400 * kSecond);
    std::vector<FastSyncBlockHashs> wanted(1);
    wanted[0].set_height(100);
    wanted[0].add_hashs(good.hash());
    wanted[0].add_hashs(second.hash());

    const auto fetch = [&](std::vector<CBlock> delivered) {
        return Served<bool>([&] { return SyncBlock::GetFastSyncBlockData(PeerId(0), wanted, 100); }, peers,
                            Reply({}, delivered));
    };
    EXPECT_TRUE(fetch({unasked, good, second}));
    ASSERT_EQ(handed_.size(), 1u);
    EXPECT_EQ(handed_[0].kind, SyncBlock::HandOver::fast_sync);
    EXPECT_EQ(handed_[0].type, global::ca::SaveType::SyncNormal);
    ASSERT_EQ(handed_[0].blocks.size(), 1u);
    EXPECT_EQ(handed_[0].blocks.at(100).size(), 2u);

    // A copy of a wanted block that no save would take: nothing of that
    // peer is taken, it is barred, and the round goes on to the next holder.
    for (const auto& [kind, broken] : synctest::BrokenCopies(good))
    {
        SyncBlock::barred_peers.clear();
        EXPECT_FALSE(fetch({second, broken, good})) << kind;
        EXPECT_EQ(handed_.size(), 1u) << kind;
        EXPECT_EQ(SyncBlock::barred_peers, std::set<std::string>{PeerId(0)}) << kind;
    }
    // Nothing usable: the round goes on to the next holder.
    EXPECT_FALSE(fetch({unasked}));
    EXPECT_EQ(handed_.size(), 1u);
    // Far below the chain the blocks are saved as from-zero blocks.
    EXPECT_TRUE(Served<bool>([&] { return SyncBlock::GetFastSyncBlockData(PeerId(0), wanted, 1000); }, peers,
                             Reply({}, {good})));
    ASSERT_EQ(handed_.size(), 2u);
    EXPECT_EQ(handed_[1].type, global::ca::SaveType::SyncFromZero);
}

TEST_F(FastSync, RoundFetchesTheMissingBlockFromAHolder)
{
    StoreChain(1, 99);
    const auto peers = AddPeers(0, 4, 100);
    const CBlock block = synctest::GenuineBlock(100, "net", kNow - 600 * kSecond);
    std::map<std::string, Report> reports;
    for (int i = 0; i < 4; ++i) reports[PeerId(i)] = {{100, {block.hash()}}};
    // The first holder asked sends a copy whose signatures do not verify;
    // the next one's genuine copy is taken.
    const bool ok = Served<bool>([&] { return SyncBlock::RunFastSyncOnce({}, 100, 100, 100); }, peers,
                                 Reply(reports, {block}, {{PeerId(0), {synctest::BrokenCopies(block)[0].second}}}));
    EXPECT_TRUE(ok);
    ASSERT_EQ(handed_.size(), 1u);
    EXPECT_EQ(handed_[0].blocks.at(100).begin()->SerializeAsString(), block.SerializeAsString());
    EXPECT_EQ(Sent<FastSyncGetBlockReq>(peers[0]).size(), 1u);
    EXPECT_EQ(Sent<FastSyncGetBlockReq>(peers[1]).size(), 1u);
}

// A holder that sends part of the blocks wanted does not end the round: it
// is asked again for the rest, and once it sends nothing more the next
// holder is asked for what is still missing.
TEST_F(FastSync, HolderThatSendsPartLeavesTheRestToTheNext)
{
    StoreChain(1, 99);
    const auto peers = AddPeers(0, 4, 100);
    const CBlock first = synctest::GenuineBlock(100, "first", kNow - 600 * kSecond);
    const CBlock second = synctest::GenuineBlock(100, "second", kNow - 500 * kSecond);
    std::map<std::string, Report> reports;
    for (int i = 0; i < 4; ++i) reports[PeerId(i)] = {{100, {first.hash(), second.hash()}}};
    const bool ok = Served<bool>([&] { return SyncBlock::RunFastSyncOnce({}, 100, 100, 100); }, peers,
                                 Reply(reports, {first, second}, {{PeerId(0), {first}}}));
    EXPECT_TRUE(ok);
    ASSERT_EQ(handed_.size(), 2u);
    EXPECT_EQ(handed_[0].blocks.at(100).begin()->hash(), first.hash());
    ASSERT_EQ(handed_[1].blocks.at(100).size(), 1u);
    EXPECT_EQ(handed_[1].blocks.at(100).begin()->hash(), second.hash());
    const auto again = Sent<FastSyncGetBlockReq>(peers[0]);
    ASSERT_EQ(again.size(), 2u);
    ASSERT_EQ(again[1].hashs_size(), 1);
    EXPECT_EQ(again[1].hashs(0).hashs(0), second.hash());
    const auto next = Sent<FastSyncGetBlockReq>(peers[1]);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].hashs(0).hashs_size(), 1);
}

// A holder that sends one block an answer is asked three times in a round,
// not once for each block wanted: the next holder is asked for the rest.
TEST_F(FastSync, HolderSendingABlockAnAnswerIsAskedThreeTimes)
{
    StoreChain(1, 99);
    const auto peers = AddPeers(0, 4, 100);
    std::vector<CBlock> blocks;
    std::vector<std::string> hashes;
    for (int i = 0; i < 6; ++i)
    {
        blocks.push_back(synctest::GenuineBlock(100, "b" + std::to_string(i), kNow - (600 - i) * kSecond));
        hashes.push_back(blocks.back().hash());
    }
    std::map<std::string, Report> reports;
    for (int i = 0; i < 4; ++i) reports[PeerId(i)] = {{100, hashes}};
    const bool ok = Served<bool>([&] { return SyncBlock::RunFastSyncOnce({}, 100, 100, 100); }, peers,
                                 Reply(reports, blocks, {}, {PeerId(0)}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(Sent<FastSyncGetBlockReq>(peers[0]).size(), 3u);
    const auto next = Sent<FastSyncGetBlockReq>(peers[1]);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].hashs(0).hashs_size(), 3);
    size_t handed = 0;
    for (const auto& step : handed_) handed += step.blocks.at(100).size();
    EXPECT_EQ(handed, 6u);
}

}  // namespace
