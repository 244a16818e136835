// Choice of sync peers, the quorum rule and the fork probe.
#include <algorithm>
#include <set>

#include "tests/ca/sync/sync_fixture.h"

namespace {

using synctest::PeerId;

// Shares one helper, Ids, which names a run of consecutive peers so that a test can state its
// expected or preferred list as a range.
class SyncPeers : public synctest::SyncTest {
protected:
    // Returns PeerId(first) up to PeerId(first + count - 1): Ids(22, 8) covers 22 to 29. A count
    // of 0 gives an empty list, which the table of qualified peers below relies on.
    static std::vector<std::string> Ids(int first, int count)
    {
        std::vector<std::string> out;
        for (int i = first; i < first + count; ++i) out.push_back(PeerId(i));
        return out;
    }
};

TEST_F(SyncPeers, SmallCountsTakeEveryPeerWithoutHeightTest)
{
    StoreChain(1, 100);
    struct Case {
        uint32_t num;
        int peers;
    };
    // One case asks for few peers with many connected, the other asks for more than are connected.
    // Both must return every peer, although all stand at 10 and the own height is 100.
    for (const Case c : {Case{5, 40}, Case{25, 20}})
    {
        ResetNet();
        AddPeers(0, c.peers, 10);  // all below the own height
        std::vector<std::string> out;
        EXPECT_EQ(SyncBlock::GetSyncNodeSimplify(c.num, 100, {}, out), 0) << c.num;
        // Compares whole vectors, so the order by PeerId is checked as well as the membership.
        EXPECT_EQ(out, Ids(0, c.peers)) << c.num;
    }
}

TEST_F(SyncPeers, OneIdentityPerRemoteAddressIsAsked)
{
    // Eight identities speaking from one address and two honest peers:
    // three voices, so that the address cannot outvote the others.
    StoreChain(1, 100);
    const auto honest = AddPeers(0, 2, 100);
    // The twins differ in id, port and fd and share only public_ip, so a choice that told peers
    // apart by ip and port would still count all eight.
    for (int i = 0; i < 8; ++i)
    {
        Node twin(PeerId(10 + i));
        twin.height = 100;
        twin.public_ip = 0x0B000001u;
        twin.public_port = 50000 + i;
        twin.fd = 700 + i;
        ASSERT_TRUE(MagicSingleton<PeerNode>::GetInstance()->add(twin));
    }
    std::vector<std::string> out;
    EXPECT_EQ(SyncBlock::GetSyncNodeSimplify(25, 100, {}, out), 0);
    // Sorting makes the check independent of the order of choice. The two honest ids come first,
    // and which of the twins 10 to 17 speaks for the address is left open.
    std::sort(out.begin(), out.end());
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], PeerId(0));
    EXPECT_EQ(out[1], PeerId(1));
    EXPECT_GE(out[2], PeerId(10));
    EXPECT_LE(out[2], PeerId(17));
}

TEST_F(SyncPeers, ShortOfUsablePeers)
{
    StoreChain(1, 100);
    // 16 peers are too low and 24 are usable, one short of the 25 asked for. The three preferred
    // ids are all among the low ones, so they cannot close the gap.
    AddPeers(0, 16, 90);
    AddPeers(16, 24, 100);
    std::vector<std::string> out;
    EXPECT_EQ(SyncBlock::GetSyncNodeSimplify(25, 100, Ids(0, 3), out), -2);
    EXPECT_TRUE(out.empty());
}

TEST_F(SyncPeers, PreferredUsablePeersFirstThenOthers)
{
    StoreChain(1, 100);
    // 30 preferred ids, 8 of them usable; 20 usable peers not preferred.
    AddPeers(0, 22, 90);
    AddPeers(22, 8, 120);
    AddPeers(30, 20, 100);
    std::vector<std::string> out;
    // 8 preferred and 20 other peers are usable, 28 in all. A result of 25 must therefore hold the
    // 8 preferred ones and 17 others.
    ASSERT_EQ(SyncBlock::GetSyncNodeSimplify(25, 100, Ids(0, 30), out), 0);
    ASSERT_EQ(out.size(), 25u);
    EXPECT_EQ(std::set<std::string>(out.begin(), out.end()).size(), 25u);
    // A plain draw of 25 from 28 could leave out up to three of these, so finding all eight shows
    // that they are taken first.
    for (const auto& id : Ids(22, 8)) EXPECT_NE(std::find(out.begin(), out.end(), id), out.end()) << id;
    // Being preferred does not excuse a low height: these 22 stand at 90, below the own 100.
    for (const auto& id : Ids(0, 22)) EXPECT_EQ(std::find(out.begin(), out.end(), id), out.end()) << id;

    // Only 12 usable in all: fewer than half of 25.
    ResetNet();
    AddPeers(0, 22, 90);
    AddPeers(22, 8, 120);
    AddPeers(30, 4, 100);
    // These keep the number of connected peers at 50, as in the first half, while usable ones drop
    // to 8 + 4 = 12.
    AddPeers(34, 16, 50);
    // The marker shows that a failing call leaves the caller's list as it was, neither cleared nor
    // partly filled.
    out = {"kept"};
    EXPECT_EQ(SyncBlock::GetSyncNodeSimplify(25, 100, Ids(0, 30), out), -3);
    EXPECT_EQ(out, std::vector<std::string>{"kept"});
}

// Fetches and seeks ask qualified peers whenever one at or above the own
// height is connected, however many others registered; qualified peers
// below it when only those are; other peers only when no qualified peer
// is connected.
TEST_F(SyncPeers, FetchAndSeekPeersAreQualifiedWheneverOneIsThere)
{
    StoreChain(1, 100);
    struct Case {
        const char* name;
        int qualified_at_top;    // qualified peers at 100 (ids 0 ..)
        int qualified_below;     // qualified peers at 90 (ids 20 ..)
        size_t drawn;
        bool only_qualified;
    };
    // Each call asks for 10 peers. Fifteen qualified ones are cut to 10, while three, two or even
    // one are returned as they are, without filling up from the thirty others.
    for (const Case c : {Case{"three qualified among thirty others", 3, 0, 3, true},
                         Case{"fifteen qualified: ten of them", 15, 0, 10, true},
                         Case{"one qualified, two below the own height", 1, 2, 1, true},
                         Case{"qualified only below the own height: they answer", 0, 2, 2, true},
                         Case{"no qualified peer connected: any peer", 0, 0, 10, false}})
    {
        SCOPED_TRACE(c.name);
        // The id ranges are reused by each case, so peers of the previous one must be gone first.
        ResetNet();
        AddPeers(0, c.qualified_at_top, 100);
        AddPeers(20, c.qualified_below, 90);
        AddPeers(40, 30, 100);  // registered freely, at the top
        std::vector<std::string> qualified = Ids(0, c.qualified_at_top);
        for (const auto& id : Ids(20, c.qualified_below)) qualified.push_back(id);
        // Added last, so it falls outside the range of top peers. In the last case it is the only
        // qualified id, and the ten peers drawn must come from the others.
        qualified.push_back(PeerId(99));  // staked, not connected
        std::vector<std::string> out;
        ASSERT_EQ(SyncBlock::GetQualifiedSyncNodes(10, qualified, out), 0);
        EXPECT_EQ(out.size(), c.drawn);
        EXPECT_EQ(std::set<std::string>(out.begin(), out.end()).size(), out.size());
        // Qualified peers at the top when there are any, else all of them.
        const auto end = c.qualified_at_top > 0 ? qualified.begin() + c.qualified_at_top : qualified.end();
        // With qualified peers at the top this holds only those. In the third case that is
        // PeerId(0) alone, so drawing one of the two at 90 would fail.
        const std::set<std::string> asked(qualified.begin(), end);
        // Works in both directions: where only_qualified is true each drawn id must be in the set,
        // and where it is false none may be.
        for (const auto& id : out) EXPECT_EQ(asked.count(id) != 0, c.only_qualified) << id;
    }
}

TEST_F(SyncPeers, AtTheChainHeightOwnAndChainHeightTakeTurns)
{
    StoreChain(1, 100);
    AddPeers(0, 40, 100);
    std::vector<std::string> out;
    // The choice keeps state between calls, so the order of the calls in this test matters. The
    // first call at 100 must find that state fresh.
    EXPECT_EQ(SyncBlock::GetSyncNode(25, 100, {}, out), -2);  // nobody strictly above 100
    EXPECT_EQ(SyncBlock::GetSyncNode(25, 100, {}, out), 0);   // peers at 100 count
    EXPECT_EQ(out.size(), 25u);
    out.clear();
    EXPECT_EQ(SyncBlock::GetSyncNode(25, 100, {}, out), -2);
    // Below the chain height the choice is by the chain height and the
    // next call at it starts with the own height again.
    EXPECT_EQ(SyncBlock::GetSyncNode(25, 101, {}, out), -2);
    // The last call at 100 took the failing turn. Had the call at 101 left the state untouched,
    // this one would be the succeeding turn and return 0; -2 shows the restart.
    EXPECT_EQ(SyncBlock::GetSyncNode(25, 100, {}, out), -2);
    EXPECT_EQ(SyncBlock::GetSyncNode(25, 100, {}, out), 0);
}

TEST(SyncQuorum, ByzantineTable)
{
    struct Case {
        int total, hits;
        bool ok;
    };
    // The accepted rows have more than half of the total: 3 of 4 passes and 2 of 4 does not. A
    // total of 11 is refused even when unanimous, as are a total of 0 and more hits than the
    // total.
    for (const Case c : {Case{4, 2, false}, Case{4, 3, true}, Case{10, 5, false}, Case{10, 6, true},
                         Case{11, 11, false}, Case{0, 0, false}, Case{3, 4, false}, Case{1, 1, true},
                         Case{3, 2, true}, Case{9, 5, true}})
        EXPECT_EQ(SyncBlock::check_byzantine(c.total, c.hits), c.ok) << c.total << " " << c.hits;
}

class ForkProbe : public synctest::SyncTest {
protected:
    // Answers every probe request of the peers with the digest the map
    // gives for the peer (none: no answer).
    std::function<void(const Node&, const nettest::SentFrame&)> Reply(std::map<std::string, std::string> digests,
                                                                      int repeat = 1)
    {
        // Captures by value, because the returned function is called after the arguments of Reply
        // are gone.
        return [digests, repeat](const Node& peer, const nettest::SentFrame& f) {
            if (f.type != "SyncNodeHashReq") return;
            SyncNodeHashReq req;
            // ASSERT_TRUE needs a function returning void, which this lambda is. A failure leaves
            // only the lambda, not the test that runs it.
            ASSERT_TRUE(req.ParseFromString(f.payload));
            auto it = digests.find(peer.base58address);
            if (it == digests.end()) return;
            auto ack = std::make_shared<SyncNodeHashAck>();
            ack->set_self_node_id(peer.base58address);
            // The answer carries the id of the request, which ties it to the probe that is
            // waiting.
            ack->set_msg_id(req.msg_id());
            ack->set_hash(it->second);
            for (int i = 0; i < repeat; ++i) HandleSyncNodeHashAck(ack, From(peer));
        };
    }
};

TEST_F(ForkProbe, AnswersTheDigestOfTheHeightsBelowTheTop)
{
    const Node asker = AddPeer("asker", 0);
    const Node other = AddPeer("other", 0);
    // With the top at 30 the expected answer is the digest of an empty map, computed below with
    // the same function instead of being written out.
    StoreChain(0, 30);
    auto req = std::make_shared<SyncNodeHashReq>();
    req->set_self_node_id("asker");
    req->set_msg_id("m1");
    HandleSyncNodeHashReq(req, From(asker));
    HandleSyncNodeHashReq(req, From(other));  // names another node: dropped
    std::string empty;
    SyncBlock::SumHeightsHash({}, empty);
    auto acks = Sent<SyncNodeHashAck>(asker);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].hash(), empty);
    EXPECT_EQ(acks[0].msg_id(), "m1");
    EXPECT_TRUE(Sent<SyncNodeHashAck>(other).empty());

    StoreChain(31, 70);
    std::map<uint64_t, std::vector<std::string>> heights;
    DBReader reader;
    // Covers the 50 heights 20 to 69 and leaves out the top, 70. heights[h] creates the entry that
    // the reader fills.
    for (uint64_t h = 20; h < 70; ++h) ASSERT_EQ(reader.GetBlockHashsByBlockHeight(h, heights[h]), DB_SUCCESS);
    std::string expected;
    SyncBlock::SumHeightsHash(heights, expected);
    HandleSyncNodeHashReq(req, From(asker));
    acks = Sent<SyncNodeHashAck>(asker);
    // Sent still includes the earlier answer, so the new one is at index 1.
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[1].hash(), expected);
}

TEST_F(ForkProbe, QualifyingPeersAndPeersAboveTheChainHeight)
{
    std::vector<Node> nodes;
    for (int i = 0; i < 6; ++i)
    {
        Node n(PeerId(i));
        // Peers 0 to 2 are above the chain height of 100, which is still tolerated. PeerId(1) is
        // dropped from the candidates for its height, and PeerId(5) is absent from the result
        // because it was not a candidate.
        n.height = i < 3 ? 101 : 100;
        nodes.push_back(n);
    }
    std::vector<std::string> qualifying;
    EXPECT_TRUE(SyncBlock::CheckRequirementAndFilterQualifyingNodes(100, {PeerId(1), PeerId(3), PeerId(4)}, nodes,
                                                                    qualifying));
    EXPECT_EQ(qualifying, (std::vector<std::string>{PeerId(3), PeerId(4)}));

    nodes[3].height = 150;  // a fourth peer above the chain height
    qualifying.clear();
    EXPECT_FALSE(SyncBlock::CheckRequirementAndFilterQualifyingNodes(100, {PeerId(4)}, nodes, qualifying));
}

TEST_F(ForkProbe, ExpectedAnswers)
{
    struct Case {
        int peers, qualifying;
        size_t expected;
    };
    for (const Case c : {Case{40, 12, 12}, Case{50, 12, 7}, Case{50, 3, 3}})
    {
        // Runs each row at the threshold and one below it. With 50 peers and 12 qualifying, 7
        // answers succeed and 6 fail.
        for (const size_t answering : {c.expected, c.expected - 1})
        {
            ResetNet();
            const auto nodes = AddPeers(0, c.peers, 100);
            std::vector<std::string> qualifying;
            std::map<std::string, std::string> digests;
            for (int i = 0; i < c.qualifying; ++i)
            {
                qualifying.push_back(PeerId(i));
                // Qualifying peers from index answering onwards get no digest and so stay silent.
                if (static_cast<size_t>(i) < answering) digests[PeerId(i)] = "d";
            }
            SyncBlock::SumHashTally tally;
            const bool ok = Served<bool>(
                [&] { return SyncBlock::GetSyncNodeSumhashInfo(nodes, qualifying, tally); }, nodes, Reply(digests));
            EXPECT_EQ(ok, answering == c.expected) << c.peers << " " << c.qualifying << " " << answering;
            if (ok) EXPECT_EQ(tally["d"].first, c.expected);
        }
    }
}

TEST_F(ForkProbe, NoQualifyingPeerSendsNothing)
{
    const auto nodes = AddPeers(0, 10, 100);
    SyncBlock::SumHashTally tally;
    EXPECT_FALSE(SyncBlock::GetSyncNodeSumhashInfo(nodes, {}, tally));
    // Looks at frames of any type, so a request sent before the empty list was noticed would show
    // up.
    for (const Node& n : nodes) EXPECT_TRUE(Frames(n).empty());
}

TEST_F(ForkProbe, AnswersCountOncePerAskedPeer)
{
    const auto nodes = AddPeers(0, 3, 100);
    SyncBlock::SumHashTally tally;
    // peer000 answers twice and peer002 was not asked: one answer of two.
    const bool ok = Served<bool>(
        [&] { return SyncBlock::GetSyncNodeSumhashInfo(nodes, {PeerId(0), PeerId(1)}, tally); }, nodes,
        [&](const Node& peer, const nettest::SentFrame& f) {
            // Only peer000 has a digest here, so peer001 is asked and stays silent.
            Reply({{PeerId(0), "a"}}, 2)(peer, f);
            if (peer.base58address != PeerId(0)) return;
            SyncNodeHashReq req;
            ASSERT_TRUE(req.ParseFromString(f.payload));
            auto ack = std::make_shared<SyncNodeHashAck>();
            ack->set_self_node_id(PeerId(2));
            // Reuses the id of the running probe, so this answer can be told apart only by its
            // sender. Counting it, or the repeat from peer000, would bring the count to the two
            // asked.
            ack->set_msg_id(req.msg_id());
            ack->set_hash("a");
            HandleSyncNodeHashAck(ack, From(nodes[2]));
        });
    EXPECT_FALSE(ok);
}

TEST_F(ForkProbe, SelectsTheLargerOfTwoCamps)
{
    using Tally = SyncBlock::SumHashTally;
    // Builds a tally entry of a count and matching ids: camp("a", 2) is 2 with a0 and a1.
    const auto camp = [](const std::string& prefix, int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
        return std::make_pair(static_cast<uint64_t>(n), ids);
    };
    struct Case {
        Tally tally;
        bool ok;
        std::vector<std::string> selected;
    };
    // The larger camp wins wherever it stands in the list. One camp of 9 is no split and three
    // single votes give no choice; both select nothing. At 3 against 3 the ids under A are taken,
    // although B is written first.
    const std::vector<Case> cases = {
        {{{"A", camp("a", 6)}, {"B", camp("b", 2)}, {"C", camp("c", 1)}}, true, camp("a", 6).second},
        {{{"A", camp("a", 2)}, {"B", camp("b", 6)}}, true, camp("b", 6).second},
        {{{"A", camp("a", 9)}}, false, {}},
        {{{"A", camp("a", 1)}, {"B", camp("b", 1)}, {"C", camp("c", 1)}}, false, {}},
        {{{"B", camp("b", 3)}, {"A", camp("a", 3)}}, true, camp("a", 3).second},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        Tally tally = cases[i].tally;
        std::vector<std::string> selected;
        EXPECT_EQ(SyncBlock::GetSelectedAddr(tally, selected), cases[i].ok) << i;
        EXPECT_EQ(selected, cases[i].selected) << i;
    }
}

TEST_F(ForkProbe, SplitNetworkMakesThePeerChoicePreferTheMajority)
{
    StoreChain(1, 100);
    const auto nodes = AddPeers(0, 30, 100);
    std::map<std::string, std::string> digests;
    // 12 stake peers report one digest and 6 the other. Peers 18 to 29 hold no stake and have no
    // digest.
    for (int i = 0; i < 18; ++i) digests[PeerId(i)] = i < 12 ? "major" : "minor";
    std::vector<std::string> stakes;
    for (int i = 0; i < 18; ++i) stakes.push_back(PeerId(i));
    std::vector<std::string> out;
    // Six calls at the unchanged height 100 before the probe runs.
    for (int i = 0; i < 6; ++i)
    {
        out.clear();
        SyncBlock::GetSyncNode(5, 100, stakes, out);
    }
    for (const Node& n : nodes) EXPECT_TRUE(Sent<SyncNodeHashReq>(n).empty());
    out.clear();
    // The seventh call sends the probe, so it has to run under Served for the peers to answer.
    const int r =
        Served<int>([&] { return SyncBlock::GetSyncNode(10, 100, stakes, out); }, nodes, Reply(digests));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Sent<SyncNodeHashReq>(nodes[0]).size(), 1u);
    EXPECT_TRUE(Sent<SyncNodeHashReq>(nodes[20]).empty());  // not a stake address
    ASSERT_EQ(out.size(), 10u);
    // The 12 majority peers can fill all 10 places, so no minority or unstaked peer may appear.
    // The comparison is on strings and relies on ids that sort in number order.
    for (const auto& id : out) EXPECT_LT(id, PeerId(12)) << id;
}

}  // namespace
