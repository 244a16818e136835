// New sync: height-hash and block answers, the 4/5 quorum of block hashes
// with the rollback of own blocks, and the checked hand-over of blocks.
#include <algorithm>

#include "ca/blocks/block_pool.h"
#include "tests/ca/sync/sync_fixture.h"
#include "utils/accounts/hash.h"

namespace {

using synctest::kNow;
using synctest::PeerId;

class NewSync : public synctest::SyncTest {
protected:
    void SetUp() override
    {
        synctest::SyncTest::SetUp();
        SyncBlock::new_sync_wait_s = 1;
    }
    // A peer's answer to a sum-hash request: its top and height digests.
    struct SumReport {
        uint64_t top = 0;
        std::map<uint64_t, std::string> digests;
    };
    // Answers sum-hash requests with each peer's report, height-hash
    // requests with the hashes each peer reports (code 0) and block
    // requests with the peer's own blocks when it has some, else with the
    // given blocks; peers without a report stay silent.
    std::function<void(const Node&, const nettest::SentFrame&)> Reply(
        std::map<std::string, std::vector<std::string>> reports, std::vector<CBlock> blocks = {},
        std::map<std::string, SumReport> sums = {}, std::map<std::string, std::vector<CBlock>> blocks_of = {})
    {
        return [reports, blocks, sums, blocks_of](const Node& peer, const nettest::SentFrame& f) {
            if (f.type == "SyncGetSumHashReq")
            {
                SyncGetSumHashReq req;
                ASSERT_TRUE(req.ParseFromString(f.payload));
                auto it = sums.find(peer.base58address);
                if (it == sums.end()) return;
                auto ack = std::make_shared<SyncGetSumHashAck>();
                ack->set_self_node_id(peer.base58address);
                ack->set_msg_id(req.msg_id());
                ack->set_node_block_height(it->second.top);
                for (const auto& [h, digest] : it->second.digests)
                {
                    auto* e = ack->add_sync_sum_hashes();
                    e->set_start_height(h);
                    e->set_end_height(h);
                    e->set_hash(digest);
                }
                HandleSyncGetSumHashAck(ack, From(peer));
            }
            else if (f.type == "SyncGetHeightHashReq")
            {
                SyncGetHeightHashReq req;
                ASSERT_TRUE(req.ParseFromString(f.payload));
                auto it = reports.find(peer.base58address);
                if (it == reports.end()) return;
                auto ack = std::make_shared<SyncGetHeightHashAck>();
                ack->set_code(0);
                ack->set_self_node_id(peer.base58address);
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
                auto own = blocks_of.find(peer.base58address);
                for (const CBlock& b : own != blocks_of.end() ? own->second : blocks)
                    ack->add_blocks(b.SerializeAsString());
                HandleSyncGetBlockAck(ack, From(peer));
            }
        };
    }
    struct HashStep {
        int code = 0;
        std::vector<std::string> holders, wanted;
        SyncBlock::SettleFetches settle;
    };
    HashStep RunHashStep(const std::vector<Node>& peers, uint64_t start, uint64_t end, uint64_t own, uint64_t chain,
                         const std::map<std::string, std::vector<std::string>>& reports)
    {
        HashStep out;
        out.code = Served<int>(
            [&] {
                return SyncBlock::GetSyncBlockHashNode(Ids(peers), start, end, own, chain, out.holders, out.wanted,
                                                       out.settle);
            },
            peers, Reply(reports));
        return out;
    }
};

TEST_F(NewSync, SumHashAnswerGivesOneDigestPerHeight)
{
    const Node asker = AddPeer("asker", 0);
    StoreChain(1, 1200);
    Store(302, kNow - 100 * kSecond, "fork");
    const auto ask = [&](uint64_t start, uint64_t end) {
        auto req = std::make_shared<SyncGetSumHashReq>();
        req->set_self_node_id("asker");
        req->set_msg_id("m");
        req->set_start_height(start);
        req->set_end_height(end);
        HandleSyncGetSumHashReq(req, From(asker));
    };
    ask(1201, 1300);  // starts above the top
    ask(100, 1101);   // wider than 1000
    ask(100, 1100);
    ask(300, 1300);  // reaches past the top
    const auto acks = Sent<SyncGetSumHashAck>(asker);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].sync_sum_hashes_size(), 1001);
    ASSERT_EQ(acks[1].sync_sum_hashes_size(), 901);
    EXPECT_EQ(acks[1].node_block_height(), 1200u);
    std::vector<std::string> forked;
    ASSERT_EQ(DBReader().GetBlockHashsByBlockHeight(302, forked), DB_SUCCESS);
    ASSERT_EQ(forked.size(), 2u);
    std::string digest;
    SortedHashesDigest(forked, digest);
    EXPECT_EQ(acks[1].sync_sum_hashes(2).start_height(), 302u);
    EXPECT_EQ(acks[1].sync_sum_hashes(2).end_height(), 302u);
    EXPECT_EQ(acks[1].sync_sum_hashes(2).hash(), digest);
}

TEST_F(NewSync, ChainHeightAndRangesToFetch)
{
    StoreChain(1, 100);
    // Each top is one answer the node counts; with every known peer asked
    // (fewer than 25), it goes on at 90 % of the asked peers.
    struct Case {
        std::vector<uint64_t> tops;
        std::map<uint64_t, int> reporters;  // height -> peers reporting a foreign digest
        uint64_t end;
        uint64_t chain;
        std::map<uint64_t, uint64_t> need;
    };
    std::map<uint64_t, int> two_runs;
    for (uint64_t h = 101; h <= 200; ++h) two_runs[h] = 1;
    for (uint64_t h = 301; h <= 400; ++h) two_runs[h] = 1;
    const std::vector<Case> cases = {
        {{100, 130, 110}, {}, 100, 110, {{100, 110}, {110, 120}}},
        {{1000}, two_runs, 450, 1000, {{101, 200}, {301, 400}}},
        {std::vector<uint64_t>(10, 1000), {{150, 5}, {160, 6}}, 450, 1000, {{160, 160}}},
        {{101, 102, 103, 104, 105, 106, 107, 108, 109, 110}, {}, 150, 107, {{97, 107}, {107, 117}}},
        {{100}, {}, 95, 100, {{90, 100}, {100, 110}}},
        {{5}, {}, 95, 5, {{1, 15}}},
        {{200}, {}, 150, 200, {}},
        // Of two answers, the one claiming a far higher top is not followed.
        {{100, 1000000}, {}, 95, 100, {{90, 100}, {100, 110}}},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        ResetNet();
        const int answers = static_cast<int>(c.tops.size());
        const auto peers = AddPeers(0, synctest::AskedFor(answers, 0.9), 100);
        std::map<std::string, SumReport> sums;
        for (size_t p = 0; p < c.tops.size(); ++p)
        {
            SumReport& r = sums[PeerId(static_cast<int>(p))];
            r.top = c.tops[p];
            for (const auto& [h, n] : c.reporters)
                if (static_cast<int>(p) < n) r.digests[h] = "foreign" + std::to_string(h);
        }
        std::map<uint64_t, uint64_t> need;
        std::vector<std::string> ids;
        uint64_t chain = 0;
        const int code = Served<int>(
            [&] { return SyncBlock::GetSyncSumHashNode(Ids(peers), 1, c.end, need, ids, chain); }, peers,
            Reply({}, {}, sums));
        EXPECT_EQ(code, 0) << i;
        EXPECT_EQ(chain, c.chain) << i;
        EXPECT_EQ(need, c.need) << i;
        EXPECT_EQ(ids.size(), c.tops.size()) << i;
    }
}

// A height where no digest has the quorum: most of the answers (never a
// tie, never half) lead to the close comparison. Short of that within 10 of
// the own top, or where the own digest is the most common there beside
// another that two answers report, the height goes to the ranges whose
// block hashes are compared, for the blocks nodes hold apart to be settled
// by the order; further down nothing is to be settled. Either way the step
// goes on: a split never fails it.
TEST_F(NewSync, DisputedHeightFollowsAMajorityOfAnswersOrIsSettledByTheOrder)
{
    StoreChain(1, 100);
    const auto digest_of = [](const std::vector<std::string>& hashes) {
        std::vector<std::string> sorted = hashes;
        std::string digest;
        SortedHashesDigest(sorted, digest);
        return digest;
    };
    struct Case {
        const char* what;
        uint64_t h;
        int foreign, own;  // of 20 answers; the rest report a third digest
        int code;
        bool rolled;
        bool settled;        // h among the ranges to compare
        int dissenters = 0;  // of the foreign reporters, answering the close comparison otherwise
    };
    // 20 answers counted (every known peer asked: 90 % of them, the rest
    // silent), every answering peer at 120, so that no range at the top is
    // added: a digest of 13 is the network's. The close comparison asks the
    // majority; more than half of their lists settle the height: one
    // dissenter does not stop it, half of them do. The own block (far below
    // the chain) goes once more than half of the peers that answer with the
    // height's list, asked again, lack it: the 12 of 20 (the 3 silent peers
    // count for neither side).
    const Case cases[] = {
        {"a majority below the quorum", 80, 12, 8, 0, true, false},
        {"half of the answers near the top", 95, 10, 5, 0, false, true},
        {"half of the answers further down", 80, 10, 5, 0, false, false},
        {"one dissenter in the close comparison", 80, 12, 8, 0, true, false, 1},
        {"half of the majority dissents", 80, 12, 8, -6, false, false, 6},
        {"the own digest the most common beside another near the top", 95, 6, 8, 0, false, true},
        {"the own digest the most common beside another further down", 80, 6, 8, 0, false, false},
        {"one peer alone reports another digest", 95, 1, 19, 0, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ResetNet();
        handed_.clear();
        std::vector<std::string> own_hashes;
        ASSERT_EQ(DBReader().GetBlockHashsByBlockHeight(c.h, own_hashes), DB_SUCCESS);
        const CBlock net_block = synctest::SyncTest::Block(c.h, kNow - 600 * kSecond, "net");
        const std::string own_digest = digest_of(own_hashes);
        const std::string net_digest = digest_of({net_block.hash()});
        const auto peers = AddPeers(0, synctest::AskedFor(20, 0.9), 120);
        std::map<std::string, SumReport> sums;
        std::map<std::string, std::vector<std::string>> reports;
        for (int p = 0; p < 20; ++p)
        {
            const bool foreign = p < c.foreign;
            const bool own = !foreign && p < c.foreign + c.own;
            const std::string digest = foreign ? net_digest : own ? own_digest : "other";
            sums[PeerId(p)] = {120, {{c.h, digest}}};
            if (foreign) reports[PeerId(p)] = {p < c.dissenters ? getsha256hash("dissent") : net_block.hash()};
            if (own) reports[PeerId(p)] = own_hashes;
        }
        std::map<uint64_t, uint64_t> need;
        std::vector<std::string> ids;
        uint64_t chain = 0;
        const int code = Served<int>(
            [&] { return SyncBlock::GetSyncSumHashNode(Ids(peers), 60, 95, need, ids, chain); }, peers,
            Reply(reports, {}, sums));
        // A rollback handed over ends the step as a failure of the round.
        EXPECT_EQ(code, c.rolled ? -6 : c.code);
        EXPECT_EQ(RolledBack(), c.rolled ? own_hashes : std::vector<std::string>{});
        const std::map<uint64_t, uint64_t> settled = {{c.h, c.h}};
        EXPECT_EQ(need, c.settled ? settled : decltype(settled){});
        size_t close = 0;
        for (const Node& n : peers) close += Sent<SyncGetHeightHashReq>(n).size();
        const size_t compared = c.rolled || c.dissenters > 0 ? static_cast<size_t>(c.foreign) : 0u;
        EXPECT_EQ(close, compared + (c.rolled ? peers.size() : 0u));
    }

    // Not every known peer asked (20 of 30: the node counts 80 % of them,
    // 16 answers, a quorum of 10): a majority of 9 below the quorum is no
    // ground for the close comparison. Within 10 of the top the height is
    // compared in the block-hash step instead (here within the ranges at
    // the top) and the step goes on; further down, where only a majority
    // decides, it gives -7 so that the next round asks every known peer.
    const std::string net_digest = digest_of({synctest::SyncTest::Block(80, kNow - 600 * kSecond, "net").hash()});
    for (const uint64_t h : {80, 95})
    {
        ResetNet();
        const auto peers = AddPeers(0, 20, 100);
        AddPeers(20, 10, 100);
        SyncBlock::sync_send_new_sync_num = 25;
        std::vector<std::string> own_h;
        ASSERT_EQ(DBReader().GetBlockHashsByBlockHeight(h, own_h), DB_SUCCESS);
        std::string own_h_digest;
        SortedHashesDigest(own_h, own_h_digest);
        std::map<std::string, SumReport> sums;
        for (int p = 0; p < 16; ++p) sums[PeerId(p)] = {100, {{h, p < 9 ? net_digest : own_h_digest}}};
        std::map<uint64_t, uint64_t> need;
        std::vector<std::string> ids;
        uint64_t chain = 0;
        EXPECT_EQ(Served<int>([&] { return SyncBlock::GetSyncSumHashNode(Ids(peers), 60, 95, need, ids, chain); },
                              peers, Reply({}, {}, sums)),
                  h == 80 ? -7 : 0)
            << h;
        if (h == 95) EXPECT_EQ(need, (std::map<uint64_t, uint64_t>{{90, 100}, {100, 110}}));
        for (const Node& n : peers) EXPECT_TRUE(Sent<SyncGetHeightHashReq>(n).empty()) << h;
    }
}

TEST_F(NewSync, HeightHashAnswerCodes)
{
    const Node asker = AddPeer("asker", 0);
    const Node other = AddPeer("other", 0);
    StoreChain(1, 10);
    DBReader reader;
    std::vector<std::string> top3;
    ASSERT_EQ(reader.GetBlockHashesByBlockHeight(8, 10, top3), DB_SUCCESS);
    std::sort(top3.begin(), top3.end());
    struct Case {
        uint64_t start, end;
        int code;
        bool has_msg_id;
        size_t hashes;
    };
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

TEST_F(NewSync, BlockAnswerNeedsEveryBlockAndAtMost5000AnswersEachOnce)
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
    ask({b.hash(), a.hash()});
    ask({a.hash(), "missing"});
    ask(std::vector<std::string>(5001, a.hash()));
    ask(std::vector<std::string>(5000, a.hash()));
    // Repeats are answered once, where they were first asked.
    std::vector<std::string> repeated(4000, b.hash());
    repeated[1] = a.hash();
    ask(repeated);
    const auto acks = Sent<SyncGetBlockAck>(asker);
    ASSERT_EQ(acks.size(), 3u);
    ASSERT_EQ(acks[0].blocks_size(), 2);
    EXPECT_EQ(acks[0].blocks(0), b.SerializeAsString());
    EXPECT_EQ(acks[0].blocks(1), a.SerializeAsString());
    ASSERT_EQ(acks[1].blocks_size(), 1);
    EXPECT_EQ(acks[1].blocks(0), a.SerializeAsString());
    ASSERT_EQ(acks[2].blocks_size(), 2);
    EXPECT_EQ(acks[2].blocks(0), b.SerializeAsString());
    EXPECT_EQ(acks[2].blocks(1), a.SerializeAsString());
}

// The build of a block answer is charged to the asking connection before
// each read (the largest block in every copy the answer makes), settled to
// the block's size after: a connection with little room gets the blocks
// its room covers, in the asked order, and no answer when not even one
// fits. The charge goes back once the answer has left.
TEST_F(NewSync, BlockAnswerCarriesWhatTheAskersChargeCovers)
{
    const Node asker = AddPeer("asker", 0);
    const std::vector<CBlock> blocks = {Store(1, kNow - 600 * kSecond), Store(2, kNow - 600 * kSecond),
                                        Store(3, kNow - 600 * kSecond)};
    constexpr uint64_t kQuestion = 1000;  // what the question's frame holds
    const uint64_t copies = BlockAnswerBuild::kCopies;
    const uint64_t read = copies * ca_algorithm::kMaxBlockSize;
    const uint64_t base = kQuestion + copies * std::string("m").size();
    const auto took = [&](size_t i) { return copies * blocks[i].SerializeAsString().size(); };
    struct Case {
        const char* what;
        uint64_t room;
        int blocks;
    };
    const Case cases[] = {
        {"less than one read", base + read - 1, 0},
        {"one read", base + read, 1},
        {"one block, just short of the next read", base + took(0) + read - 1, 1},
        {"two blocks", base + took(0) + read, 2},
        {"every block", base + took(0) + took(1) + read, 3},
    };
    for (const Case& c : cases)
    {
        IntakeLimits limits;
        limits.registered_connection = c.room;
        IntakeBudget budget(limits);
        msg_data from = From(asker);
        from.intake = budget.take(Key(asker), true, kQuestion);
        ASSERT_TRUE(from.intake) << c.what;
        const size_t before = Sent<SyncGetBlockAck>(asker).size();
        auto req = std::make_shared<SyncGetBlockReq>();
        req->set_self_node_id("asker");
        req->set_msg_id("m");
        for (const CBlock& b : blocks) req->add_block_hashes(b.hash());
        HandleSyncGetBlockReq(req, from);
        const auto acks = Sent<SyncGetBlockAck>(asker);
        EXPECT_EQ(budget.held(Key(asker)), kQuestion) << c.what;
        if (c.blocks == 0)
        {
            EXPECT_EQ(acks.size(), before) << c.what;
            continue;
        }
        ASSERT_EQ(acks.size(), before + 1) << c.what;
        ASSERT_EQ(acks.back().blocks_size(), c.blocks) << c.what;
        for (int i = 0; i < c.blocks; ++i) EXPECT_EQ(acks.back().blocks(i), blocks[i].SerializeAsString()) << c.what;
    }
}

// An answer is serialized to be filed only for a wait that asks its peer,
// and only once its connection has room for the copy beside the parsed
// message; that room is given back when the handler is done.
TEST_F(NewSync, AnAnswerIsFiledOnlyForAWaitAskingItsPeerAndWithRoomForItsCopy)
{
    const Node peer = AddPeer("peer", 0);
    constexpr uint64_t kFrame = 20000;  // what the answer's frame holds
    auto ack = std::make_shared<SyncGetHeightHashAck>();
    ack->set_self_node_id("peer");
    for (int i = 0; i < 100; ++i) ack->add_block_hashes(std::string(64, 'h'));
    ack->set_msg_id(std::string(64, '0'));  // wait ids are all this long
    const uint64_t copy = ack->ByteSizeLong();
    struct Case
    {
        const char* what;
        std::string asked;
        uint64_t room;
        bool filed;
    };
    const Case cases[] = {
        {"asked, with room for the copy", "peer", kFrame + copy, true},
        {"asked, one byte short", "peer", kFrame + copy - 1, false},
        {"another peer asked", "other", kFrame + copy, false},
    };
    auto* waits = GlobalDataManager::GetGlobalDataManager();
    for (const Case& c : cases)
    {
        IntakeLimits limits;
        limits.registered_connection = c.room;
        IntakeBudget budget(limits);
        msg_data from = From(peer);
        from.intake = budget.take(Key(peer), true, kFrame);
        ASSERT_TRUE(from.intake) << c.what;
        std::string id;
        ASSERT_TRUE(waits->CreateWait(1, 1, {c.asked}, id));
        ack->set_msg_id(id);
        ASSERT_EQ(ack->ByteSizeLong(), copy);
        HandleSyncGetHeightHashAck(ack, from);
        EXPECT_EQ(budget.held(Key(peer)), kFrame) << c.what;
        std::vector<std::string> answers;
        waits->WaitData(id, answers);
        ASSERT_EQ(answers.size(), c.filed ? 1u : 0u) << c.what;
        if (c.filed) EXPECT_EQ(answers[0], ack->SerializeAsString());
    }
}

// Block answers for one address are built one at a time: questions that
// come while one is built wait, the latest of them in place of the others,
// and are answered on the same thread once it is done; other addresses are
// answered meanwhile.
TEST_F(NewSync, BlockQuestionsOfOneAddressWaitTheirTurnLatestFirst)
{
    const Node asker = AddPeer("asker", 0);
    const Node other = AddPeer("other", 0);
    const CBlock a = Store(1, kNow - 600 * kSecond);
    const auto ask = [&](const Node& n, const std::string& id) {
        auto req = std::make_shared<SyncGetBlockReq>();
        req->set_self_node_id(n.base58address);
        req->set_msg_id(id);
        req->add_block_hashes(a.hash());
        HandleSyncGetBlockReq(req, From(n));
    };
    AnswerInTurn(From(asker), [&] {
        ask(asker, "second");
        ask(asker, "third");
        ask(other, "elsewhere");
        EXPECT_TRUE(Sent<SyncGetBlockAck>(asker).empty());
        EXPECT_EQ(Sent<SyncGetBlockAck>(other).size(), 1u);
    });
    const auto acks = Sent<SyncGetBlockAck>(asker);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].msg_id(), "third");
    ask(asker, "later");
    EXPECT_EQ(Sent<SyncGetBlockAck>(asker).size(), 2u);
}

// Block answers of addresses first_ip, first_ip + 1, ... kept under way,
// each on a thread of its own, until released; each notes its name when it
// ends.
class BuildsUnderWay {
public:
    BuildsUnderWay(size_t n, uint32_t first_ip, std::function<void(const std::string&)> note)
        : gates_(n), note_(std::move(note))
    {
        for (size_t i = 0; i < n; ++i)
        {
            threads_.emplace_back([this, i, first_ip, gate = gates_[i].get_future()] {
                AnswerInTurn(At(first_ip + static_cast<uint32_t>(i)), [&] {
                    ++started_;
                    gate.wait();
                    note_("held" + std::to_string(i));
                });
            });
        }
        while (started_ < n) std::this_thread::yield();
    }
    ~BuildsUnderWay()
    {
        for (size_t i = 0; i < threads_.size(); ++i) Release(i);
    }
    // Ends build i and whatever its thread is handed after it.
    void Release(size_t i)
    {
        if (!threads_[i].joinable()) return;
        gates_[i].set_value();
        threads_[i].join();
    }
    static msg_data At(uint32_t ip) { return socket_event(1, 0, ip, 1); }

private:
    std::vector<std::promise<void>> gates_;
    std::function<void(const std::string&)> note_;
    std::atomic<size_t> started_{0};
    std::vector<std::thread> threads_;
};

// However many addresses ask, at most kMostBlockAnswersAtOnce block answers
// are built at once: a question past the cap waits, holding no thread, and
// the waiting addresses are answered in the order they came on the thread
// of a build that ended; an address that asked again while its own build
// ran goes behind those already waiting.
TEST_F(NewSync, BlockAnswersAreCappedNodeWideAndTakeTurns)
{
    std::mutex mutex;
    std::vector<std::string> order;
    const auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(what);
    };
    BuildsUnderWay held(kMostBlockAnswersAtOnce, 100, note);
    EXPECT_EQ(BlockAnswersRunning(), kMostBlockAnswersAtOnce);
    AnswerInTurn(BuildsUnderWay::At(1), [&] { note("first"); });
    AnswerInTurn(BuildsUnderWay::At(100), [&] { note("held0 again"); });
    AnswerInTurn(BuildsUnderWay::At(2), [&] { note("second, replaced"); });
    AnswerInTurn(BuildsUnderWay::At(2), [&] { note("second"); });
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(order.empty());
    }
    held.Release(0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(order, (std::vector<std::string>{"held0", "first", "second", "held0 again"}));
    }
    EXPECT_EQ(BlockAnswersRunning(), kMostBlockAnswersAtOnce - 1);
    for (size_t i = 1; i < kMostBlockAnswersAtOnce; ++i) held.Release(i);
    EXPECT_EQ(BlockAnswersRunning(), 0u);
    EXPECT_EQ(order.size(), kMostBlockAnswersAtOnce + 3);
}

// A block answer's build holds a charge of its own beside the question's:
// the dispatcher settling the question's charge while the build runs
// neither drops nor keeps what the build holds, and a read refused leaves
// the charge as it was.
TEST_F(NewSync, BlockAnswerBuildChargeIsItsOwn)
{
    const Node asker = AddPeer("asker", 0);
    const CBlock a = Store(1, kNow - 600 * kSecond);
    const CBlock b = Store(2, kNow - 600 * kSecond);
    constexpr uint64_t kQuestion = 1000;
    const uint64_t copies = BlockAnswerBuild::kCopies;
    const uint64_t took_a = copies * a.SerializeAsString().size();
    IntakeLimits limits;
    // Room for a's read and a, not for the next read.
    limits.registered_connection = kQuestion + copies + took_a + copies * ca_algorithm::kMaxBlockSize - 1;
    IntakeBudget budget(limits);
    msg_data from = From(asker);
    from.intake = budget.take(Key(asker), true, kQuestion);
    ASSERT_TRUE(from.intake);
    {
        BlockAnswerBuild build(from, 1, 16);
        DBReader reader;
        std::string raw;
        ASSERT_EQ(build.Take(reader, a.hash(), raw), BlockAnswerBuild::Read::taken);
        const uint64_t holds = copies + took_a;
        EXPECT_EQ(budget.held(Key(asker)), kQuestion + holds);
        EXPECT_EQ(build.Take(reader, b.hash(), raw), BlockAnswerBuild::Read::full);
        EXPECT_EQ(budget.held(Key(asker)), kQuestion + holds);
        // The question's tasks hold 10 bytes of its frame now.
        ASSERT_TRUE(from.intake->resize(10));
        EXPECT_EQ(budget.held(Key(asker)), 10 + holds);
    }
    EXPECT_EQ(budget.held(Key(asker)), 10u);
}

// One build holds at most the received part of the intake total over the
// builds running plus one: a block whose read fits while it runs alone
// does not while another address's answer is built.
TEST_F(NewSync, BlockAnswerShareShrinksWithTheBuildsRunning)
{
    const Node asker = AddPeer("asker", 0);
    const CBlock a = Store(1, kNow - 600 * kSecond);
    const uint64_t copies = BlockAnswerBuild::kCopies;
    const uint64_t one_read = copies * std::string("m").size() + copies * ca_algorithm::kMaxBlockSize;
    IntakeLimits limits;
    limits.reserve = 0;
    limits.parked = 0;
    limits.sending = 0;
    limits.total = 3 * one_read - 1;  // a third holds less than one read, half more
    for (const size_t others : {0, 1})
    {
        IntakeBudget budget(limits);
        msg_data from = From(asker);
        from.intake = budget.take(Key(asker), true, 1000);
        ASSERT_TRUE(from.intake);
        const size_t before = Sent<SyncGetBlockAck>(asker).size();
        {
            BuildsUnderWay held(others, 200, [](const std::string&) {});
            auto req = std::make_shared<SyncGetBlockReq>();
            req->set_self_node_id("asker");
            req->set_msg_id("m");
            req->add_block_hashes(a.hash());
            HandleSyncGetBlockReq(req, from);
        }
        EXPECT_EQ(Sent<SyncGetBlockAck>(asker).size(), before + (others == 0 ? 1 : 0)) << others;
    }
}

// Builds begun one after another, each within its share of the moment,
// hold together at most their common bound; what they held comes back
// when they end.
TEST_F(NewSync, BlockAnswerBuildsTogetherStayWithinTheirBound)
{
    IntakeLimits limits;
    limits.reserve = 0;
    limits.parked = 0;
    limits.sending = 0;
    limits.total = 13000;
    IntakeBudget budget(limits);
    const uint64_t copies = BlockAnswerBuild::kCopies;
    constexpr size_t kBase = 1000;  // each build a third of the open part, within half of it
    ASSERT_LE(copies * kBase, BlockAnswerBuild::Share(budget.open_part(), 1));
    ASSERT_LT(2 * copies * kBase, BlockAnswerBuild::AllBuilds(budget.open_part()));
    ASSERT_GT(3 * copies * kBase, BlockAnswerBuild::AllBuilds(budget.open_part()));
    std::vector<msg_data> askers;
    for (const char* id : {"a1", "a2", "a3"})
    {
        const Node asker = AddPeer(id, 0);
        askers.push_back(From(asker));
        askers.back().intake = budget.take(Key(asker), true, 10);
        ASSERT_TRUE(askers.back().intake);
    }
    for (int round = 0; round < 2; ++round)
    {
        std::vector<std::unique_ptr<BlockAnswerBuild>> builds;
        for (const auto& from : askers) builds.push_back(std::make_unique<BlockAnswerBuild>(from, kBase, 16));
        EXPECT_EQ(budget.held_total(), 30 + 2 * copies * kBase) << round;
        DBReader reader;
        std::string raw;
        EXPECT_EQ(builds.back()->Take(reader, "any", raw), BlockAnswerBuild::Read::full) << round;
    }
    EXPECT_EQ(budget.held_total(), 30u);
}

TEST_F(NewSync, QuorumOfReportedHashes)
{
    StoreChain(1, 100);
    const std::string x = "x" + std::string(63, '0');
    const std::string y = "y" + std::string(63, '0');
    struct Case {
        int answers, x_reporters, y_reporters;
        std::vector<std::string> wanted;
        size_t holders;
        int code;
    };
    // The answers counted (80 % of the asked peers; the rest stay silent).
    // 9 answers: 4 of them make a quorum; two wanted hashes need a common
    // holder. Below 5 answers (a quorum of 0) a hash is fetched on a
    // majority's word: a hash that one peer lists beside the majority's
    // does not stop the fetch.
    for (const Case c : {Case{9, 4, 3, {x}, 4, 0}, Case{9, 5, 5, {x, y}, 1, 0},
                         Case{4, 3, 1, {x}, 3, 0}, Case{4, 1, 2, {}, 0, 0}, Case{3, 2, 1, {x}, 2, 0}})
    {
        ResetNet();
        const auto peers = AddPeers(0, synctest::AskedFor(c.answers, 0.8), 101);
        std::map<std::string, std::vector<std::string>> reports;
        for (int i = 0; i < c.answers; ++i)
        {
            reports[PeerId(i)] = {};
            if (i < c.x_reporters) reports[PeerId(i)].push_back(x);
            if (i >= c.answers - c.y_reporters) reports[PeerId(i)].push_back(y);
        }
        const auto step = RunHashStep(peers, 101, 101, 100, 101, reports);
        EXPECT_EQ(step.wanted, c.wanted) << c.answers << " " << c.x_reporters;
        EXPECT_EQ(step.code, c.code) << c.answers << " " << c.x_reporters;
        EXPECT_EQ(step.holders.size(), c.holders);
    }
    EXPECT_TRUE(handed_.empty());
}

// On an idle chain every node packages its own transaction, so one height
// may hold a block of each node: an honest answer listing 48 siblings at
// a height is counted and every one of them fetched; an answer listing
// more than a height can hold is not.
TEST_F(NewSync, EverySiblingOfACrowdedHeightIsFetched)
{
    StoreChain(1, 100);
    std::vector<std::string> siblings;
    for (int i = 0; i < 48; ++i) siblings.push_back(getsha256hash("sibling " + std::to_string(i)));
    std::vector<std::string> crowded;
    for (uint64_t i = 0; i <= SyncBlock::kMaxListedPerHeight; ++i) crowded.push_back(getsha256hash(std::to_string(i)));

    const auto peers = AddPeers(0, synctest::AskedFor(10, 0.8), 101);
    std::map<std::string, std::vector<std::string>> reports;
    for (int i = 0; i < 10; ++i) reports[PeerId(i)] = i < 9 ? siblings : crowded;
    const auto step = RunHashStep(peers, 101, 101, 100, 101, reports);
    EXPECT_EQ(step.code, 0);
    std::vector<std::string> wanted = step.wanted;
    std::sort(wanted.begin(), wanted.end());
    std::sort(siblings.begin(), siblings.end());
    EXPECT_EQ(wanted, siblings);
    EXPECT_EQ(step.holders.size(), 9u);
    EXPECT_TRUE(handed_.empty());
}

// Conflicting blocks nodes hold apart near the top never reach the quorum
// when the answers split, and the block that wins by the order may be the
// one fewer nodes hold: a block the node lacks that two answers list, in a
// range starting within 10 of the top, is fetched all the same, apart and
// from its own listers, for the block pool to settle by the order,
// whatever the own block's count; a tie too. Never on one answer's word
// among many, at most 4 per range (the most listed first), not for a range
// further down, and the holders of what the quorum lists stay all of them.
// A sibling fetched so lately is not fetched again.
TEST_F(NewSync, ABlockEnoughAnswersListNearTheTopIsFetchedToSettle)
{
    StoreChain(1, 100);
    const std::string x = "x" + std::string(63, '0');
    const auto sib = [](int i) { return "s" + std::to_string(i) + std::string(62, '0'); };
    // 13 peers asked, so that the wait expects the 10 that answer (80 %);
    // the rest stay silent. The quorum of 10 answers: 8.
    struct Listed {
        std::string hash;  // "own": the own block of the height
        int by;            // the first `by` answering peers list it
    };
    struct Case {
        const char* name;
        uint64_t height, self;  // self: the own and the chain's height
        std::vector<Listed> listed;
        std::vector<std::string> wanted;
        size_t holders;
        std::vector<std::pair<std::string, int>> settled;  // hash, listers
        uint64_t end = 0;                                   // the range's end, when not the height
    };
    const std::vector<Case> cases = {
        {"most list the sibling", 100, 100, {{"own", 3}, {sib(0), 7}}, {}, 0, {{sib(0), 7}}},
        {"a tie", 100, 100, {{"own", 5}, {sib(0), 5}}, {}, 0, {{sib(0), 5}}},
        {"two list it beside an own block most list", 100, 100, {{"own", 8}, {sib(0), 2}}, {}, 0, {{sib(0), 2}}},
        {"one answer alone lists it", 100, 100, {{"own", 9}, {sib(0), 1}}, {}, 0, {}},
        {"beside a hash all list", 100, 100, {{"own", 3}, {sib(0), 7}, {x, 10}}, {x}, 10, {{sib(0), 7}}},
        {"a sibling the quorum lists is fetched as agreed", 100, 100, {{"own", 2}, {sib(0), 8}}, {sib(0)}, 8, {}},
        {"five siblings: the four most listed",
         100,
         100,
         {{"own", 1}, {sib(0), 2}, {sib(1), 3}, {sib(2), 4}, {sib(3), 5}, {sib(4), 6}},
         {},
         0,
         {{sib(4), 6}, {sib(3), 5}, {sib(2), 4}, {sib(1), 3}}},
        {"a range 11 below the top", 89, 95, {{"own", 3}, {sib(0), 7}}, {}, 0, {}},
        {"a range from further down to the top", 89, 95, {{"own", 3}, {sib(0), 7}}, {}, 0, {}, 100},
    };
    const auto peers = AddPeers(0, synctest::AskedFor(10, 0.8), 100);
    const auto run = [&](const Case& c) {
        std::vector<std::string> own;
        EXPECT_EQ(DBReader().GetBlockHashsByBlockHeight(c.height, own), DB_SUCCESS);
        std::map<std::string, std::vector<std::string>> reports;
        for (int i = 0; i < 10; ++i)
        {
            auto& list = reports[PeerId(i)];
            for (const Listed& l : c.listed)
                if (i < l.by) list.push_back(l.hash == "own" ? own.front() : l.hash);
        }
        return RunHashStep(peers, c.height, c.end != 0 ? c.end : c.height, c.self, c.self, reports);
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto step = run(c);
        EXPECT_EQ(step.code, 0);
        EXPECT_EQ(step.wanted, c.wanted);
        EXPECT_EQ(step.holders.size(), c.holders);
        ASSERT_EQ(step.settle.size(), c.settled.size());
        for (size_t i = 0; i < c.settled.size(); ++i)
        {
            EXPECT_EQ(step.settle[i].first, c.settled[i].first);
            std::vector<std::string> listers;
            for (int p = 0; p < c.settled[i].second; ++p) listers.push_back(PeerId(p));
            EXPECT_EQ(step.settle[i].second, listers);
        }
    }
    SyncBlock::RememberSettleFetch(sib(0));
    const auto again = run(cases[0]);
    EXPECT_EQ(again.code, 0);
    EXPECT_TRUE(again.settle.empty());
    EXPECT_TRUE(handed_.empty());
}

// Two colluders list made-up hashes that sort first by text, more than
// the places to settle, beside a real sibling two other answers list:
// once their listers were recorded for not sending what they named, the
// made-up hashes take no place and the sibling gets one.
TEST_F(NewSync, ListersThatDidNotSendWhatTheyNamedTakeNoPlaceToSettle)
{
    StoreChain(1, 100);
    ForgetUndelivered();
    const std::string sibling = "s" + std::string(63, '0');
    std::vector<std::string> own;
    ASSERT_EQ(DBReader().GetBlockHashsByBlockHeight(100, own), DB_SUCCESS);
    const auto peers = AddPeers(0, synctest::AskedFor(10, 0.8), 100);
    std::map<std::string, std::vector<std::string>> reports;
    for (int i = 0; i < 10; ++i) reports[PeerId(i)] = {own.front()};
    for (int i : {0, 1}) reports[PeerId(i)].push_back(sibling);
    for (int i : {2, 3})
        for (int k = 0; k < 8; ++k) reports[PeerId(i)].push_back("0" + std::to_string(k) + std::string(62, '0'));
    RecordUndelivered({PeerId(2), PeerId(3)});
    const auto step = RunHashStep(peers, 100, 100, 100, 100, reports);
    ForgetUndelivered();
    EXPECT_EQ(step.code, 0);
    ASSERT_EQ(step.settle.size(), 1u);
    EXPECT_EQ(step.settle[0].first, sibling);
    EXPECT_EQ(step.settle[0].second, (std::vector<std::string>{PeerId(0), PeerId(1)}));
    EXPECT_TRUE(handed_.empty());
}

TEST_F(NewSync, OwnBlocksTheNetworkLacksAreRolledBackOnceEveryPeerWasAsked)
{
    StoreChain(1, 150);
    const auto peers = AddPeers(0, 5, 150);
    // Every peer reports the chain's own block of the height.
    const auto reports_of = [](uint64_t height) {
        std::vector<std::string> hashes;
        EXPECT_EQ(DBReader().GetBlockHashsByBlockHeight(height, hashes), DB_SUCCESS);
        std::map<std::string, std::vector<std::string>> reports;
        for (int i = 0; i < 5; ++i) reports[PeerId(i)] = {hashes.front()};
        return reports;
    };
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
        const auto reports = reports_of(c.height);
        const CBlock extra = Store(c.height, kNow - c.age_s * kSecond, "extra" + std::to_string(c.age_s));
        const auto step = RunHashStep(peers, c.height, c.height, c.own, c.chain, reports);
        EXPECT_EQ(step.code, c.rolled ? -8 : 0) << c.height << " " << c.own << " " << c.age_s;
        if (c.rolled) EXPECT_EQ(RolledBack(), std::vector<std::string>{extra.hash()});
        DBReadWriter db;
        ASSERT_EQ(db.RemoveBlockHashByBlockHeight(c.height, extra.hash()), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }

    // Not every known peer asked: nothing rolled back, the count is raised.
    AddPeers(5, 30, 150);
    handed_.clear();
    const auto reports = reports_of(100);
    Store(100, kNow - 10 * kSecond, "far");
    EXPECT_EQ(RunHashStep(peers, 100, 100, 150, 111, reports).code, -7);
    EXPECT_TRUE(handed_.empty());
    EXPECT_EQ(SyncBlock::sync_send_new_sync_num, 35u);
}

TEST_F(NewSync, FetchedBlocksAreCheckedBeforeTheHandOver)
{
    StoreChain(1, 99);
    auto peers = AddPeers(0, 3, 100);
    EXPECT_EQ(SyncBlock::GetSyncBlockData(Ids(peers), {}), 0);
    for (const Node& n : peers) EXPECT_TRUE(Frames(n).empty());
    EXPECT_TRUE(handed_.empty());

    const CBlock good = synctest::GenuineBlock(100, "good", kNow - 600 * kSecond);
    const CBlock second = synctest::GenuineBlock(100, "second", kNow - 500 * kSecond);
    const CBlock unasked = synctest::GenuineBlock(100, "unasked", kNow - 400 * kSecond);
    const auto handed_hashes = [&] {
        std::vector<std::string> out;
        for (const auto& h : handed_)
            for (const auto& [height, set] : h.blocks)
                for (const CBlock& b : set) out.push_back(b.hash());
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> both = {good.hash(), second.hash()};
    std::sort(both.begin(), both.end());

    // peer000 answers first with a copy of a wanted block that carries its
    // hash but no save would take: it is barred, and the genuine copies of
    // peer001 are handed over in its place, each exactly as sent.
    for (const auto& [kind, broken] : synctest::BrokenCopies(good))
    {
        handed_.clear();
        SyncBlock::barred_peers.clear();
        const int code = Served<int>(
            [&] { return SyncBlock::GetSyncBlockData(Ids(peers), {good.hash(), second.hash()}); }, peers,
            Reply({}, {}, {}, {{PeerId(0), {broken, second}}, {PeerId(1), {unasked, second, good}}}));
        EXPECT_EQ(code, 0) << kind;
        ASSERT_EQ(handed_.size(), 1u) << kind;
        EXPECT_EQ(handed_[0].kind, SyncBlock::HandOver::sync);
        EXPECT_EQ(handed_[0].type, global::ca::SaveType::SyncNormal);
        EXPECT_EQ(handed_hashes(), both) << kind;
        for (const CBlock& b : handed_[0].blocks.at(100))
            EXPECT_EQ(b.SerializeAsString(), (b.hash() == good.hash() ? good : second).SerializeAsString()) << kind;
        EXPECT_EQ(SyncBlock::barred_peers, std::set<std::string>{PeerId(0)}) << kind;
    }

    // Two peers asked, the wait ends with the first answer: the broken one.
    // The peer that has not answered is asked again for what is missing.
    ResetNet();
    peers = AddPeers(0, 2, 100);
    handed_.clear();
    SyncBlock::barred_peers.clear();
    const int code = Served<int>([&] { return SyncBlock::GetSyncBlockData(Ids(peers), {good.hash()}); }, peers,
                                 Reply({}, {}, {}, {{PeerId(0), {synctest::BrokenCopies(good)[0].second}},
                                                    {PeerId(1), {good}}}));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(handed_hashes(), std::vector<std::string>{good.hash()});
    EXPECT_EQ(Sent<SyncGetBlockReq>(peers[0]).size(), 1u);
    EXPECT_GE(Sent<SyncGetBlockReq>(peers[1]).size(), 1u);

    // Nobody answers: -2.
    EXPECT_EQ(SyncBlock::GetSyncBlockData(Ids(peers), {good.hash()}), -2);
}

// What a height-hash answer lists counts only at the heights asked, and a
// block goes back only when more than half of the peers that answer with
// its height's list lack it; silent peers count for neither side. Lying peers list the node's old blocks of heights outside
// the range and leave out one inside it; honest peers list the range.
TEST_F(NewSync, OwnBlocksGoBackOnlyOnTheWordOfMostPeers)
{
    StoreChain(1, 150);
    std::vector<std::string> range;
    ASSERT_EQ(DBReader().GetBlockHashesByBlockHeight(120, 130, range), DB_SUCCESS);
    std::vector<std::string> at1, at120, at140;
    ASSERT_EQ(DBReader().GetBlockHashsByBlockHeight(1, at1), DB_SUCCESS);
    ASSERT_EQ(DBReader().GetBlockHashsByBlockHeight(120, at120), DB_SUCCESS);
    ASSERT_EQ(DBReader().GetBlockHashsByBlockHeight(140, at140), DB_SUCCESS);
    std::vector<std::string> lie;
    for (const auto& h : range)
        if (h != at120.front()) lie.push_back(h);
    lie.push_back(at1.front());
    lie.push_back(at140.front());

    // 10 answers counted (80 % of 13 asked): a quorum of 8. Block 120 is
    // listed by the honest peers only; the node then asks all 13 peers for
    // height 120, and 3 of them stay silent: more than half of the 10 that
    // answer must lack the block, a tie is not enough.
    struct Case {
        int liars;
        bool rolled;
    };
    for (const Case c : {Case{0, false}, Case{4, false}, Case{5, false}, Case{6, true}})
    {
        ResetNet();
        handed_.clear();
        const auto peers = AddPeers(0, synctest::AskedFor(10, 0.8), 150);
        std::map<std::string, std::vector<std::string>> reports;
        for (int i = 0; i < 10; ++i) reports[PeerId(i)] = i < c.liars ? lie : range;
        HashStep step;
        step.code = Served<int>(
            [&] { return SyncBlock::GetSyncBlockHashNode(Ids(peers), 120, 130, 150, 150, step.holders, step.wanted,
                                                         step.settle); },
            peers, Reply(reports));
        EXPECT_EQ(step.code, c.rolled ? -8 : 0) << c.liars;
        EXPECT_EQ(RolledBack(), c.rolled ? at120 : std::vector<std::string>{}) << c.liars;
        EXPECT_TRUE(step.wanted.empty()) << c.liars;
        size_t asked_for_120 = 0;
        for (const Node& n : peers)
            for (const auto& req : Sent<SyncGetHeightHashReq>(n))
                asked_for_120 += req.start_height() == 120 && req.end_height() == 120 ? 1 : 0;
        EXPECT_EQ(asked_for_120, c.liars < 3 ? 0u : peers.size()) << c.liars;
    }

    // Once rolled back, the block comes back when a majority lists it,
    // below the fetch quorum of 8.
    {
        DBReadWriter db;
        ASSERT_EQ(db.RemoveBlockHashByBlockHeight(120, at120.front()), DB_SUCCESS);
        ASSERT_EQ(db.DeleteBlockHeightByBlockHash(at120.front()), DB_SUCCESS);
        ASSERT_EQ(db.DeleteBlockByBlockHash(at120.front()), DB_SUCCESS);
        ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS);
    }
    ResetNet();
    handed_.clear();
    const auto peers = AddPeers(0, synctest::AskedFor(10, 0.8), 150);
    std::map<std::string, std::vector<std::string>> reports;
    for (int i = 0; i < 10; ++i) reports[PeerId(i)] = i < 4 ? lie : range;
    const auto step = RunHashStep(peers, 120, 130, 150, 150, reports);
    EXPECT_EQ(step.code, 0);
    EXPECT_EQ(step.wanted, at120);
    EXPECT_EQ(step.holders.size(), 6u);
}

// Whatever a step asks for, the genesis block never goes, nor a block more
// than 100 below the own top.
TEST_F(NewSync, RollbackReachesAtMostAHundredBelowTheTop)
{
    StoreChain(1, 300);
    const auto peers = AddPeers(0, 5, 300);
    for (const uint64_t h : {199, 200})
    {
        handed_.clear();
        const CBlock extra = Store(h, kNow - 600 * kSecond, "extra");
        std::vector<std::string> listed;
        ASSERT_EQ(DBReader().GetBlockHashsByBlockHeight(h, listed), DB_SUCCESS);
        listed.erase(std::find(listed.begin(), listed.end(), extra.hash()));
        std::map<std::string, std::vector<std::string>> reports;
        for (int i = 0; i < 5; ++i) reports[PeerId(i)] = listed;
        const auto step = RunHashStep(peers, h, h, 300, 300, reports);
        EXPECT_EQ(step.code, h == 200 ? -8 : 0) << h;
        EXPECT_EQ(RolledBack(), h == 200 ? std::vector<std::string>{extra.hash()} : std::vector<std::string>{}) << h;
    }
    EXPECT_TRUE(SyncBlock::RollbackAllowed(1, 101));
    EXPECT_FALSE(SyncBlock::RollbackAllowed(1, 102));
    EXPECT_FALSE(SyncBlock::RollbackAllowed(0, 0));
}

}  // namespace

// A step whose outcome the answers in hand already settle stops waiting:
// the close comparison once one list has more than half of the asked
// peers, or none can reach that; the rollback confirmation once every
// candidate is sealed either way. Silent peers would otherwise hold each
// such step for its whole wait (an hour here: a step that waited it out
// would hold the test past its limit).
TEST_F(NewSync, StepsStopWaitingOnceTheAnswersInHandDecide)
{
    StoreChain(1, 150);
    SyncBlock::new_sync_wait_s = 3600;
    Store(80, kNow - 600 * kSecond, "second");
    std::vector<std::string> own80;
    ASSERT_EQ(DBReader().GetBlockHashsByBlockHeight(80, own80), DB_SUCCESS);
    ASSERT_EQ(own80.size(), 2u);
    const auto other = [](int i) { return std::vector<std::string>{getsha256hash("other " + std::to_string(i))}; };
    // The count alone would wait for 80 % of the asked peers; the rest stay
    // silent.
    struct Case {
        const char* what;
        int asked;
        std::vector<std::vector<std::string>> lists;
        int code;
    };
    for (const Case& c :
         {Case{"a majority agrees", 10, std::vector<std::vector<std::string>>(6, own80), 0},
          Case{"no list can reach a majority", 10,
               {other(1), other(1), other(2), other(2), other(3), other(3), other(4)}, -3},
          // Answering first, a liar lists the two hashes as one: it counts
          // as a list of its own, never as the honest one.
          Case{"a liar's list written like the honest one", 5,
               {{own80[0] + "\n" + own80[1]}, own80, own80, own80, own80}, 0}})
    {
        ResetNet();
        handed_.clear();
        const auto peers = AddPeers(0, c.asked, 150);
        std::map<std::string, std::vector<std::string>> reports;
        for (size_t i = 0; i < c.lists.size(); ++i) reports[PeerId(static_cast<int>(i))] = c.lists[i];
        const int code = Served<int>(
            [&] { return SyncBlock::GetSyncBlockBySumHashNode(Ids(peers), 80, 80, 150, 150); }, peers,
            Reply(reports));
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_TRUE(handed_.empty()) << c.what;
    }

    // The confirmation of a rollback asks every peer; 6 of 10 answering
    // without the block confirm it, 6 answering with it rule it out. Answers
    // come in peer order: when the 6 without it answer last, the first 8
    // answers (the count a wait expects of 10) do not settle it yet, and
    // the verdict waits for the rest.
    const CBlock extra = Store(120, kNow - 600 * kSecond, "extra");
    std::vector<std::string> at120;
    ASSERT_EQ(DBReader().GetBlockHashsByBlockHeight(120, at120), DB_SUCCESS);
    std::vector<std::string> without = at120;
    without.erase(std::find(without.begin(), without.end(), extra.hash()));
    struct Confirm {
        int holders, lacking;  // peers answering with the block, then peers answering without it
    };
    for (const Confirm c : {Confirm{0, 6}, Confirm{6, 0}, Confirm{4, 6}})
    {
        ResetNet();
        handed_.clear();
        const auto peers = AddPeers(0, 10, 150);
        std::map<std::string, std::vector<std::string>> reports;
        for (int i = 0; i < c.holders + c.lacking; ++i) reports[PeerId(i)] = i < c.holders ? at120 : without;
        BlockCacheMap candidates;
        SyncBlock::AddBlockToMap(extra, candidates);
        const bool rolled =
            Served<bool>([&] { return SyncBlock::RollBackWhatMostLack(candidates); }, peers, Reply(reports));
        const bool want = c.lacking * 2 > 10;
        EXPECT_EQ(rolled, want) << c.holders << " " << c.lacking;
        EXPECT_EQ(RolledBack(), want ? std::vector<std::string>{extra.hash()} : std::vector<std::string>{})
            << c.holders << " " << c.lacking;
    }
}

// Peers that stand below the height answer without a list: they are no
// witnesses, and two witnesses lacking the block do not roll it back while
// most of the asked have no view of the height; half of them listing it
// is enough.
TEST_F(NewSync, ARollbackNeedsHalfOfTheAskedToListTheHeight)
{
    StoreChain(1, 150);
    const CBlock extra = Store(120, kNow - 600 * kSecond, "extra");
    std::vector<std::string> without;
    ASSERT_EQ(DBReader().GetBlockHashsByBlockHeight(120, without), DB_SUCCESS);
    without.erase(std::find(without.begin(), without.end(), extra.hash()));
    struct Case {
        int lacking;  // peers listing the height without the block; the others of 10 stand below it
        bool rolled;
    };
    for (const Case c : {Case{2, false}, Case{4, false}, Case{5, true}})
    {
        ResetNet();
        handed_.clear();
        const auto peers = AddPeers(0, 10, 150);
        const auto reply = [&](const Node& peer, const nettest::SentFrame& f) {
            if (f.type != "SyncGetHeightHashReq") return;
            SyncGetHeightHashReq req;
            ASSERT_TRUE(req.ParseFromString(f.payload));
            auto ack = std::make_shared<SyncGetHeightHashAck>();
            ack->set_self_node_id(peer.base58address);
            ack->set_msg_id(req.msg_id());
            const auto at = std::find(peers.begin(), peers.end(), peer) - peers.begin();
            ack->set_code(at < c.lacking ? 0 : -4);
            if (at < c.lacking)
                for (const auto& h : without) ack->add_block_hashes(h);
            HandleSyncGetHeightHashAck(ack, From(peer));
        };
        BlockCacheMap candidates;
        SyncBlock::AddBlockToMap(extra, candidates);
        EXPECT_EQ(Served<bool>([&] { return SyncBlock::RollBackWhatMostLack(candidates); }, peers, reply), c.rolled)
            << c.lacking;
        EXPECT_EQ(RolledBack(), c.rolled ? std::vector<std::string>{extra.hash()} : std::vector<std::string>{})
            << c.lacking;
    }
}

// A peer that let a whole wait of the round pass in silence is asked
// nothing more in that round; the next round asks it again.
TEST_F(NewSync, SilentPeersLoseTheirPlaceForTheRound)
{
    WaitAnswers answers;
    answers.answers = {"a", "b"};
    answers.peers = {PeerId(0), PeerId(2)};
    const std::vector<std::string> asked = {PeerId(0), PeerId(1), PeerId(2), PeerId(3)};
    SyncBlock::Silence(asked, answers);
    EXPECT_EQ(SyncBlock::silent_peers, (std::set<std::string>{PeerId(1), PeerId(3)}));
    SyncBlock::Bar(PeerId(0));
    EXPECT_EQ(SyncBlock::Unbarred(asked), std::vector<std::string>{PeerId(2)});

    // A new round starts with everybody: with no peer to ask it ends at
    // once, after clearing both sets.
    EXPECT_NE(SyncBlock::RunNewSyncOnce({}, 10, 10, 1, 10), 0);
    EXPECT_TRUE(SyncBlock::silent_peers.empty());
    EXPECT_TRUE(SyncBlock::barred_peers.empty());
}

// Peers that answer the close comparison of a disputed height and then
// keep silent through the confirmation of a rollback (every peer asked,
// four of the eight that answer lacking the block: undecided until its
// time runs out, though the count expected answered, and then no majority)
// are asked for no block after it.
TEST_F(NewSync, PeerSilentThroughAJudgedWaitThatRanOutUndecidedIsAskedNothingMore)
{
    StoreChain(1, 150);
    const CBlock second = Store(80, kNow - 600 * kSecond, "second");
    std::vector<std::string> at80;
    ASSERT_EQ(DBReader().GetBlockHashsByBlockHeight(80, at80), DB_SUCCESS);
    const std::string base = at80[0] == second.hash() ? at80[1] : at80[0];
    const std::vector<std::string> agreed = {base, getsha256hash("a block the node lacks")};
    const std::vector<std::string> held = {base, second.hash()};

    const auto peers = AddPeers(0, 10, 150);
    std::map<std::string, std::vector<std::string>> comparison, confirmation;
    for (int i = 0; i < 10; ++i)
    {
        comparison[PeerId(i)] = i < 5 || i >= 8 ? agreed : held;
        if (i < 8) confirmation[PeerId(i)] = i < 4 ? agreed : held;
    }
    const auto first = Reply(comparison);
    const auto later = Reply(confirmation);
    std::map<std::string, int> height_requests;
    const auto answer = [&](const Node& peer, const nettest::SentFrame& f) {
        if (f.type == "SyncGetHeightHashReq" && height_requests[peer.base58address]++ > 0)
            later(peer, f);
        else
            first(peer, f);
    };
    EXPECT_EQ(Served<int>([&] { return SyncBlock::GetSyncBlockBySumHashNode(Ids(peers), 80, 80, 150, 150); }, peers,
                          answer),
              0);
    EXPECT_TRUE(RolledBack().empty());
    EXPECT_EQ(SyncBlock::silent_peers, (std::set<std::string>{PeerId(8), PeerId(9)}));
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_EQ(Sent<SyncGetHeightHashReq>(peers[i]).size(), 2u) << i;
        // A peer slow to answer the fetch is asked again in its next pass:
        // how often depends on the machine's speed, whether at all does not.
        if (i >= 8)
            EXPECT_TRUE(Sent<SyncGetBlockReq>(peers[i]).empty());
        else
            EXPECT_FALSE(Sent<SyncGetBlockReq>(peers[i]).empty()) << i;
    }
}

// One peer reporting a made-up digest above the own top does not send the
// next round to fast sync; a digest most of the answers hold there does.
TEST_F(NewSync, FastSyncFollowsOnlyADigestMostAnswersHold)
{
    StoreChain(1, 100);
    for (const int holders : {1, 9, 11})
    {
        ResetNet();
        SyncBlock::run_fast_sync = false;
        SyncBlock::fast_sync_height = 0;
        // 20 answers of 23 asked, every known peer asked: a quorum of 13.
        const auto peers = AddPeers(0, synctest::AskedFor(20, 0.9), 100);
        std::map<std::string, SumReport> sums;
        for (int p = 0; p < 20; ++p)
        {
            sums[PeerId(p)].top = 200;
            if (p < holders) sums[PeerId(p)].digests[150] = "above the top";
        }
        std::map<uint64_t, uint64_t> need;
        std::vector<std::string> ids;
        uint64_t chain = 0;
        EXPECT_EQ(Served<int>([&] { return SyncBlock::GetSyncSumHashNode(Ids(peers), 101, 190, need, ids, chain); },
                              peers, Reply({}, {}, sums)),
                  0)
            << holders;
        EXPECT_EQ(SyncBlock::run_fast_sync.load(), holders > 10) << holders;
        EXPECT_EQ(SyncBlock::fast_sync_height.load(), holders > 10 ? 150u : 0u) << holders;
    }
}
