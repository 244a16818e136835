// The send forms and the plain broadcast, on the process-wide peer table,
// socket-buffer table and write queue they use in the node.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common.pb.h"
#include "common/magic_singleton.h"
#include "net.pb.h"
#include "net/dispatcher.h"
#include "net/global.h"
#include "net/net_api.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"
#include "net_test_util.h"

using namespace std::chrono_literals;

namespace {

// Checks sending to one peer by record, by id or by received connection, then broadcasting to a
// whole table, then handling a received broadcast wrapper. No socket is involved: a send is judged
// by the bytes it leaves in a connection's write cache and by the event it puts on
// global::queue_write. Both tables and the queue outlive a test, so the fixture resets them before
// and after each one. AddPeer gives a peer's record and its buffer the same address and port,
// which is how Cache finds the bytes again.
constexpr uint32_t kBaseIp = 0x0100000A;  // 10.0.0.1 and up

// Takes the address first, the reverse of pack_port_and_ip; in the key the port sits above the low
// 32 bits, which hold the address.
uint64_t Key(uint32_t ip, uint16_t port) { return net_data::pack_port_and_ip(port, ip); }

// Removes what it returns, so a test drains once and checks the copy. The result of the pop is not
// looked at, so the test must be the queue's only consumer.
std::vector<msg_data> DrainWrites() {
    std::vector<msg_data> out;
    while (!global::queue_write.IsEmpty()) {
        msg_data d;
        global::queue_write.try_wait_pop(d);
        out.push_back(d);
    }
    return out;
}

// A fresh peer table and socket-buffer table per test; the fds are made up
// and never closed (the tables are dropped, not emptied).
class Send : public ::testing::Test {
protected:
    Send() {
        Reset();
        // Must follow Reset, which drops the peer table and the own id stored in it.
        MagicSingleton<PeerNode>::GetInstance()->set_self_id("self");
    }
    ~Send() override { Reset(); }
    static void Reset() {
        MagicSingleton<PeerNode>::DesInstance();
        MagicSingleton<BufferCrol>::DesInstance();
        DrainWrites();
    }
    // A peer record; with a connection it also gets a socket buffer.
    static Node AddPeer(const std::string& id, int32_t fd, uint32_t index) {
        Node n(id);
        // The last octet of the address is the highest byte of the number, so index 1 gives
        // 0x0200000A, which is 10.0.0.2.
        n.public_ip = kBaseIp + (index << 24);
        n.public_port = 40000 + index;
        n.fd = fd;
        EXPECT_TRUE(MagicSingleton<PeerNode>::GetInstance()->add(n));
        // A record with fd 0 or below gets no buffer, so Cache returns an empty string for it; the
        // broadcast test counts on that.
        if (fd > 0) MagicSingleton<BufferCrol>::GetInstance()->add_buffer(n.public_ip, n.public_port, fd);
        return n;
    }
    // Reads the waiting bytes without consuming them, so it can be called repeatedly.
    static std::string Cache(const Node& n) {
        return MagicSingleton<BufferCrol>::GetInstance()->get_write_buffer_queue(Key(n.public_ip, n.public_port));
    }
};

PrintMsgReq Text(const std::string& s) {
    PrintMsgReq m;
    m.set_data(s);
    return m;
}

TEST_F(Send, RecordAndIdFormsFrameIntoTheCacheThenQueueAnEvent) {
    const Node peer = AddPeer("peerA", 101, 1);
    PrintMsgReq msg = Text("hello");
    EXPECT_TRUE(net_com::send_message(peer, msg, net_com::kCompress_True, net_com::kEncrypt_False,
                                      net_com::kPriority_Chain));
    // This form names neither compression nor encryption; the expected second frame shows that
    // both are off.
    EXPECT_TRUE(net_send_message(std::string("peerA"), msg, net_com::kPriority_Control));

    const net_pack first = net_com::frame_message(msg, net_com::kCompress_True, net_com::kEncrypt_False,
                                                  net_com::kPriority_Chain);
    const net_pack second = net_com::frame_message(msg, net_com::kCompress_False, net_com::kEncrypt_False,
                                                   net_com::kPriority_Control);
    // The two frames lie back to back in the order of the calls: the second send appends to the
    // cache and replaces nothing.
    EXPECT_EQ(Cache(peer), Pack::packag_to_str(first) + Pack::packag_to_str(second));
    // The low four bits of the flag hold the priority; the mask leaves the higher bits out of the
    // comparison.
    EXPECT_EQ(first.flag & 0xF, 14u);
    EXPECT_EQ(second.flag & 0xF, 15u);

    const auto events = DrainWrites();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.type, 2);
        EXPECT_EQ(e.fd, 101);
        EXPECT_EQ(e.ip, peer.public_ip);
        EXPECT_EQ(e.port, peer.public_port);
        // The event only says which connection has something to write; the bytes themselves stay
        // in the cache.
        EXPECT_TRUE(e.packet.empty());
    }
}

// True does not mean that anything was sent: a caller cannot tell a dropped message from a queued
// one by the result.
TEST_F(Send, UnknownAndOwnIdsAreDroppedYetTrue) {
    PrintMsgReq msg = Text("x");
    EXPECT_TRUE(net_send_message(std::string("self"), msg, net_com::kPriority_Low));
    EXPECT_TRUE(net_send_message(std::string("nobody"), msg, net_com::kCompress_True, net_com::kEncrypt_False,
                                 net_com::kPriority_Low));
    EXPECT_TRUE(DrainWrites().empty());
    EXPECT_TRUE(MagicSingleton<BufferCrol>::GetInstance()->get_write_buffer_queue(0).empty());
}

TEST_F(Send, AnswerFormUsesThePeerOfTheSocketOrElseTheReceivedConnection) {
    const Node peer = AddPeer("peerA", 101, 1);
    PrintMsgReq msg = Text("answer");

    msg_data via_peer;
    via_peer.fd = 101;  // address fields deliberately off: the peer record wins
    EXPECT_TRUE(net_send_message(via_peer, msg, net_com::kPriority_Chain));
    // The record has no address set, so the answer can only have reached this cache through the
    // peer found by fd 101.
    EXPECT_FALSE(Cache(peer).empty());

    // A connection no peer record holds yet (e.g. during registration).
    msg_data stranger = socket_event(1, 202, kBaseIp + (9u << 24), 5555);
    // The send appends to an existing buffer, so the connection needs one although it has no peer
    // record.
    MagicSingleton<BufferCrol>::GetInstance()->add_buffer(stranger.ip, stranger.port, 202);
    EXPECT_TRUE(net_send_message(stranger, msg, net_com::kPriority_Chain));
    EXPECT_EQ(MagicSingleton<BufferCrol>::GetInstance()->get_write_buffer_queue(Key(stranger.ip, stranger.port)),
              Pack::packag_to_str(net_com::frame_message(msg, net_com::kCompress_False, net_com::kEncrypt_False,
                                                         net_com::kPriority_Chain)));
    const auto events = DrainWrites();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].fd, 202);
}

// The share of records with fd exactly -1 decides; more than a quarter refuses.
TEST_F(Send, BroadcastQuarterRule) {
    struct Case {
        const char* name;
        std::vector<int32_t> fds;
        bool sent;
    };
    std::vector<int32_t> four_of_16(16, 0), five_of_16(16, 0), odd_fds(8, -2);
    for (int i = 0; i < 16; ++i) four_of_16[i] = five_of_16[i] = 100 + i;
    // 4 of 16 is exactly a quarter and still sends, to the 12 others; one more, 5 of 16, tips it
    // over.
    for (int i = 0; i < 4; ++i) four_of_16[i] = -1;
    for (int i = 0; i < 5; ++i) five_of_16[i] = -1;
    // With no fd of -1 the broadcast reports true, although none of these eight records has a
    // connection to frame for.
    odd_fds[0] = 0;
    const std::vector<Case> cases = {
        {"4 of 16 unconnected", four_of_16, true},
        {"5 of 16 unconnected", five_of_16, false},
        {"1 of 1 unconnected", {-1}, false},
        {"1 of 4 unconnected", {-1, 101, 102, 103}, true},
        {"fds -2 and 0 are not unconnected", odd_fds, true},
        {"empty table", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture resets only once per test; peers left from the case before would change the
        // share being measured.
        Reset();
        MagicSingleton<PeerNode>::GetInstance()->set_self_id("self");
        std::vector<Node> peers;
        for (size_t i = 0; i < c.fds.size(); ++i) peers.push_back(AddPeer("peer" + std::to_string(10 + i), c.fds[i], i + 1));
        PrintMsgReq msg = Text("to all");
        EXPECT_EQ(net_com::broadcast_message(msg, net_com::kCompress_False, net_com::kEncrypt_False,
                                             net_com::kPriority_Chain),
                  c.sent);
        size_t framed = 0;
        for (const Node& p : peers) {
            if (Cache(p).empty()) continue;
            ++framed;
            // What arrives is a wrapper from this node carrying the caller's priority.
            net_pack pack;
            const std::string bytes = Cache(p);
            // The first 4 bytes are the length field, which apart_pack does not expect.
            ASSERT_TRUE(Pack::apart_pack(pack, bytes.data() + 4, static_cast<int>(bytes.size() - 4)));
            // The wrapper's own frame is marked 0, where a direct send at kPriority_Chain is
            // marked 14.
            EXPECT_EQ(pack.flag & 0xF, 0u);
            CommonMsg envelope;
            ASSERT_TRUE(envelope.ParseFromString(pack.data));
            EXPECT_EQ(envelope.type(), "BroadcastMsgReq");
        }
        size_t connected = 0;
        for (int32_t fd : c.fds) connected += fd > 0 ? 1 : 0;
        // A refused broadcast must leave every cache untouched: with 5 of 16 unconnected, the 11
        // connected peers get nothing either.
        EXPECT_EQ(framed, c.sent ? connected : 0u);
    }
}

// Records the inner messages the shared dispatcher hands to a handler.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<msg_data> records;
    // The condition is tested before sleeping, so a record that came before the call is not
    // missed; false means none came within 10 seconds.
    bool Wait() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, [&] { return !records.empty(); });
    }
};

TEST_F(Send, ReceivedWrapperIsHandledAsIfDirectAndAnswersGoBackOverItsConnection) {
    auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
    dispatcher->registerAll();
    dispatcher->set_registration_check([](const msg_data&) { return true; });
    ASSERT_FALSE(dispatcher->routes("BroadcastMsgReq").empty());

    Seen seen;
    dispatcher->net_registerCallback<PrintMsgReq>([&](const std::shared_ptr<PrintMsgReq>& msg, const msg_data& from) {
        PrintMsgReq echo = Text("re: " + msg->data());
        // The answer goes out before the record is noted, so once Wait returns true it is already
        // in the cache for the check below.
        net_send_message(from, echo, net_com::kPriority_Chain);
        std::lock_guard<std::mutex> lock(seen.m);
        seen.records.push_back(from);
        seen.cv.notify_all();
        return 0;
    });

    // No peer record holds fd 303, so the handler's answer has to fall back on the connection's
    // own address and port.
    msg_data wrapper_conn = socket_event(1, 303, kBaseIp + (7u << 24), 6000);
    MagicSingleton<BufferCrol>::GetInstance()->add_buffer(wrapper_conn.ip, wrapper_conn.port, 303);

    PrintMsgReq inner = Text("hi");
    CommonMsg envelope;
    Pack::InitCommonMsg(envelope, inner, 0, 0);
    auto wrapper = std::make_shared<BroadcastMsgReq>(
        net_com::broadcast_wrapper(envelope.SerializeAsString(), net_com::kPriority_Chain));
    EXPECT_EQ(handleBroadcastMsgReq(wrapper, wrapper_conn), 0);
    ASSERT_TRUE(seen.Wait());
    EXPECT_EQ(seen.records[0].fd, 303);
    // The wrapper's mark counts no higher than the carried type's own.
    EXPECT_EQ(seen.records[0].frame.flag, 0u);
    const std::string answer =
        MagicSingleton<BufferCrol>::GetInstance()->get_write_buffer_queue(Key(wrapper_conn.ip, wrapper_conn.port));
    // The text can be searched for in the raw frame only because this send form does not compress
    // or encrypt.
    EXPECT_NE(answer.find("re: hi"), std::string::npos);

    // A wrapper around a wrapper, and a wrapper around garbage.
    CommonMsg outer;
    // The envelope now carries the first wrapper itself, so unwrapping it yields another
    // broadcast, which is refused with a code of its own.
    Pack::InitCommonMsg(outer, *wrapper, 0, 0);
    auto nested = std::make_shared<BroadcastMsgReq>(net_com::broadcast_wrapper(outer.SerializeAsString(),
                                                                               net_com::kPriority_Chain));
    EXPECT_EQ(handleBroadcastMsgReq(nested, wrapper_conn), ProtobufDispatcher::kNestedBroadcast);
    // Both bytes have the continuation bit set, so they form an unfinished varint and cannot parse
    // as an envelope.
    auto garbage = std::make_shared<BroadcastMsgReq>(net_com::broadcast_wrapper("\xff\xff", net_com::kPriority_Low));
    EXPECT_LT(handleBroadcastMsgReq(garbage, wrapper_conn), 0);
    DrainWrites();
}

}  // namespace
