// Spreading finished blocks: who the packager sends to, and what a level-1
// relay forwards to its own peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "block.pb.h"
#include "ca/blocks/block_monitor.h"
#include "ca/rules/chain_rules.h"
#include "ca_protomsg.pb.h"
#include "common/global.h"
#include "common/task_pool.h"
#include "net/dispatcher.h"
#include "net/net_block_broadcast.h"
#include "peer_util.h"
#include "utils/accounts/account.h"
#include "tests/harness/wait.h"

using namespace std::chrono_literals;
using nettest::PeerTest;

namespace {

// A block whose hash recomputes, signed over its payload by 15 keys, as a
// finished block is; `data` tells blocks of one height apart.
CBlock SignedBlock(int64_t height, const std::string& data = "block data") {
    static const std::vector<Account> keys(15);
    CBlock block;
    block.set_height(height);
    block.set_time(1700000000000000);
    block.set_prevhash(std::string(64, 'a'));
    block.set_data(data);
    block.set_hash(ca_algorithm::CalcBlockHash(block));
    const std::string payload = ca_algorithm::CalcBlockSignPayload(block);
    for (const Account& key : keys) {
        std::string signature;
        EXPECT_TRUE(key.Sign(payload, signature));
        CSign* sign = block.add_sign();
        sign->set_sign(signature);
        sign->set_pub(key.GetPubStr());
    }
    return block;
}

BuildBlockBroadcastMsg BroadcastOf(const CBlock& block) {
    BuildBlockBroadcastMsg msg;
    msg.set_version(global::kVersion);
    msg.set_id("packager");
    msg.set_blockraw(block.SerializeAsString());
    msg.set_flag(1);
    return msg;
}

std::string PeerId(int i) {
    char buf[16];
    snprintf(buf, sizeof(buf), "peer%04d", i);
    return buf;
}

class BlockBroadcast : public PeerTest {
protected:
    ~BlockBroadcast() override { net_com::set_staked_check(nullptr); }
};

}  // namespace

TEST(BlockRelayMath, RelayCountIsTheLargestNWithNTimesNPlusOneWithinThePeers) {
    const std::vector<std::pair<size_t, size_t>> cases = {{0, 0},    {1, 0},    {2, 1},    {224, 14}, {225, 14},
                                                          {239, 14}, {240, 15}, {271, 15}, {272, 16}, {305, 16},
                                                          {306, 17}, {1000, 31}};
    for (const auto& [peers, n] : cases) EXPECT_EQ(net_com::relay_count(peers), n) << peers << " peers";
}

TEST(BlockRelayMath, NeighbourListsOfARelay) {
    // Relays r00 .. r(n-1), sorted; the relay in the middle asks.
    for (const auto& [count, length] : std::vector<std::pair<int, size_t>>{
             {1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}, {6, 2}, {14, 6}, {15, 6}, {31, 14}}) {
        std::vector<std::string> relays;
        for (int i = 0; i < count; ++i) relays.push_back("r" + std::to_string(10 + i));
        const int mine = count / 2;
        std::vector<std::string> up, down;
        net_com::relay_neighbours(relays, relays[mine], up, down);
        ASSERT_EQ(up.size(), length) << count << " relays";
        ASSERT_EQ(down.size(), length);
        for (size_t i = 0; i < length; ++i) {
            EXPECT_EQ(up[i], relays[(mine - 1 - static_cast<int>(i) + count) % count]);
            EXPECT_EQ(down[i], relays[(mine + 1 + i) % count]);
        }
    }
    std::vector<std::string> up, down;
    net_com::relay_neighbours({"a", "b", "c", "d", "e"}, "x", up, down);
    EXPECT_TRUE(up.empty() && down.empty());
}

// Heights up to 499 ignore stakes: at most 15 peers get the block directly
// (type 2), more get 15 random relays (type 1). Above, the relays are
// staked peers: at most 15 below 225 peers, at most the relay count above.
TEST_F(BlockBroadcast, ChoosesItsReceiversByHeightPeerCountAndStakes) {
    struct Case {
        int64_t height;
        int peers;
        int staked;  // the first ones in id order hold a node stake
        int type;
        size_t receivers;
    };
    const std::vector<Case> cases = {
        {300, 15, 0, 2, 15},    {300, 16, 0, 1, 15},    {499, 16, 0, 1, 15},  {499, 15, 0, 2, 15},
        {500, 15, 0, 1, 0},     {500, 15, 15, 1, 15},   {600, 100, 40, 1, 15}, {600, 100, 10, 1, 10},
        {600, 100, 0, 1, 0},    {600, 230, 230, 1, 14}, {600, 240, 240, 1, 15}, {600, 240, 10, 1, 10},
        {600, 1000, 1000, 1, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + " height, " + std::to_string(c.peers) + " peers, " +
                     std::to_string(c.staked) + " staked");
        Reset();
        std::set<std::string> staked;
        std::vector<Node> nodes;
        for (int i = 0; i < c.peers; ++i) {
            nodes.push_back(AddPeer(PeerId(i), i));
            if (i < c.staked) staked.insert(PeerId(i));
        }
        net_com::set_staked_check([&](const std::string& id) { return staked.count(id) != 0; });

        const CBlock block = SignedBlock(c.height);
        BuildBlockBroadcastMsg msg = BroadcastOf(block);
        ASSERT_TRUE(net_com::BlockBroadcast_message(msg, net_com::kCompress_True, net_com::kEncrypt_False,
                                                    net_com::kPriority_Low));
        EXPECT_EQ(msg.type(), c.type);

        std::set<std::string> received;
        for (const Node& n : nodes) {
            const auto frames = nettest::DecodeFrames(Cache(n));
            if (frames.empty()) continue;
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].priority, 0u);
            EXPECT_NE(frames[0].compress, 0);
            BuildBlockBroadcastMsg got;
            ASSERT_TRUE(got.ParseFromString(frames[0].payload));
            EXPECT_EQ(got.SerializeAsString(), msg.SerializeAsString());
            received.insert(n.base58address);
        }
        EXPECT_EQ(received.size(), c.receivers);
        if (c.type == 1) {
            // castAddrs lists exactly the receivers, in id order.
            EXPECT_EQ(std::vector<std::string>(msg.castaddrs().begin(), msg.castaddrs().end()),
                      std::vector<std::string>(received.begin(), received.end()));
        } else {
            EXPECT_EQ(msg.castaddrs_size(), 0);
        }
        if (c.height > net_com::kLowHeightLimit)
            for (const std::string& id : received) EXPECT_TRUE(staked.count(id)) << id;
    }
}

TEST_F(BlockBroadcast, RefusedWithoutPeersTooManyUnconnectedOrAnUnreadableBlock) {
    BuildBlockBroadcastMsg msg = BroadcastOf(SignedBlock(10));
    EXPECT_FALSE(net_com::BlockBroadcast_message(msg, net_com::kCompress_True, net_com::kEncrypt_False,
                                                 net_com::kPriority_Low));
    const Node a = AddPeer("a", 1);
    AddPeer("b", 2, false);
    EXPECT_FALSE(net_com::BlockBroadcast_message(msg, net_com::kCompress_True, net_com::kEncrypt_False,
                                                 net_com::kPriority_Low));
    for (int i = 3; i < 6; ++i) AddPeer(PeerId(i), i);  // 1 of 5 unconnected passes
    msg.set_blockraw("\xff\xff not a block");
    EXPECT_FALSE(net_com::BlockBroadcast_message(msg, net_com::kCompress_True, net_com::kEncrypt_False,
                                                 net_com::kPriority_Low));
    EXPECT_TRUE(Cache(a).empty());
    msg.set_blockraw(SignedBlock(10).SerializeAsString());
    EXPECT_TRUE(net_com::BlockBroadcast_message(msg, net_com::kCompress_True, net_com::kEncrypt_False,
                                                net_com::kPriority_Low));
    EXPECT_EQ(msg.type(), 2);
    EXPECT_EQ(nettest::MessagesOf<BuildBlockBroadcastMsg>(Cache(a)).size(), 1u);
}

namespace {

// The relay is this node (its default account); relays and other peers
// are named so that they sort around its address, which begins with "1".
class BlockRelay : public PeerTest {
protected:
    // The relay checks each block through the chain's checks, as a node
    // registers them at start-up; what it sends on is read from stored_.
    // These blocks stand on no chain: whether a block's signers stand is
    // the chain's test (its own tests show it), not the spread's.
    BlockRelay() : me_(nettest::WorkDir::DefaultAddr()) {
        SetRelayStandingForTest([](const CBlock&) { return 0; });
        net_com::clear_block_relay_tables();
        {
            std::lock_guard<std::mutex> lock(stored_mutex_);
            stored_.clear();
        }
        RegisterBlockBroadcastChecks([](const std::string& hash, std::string& raw) {
            std::lock_guard<std::mutex> lock(stored_mutex_);
            ++reads_;
            auto found = stored_.find(hash);
            if (found == stored_.end()) return false;
            raw = found->second;
            return true;
        });
    }
    ~BlockRelay() override { SetRelayStandingForTest(nullptr); }
    // Stored as the pool stores a block: after the saving handler verified
    // its proof, the one its relay goes out with.
    static void Store(const CBlock& block) {
        Verified(block);
        std::lock_guard<std::mutex> lock(stored_mutex_);
        stored_[block.hash()] = block.SerializeAsString();
    }
    static void Verified(const CBlock& block) {
        net_com::remember_block_vrf(block.hash(), Vrf{}, block.hash(), 0);
    }

    // A type-1 message naming the relays, received from the packager.
    std::shared_ptr<BuildBlockBroadcastMsg> Relayed(const std::vector<std::string>& relays,
                                                    const CBlock& block = SignedBlock(900)) {
        auto msg = std::make_shared<BuildBlockBroadcastMsg>(BroadcastOf(block));
        msg->set_type(1);
        for (const std::string& r : relays) msg->add_castaddrs(r);
        return msg;
    }
    // Relays 0r0 .. 0r6 below the own address and 2r0 .. 2r6 above it.
    std::vector<std::string> Relays() const {
        std::vector<std::string> relays = {me_};
        for (int i = 0; i < 7; ++i) {
            relays.push_back("0r" + std::to_string(i));
            relays.push_back("2r" + std::to_string(i));
        }
        return relays;
    }
    // The block pool stored the block of msg: its held relay may go. The
    // release itself reads nothing (the pool holds its lock); what it
    // released goes with the next send, outside that lock.
    static void Checked(const std::shared_ptr<BuildBlockBroadcastMsg>& msg) {
        CBlock block;
        ASSERT_TRUE(block.ParseFromString(msg->blockraw()));
        Store(block);
        Release(block.hash());
        net_com::send_released_blocks();
    }
    static void Release(const std::string& hash) {
        const size_t before = Reads();
        net_com::release_block_relay(hash);
        EXPECT_EQ(Reads(), before) << "the store was read under the pool's lock";
    }
    static size_t Reads() {
        std::lock_guard<std::mutex> lock(stored_mutex_);
        return reads_;
    }
    // Ids of the peers whose send cache holds a relayed copy (type 2).
    std::set<std::string> RelayedTo(const std::vector<Node>& peers) {
        std::set<std::string> out;
        for (const Node& n : peers) {
            const auto sent = Sent<BuildBlockBroadcastMsg>(n);
            if (sent.empty()) continue;
            EXPECT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].type(), 2);
            out.insert(n.base58address);
        }
        return out;
    }

    nettest::WorkDir dir_;
    std::string me_;
    Node packager_ = AddPeer("packager", 999);
    static inline std::mutex stored_mutex_;
    static inline std::map<std::string, std::string> stored_;
    static inline size_t reads_ = 0;
};

}  // namespace

TEST_F(BlockRelay, ForwardsToTheStretchBetweenTheNearestKnownNeighbours) {
    ASSERT_EQ(me_[0], '1');
    std::vector<Node> peers = {packager_};
    for (const std::string& id : {"0r0", "0r1", "0r2", "0r3", "0r4", "0r5", "0r5x", "0r6x", "2q", "2r0", "2r1",
                                  "2r2", "2r3", "2r4", "2r5", "2r6", "3z"})
        peers.push_back(AddPeer(id, static_cast<uint32_t>(peers.size())));
    const auto msg = Relayed(Relays());

    // 0r6 is not a peer, so the pair one step further out, 0r5 and 2r1, is
    // used: every peer from 0r5 to 2r1 in id order, once the block pool
    // found the block good, not before.
    EXPECT_EQ(handleBroadcastMsg(msg, From(packager_)), 0);
    EXPECT_TRUE(RelayedTo(peers).empty());
    EXPECT_EQ(net_com::held_block_relays(), 1u);
    {
        CBlock block;
        ASSERT_TRUE(block.ParseFromString(msg->blockraw()));
        Store(block);
        Release(block.hash());
    }
    EXPECT_EQ(net_com::held_block_relays(), 0u);
    EXPECT_TRUE(RelayedTo(peers).empty());
    net_com::send_released_blocks();
    EXPECT_EQ(RelayedTo(peers), (std::set<std::string>{"0r5", "0r5x", "0r6x", "2q", "2r0", "2r1"}));
    EXPECT_EQ(msg->type(), 1);  // the shared message stays as received

    // Knowing 0r6 too, the nearest pair is used.
    Reset();
    packager_ = AddPeer("packager", 999);
    peers = {packager_};
    for (const std::string& id : {"0r5", "0r6", "0r6x", "2q", "2r0", "2r1"})
        peers.push_back(AddPeer(id, static_cast<uint32_t>(peers.size())));
    const auto next = Relayed(Relays(), SignedBlock(901));
    EXPECT_EQ(handleBroadcastMsg(next, From(packager_)), 0);
    Checked(next);
    EXPECT_EQ(RelayedTo(peers), (std::set<std::string>{"0r6", "0r6x", "2q", "2r0"}));
}

TEST_F(BlockRelay, TheStretchWrapsAroundTheSortedPeerList) {
    // The own address is the lowest relay: the relay before it is the last,
    // and the stretch runs from it past the end of the list to the first.
    std::vector<std::string> relays = {me_};
    std::vector<Node> peers = {packager_};
    for (int i = 0; i < 14; ++i) relays.push_back("2r" + std::to_string(10 + i));
    for (const std::string& id : {"0a", "2r10", "2r11", "2r22", "2r23", "3z"})
        peers.push_back(AddPeer(id, static_cast<uint32_t>(peers.size())));
    // Found good before the relay arrived: it goes with the next send.
    const auto msg = Relayed(relays);
    Checked(msg);
    EXPECT_EQ(handleBroadcastMsg(msg, From(packager_)), 0);
    EXPECT_EQ(net_com::held_block_relays(), 0u);
    net_com::send_released_blocks();
    EXPECT_EQ(RelayedTo(peers), (std::set<std::string>{"2r23", "3z", "packager", "0a", "2r10"}));
}

// The stretch follows the relays the packager names, but how far a relay
// sends is this node's own choice: the list below would have it send to
// all but one of its 101 peers; it sends to the 18 (2 * max(3,
// relay_count(101))) of the stretch nearest its place in the ring. Repeats
// count once, and a list longer than any packager writes relays nothing.
TEST_F(BlockRelay, AStretchReachesNoFurtherThanThisNodesShareWhateverTheListNames) {
    ASSERT_EQ(me_[0], '1');
    const auto name = [](char side, int i) {
        char buf[16];
        snprintf(buf, sizeof(buf), "%cp%03d", side, i);
        return std::string(buf);
    };
    // Relays just below this node, among 34 known relays (so each relay's
    // share of the ring is small): the stretch runs from 0p049 up through
    // this node's place, around the ring, to the lowest of them.
    std::vector<std::string> clustered = {me_, name('0', 47), name('0', 48), name('0', 49)};
    for (int i = 0; i <= 30; ++i) clustered.push_back(name('0', i));
    std::vector<std::string> repeated;
    for (int i = 0; i < 20; ++i) repeated.insert(repeated.end(), clustered.begin(), clustered.end());
    std::vector<std::string> too_long = clustered;
    while (too_long.size() < 1025) too_long.push_back("1" + me_ + std::to_string(too_long.size()));
    std::set<std::string> nearest = {name('0', 49)};
    for (int i = 0; i <= 16; ++i) nearest.insert(name('2', i));
    struct Case {
        const char* name;
        std::vector<std::string> relays;
        std::set<std::string> reached;
    };
    for (const Case& c : {Case{"relays clustered below this node", clustered, nearest},
                          Case{"each named 20 times", repeated, nearest},
                          Case{"1025 names", too_long, {}}}) {
        SCOPED_TRACE(c.name);
        Reset();
        packager_ = AddPeer("packager", 999);
        std::vector<Node> peers = {packager_};
        for (int i = 0; i < 50; ++i) {
            peers.push_back(AddPeer(name('0', i), static_cast<uint32_t>(peers.size())));
            peers.push_back(AddPeer(name('2', i), static_cast<uint32_t>(peers.size())));
        }
        const auto msg = Relayed(c.relays, SignedBlock(900, c.name));
        EXPECT_EQ(handleBroadcastMsg(msg, From(packager_)), 0);
        EXPECT_EQ(net_com::held_block_relays(), c.reached.empty() ? 0u : 1u);
        Checked(msg);
        EXPECT_EQ(RelayedTo(peers), c.reached);
    }
}

// None of these is relayed; the relay's code tells why.
TEST_F(BlockRelay, RefusesWhatItMustNotForward) {
    std::vector<Node> peers = {packager_};
    for (int i = 0; i < 7; ++i) {
        peers.push_back(AddPeer("0r" + std::to_string(i), static_cast<uint32_t>(peers.size())));
        peers.push_back(AddPeer("2r" + std::to_string(i), static_cast<uint32_t>(peers.size())));
    }
    const Node unauthenticated = AddPeer("2zz", 500, true, false);

    CBlock changed = SignedBlock(900);
    changed.set_data("block datb");  // one byte differs from what was hashed and signed
    CBlock bad_sign = SignedBlock(900);
    std::string sig = bad_sign.sign(1).sign();
    sig[0] = static_cast<char>(sig[0] ^ 1);
    bad_sign.mutable_sign(1)->set_sign(sig);
    // Counted before any is verified: a signer twice, one short, and a
    // block of many copies of its own signatures.
    CBlock sixteen = SignedBlock(900);
    *sixteen.add_sign() = sixteen.sign(4);
    CBlock fourteen = SignedBlock(900);
    fourteen.mutable_sign()->RemoveLast();
    CBlock padded = SignedBlock(900);
    for (int i = 0; i < 1000; ++i) *padded.add_sign() = padded.sign(i % 15);
    // A forged signature on top: the count refuses it (-5), not the
    // signature (-6).
    CBlock forged_sixteen = bad_sign;
    *forged_sixteen.add_sign() = forged_sixteen.sign(1);
    // Larger than a block may be: refused before it is parsed.
    auto oversized = Relayed(Relays());
    oversized->set_blockraw(std::string(ca_algorithm::kMaxBlockSize + 1, '\x01'));

    struct Case {
        const char* name;
        std::shared_ptr<BuildBlockBroadcastMsg> msg;
        msg_data from;
        int code;
    };
    auto copy = Relayed(Relays());
    copy->set_type(2);
    auto old_version = Relayed(Relays());
    old_version->set_version("1_0.1.0_p");
    auto not_a_block = Relayed(Relays());
    not_a_block->set_blockraw("\xff\xff\xff");
    std::vector<std::string> others = Relays();
    others.erase(others.begin());
    msg_data stranger = socket_event(1, 77, 0x0B00000A, 5000);
    const std::vector<Case> cases = {
        {"relayed copy (type 2)", copy, From(packager_), 0},
        {"own address not a relay", Relayed(others), From(packager_), 0},
        {"three relays", Relayed({me_, "0r0", "2r0"}), From(packager_), 0},
        {"empty castAddrs", Relayed({}), From(packager_), 0},
        {"incompatible version", old_version, From(packager_), -1},
        {"blockRaw does not parse", not_a_block, From(packager_), -2},
        {"connection without registration", Relayed(Relays()), stranger, -3},
        {"connection not authenticated", Relayed(Relays()), From(unauthenticated), -3},
        {"changed byte", Relayed(Relays(), changed), From(packager_), -4},
        {"bad signature", Relayed(Relays(), bad_sign), From(packager_), -6},
        {"16 signatures of 15 signers", Relayed(Relays(), sixteen), From(packager_), -5},
        {"14 signatures", Relayed(Relays(), fourteen), From(packager_), -5},
        {"1015 copies of 15 signatures", Relayed(Relays(), padded), From(packager_), -5},
        {"16 signatures, one forged", Relayed(Relays(), forged_sixteen), From(packager_), -5},
        {"larger than a block", oversized, From(packager_), -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handleBroadcastMsg(c.msg, c.from), c.code);
        EXPECT_TRUE(RelayedTo(peers).empty());
    }
    // The same block untouched goes on once the block pool found it good.
    const auto good = Relayed(Relays());
    EXPECT_EQ(handleBroadcastMsg(good, From(packager_)), 0);
    EXPECT_TRUE(RelayedTo(peers).empty());
    Checked(good);
    EXPECT_EQ(RelayedTo(peers), (std::set<std::string>{"0r6", "2r0"}));
}

// A sender whose blocks are never found good (it makes them with keys of
// its own) holds at most 4 places of the relay table: its flood pushes out
// its own relays, not those of other senders.
TEST_F(BlockRelay, OneSendersBlocksDoNotPushOutTheRelaysOfOthers) {
    std::vector<Node> peers = {packager_};
    for (int i = 0; i < 7; ++i) {
        peers.push_back(AddPeer("0r" + std::to_string(i), static_cast<uint32_t>(peers.size())));
        peers.push_back(AddPeer("2r" + std::to_string(i), static_cast<uint32_t>(peers.size())));
    }
    const Node flooder = AddPeer("flooder", 500);
    const auto honest = Relayed(Relays(), SignedBlock(900, "honest"));
    EXPECT_EQ(handleBroadcastMsg(honest, From(packager_)), 0);
    for (int i = 0; i < 70; ++i) {
        EXPECT_EQ(handleBroadcastMsg(Relayed(Relays(), SignedBlock(900, "junk " + std::to_string(i))), From(flooder)),
                  0);
    }
    EXPECT_EQ(net_com::held_block_relays(), 5u);
    Checked(honest);
    EXPECT_EQ(net_com::held_block_relays(), 4u);
    EXPECT_EQ(RelayedTo(peers), (std::set<std::string>{"0r6", "2r0"}));
}

// Relays of blocks stored before they came go out with the next send
// without waiting in the held table, yet one sender replaying them between
// two sends keeps only its share there too: a decided push and the relay
// of another sender still go.
TEST_F(BlockRelay, RelaysOfStoredBlocksFromOneSenderPushOutNothingElse) {
    std::vector<Node> peers = {packager_};
    for (int i = 0; i < 7; ++i) {
        peers.push_back(AddPeer("0r" + std::to_string(i), static_cast<uint32_t>(peers.size())));
        peers.push_back(AddPeer("2r" + std::to_string(i), static_cast<uint32_t>(peers.size())));
    }
    const Node flooder = AddPeer("flooder", 500);
    peers.push_back(flooder);  // a push may reach it
    const auto stored_relay = [&](const CBlock& block, const Node& from) {
        Store(block);
        Release(block.hash());
        ASSERT_EQ(handleBroadcastMsg(Relayed(Relays(), block), From(from)), 0);
    };
    const CBlock winner = SignedBlock(800);
    Store(winner);
    net_com::remember_block_vrf(winner.hash(), Vrf{}, "some packager", 800);
    Release(winner.hash());
    net_com::push_conflict_winner(winner.hash(), 800);
    const CBlock honest = SignedBlock(900, "honest");
    stored_relay(honest, packager_);
    std::vector<CBlock> flood;
    for (int i = 0; i < 200; ++i) {
        flood.push_back(SignedBlock(1000 + i));
        stored_relay(flood.back(), flooder);
    }
    net_com::send_released_blocks();
    std::map<std::string, size_t> copies;  // by block
    for (const Node& n : peers)
        for (const auto& msg : Sent<BuildBlockBroadcastMsg>(n)) ++copies[msg.blockraw()];
    EXPECT_EQ(copies[winner.SerializeAsString()], 4u);
    EXPECT_EQ(copies[honest.SerializeAsString()], 2u);  // 0r6 and 2r0
    size_t flood_relayed = 0;
    for (const CBlock& b : flood) flood_relayed += copies[b.SerializeAsString()] != 0 ? 1 : 0;
    EXPECT_EQ(flood_relayed, 4u);
}

// Through the dispatcher: whatever the relay decides, the saving handler
// gets the block.
TEST_F(BlockRelay, RefusedBlocksStillReachTheSavingHandler) {
    // A peer whose socket is known but whose connection is not
    // authenticated passes neither the dispatcher's gate nor the relay's.
    const Node known_socket = AddPeer("2zz", 500, true, false);
    std::vector<Node> peers = {packager_, known_socket};
    for (int i = 0; i < 7; ++i) {
        peers.push_back(AddPeer("0r" + std::to_string(i), static_cast<uint32_t>(peers.size())));
        peers.push_back(AddPeer("2r" + std::to_string(i), static_cast<uint32_t>(peers.size())));
    }
    ProtobufDispatcher dispatcher;
    dispatcher.set_registration_check(net_com::connection_registered);
    dispatcher.broadcast_registerCallback<BuildBlockBroadcastMsg>(handleBroadcastMsg);
    std::mutex m;
    std::condition_variable cv;
    int saved = 0;
    dispatcher.saveBlock_registerCallback<BuildBlockBroadcastMsg>(
        [&](const std::shared_ptr<BuildBlockBroadcastMsg>&, const msg_data&) {
            std::lock_guard<std::mutex> lock(m);
            ++saved;
            cv.notify_all();
            return 0;
        });

    CBlock changed = SignedBlock(900);
    changed.set_data("block datb");
    auto copy = Relayed(Relays());
    copy->set_type(2);
    std::vector<std::string> others = Relays();
    others.erase(others.begin());
    const std::vector<std::pair<std::shared_ptr<BuildBlockBroadcastMsg>, Node>> refused = {
        {copy, packager_},
        {Relayed(others), packager_},
        {Relayed(Relays(), changed), packager_},
        {Relayed(Relays()), known_socket},
    };
    for (const auto& [msg, node] : refused) {
        msg_data record = From(node);
        CommonMsg envelope;
        Pack::InitCommonMsg(envelope, *msg, 0, 1);
        Pack::common_msg_to_pack(envelope, 0, record.frame);
        ASSERT_EQ(dispatcher.handle(record),
                  node.base58address == known_socket.base58address ? ProtobufDispatcher::kUnregisteredConnection : 0);
    }
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return saved == 3; }));
    }
    auto pools = MagicSingleton<taskPool>::GetInstance();
    EXPECT_TRUE(zavtest::WaitUntil([&] { return pools->broadcast_active() + pools->broadcast_pending() == 0; }, 1ms));
    EXPECT_TRUE(RelayedTo(peers).empty());
}

// A stored block's copies each release its relay again, and a peer may
// send the relay message again and again: the relay goes out once. A block
// no longer stored when its relay is released goes nowhere.
TEST_F(BlockRelay, ARelayGoesOutOnceAndOnlyWhileItsBlockIsStored) {
    std::vector<Node> peers = {packager_};
    for (int i = 0; i < 7; ++i) {
        peers.push_back(AddPeer("0r" + std::to_string(i), static_cast<uint32_t>(peers.size())));
        peers.push_back(AddPeer("2r" + std::to_string(i), static_cast<uint32_t>(peers.size())));
    }
    const auto msg = Relayed(Relays(), SignedBlock(900, "released first"));
    // Found good before the relay came, then the relay and its repeats,
    // each followed by the release its copy causes.
    Checked(msg);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(handleBroadcastMsg(msg, From(packager_)), 0);
        Checked(msg);
    }
    EXPECT_EQ(RelayedTo(peers), (std::set<std::string>{"0r6", "2r0"}));
    EXPECT_EQ(net_com::held_block_relays(), 0u);

    // Held, then released while the store no longer has it (displaced in
    // the pass that stored it): nothing goes, and it waits for the store
    // again.
    Reset();
    packager_ = AddPeer("packager", 999);
    peers = {packager_};
    for (int i = 0; i < 7; ++i) {
        peers.push_back(AddPeer("0r" + std::to_string(i), static_cast<uint32_t>(peers.size())));
        peers.push_back(AddPeer("2r" + std::to_string(i), static_cast<uint32_t>(peers.size())));
    }
    const CBlock gone = SignedBlock(900, "rolled back");
    EXPECT_EQ(handleBroadcastMsg(Relayed(Relays(), gone), From(packager_)), 0);
    EXPECT_EQ(net_com::held_block_relays(), 1u);
    Verified(gone);
    Release(gone.hash());
    EXPECT_EQ(net_com::held_block_relays(), 0u);
    net_com::send_released_blocks();
    EXPECT_TRUE(RelayedTo(peers).empty());
    EXPECT_EQ(net_com::held_block_relays(), 1u);
    Store(gone);
    Release(gone.hash());
    net_com::send_released_blocks();
    EXPECT_EQ(RelayedTo(peers), (std::set<std::string>{"0r6", "2r0"}));

    // A direct copy (type 2) is no relay's business here.
    auto direct = std::make_shared<BuildBlockBroadcastMsg>(BroadcastOf(SignedBlock(900, "direct")));
    direct->set_type(2);
    EXPECT_EQ(handleBroadcastMsg(direct, From(packager_)), 0);
    EXPECT_EQ(net_com::held_block_relays(), 0u);
}

// A copy of a block signed by others (same hash) held first: what goes out
// once the block is stored is the block as the chain stored it.
TEST_F(BlockRelay, WhatGoesOutIsTheBlockAsStored) {
    std::vector<Node> peers = {packager_};
    for (int i = 0; i < 7; ++i) {
        peers.push_back(AddPeer("0r" + std::to_string(i), static_cast<uint32_t>(peers.size())));
        peers.push_back(AddPeer("2r" + std::to_string(i), static_cast<uint32_t>(peers.size())));
    }
    const CBlock genuine = SignedBlock(900, "signed twice");
    CBlock other = genuine;
    other.clear_sign();
    const std::string payload = ca_algorithm::CalcBlockSignPayload(genuine);
    for (const Account& key : std::vector<Account>(15)) {
        CSign* sign = other.add_sign();
        std::string signature;
        ASSERT_TRUE(key.Sign(payload, signature));
        sign->set_sign(signature);
        sign->set_pub(key.GetPubStr());
    }
    ASSERT_NE(other.SerializeAsString(), genuine.SerializeAsString());

    EXPECT_EQ(handleBroadcastMsg(Relayed(Relays(), other), From(packager_)), 0);
    Store(genuine);
    Release(genuine.hash());
    net_com::send_released_blocks();
    size_t sent = 0;
    for (const Node& n : peers) {
        for (const auto& msg : Sent<BuildBlockBroadcastMsg>(n)) {
            EXPECT_EQ(msg.blockraw(), genuine.SerializeAsString());
            ++sent;
        }
    }
    EXPECT_EQ(sent, 2u);  // 0r6 and 2r0
}
