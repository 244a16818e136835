// Previous-hash seeking: the vote over the peers' answers, the wait for
// them, both ends of the request and the store of seek tasks.
#include <future>

#include <gtest/gtest.h>

#include "db/db_api.h"
#include "tests/ca/blocks/block_flow_util.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/harness/wait.h"

namespace flowtest {
namespace {

const std::string A = getsha256hash("A");
const std::string B = getsha256hash("B");

std::string Answer(uint64_t height, const std::vector<std::string>& hashes) {
    SeekPreHashByHightAck ack;
    ack.set_self_node_id("peer");
    ack.set_msg_id("wait");
    if (!hashes.empty()) ack.set_seek_height(height);
    for (const std::string& hash : hashes) ack.add_prehashes(hash);
    return ack.SerializeAsString();
}

std::vector<std::string> Answers(std::initializer_list<std::pair<int, std::vector<std::string>>> groups) {
    std::vector<std::string> out;
    for (const auto& [count, hashes] : groups)
        for (int i = 0; i < count; ++i) out.push_back(Answer(50, hashes));
    return out;
}

TEST(SeekPreHashVote, SeventyPercentOfTheAnswersAgree) {
    const std::vector<std::string> none;
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        SeekPreHashResult result;
    };
    std::vector<Case> cases = {
        {"8 x A", Answers({{8, {A}}}), {A, 100}},
        {"6 A, 2 B", Answers({{6, {A}}, {2, {B}}}), {A, 75}},
        {"5 A, 3 B", Answers({{5, {A}}, {3, {B}}}), {"", 0}},
        {"7 A of 10", Answers({{7, {A}}, {3, {B}}}), {A, 70}},
        {"2 empty, 6 A", Answers({{2, none}, {6, {A}}}), {A, 75}},
        {"3 empty, 5 A", Answers({{3, none}, {5, {A}}}), {"", 0}},
        {"two hashes in one answer both vote, the first wins the tie", Answers({{8, {B, A}}}), {A, 100}},
        {"A twice in one answer votes once", Answers({{1, {A, A, A, A, A, A}}, {3, {B}}}), {B, 75}},
        {"no answers", {}, {"", 0}},
    };
    std::vector<std::string> otherHeight = Answers({{5, {A}}});
    for (int i = 0; i < 3; ++i) otherHeight.push_back(Answer(49, {A}));
    cases.push_back({"answers for another height vote nothing", otherHeight, {"", 0}});
    std::vector<std::string> unreadable = Answers({{7, {A}}});
    unreadable.push_back("\xff\xff");
    cases.push_back({"an unreadable answer is not counted", unreadable, {A, 100}});

    for (const Case& c : cases) EXPECT_EQ(CountSeekPreHashVotes(50, c.answers), c.result) << c.name;
}

// Blocks at height 50 for the seek's order: a transfer of key 100 each,
// flow-signed by keys 101 .. 119 and the block signed by keys 100 .. 114,
// so that a copy of one passes for genuine.
CBlock PaidBlock(uint64_t height, uint64_t time, const std::string& coin, uint64_t amount) {
    const CTransaction tx = blockfix::Transfer(blockfix::Key(100), coin, 100000, blockfix::Key(101).GetBase58(),
                                               amount, time - 1, blockfix::FlowSigners(101, 19));
    return blockfix::MakeBlock(height, getsha256hash("prev"), time, {tx}, blockfix::BlockSigners(100, 15));
}

// Answers at height 50 from distinct peers: count of them naming hashes.
std::vector<std::string> NamedBy(std::vector<std::pair<int, std::vector<std::string>>> groups) {
    std::vector<std::string> out;
    for (const auto& [count, hashes] : groups) {
        for (int i = 0; i < count; ++i) {
            SeekPreHashByHightAck ack;
            ack.set_self_node_id("peer" + std::to_string(out.size()));
            ack.set_seek_height(50);
            for (const std::string& hash : hashes) ack.add_prehashes(hash);
            out.push_back(ack.SerializeAsString());
        }
    }
    return out;
}

// Conflicting blocks named at the height count as the one the block order
// puts first, when the node stores that one, so a split between them
// settles on it, whichever most answers name; blocks that do not conflict,
// that no two answers name, that lose to a block the node lacks, or that
// the seek cannot read at the height count as named. What the node does
// not store it fetches only when the blocks it stores do not settle the
// seek.
TEST(SeekPreHashVote, ConflictingBlocksCountAsTheFirstInTheBlockOrder) {
    const CBlock a = PaidBlock(50, 1000, "coin", 1);
    const CBlock b = PaidBlock(50, 2000, "coin", 2);        // spends a's coin, later
    const CBlock c = PaidBlock(50, 3000, "other coin", 1);  // conflicts with neither
    const CBlock first = PaidBlock(50, 500, "coin", 3);     // spends a's coin, earlier still
    const CBlock above = PaidBlock(51, 10, "coin", 4);      // named at 50, stands at 51
    const std::string madeUp = getsha256hash("made up");
    const std::map<std::string, CBlock> known = {
        {a.hash(), a}, {b.hash(), b}, {c.hash(), c}, {first.hash(), first}, {above.hash(), above}};
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        SeekPreHashResult result;
        std::set<std::string> stored;  // read without fetching
        bool fetches;                  // whether the seek asks for the others
        std::set<std::string> unreadable = {};
    };
    const std::vector<Case> cases = {
        {"a tie, the node stores the earlier", NamedBy({{5, {a.hash()}}, {5, {b.hash()}}}), {a.hash(), 100},
         {a.hash()}, true},
        // The earlier block goes to the pool; a later seek finds it stored.
        {"a tie, the node stores the later", NamedBy({{5, {a.hash()}}, {5, {b.hash()}}}), {"", 0}, {b.hash()},
         true},
        {"most name the later block, the node stores both", NamedBy({{8, {b.hash()}}, {2, {a.hash()}}}),
         {a.hash(), 100}, {a.hash(), b.hash()}, false},
        // The plain vote succeeds: nothing is fetched for it.
        {"most name the later block, the node stores it", NamedBy({{8, {b.hash()}}, {2, {a.hash()}}}),
         {b.hash(), 80}, {b.hash()}, false},
        {"one answer alone names the earlier", NamedBy({{9, {b.hash()}}, {1, {a.hash()}}}), {b.hash(), 90}, {},
         false},
        {"no conflict", NamedBy({{5, {a.hash()}}, {5, {c.hash()}}}), {"", 0}, {}, true},
        {"an answer naming both votes once", NamedBy({{5, {a.hash(), b.hash()}}, {5, {b.hash()}}}),
         {a.hash(), 100}, {a.hash(), b.hash()}, false},
        // Two answers naming a block nobody can send do not hold up a seek
        // the stored blocks settle.
        {"a made-up hash beside stored blocks that settle the seek",
         NamedBy({{5, {a.hash()}}, {3, {b.hash()}}, {2, {b.hash(), madeUp}}}), {a.hash(), 100},
         {a.hash(), b.hash()}, false},
        {"three conflicting blocks", NamedBy({{4, {b.hash()}}, {3, {a.hash()}}, {3, {first.hash()}}}),
         {first.hash(), 100}, {first.hash()}, true},
        {"three conflicting blocks, the first not stored",
         NamedBy({{4, {b.hash()}}, {3, {a.hash()}}, {3, {first.hash()}}}), {"", 0}, {a.hash()}, true},
        {"the earlier one unreadable", NamedBy({{5, {a.hash()}}, {5, {b.hash()}}}), {"", 0}, {}, true,
         {a.hash()}},
        {"the earlier one stands at another height", NamedBy({{5, {above.hash()}}, {5, {b.hash()}}}), {"", 0},
         {above.hash()}, true},
    };
    for (const Case& c : cases) {
        bool fetched = false;
        // Blocks outside `stored` come only with fetch.
        const SeekBlocksReader read = [&](const std::map<std::string, std::vector<std::string>>& named, bool fetch) {
            fetched = fetched || fetch;
            std::map<std::string, CBlock> out;
            for (const auto& [hash, namers] : named) {
                EXPECT_GE(namers.size(), 2u) << c.name;
                if (known.count(hash) == 0 || c.unreadable.count(hash) != 0) continue;
                if (fetch || c.stored.count(hash) != 0) out.emplace(hash, known.at(hash));
            }
            return out;
        };
        EXPECT_EQ(CountSeekPreHashVotes(50, c.answers, read), c.result) << c.name;
        EXPECT_EQ(fetched, c.fetches) << c.name;
    }
}

// Two namers of made-up hashes that sort first by text, as many as the
// places, beside an earlier conflicting block two other answers name:
// once those namers were recorded for not sending what they named, their
// names take no place, and the earlier block is the one fetched (for the
// pool; a later seek finds it stored).
TEST(SeekPreHashVote, NamersThatDidNotSendWhatTheyNamedTakeNoPlace) {
    const CBlock a = PaidBlock(50, 1000, "coin", 1);
    const CBlock b = PaidBlock(50, 2000, "coin", 2);  // spends a's coin, later
    std::vector<std::string> madeUp;
    for (int i = 0; i < 4; ++i) madeUp.push_back(std::string(63, '0') + std::to_string(i));
    // peer0, peer1 name a; peer2 .. peer7 name b; peer8, peer9 the made-up.
    const auto answers = NamedBy({{2, {a.hash()}}, {6, {b.hash()}}, {2, madeUp}});
    std::set<std::string> asked;
    const SeekBlocksReader read = [&](const std::map<std::string, std::vector<std::string>>& named, bool fetch) {
        std::map<std::string, CBlock> out;
        if (named.count(b.hash()) != 0) out.emplace(b.hash(), b);
        if (fetch)
            for (const auto& [hash, namers] : named)
                if (hash != b.hash()) asked.insert(hash);
        return out;
    };
    ForgetUndelivered();
    RecordUndelivered({"peer8", "peer9"});
    const SeekPreHashResult result = CountSeekPreHashVotes(50, answers, read);
    ForgetUndelivered();
    EXPECT_EQ(result, (SeekPreHashResult{"", 0}));
    EXPECT_EQ(asked, std::set<std::string>{a.hash()});
}

class SeekTest : public FlowTest {
protected:
    // Peers p0 .. p(n-1) in the table.
    std::vector<Node> Peers(int n) {
        std::vector<Node> out;
        for (int i = 0; i < n; ++i) out.push_back(AddPeer(Addr(200 + i), static_cast<uint32_t>(i)));
        return out;
    }
    static std::vector<std::string> Ids(const std::vector<Node>& nodes) {
        std::vector<std::string> ids;
        for (const Node& n : nodes) ids.push_back(n.base58address);
        return ids;
    }
    // The request the node sent the peer, once it is there.
    SeekPreHashByHightReq AwaitRequest(const Node& peer) {
        std::vector<SeekPreHashByHightReq> sent;
        if (zavtest::WaitUntil([&] { return !(sent = Sent<SeekPreHashByHightReq>(peer)).empty(); },
                               std::chrono::milliseconds(5)))
            return sent.back();
        ADD_FAILURE() << "no request to " << peer.base58address;
        return {};
    }
    void Answer(const Node& peer, const std::vector<std::string>& hashes, uint64_t height = 50) {
        const SeekPreHashByHightReq req = AwaitRequest(peer);
        auto ack = std::make_shared<SeekPreHashByHightAck>();
        ack->set_self_node_id(peer.base58address);
        ack->set_msg_id(req.msg_id());
        ack->set_seek_height(height);
        for (const std::string& hash : hashes) ack->add_prehashes(hash);
        EXPECT_EQ(HandleSeekGetPreHashAck(ack, From(peer)), 0);
    }
    std::future<SeekPreHashResult> Seek(const std::vector<std::string>& nodes) {
        return std::async(std::launch::async,
                          [nodes]() { return Stroage()->SeekPreHashByNode(nodes, 50, 60, 60); });
    }
};

TEST_F(SeekTest, EndsAtEightAnswersOfTenWithTheAgreedHash) {
    const auto peers = Peers(10);
    auto result = Seek(Ids(peers));
    for (int i = 0; i < 8; ++i) Answer(peers[i], {A});
    ASSERT_EQ(result.wait_for(zavtest::kPatience), std::future_status::ready);
    EXPECT_EQ(result.get(), (SeekPreHashResult{A, 100}));
    const auto req = Sent<SeekPreHashByHightReq>(peers[0]);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].self_node_id(), own_);
    EXPECT_EQ(req[0].seek_height(), 50u);
}

TEST_F(SeekTest, OnlyAskedPeersOnTheirOwnConnectionsAnswerOnceEach) {
    const auto peers = Peers(3);
    const Node stranger = AddPeer(Addr(299), 99);
    auto result = Seek(Ids({peers[0], peers[1]}));
    const SeekPreHashByHightReq req = AwaitRequest(peers[0]);
    auto forged = std::make_shared<SeekPreHashByHightAck>();
    forged->set_self_node_id(peers[0].base58address);  // names an asked peer, comes from another
    forged->set_msg_id(req.msg_id());
    forged->set_seek_height(50);
    forged->add_prehashes(B);
    HandleSeekGetPreHashAck(forged, From(stranger));
    forged->set_self_node_id(stranger.base58address);
    HandleSeekGetPreHashAck(forged, From(stranger));
    Answer(peers[0], {A});
    Answer(peers[0], {B});  // a second answer of the same peer is not filed
    ASSERT_EQ(result.wait_for(zavtest::kPatience), std::future_status::ready);
    EXPECT_EQ(result.get(), (SeekPreHashResult{A, 100}));
}

TEST_F(SeekTest, NoPeerFailsAtOnceAndASinglePeerIsAwaited) {
    EXPECT_EQ(Stroage()->SeekPreHashByNode({}, 50, 60, 60), (SeekPreHashResult{"", 0}));
    const auto peers = Peers(1);
    auto result = Seek(Ids(peers));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    Answer(peers[0], {A});
    ASSERT_EQ(result.wait_for(zavtest::kPatience), std::future_status::ready);
    EXPECT_EQ(result.get(), (SeekPreHashResult{A, 100}));
}

TEST_F(SeekTest, AfterTenSecondsHalfOfTheAskedPeersAreEnough) {
    const auto peers = Peers(20);
    std::vector<Node> first(peers.begin(), peers.begin() + 10), second(peers.begin() + 10, peers.end());
    auto four = Seek(Ids(first));
    auto five = Seek(Ids(second));
    for (int i = 0; i < 4; ++i) Answer(first[i], {A});
    for (int i = 0; i < 5; ++i) Answer(second[i], {A});
    EXPECT_EQ(four.get(), (SeekPreHashResult{"", 0}));
    EXPECT_EQ(five.get(), (SeekPreHashResult{A, 100}));
}

// A seek split over conflicting blocks, the later of which the node does
// not store, asks the peers that named that one for a copy, in one wait:
// copies that are not genuine give nothing (the seek fails once every one
// of them answered so), a genuine one settles the seek on the earlier,
// stored block. The peers naming the stored one are asked nothing.
TEST_F(SeekTest, ASplitOverConflictingBlocksFetchesTheLaterFromItsNamers) {
    rulestest::ScratchStore store;
    const CBlock a = PaidBlock(50, 1000, "coin", 1);
    const CBlock b = PaidBlock(50, 2000, "coin", 2);
    {
        DBReadWriter db;
        blockfix::StoreBlock(db, a);
        db.SetBlockTop(50);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    CBlock broken = b;
    broken.mutable_sign(3)->set_sign(std::string(64, 'x'));
    struct Case {
        const char* name;
        std::vector<CBlock> copies;  // sent by the namers of b, in turn
        SeekPreHashResult result;
    };
    const Case cases[] = {
        {"only broken copies", {broken, broken, broken, broken}, {"", 0}},
        {"a broken copy, then a genuine one", {broken, b}, {a.hash(), 100}},
    };
    for (const Case& c : cases) {
        ResetPeers();
        ForgetUndelivered();
        const auto peers = Peers(10);
        auto result = Seek(Ids(peers));
        // The wait ends at 8 answers: 4 name b, 4 name a.
        for (int i = 0; i < 8; ++i) Answer(peers[i], {i < 4 ? b.hash() : a.hash()});
        for (size_t i = 0; i < c.copies.size(); ++i) {
            const Node& peer = peers[i];
            std::vector<GetBlockByHashReq> asked;
            ASSERT_TRUE(zavtest::WaitUntil([&] { return !(asked = Sent<GetBlockByHashReq>(peer)).empty(); },
                                           std::chrono::milliseconds(5)))
                << c.name << " " << i;
            ASSERT_EQ(asked[0].missinghashs_size(), 1);
            EXPECT_EQ(asked[0].missinghashs(0).hash(), b.hash());
            auto ack = std::make_shared<GetBlockByHashAck>();
            ack->set_addr(peer.base58address);
            ack->set_msg_id(asked[0].msg_id());
            HashType* item = ack->add_blocks();
            item->set_hash(b.hash());
            item->set_block_raw(c.copies[i].SerializeAsString());
            EXPECT_EQ(HandleBlockByHashAck(ack, From(peer)), 0);
        }
        ASSERT_EQ(result.wait_for(zavtest::kPatience), std::future_status::ready) << c.name;
        EXPECT_EQ(result.get(), c.result) << c.name;
        for (int i = 4; i < 10; ++i) EXPECT_TRUE(Sent<GetBlockByHashReq>(peers[i]).empty()) << c.name << " " << i;
        // Namers none of which sent a genuine copy are recorded: their
        // names take no place in the seeks that follow for a while.
        const std::vector<std::string> ids = Ids(peers);
        const std::set<std::string> namers(ids.begin(), ids.begin() + 4);
        EXPECT_EQ(NamedUndelivered(ids), c.result.second == 0 ? namers : std::set<std::string>{}) << c.name;
    }
    ForgetUndelivered();
}

TEST_F(SeekTest, AnswersCarryTheStoredHashesOfTheAskedHeight) {
    rulestest::ScratchStore store;
    {
        DBReadWriter db;
        for (const CBlock& block : {Block(50, flowtest::kNow, {}), Block(50, flowtest::kNow + 1, {})}) {
            blockfix::StoreBlock(db, block);
        }
        db.SetBlockTop(50);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    std::vector<std::string> stored;
    ASSERT_EQ(DBReader().GetBlockHashsByBlockHeight(50, stored), DB_SUCCESS);
    ASSERT_EQ(stored.size(), 2u);

    const Node asker = AddPeer(Addr(200), 1);
    struct Case {
        const char* name;
        std::string self;
        uint64_t height;
        bool answered;
        std::vector<std::string> hashes;
    };
    const std::vector<Case> cases = {
        {"stored height", Addr(200), 50, true, stored},
        {"above the top", Addr(200), 51, true, {}},
        {"another id than the connection's", Addr(201), 50, false, {}},
    };
    for (const Case& c : cases) {
        auto req = std::make_shared<SeekPreHashByHightReq>();
        req->set_self_node_id(c.self);
        req->set_msg_id("wait id");
        req->set_seek_height(c.height);
        EXPECT_EQ(HandleSeekGetPreHashReq(req, From(asker)), 0);
        const auto frames = nettest::DecodeFrames(Cache(asker));
        ASSERT_EQ(frames.size(), c.answered ? 1u : 0u) << c.name;
        if (!c.answered) continue;
        EXPECT_EQ(frames[0].priority, 14u);
        SeekPreHashByHightAck ack;
        ASSERT_TRUE(ack.ParseFromString(frames[0].payload));
        EXPECT_EQ(ack.self_node_id(), own_);
        EXPECT_EQ(ack.msg_id(), "wait id");
        EXPECT_EQ(ack.seek_height(), c.hashes.empty() ? 0u : c.height) << c.name;
        EXPECT_EQ(std::vector<std::string>(ack.prehashes().begin(), ack.prehashes().end()), c.hashes) << c.name;
        ResetPeers();
        AddPeer(Addr(200), 1);
    }
}

TEST_F(SeekTest, OneTaskPerHeightUnlessForced) {
    EXPECT_FALSE(Stroage()->GetPrehash(7).valid());
    EXPECT_FALSE(Stroage()->is_seek_task(7));
    Stroage()->commit_seek_task(7);
    const auto first = Stroage()->GetPrehash(7);
    ASSERT_TRUE(first.valid());
    EXPECT_TRUE(Stroage()->is_seek_task(7));
    Stroage()->commit_seek_task(7);
    // Copies of one future share one result.
    EXPECT_EQ(&Stroage()->GetPrehash(7).get(), &first.get());
    Stroage()->Force_commit_seek_task(7);
    const auto forced = Stroage()->GetPrehash(7);
    EXPECT_NE(&forced.get(), &first.get());
    // Without a network chain height a seek fails; the result stays.
    ASSERT_EQ(forced.wait_for(zavtest::kPatience), std::future_status::ready);
    EXPECT_EQ(forced.get(), (SeekPreHashResult{"", 0}));
    EXPECT_EQ(first.get(), (SeekPreHashResult{"", 0}));
}

TEST_F(SeekTest, TasksRunWhileTheSyncPoolIsBusy) {
    // Every syncBlock thread is held (as by a flood of sync requests); a
    // seek still runs, since its answers need that pool and it must not
    // wait for it.
    auto pools = MagicSingleton<taskPool>::GetInstance();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 25; ++i) pools->commit_syncBlock_task([released] { released.wait(); });
    Stroage()->commit_seek_task(9);
    const auto seek = Stroage()->GetPrehash(9);
    ASSERT_TRUE(seek.valid());
    const auto status = seek.wait_for(zavtest::kPatience);
    release.set_value();
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(seek.get(), (SeekPreHashResult{"", 0}));
    DrainPools();
}

TEST_F(SeekTest, MoreThanAHundredTasksKeepTheTopTenHeights) {
    for (uint64_t h = 1000; h <= 1100; ++h) Stroage()->commit_seek_task(h);
    Stroage()->commit_seek_task(1101);
    std::vector<uint64_t> kept;
    for (uint64_t h = 1090; h <= 1101; ++h) kept.push_back(h);
    EXPECT_EQ(StroageProbe::SeekHeights(*Stroage()), kept);

    // No task exactly ten below the top: the store starts afresh.
    DrainPools();
    MagicSingleton<BlockStroage>::DesInstance();
    Stroage()->StopTimer();
    for (uint64_t h = 1000; h <= 1090; ++h) Stroage()->commit_seek_task(h);
    for (uint64_t h = 1092; h <= 1101; ++h) Stroage()->commit_seek_task(h);  // 101 tasks, none at 1101 - 10
    Stroage()->commit_seek_task(2000);
    EXPECT_EQ(StroageProbe::SeekHeights(*Stroage()), std::vector<uint64_t>{2000});
    DrainPools();
}

}  // namespace
}  // namespace flowtest
