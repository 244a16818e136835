// Registration, the node-list answers and tallies, and the heartbeat, on the
// process-wide peer table, socket buffers and accounts they use in the node.
// Connections are socket pairs, so closing one shows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/global.h"
#include "net/global_data.h"
#include "common/magic_singleton.h"
#include "net.pb.h"
#include "net/handle_event.h"
#include "net/intake.h"
#include "net/ip_port.h"
#include "net/net_api.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"
#include "net/unregister_node.h"
#include "net_test_util.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/hash.h"

namespace fs = std::filesystem;

namespace {

// Set as the node's own port in SetUp and expected back as local_port in the records built from
// requests and answers.
constexpr uint16_t kServerPort = 41516;

using nettest::Buffers;
using nettest::IsOpen;

// Asks for the instance at each call, because Reset destroys it between tests and a kept pointer
// would go on showing the old table.
std::shared_ptr<PeerNode> Peers() { return MagicSingleton<PeerNode>::GetInstance(); }

// One end of a connection the node holds: a socket pair whose near end has
// a socket buffer under (ip, port).
struct Conn {
    int fd = -1;
    // The end the test holds. It stays open for the life of the Conn, so a closed near end is the
    // node's doing and not the result of a hang-up.
    int far = -1;
    uint32_t ip = 0;
    uint16_t port = 0;
    // The address exists only in the buffer table: the pair is a local one, so a test can claim
    // any dotted address and port without a network. Only the near end gets a buffer.
    Conn(const std::string& dotted, uint16_t p) : ip(IpPort::ipnum(dotted)), port(p) {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        fd = fds[0];
        far = fds[1];
        Buffers()->add_buffer(ip, port, fd);
    }
    ~Conn() {
        // The node may have closed fd already, and closing the number twice could hit an unrelated
        // descriptor that reused it. The socket buffer is not removed here; it stays until the
        // test deletes it or Reset drops the table.
        if (IsOpen(fd)) close(fd);
        close(far);
    }
    msg_data From() const { return socket_event(1, fd, ip, port); }
    // Port comes before address. Both are plain integers, so a swap would compile and quietly look
    // up another connection.
    uint64_t Key() const { return net_data::pack_port_and_ip(port, ip); }
    std::vector<CommonMsg> Sent() const {
        // Works on a copy of the queued bytes and does not empty the queue: two calls in a row see
        // the same messages. Tests that need a clean start drop the bytes with
        // pop_n_write_buffer_queue.
        std::string bytes = Buffers()->get_write_buffer_queue(Key());
        return nettest::TakeEnvelopes(bytes);
    }
    void Authenticate(const std::string& id) const { Buffers()->set_authenticated_id(Key(), id); }
};

// Another node: its own key, and its registration request.
struct OtherNode {
    Account account;
    std::string id() const { return account.GetBase58(); }
    // Builds a request that passes the node's checks as it stands. It carries no address, so
    // whatever address ends up in a record must come from the connection.
    std::shared_ptr<RegisterNodeReq> Request(bool nodelist = false) const {
        auto req = std::make_shared<RegisterNodeReq>();
        NodeInfo* info = req->mutable_mynode();
        info->set_base58addr(id());
        info->set_identity(account.GetPubStr());
        std::string sign;
        // The signature covers the hash of the id and nothing else, so a test can change the
        // version, name or list flag afterwards and the proof still holds.
        account.Sign(getsha256hash(id()), sign);
        info->set_sign(sign);
        info->set_version(global::kVersion);
        info->set_height(7);
        req->set_is_get_nodelist(nodelist);
        req->set_msg_id("wait-1");
        return req;
    }
    // The same signed entry, used where this peer plays the answering side and VerifyRegisterNode
    // checks it.
    NodeInfo Entry() const { return Request()->mynode(); }
};

// A fresh node identity per test: its own working directory (for the key
// the account manager makes), peer table and socket buffers.
class NetNode : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = fs::path(ZAV_BINARY_DIR) / "test-work" / ("register-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Must come before the account manager is first used below, since that is when the key is
        // made, in the current directory.
        fs::current_path(dir_);
        // Drops whatever an earlier test in this process left behind, so the account is made anew
        // here and not carried over.
        Reset();
        self_ = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
        Peers()->set_self_id(self_);
        Peers()->set_self_ip_l(IpPort::ipnum("10.0.0.100"));
        Peers()->set_self_port_l(kServerPort);
        Peers()->set_self_ver(global::kVersion);
    }
    void TearDown() override {
        // The order matters: the singletons go first, then the process leaves the directory, and
        // only then is it deleted.
        Reset();
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    static void Reset() {
        MagicSingleton<PeerNode>::DesInstance();
        MagicSingleton<BufferCrol>::DesInstance();
        MagicSingleton<AccountManager>::DesInstance();
        MagicSingleton<UnregisterNode>::DesInstance();
        // A pop on an empty queue waits for a producer, so IsEmpty is asked before each one;
        // without that check the loop would hang at its end.
        while (!global::queue_write.IsEmpty()) {
            msg_data d;
            global::queue_write.try_wait_pop(d);
        }
    }
    static Node Record(const std::string& id) {
        // An unknown id marks the test as failed but does not stop it; the caller then gets a
        // default Node. The result is a snapshot, so it has to be fetched again after each change
        // to the table.
        Node n;
        EXPECT_TRUE(Peers()->find_node(id, n)) << id;
        return n;
    }

    std::string self_;
    fs::path old_, dir_;
};

using Registration = NetNode;

TEST_F(Registration, AcceptedPeerIsRecordedAuthenticatedAndAnswered) {
    OtherNode peer;
    Conn conn("10.0.0.5", 50123);
    ASSERT_EQ(handleRegisterNodeReq(peer.Request(false), conn.From()), 0);

    const Node rec = Record(peer.id());
    EXPECT_EQ(rec.fd, conn.fd);
    EXPECT_EQ(rec.conn_kind, kConnInbound);
    EXPECT_EQ(rec.public_ip, conn.ip);
    EXPECT_EQ(rec.public_port, conn.port);
    // The own dialling address and the common port, not the peer's.
    EXPECT_EQ(rec.local_ip, IpPort::ipnum("10.0.0.100"));
    EXPECT_EQ(rec.local_port, kServerPort);
    EXPECT_EQ(rec.height, 7u);
    EXPECT_EQ(Buffers()->get_authenticated_id(conn.Key()), peer.id());

    const auto acks = nettest::MessagesOf<RegisterNodeAck>(conn.Sent());
    ASSERT_EQ(acks.size(), 1u);
    // No list was asked for, so the answer holds the node's own entry alone.
    ASSERT_EQ(acks[0].nodes_size(), 1);
    const NodeInfo& own = acks[0].nodes(0);
    EXPECT_EQ(acks[0].msg_id(), "wait-1");
    EXPECT_EQ(own.base58addr(), self_);
    // The requester's address as this node sees it, and no pub.
    EXPECT_EQ(own.public_ip(), conn.ip);
    EXPECT_EQ(own.public_port(), conn.port);
    EXPECT_TRUE(own.pub().empty());
    // The entry proves the own id: the requester's check accepts it.
    Conn back("10.0.0.6", 41516);
    // The node now plays the requester and checks its own entry, so it has to go by another id;
    // otherwise the entry would name itself.
    Peers()->set_self_id("someone-else");
    uint32_t ip = back.ip, port = back.port;
    EXPECT_EQ(VerifyRegisterNode(own, ip, port), 0);
}

TEST_F(Registration, NodeListAnswerListsOwnEntryThenConnectedRecords) {
    Node connected("peer-connected");
    // The fd is a made-up number with no socket behind it; having one at all is what sets this
    // record apart from the unconnected one.
    connected.fd = 900;
    connected.public_ip = IpPort::ipnum("10.0.1.1");
    Node unconnected("peer-unconnected");
    unconnected.public_ip = IpPort::ipnum("10.0.1.2");
    ASSERT_TRUE(Peers()->add(connected));
    ASSERT_TRUE(Peers()->add(unconnected));

    OtherNode peer;
    Conn conn("10.0.0.5", 50123);
    ASSERT_EQ(handleRegisterNodeReq(peer.Request(true), conn.From()), 0);
    const auto acks = nettest::MessagesOf<RegisterNodeAck>(conn.Sent());
    ASSERT_EQ(acks.size(), 1u);
    std::vector<std::string> ids;
    for (const auto& n : acks[0].nodes()) ids.push_back(n.base58addr());
    std::vector<std::string> want = {self_, peer.id(), "peer-connected"};
    // The own entry is pinned to the front and the rest follow in id order. The peer's id comes
    // from its key, so its place beside "peer-connected" has to be worked out at run time. The
    // requester is listed too, because it is recorded before the answer is built.
    std::sort(want.begin() + 1, want.end());
    EXPECT_EQ(ids, want);
}

TEST_F(Registration, RefusedRequests) {
    Node known("peer-known");
    known.public_ip = IpPort::ipnum("10.0.0.9");
    ASSERT_TRUE(Peers()->add(known));
    OtherNode peer;

    // spoil turns a valid request into the one under test, so a single change accounts for the
    // code. closed says whether the node also drops the connection: in the table below it does so
    // for a failed identity (-5, -6, -9), but not for a taken address, the own id or a version it
    // cannot work with.
    struct Case {
        const char* what;
        std::string ip;
        std::function<void(RegisterNodeReq&)> spoil;
        int code;
        bool closed;
    };
    const std::vector<Case> cases = {
        {"address already in the table", "10.0.0.9", [](RegisterNodeReq&) {}, -1, false},
        {"own id", "10.0.0.5",
         [&](RegisterNodeReq& r) { r.mutable_mynode()->set_base58addr(self_); }, -4, false},
        // The version is checked before any identity check.
        {"incompatible version", "10.0.0.5",
         [](RegisterNodeReq& r) {
             r.mutable_mynode()->set_version("1_0.1_t");
             // Spoiled as well, so that getting -3 and not -9 shows which of the two checks ran
             // first.
             r.mutable_mynode()->set_sign("bad");
         },
         -3, false},
        {"invalid address", "10.0.0.5",
         [](RegisterNodeReq& r) { r.mutable_mynode()->set_base58addr("not-an-address"); }, -5, true},
        {"key of another address", "10.0.0.5",
         [](RegisterNodeReq& r) { r.mutable_mynode()->set_identity(Account().GetPubStr()); }, -6, true},
        {"bad signature", "10.0.0.5", [](RegisterNodeReq& r) { r.mutable_mynode()->set_sign(std::string(64, 'x')); },
         -9, true},
    };
    for (const auto& c : cases) {
        Conn conn(c.ip, 50123);
        // The list flag is set, so a refusal that still answered would send something that the
        // check on Sent could see.
        auto req = peer.Request(true);
        c.spoil(*req);
        EXPECT_EQ(handleRegisterNodeReq(req, conn.From()), c.code) << c.what;
        EXPECT_EQ(IsOpen(conn.fd), !c.closed) << c.what;
        EXPECT_EQ(Buffers()->is_exists(conn.ip, conn.port), !c.closed) << c.what;
        EXPECT_TRUE(conn.Sent().empty()) << c.what;
        EXPECT_EQ(Peers()->get_nodelist_size(), 1u) << c.what;
        // Holds for the connections left open too: a refused peer may stay connected, but it
        // speaks for no id.
        EXPECT_TRUE(Buffers()->get_authenticated_id(conn.Key()).empty()) << c.what;
        Buffers()->delete_buffer(conn.ip, conn.port);
    }
}

TEST_F(Registration, OverlongNameIsNotRecordedAndGetsNoAnswer) {
    OtherNode peer;
    Conn conn("10.0.0.5", 50123);
    auto req = peer.Request(true);
    req->mutable_mynode()->set_name(std::string(46, 'n'));
    // The result is 0 although nothing was recorded or sent, so a caller cannot take 0 as proof
    // that the peer is now in the table.
    EXPECT_EQ(handleRegisterNodeReq(req, conn.From()), 0);
    EXPECT_EQ(Peers()->get_nodelist_size(), 0u);
    EXPECT_TRUE(conn.Sent().empty());
}

TEST_F(Registration, LiveConnectionIsKeptStaleRecordGivesWay) {
    OtherNode peer;
    Conn first("10.0.0.5", 50123);
    ASSERT_EQ(handleRegisterNodeReq(peer.Request(), first.From()), 0);

    // Same id from another address while the first connection lives.
    Conn second("10.0.0.6", 50124);
    // The request is valid in itself; it is refused only because the id already has a live
    // connection. The first one keeps its record, its socket and its buffer.
    EXPECT_EQ(handleRegisterNodeReq(peer.Request(), second.From()), kRegisterLiveConnection);
    EXPECT_EQ(Record(peer.id()).fd, first.fd);
    EXPECT_TRUE(IsOpen(first.fd));
    EXPECT_TRUE(Buffers()->is_exists(first.ip, first.port));
    EXPECT_TRUE(nettest::MessagesOf<RegisterNodeAck>(second.Sent()).empty());
    // The refused connection speaks for nobody.
    EXPECT_TRUE(Buffers()->get_authenticated_id(second.Key()).empty());

    // Once the first connection's buffer is gone, the new one takes over.
    Buffers()->delete_buffer(first.ip, first.port);
    // The test removed only the first connection's buffer, not the record. The buffer is thus what
    // tells a live connection from a stale record, and the record passes to the new fd.
    Conn third("10.0.0.7", 50125);
    EXPECT_EQ(handleRegisterNodeReq(peer.Request(), third.From()), 0);
    EXPECT_EQ(Record(peer.id()).fd, third.fd);
    EXPECT_EQ(nettest::MessagesOf<RegisterNodeAck>(third.Sent()).size(), 1u);
}

TEST_F(Registration, VerifyingTheAnsweringNode) {
    OtherNode peer;
    Conn conn("10.0.0.5", 41516);
    uint32_t ip = conn.ip, port = conn.port;

    NodeInfo bad = peer.Entry();
    bad.set_sign(std::string(64, 'x'));
    // The two sides number their refusals differently: a bad signature is -5 here and -9 in
    // handleRegisterNodeReq, a wrong version is -9 here and -3 there. A code means nothing without
    // the function it came from.
    EXPECT_EQ(VerifyRegisterNode(bad, ip, port), -5);
    bad = peer.Entry();
    bad.set_version("1_0.1_t");
    EXPECT_EQ(VerifyRegisterNode(bad, ip, port), -9);
    EXPECT_TRUE(Buffers()->get_authenticated_id(conn.Key()).empty());

    // No Conn was made for this address, so it has no socket buffer. A valid proof is then refused
    // with -8 and leaves no record.
    uint32_t gone_ip = IpPort::ipnum("10.0.0.8"), gone_port = 41516;
    EXPECT_EQ(VerifyRegisterNode(peer.Entry(), gone_ip, gone_port), -8);
    EXPECT_EQ(Peers()->get_nodelist_size(), 0u);

    EXPECT_EQ(VerifyRegisterNode(peer.Entry(), ip, port), 0);
    const Node rec = Record(peer.id());
    EXPECT_EQ(rec.fd, conn.fd);
    // The same kind of entry counts as outbound here and as inbound in handleRegisterNodeReq: the
    // direction follows from which function handled it, not from anything in the message.
    EXPECT_EQ(rec.conn_kind, kConnOutbound);
    EXPECT_EQ(Buffers()->get_authenticated_id(conn.Key()), peer.id());

    // Known id: the record stays, but a second connection on which the
    // peer proved itself (both registered at once) is authenticated too.
    Conn other("10.0.0.5", 50999);
    uint32_t other_ip = other.ip, other_port = other.port;
    EXPECT_EQ(VerifyRegisterNode(peer.Entry(), other_ip, other_port), -7);
    EXPECT_EQ(Record(peer.id()).fd, conn.fd);
    EXPECT_EQ(Buffers()->get_authenticated_id(other.Key()), peer.id());
}

TEST_F(Registration, AnIdentitySpeaksFromOneAddressAtATime) {
    OtherNode peer;
    Conn first("10.0.0.5", 50123);
    ASSERT_EQ(handleRegisterNodeReq(peer.Request(), first.From()), 0);

    // Its proof replayed over a connection from another address wins
    // nothing, whichever side opened it.
    Conn replay("10.0.0.6", 41516);
    uint32_t ip = replay.ip, port = replay.port;
    // The entry is genuine and its signature holds; only the address differs from the one where
    // the id is live, and that alone refuses it.
    EXPECT_EQ(VerifyRegisterNode(peer.Entry(), ip, port), kVerifyIdentityElsewhere);
    Peers()->delete_node(peer.id());  // even with the record gone ...
    Conn again("10.0.0.7", 50124);
    EXPECT_EQ(handleRegisterNodeReq(peer.Request(), again.From()), 0);  // (first's buffer went with it)
    EXPECT_EQ(Buffers()->get_authenticated_id(again.Key()), peer.id());
    // Still unauthenticated after the record moved to another connection: an earlier refusal is
    // not made good later.
    EXPECT_TRUE(Buffers()->get_authenticated_id(replay.Key()).empty());
    Conn third("10.0.0.8", 50125);
    EXPECT_EQ(handleRegisterNodeReq(peer.Request(), third.From()), kRegisterLiveConnection);

    // A second connection from the peer's own address may speak for it
    // (both sides registered at once), and keeps the peer when the first
    // one breaks.
    Conn beside("10.0.0.7", 41516);
    ip = beside.ip;
    port = beside.port;
    EXPECT_EQ(VerifyRegisterNode(peer.Entry(), ip, port), -7);
    EXPECT_EQ(Buffers()->get_authenticated_id(beside.Key()), peer.id());
    // The record is not dropped with its fd while another connection is authenticated for the same
    // id. It moves to that one, port included: from 50124 to 41516.
    Peers()->delete_by_fd(again.fd);
    EXPECT_EQ(Record(peer.id()).fd, beside.fd);
    EXPECT_EQ(Record(peer.id()).public_port, beside.port);
    // The last connection for this id, so this time the record goes with it.
    Peers()->delete_by_fd(beside.fd);
    Node gone;
    EXPECT_FALSE(Peers()->find_node(peer.id(), gone));
}

TEST_F(Registration, SendRegisterNodeReqRefusesAConnectedRecord) {
    Node dest;
    // An fd marks the record as connected already, and such a record is turned down with -1.
    dest.fd = 5;
    std::string wait = "w";
    EXPECT_EQ(net_com::SendRegisterNodeReq(dest, wait, true), -1);
}

// ---------------------------------------------------------------------------

using Heartbeat = NetNode;

TEST_F(Heartbeat, SilentPeerGoesInTheThirdPass) {
    OtherNode peer;
    Conn conn("10.0.0.5", 50123);
    ASSERT_EQ(handleRegisterNodeReq(peer.Request(), conn.From()), 0);
    conn.Sent();  // the registration answer
    // Empties the queue of the registration answer; SIZE_MAX simply asks for more than it can
    // hold.
    Buffers()->pop_n_write_buffer_queue(conn.Key(), SIZE_MAX);

    // A peer starts with 3 probes and each silent pass takes one: 2 after the first, 1 after the
    // second. The pass after this loop uses up the last one and removes the peer.
    for (int pass = 1; pass <= 2; ++pass) {
        net_com::DealHeart();
        EXPECT_EQ(Record(peer.id()).heart_probes, 3 - pass);
    }
    // One ping per pass, and both are still queued because nothing sends them here.
    EXPECT_EQ(nettest::MessagesOf<PingReq>(conn.Sent()).size(), 2u);
    EXPECT_EQ(nettest::MessagesOf<PingReq>(conn.Sent())[0].id(), self_);
    net_com::DealHeart();
    Node gone;
    EXPECT_FALSE(Peers()->find_node(peer.id(), gone));
    // Removing the peer also closes its socket, not just its record.
    EXPECT_FALSE(IsOpen(conn.fd));
}

TEST_F(Heartbeat, APeerWhoseFrameThisNodeIsStillReadingKeepsItsProbes) {
    OtherNode peer;
    Conn conn("10.0.0.5", 50123);
    ASSERT_EQ(handleRegisterNodeReq(peer.Request(), conn.From()), 0);
    Buffers()->pop_n_write_buffer_queue(conn.Key(), SIZE_MAX);
    // The length field and first bytes of a frame: its pongs wait behind it.
    std::string begun(10, 'x');
    // Announces 1000 bytes while only 6 follow the 4-byte length, so the frame stays unfinished
    // for the whole test.
    const uint32_t length = 1000;
    std::memcpy(begun.data(), &length, sizeof(length));
    Buffers()->add_read_buffer_queue(conn.Key(), begun.data(), static_cast<uint32_t>(begun.size()));
    // One pass more than a silent peer survives.
    for (int pass = 0; pass < 4; ++pass) net_com::DealHeart();
    // Still at the full count: the passes do not lower it at all while a frame is being read,
    // rather than lowering it more slowly.
    EXPECT_EQ(Record(peer.id()).heart_probes, 3);
    EXPECT_TRUE(IsOpen(conn.fd));
}

TEST_F(Heartbeat, PingAndPongResetOnlyOnTheirOwnConnection) {
    OtherNode peer, stranger;
    Conn conn("10.0.0.5", 50123);
    Conn stranger_conn("10.0.0.6", 50124);
    ASSERT_EQ(handleRegisterNodeReq(peer.Request(), conn.From()), 0);
    ASSERT_EQ(handleRegisterNodeReq(stranger.Request(), stranger_conn.From()), 0);
    Buffers()->pop_n_write_buffer_queue(conn.Key(), SIZE_MAX);

    auto ping = std::make_shared<PingReq>();
    ping->set_id(peer.id());
    auto pong = std::make_shared<PongReq>();
    pong->set_id(peer.id());

    // Two passes bring the count from 3 to 1, so a wrongful reset would show as 3.
    net_com::DealHeart();
    net_com::DealHeart();
    // Clears the pings of those passes, so that an empty queue below means no pong was sent.
    Buffers()->pop_n_write_buffer_queue(conn.Key(), SIZE_MAX);
    // The peer's id over a connection authenticated as someone else, and an
    // unknown id over the peer's own connection: nothing changes.
    handlePingReq(ping, stranger_conn.From());
    handlePongReq(pong, stranger_conn.From());
    auto unknown = std::make_shared<PingReq>();
    unknown->set_id("unknown-id");
    handlePingReq(unknown, conn.From());
    // Either check alone would leave a gap: the id has to be known, and the connection has to be
    // authenticated as that id.
    EXPECT_EQ(Record(peer.id()).heart_probes, 1);
    EXPECT_TRUE(conn.Sent().empty());
    EXPECT_TRUE(nettest::MessagesOf<PongReq>(stranger_conn.Sent()).empty());

    // The same message as before, now on the right connection: it both restores the probes and
    // draws a pong.
    handlePingReq(ping, conn.From());
    EXPECT_EQ(Record(peer.id()).heart_probes, 3);
    const auto pongs = nettest::MessagesOf<PongReq>(conn.Sent());
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0].id(), self_);

    // A peer that answers between passes stays at 2 or 3.
    for (int pass = 0; pass < 5; ++pass) {
        net_com::DealHeart();
        EXPECT_EQ(Record(peer.id()).heart_probes, 2);
        handlePongReq(pong, conn.From());
        EXPECT_EQ(Record(peer.id()).heart_probes, 3);
    }
}

TEST_F(Heartbeat, ResetNeverBringsBackADeletedPeer) {
    OtherNode peer;
    Conn conn("10.0.0.5", 50123);
    ASSERT_EQ(handleRegisterNodeReq(peer.Request(), conn.From()), 0);
    Peers()->delete_node(peer.id());
    // Both calls may only change a record that exists. If either one inserted the id, a late pong
    // could revive a peer that was already removed.
    EXPECT_FALSE(Peers()->reset_heart(peer.id()));
    int32_t left = 0;
    EXPECT_FALSE(Peers()->lower_heart_probes(peer.id(), left));
    EXPECT_EQ(Peers()->get_nodelist_size(), 0u);
}

// ---------------------------------------------------------------------------

using NodeLists = NetNode;

// Makes one node per count, named by position. Starting at 100 keeps text order equal to position;
// from 0, node-10 would sort before node-2. The counts {2, 2, 2} give node-100, node-101 and
// node-102.
UnregisterNode::Tally TallyOf(const std::vector<int>& counts) {
    UnregisterNode::Tally tally;
    for (size_t i = 0; i < counts.size(); ++i) {
        tally[Node("node-" + std::to_string(100 + i))] = counts[i];
    }
    return tally;
}

TEST_F(NodeLists, ConsensusListOfTheWorkedTallies) {
    UnregisterNode lists;
    EXPECT_TRUE(lists.GetConsensusNodeList().empty());

    lists.AddConsensusNode(TallyOf({5, 5, 5, 5, 5, 5, 5, 5, 4, 4, 3, 1}));
    // All twelve come back, even the node reported only once.
    EXPECT_EQ(lists.GetConsensusNodeList().size(), 12u);

    UnregisterNode second;
    second.AddConsensusNode(TallyOf({9, 9, 9, 1, 5, 8}));
    // A tally can also be rejected as a whole: three nodes share the top count of 9, yet the list
    // is empty.
    EXPECT_TRUE(second.GetConsensusNodeList().empty());

    // All equal: every node; heights come from the peer table.
    UnregisterNode equal;
    equal.AddConsensusNode(TallyOf({2, 2, 2}));
    Node moved("node-101");
    // The tally's own nodes have no height set, so a 55 in the list can only come from this
    // record.
    moved.height = 55;
    ASSERT_TRUE(Peers()->add(moved));
    const auto list = equal.GetConsensusNodeList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].base58address, "node-101");
    EXPECT_EQ(list[1].height, 55u);

    equal.deleteConsensusNode("node-101");
    EXPECT_EQ(equal.GetConsensusNodeList().size(), 2u);
}

TEST_F(NodeLists, ClearingThreeTalliesKeepsTheTwoNewest) {
    UnregisterNode lists;
    for (int i = 0; i < 3; ++i) {
        // The tallies hold 1, 2 and 3 nodes from oldest to newest, so their size tells which ones
        // survived.
        lists.AddConsensusNode(TallyOf(std::vector<int>(i + 1, 1)));
        // Sets the tallies apart in time, as their age decides which one is dropped.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    lists.ClearConsensusNodeList();
    std::map<uint64_t, UnregisterNode::Tally> held;
    lists.getIpMap(held);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held.begin()->second.size(), 2u);
    EXPECT_EQ(held.rbegin()->second.size(), 3u);
}

// Builds the answer as the given peer would send it. The nodes come as a list of pairs and not a
// map, so a test can name the same id or address twice.
SyncNodeAck Answer(const std::string& peer, const std::vector<std::pair<std::string, std::string>>& nodes) {
    SyncNodeAck ack;
    ack.set_ids(peer);
    for (const auto& [id, ip] : nodes) {
        NodeInfo* n = ack.add_nodes();
        n->set_base58addr(id);
        n->set_public_ip(IpPort::ipnum(ip));
        n->set_height(3);
    }
    return ack;
}

TEST_F(NodeLists, APassDialsTheMostReportedNewAddressesUpToItsCap) {
    UnregisterNode::Candidates candidates;
    UnregisterNode::Votes votes;
    for (uint32_t i = 1; i <= 100; ++i) {
        Node n;
        n.public_ip = IpPort::ipnum("10.5.0." + std::to_string(i));
        candidates.emplace(n.public_ip, n);
        // The addresses ending in 10, 20 and so on up to 100 get 3 votes, the other ninety get 1.
        votes[n.public_ip] = i % 10 == 0 ? 3 : 1;  // ten addresses many peers listed
    }
    std::vector<Node> peers(1);
    peers[0].public_ip = IpPort::ipnum("10.5.0.20");  // already a peer
    const auto order = UnregisterNode::DialOrder(candidates, votes, peers);
    // Of the 100 candidates one is already a peer, which leaves 99 to dial; the pass stops at its
    // cap before that.
    ASSERT_EQ(order.size(), UnregisterNode::kMaxDialsPerPass);
    std::vector<std::string> head;
    // Ten addresses have 3 votes, but .20 is a peer already, so nine lead the order. Among equal
    // votes .100 comes last, so ties follow the address as a number and not as text.
    for (size_t i = 0; i < 9; ++i) head.push_back(IpPort::ipsz(order[i]));
    EXPECT_EQ(head, (std::vector<std::string>{"10.5.0.10", "10.5.0.30", "10.5.0.40", "10.5.0.50", "10.5.0.60",
                                              "10.5.0.70", "10.5.0.80", "10.5.0.90", "10.5.0.100"}));
    EXPECT_EQ(std::count(order.begin(), order.end(), IpPort::ipnum("10.5.0.20")), 0);
}

std::shared_ptr<const SyncNodeAck> Filed(SyncNodeAck ack) { return std::make_shared<const SyncNodeAck>(std::move(ack)); }

TEST_F(NodeLists, OneReportPerIdPerAnsweringPeer) {
    const std::vector<std::shared_ptr<const SyncNodeAck>> answers = {
        Filed(Answer("P1", {{"A", "10.0.0.1"}, {"A", "10.0.0.1"}, {"B", "10.0.0.2"}, {self_, "10.0.0.100"}})),
        Filed(Answer("P1", {{"C", "10.0.0.3"}})),  // P1 again
        Filed(Answer("P2", {{"A", "10.0.0.1"}, {"D", "10.0.0.2"}})),
        nullptr,
    };
    // Supplies the fields an answer does not carry: the candidates take their local address and
    // port from it.
    Node base;
    base.local_ip = 77;
    base.local_port = kServerPort;
    UnregisterNode::Candidates candidates;
    const auto tally = UnregisterNode::TallyAnswers(answers, self_, base, candidates);
    std::map<std::string, int> counts;
    for (const auto& [node, count] : tally) counts[node.base58address] = count;
    // P1 lists A twice and that counts once; with P2's report A has 2. The own id is left out,
    // P1's second answer is ignored as a whole, so C does not appear, and the null entry is
    // skipped. D is counted although its address is already taken by B.
    EXPECT_EQ(counts, (std::map<std::string, int>{{"A", 2}, {"B", 1}, {"D", 1}}));
    // One candidate per address, the first one listed.
    ASSERT_EQ(candidates.size(), 2u);
    const Node& b = candidates.at(IpPort::ipnum("10.0.0.2"));
    EXPECT_EQ(b.base58address, "B");
    EXPECT_EQ(b.local_ip, 77u);
    EXPECT_EQ(b.local_port, kServerPort);
    EXPECT_EQ(b.height, 3u);
}

TEST_F(NodeLists, AnAnswerAboveTheCapYieldsOnlyTheCap) {
    std::vector<std::pair<std::string, std::string>> many;
    for (size_t i = 0; i < UnregisterNode::kMaxNodesPerAnswer + 50; ++i) {
        many.emplace_back("N" + std::to_string(i), "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    }
    UnregisterNode::Candidates candidates;
    const auto tally = UnregisterNode::TallyAnswers({Filed(Answer("P1", many))}, self_, Node(), candidates);
    EXPECT_EQ(tally.size(), UnregisterNode::kMaxNodesPerAnswer);
    EXPECT_EQ(candidates.size(), UnregisterNode::kMaxNodesPerAnswer);
}

// Node-list and registration answers are filed as received, under the
// address that was asked, and hold their connection's charge while filed;
// an answer nobody asked for is filed nowhere and its charge goes with it.
TEST_F(NodeLists, AnswersAreFiledUnderTheAskedAddressWithTheirCharge) {
    // Declared before the connections and records that charge it, so it outlives them all.
    IntakeBudget budget;
    // known and second share an asked address, stranger has the other asked address but is not
    // authenticated, and unasked is authenticated but was not asked.
    Conn known("10.0.0.5", 50123), stranger("10.0.0.6", 50124), second("10.0.0.5", 50125),
        unasked("10.0.0.7", 50126);
    known.Authenticate("P1");
    second.Authenticate("P2");
    unasked.Authenticate("P3");
    // A frame's record, charged as the intake charges it.
    auto record = [&](const Conn& c) {
        msg_data d = c.From();
        // The charge lasts as long as some copy of d.intake does, so the budget shows whether an
        // answer is still held anywhere.
        d.intake = budget.take(c.Key(), true, 1000);
        EXPECT_TRUE(d.intake);
        return d;
    };
    // Answers from every connection; those from `filed_from` are filed.
    auto run = [&](GlobalDataManager* registry, auto make, auto handle, const std::vector<std::string>& filed_from) {
        std::string wait;
        // The pass asks addresses: one voice per remote address.
        ASSERT_TRUE(registry->CreateWait(1, 2, {"10.0.0.5", "10.0.0.6"}, wait));
        // Kept in a variable, unlike the answers below, so that the filed message can be compared
        // with it by pointer.
        auto answer = make(wait);
        handle(answer, record(known));
        for (const Conn* c : {&stranger, &second, &unasked}) handle(make(wait), record(*c));
        handle(make("a wait never opened"), record(known));
        // The records were temporaries, so an answer that was not filed gave its charge back when
        // the call ended. What is left is 1000 per filed answer: 1000 in the first run below, 2000
        // in the second.
        EXPECT_EQ(budget.held_total(), 1000u * filed_from.size());
        EXPECT_EQ(budget.held(known.Key()), 1000u);
        WaitAnswers filed;
        // The result is not checked, because the two runs file different numbers of answers; the
        // collected ones are compared instead.
        registry->WaitData(wait, filed);
        EXPECT_EQ(filed.peers, filed_from);
        ASSERT_EQ(filed.messages.size(), filed_from.size());
        EXPECT_EQ(filed.messages[0].get(), answer.get());  // not a copy
        EXPECT_TRUE(filed.answers[0].empty());
        // Lets go of the filed answers, and their charges have to go with them.
        filed = WaitAnswers();
        EXPECT_EQ(budget.held_total(), 0u);
    };
    // A node list counts only from an authenticated connection, so stranger is left out here
    // although its address was asked.
    run(
        GlobalDataManager::GetGlobalDataManager3(),
        [](const std::string& wait) {
            auto claim = std::make_shared<SyncNodeAck>(Answer("P9", {{"A", "10.0.0.1"}}));
            claim->set_msg_id(wait);
            return claim;
        },
        [](const std::shared_ptr<SyncNodeAck>& m, const msg_data& d) { handleSyncNodeAck(m, d); }, {"10.0.0.5"});
    // The registration answers of seeds and candidates: any connection
    // from an asked address, registered or not.
    run(
        GlobalDataManager::GetGlobalDataManager2(),
        [](const std::string& wait) {
            auto ack = std::make_shared<RegisterNodeAck>();
            ack->set_msg_id(wait);
            ack->add_nodes()->set_base58addr("A");
            return ack;
        },
        [](const std::shared_ptr<RegisterNodeAck>& m, const msg_data& d) { handleRegisterNodeAck(m, d); },
        {"10.0.0.5", "10.0.0.6"});
}

TEST_F(NodeLists, TheFiledAnswerNamesItsConnection) {
    auto registry = GlobalDataManager::GetGlobalDataManager3();
    std::string wait;
    ASSERT_TRUE(registry->CreateWait(1, 1, {"10.0.0.5"}, wait));
    Conn known("10.0.0.5", 50123);
    known.Authenticate("P1");
    // Claims to come from P9 while the connection is authenticated as P1.
    auto claim = std::make_shared<SyncNodeAck>(Answer("P9", {{"A", "10.0.0.1"}}));
    claim->set_msg_id(wait);
    handleSyncNodeAck(claim, known.From());
    WaitAnswers filed;
    EXPECT_TRUE(registry->WaitData(wait, filed));
    ASSERT_EQ(filed.messages.size(), 1u);
    const auto* got = dynamic_cast<const SyncNodeAck*>(filed.messages[0].get());
    ASSERT_NE(got, nullptr);
    // The id of the connection has replaced the claimed one, while the node entries are passed on
    // untouched.
    EXPECT_EQ(got->ids(), "P1");
    EXPECT_EQ(got->nodes(0).base58addr(), "A");

    registry = GlobalDataManager::GetGlobalDataManager2();
    ASSERT_TRUE(registry->CreateWait(1, 1, {"10.0.0.5"}, wait));
    auto ack = std::make_shared<RegisterNodeAck>();
    ack->set_msg_id(wait);
    ack->set_from_ip(1);  // what the sender says of it is not believed
    handleRegisterNodeAck(ack, known.From());
    EXPECT_TRUE(registry->WaitData(wait, filed));
    // filed still held the first answer before this wait, so a size of 1 shows that WaitData
    // replaces the contents and does not add to them.
    ASSERT_EQ(filed.messages.size(), 1u);
    const auto* reg = dynamic_cast<const RegisterNodeAck*>(filed.messages[0].get());
    ASSERT_NE(reg, nullptr);
    // Address, port and fd are all taken from the connection's record, which overwrites the 1 set
    // above.
    EXPECT_EQ(reg->from_ip(), known.ip);
    EXPECT_EQ(reg->from_port(), known.port);
    EXPECT_EQ(reg->fd(), static_cast<uint32_t>(known.fd));
}

TEST_F(NodeLists, ListAnswerHoldsConnectedPeersOnly) {
    Conn asker("10.0.0.5", 50123);
    auto req = std::make_shared<SyncNodeReq>();
    req->set_msg_id("w");
    handleSyncNodeReq(req, asker.From());
    EXPECT_TRUE(asker.Sent().empty());  // empty table: no answer

    Node connected("peer-connected");
    connected.fd = 900;
    connected.identity = "key";
    ASSERT_TRUE(Peers()->add(connected));
    // Gives the list something to leave out: this record has no connection.
    ASSERT_TRUE(Peers()->add(Node("peer-unconnected")));
    handleSyncNodeReq(req, asker.From());
    const auto acks = nettest::MessagesOf<SyncNodeAck>(asker.Sent());
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].ids(), self_);
    EXPECT_EQ(acks[0].msg_id(), "w");
    ASSERT_EQ(acks[0].nodes_size(), 1);
    EXPECT_EQ(acks[0].nodes(0).base58addr(), "peer-connected");
    EXPECT_EQ(acks[0].nodes(0).identity(), "key");
    // The entry of another node carries its key but no signature; only the node itself can supply
    // that proof.
    EXPECT_TRUE(acks[0].nodes(0).sign().empty());
}

// However many peers this node holds, its lists carry what an asker reads:
// as many entries, none above the entry bound, within the answer's cap.
TEST_F(NodeLists, ListAnswersStopAtTheEntriesAnAskerReads) {
    Node oversized("a-first-in-order");
    oversized.fd = 899;
    oversized.public_ip = IpPort::ipnum("10.3.0.1");
    // The version alone fills the entry bound, so with its other fields the entry is over it. Its
    // id sorts before "peer-", so the list meets it first and has to step over it rather than
    // stop.
    oversized.version = std::string(UnregisterNode::kMaxNodeEntryBytes, 'v');
    ASSERT_TRUE(Peers()->add(oversized));
    for (int i = 0; i < 300; ++i) {
        // Counting from 1000 keeps the ids equally long, and so the entries nearly the same size.
        Node n("peer-" + std::to_string(1000 + i));
        n.fd = 900 + i;
        n.public_ip = IpPort::ipnum("10.2." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
        n.identity = std::string(32, 'k');
        n.version = global::kVersion;
        ASSERT_TRUE(Peers()->add(n));
    }
    Conn asker("10.0.0.5", 50123);
    auto req = std::make_shared<SyncNodeReq>();
    // A long id, since it is echoed in the answer and counts towards the byte limit checked below.
    req->set_msg_id(std::string(64, 'f'));
    handleSyncNodeReq(req, asker.From());
    const auto lists = nettest::MessagesOf<SyncNodeAck>(asker.Sent());
    ASSERT_EQ(lists.size(), 1u);
    // Exactly the cap: the skipped oversized entry does not cost a place.
    EXPECT_EQ(static_cast<size_t>(lists[0].nodes_size()), UnregisterNode::kMaxNodesPerAnswer);
    EXPECT_LE(lists[0].ByteSizeLong(), UnregisterNode::kMaxNodeListBytes);

    OtherNode peer;
    ASSERT_EQ(handleRegisterNodeReq(peer.Request(true), asker.From()), 0);
    // The queue still holds the node list from before; filtering by type is what leaves a single
    // message here.
    const auto acks = nettest::MessagesOf<RegisterNodeAck>(asker.Sent());
    ASSERT_EQ(acks.size(), 1u);
    // The own entry, then as many as a list holds.
    EXPECT_EQ(static_cast<size_t>(acks[0].nodes_size()), UnregisterNode::kMaxNodesPerAnswer + 1);
    EXPECT_EQ(acks[0].nodes(0).base58addr(), self_);
    // The extra own entry has to fit in the same byte limit as the plain list.
    EXPECT_LE(acks[0].ByteSizeLong(), UnregisterNode::kMaxNodeListBytes);
    for (const NodeInfo& n : lists[0].nodes()) EXPECT_NE(n.base58addr(), oversized.base58address);
    for (const NodeInfo& n : acks[0].nodes()) EXPECT_NE(n.base58addr(), oversized.base58address);
}

}  // namespace
