/*
 * Exercises the peer table together with the socket buffer table: adding, finding, connecting,
 * renaming and deleting peers, and what happens to their sockets and buffers. A connection is tied
 * together by its descriptor and by a key packed from port and address, and deletion has to keep
 * record, buffer and socket in step. Most tests use a PeerNode of their own, but the buffer table,
 * the chain height callback and the PeerNode behind the net_get_ functions are shared by the whole
 * process. Tests therefore remove what they put there, or later ones would start from leftovers.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/magic_singleton.h"
#include "net/net_api.h"
#include "net/net_tcp.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"
#include "utils/accounts/base58.h"
#include "net_test_util.h"

using nettest::Listener;

namespace {

using nettest::Buffers;
using nettest::IsOpen;

// The address is in network byte order, as inet_addr returns it, while the port is in host order.
// The defaults give a record without a socket, since -1 means not connected.
Node Record(const std::string& id, int fd = -1, uint32_t ip = 0, uint32_t port = 0) {
    Node n(id);
    n.fd = fd;
    n.public_ip = ip;
    n.public_port = port;
    return n;
}

}  // namespace

TEST(NodeRecord, DefaultTextAndTables) {
    EXPECT_EQ(Node().info_str(),
              "  ip(0.0.0.0)  port(0)  ip_l(0.0.0.0)  port_l(0)  kind(0)  fd(-1)  base58()  heart_probes(3)"
              "  height( 0 )  name()  version()\n");
    Node n("abc");
    n.public_ip = inet_addr("10.0.0.9");
    n.public_port = 41000;
    n.conn_kind = kConnInbound;
    n.fd = 12;
    n.set_height(77);
    n.heart_probes = 1;
    EXPECT_EQ(n.info_str(),
              "  ip(10.0.0.9)  port(41000)  ip_l(0.0.0.0)  port_l(0)  kind(2)  fd(12)  base58(abc)  heart_probes(1)"
              "  height( 77 )  name()  version()\n");
    // Equality ignores address, port, descriptor, height and heartbeat count, which all differ
    // here.
    EXPECT_TRUE(n == Node("abc"));
    EXPECT_TRUE(n.is_connected());
    // The count returns to 3, the same value a new record shows in the first text above.
    n.ResetHeart();
    EXPECT_EQ(n.heart_probes, 3);

    PeerNode table;
    const std::string dashes(108, '-');
    EXPECT_EQ(table.nodelist_info({}), "\n" + dashes + "\n" + dashes + "\nPeerNode size is: 0\n");
    EXPECT_EQ(table.nodelist_info({n}), "\n" + dashes + "\n" + n.info_str() + dashes + "\nPeerNode size is: 1\n");
}

TEST(PeerTable, AddRefusesEmptyBadNameAndPresentIds) {
    PeerNode table;
    EXPECT_FALSE(table.add(Record("")));
    Node long_name = Record("B");
    // One character over the limit: 46 is refused here and 45 is accepted below.
    long_name.name = std::string(46, 'n');
    EXPECT_FALSE(table.add(long_name));
    Node bad_logo = Record("C");
    bad_logo.logo = "not a url";
    EXPECT_FALSE(table.add(bad_logo));
    EXPECT_EQ(table.get_nodelist_size(), 0u);

    Node fine = Record("A");
    fine.name = std::string(45, 'n');
    EXPECT_TRUE(table.add(fine));
    // Same id, different descriptor. add must leave the stored record alone, so its fd still reads
    // -1, while add_or_update replaces it and the fd becomes 7.
    Node again = Record("A", 7);
    EXPECT_FALSE(table.add(again));
    Node found;
    ASSERT_TRUE(table.find_node("A", found));
    EXPECT_EQ(found.fd, -1);
    EXPECT_TRUE(table.add_or_update(again));
    ASSERT_TRUE(table.find_node("A", found));
    EXPECT_EQ(found.fd, 7);

    // update changes only records that are present; an unknown id is refused and not inserted.
    EXPECT_FALSE(table.update(Record("Z")));
    EXPECT_FALSE(table.find_node("Z", found));
    EXPECT_EQ(table.get_nodelist_size(), 1u);
}

TEST(PeerTable, ListsInIdOrderAndFindsBySocket) {
    PeerNode table;
    // Inserted out of order on purpose: the list comes back sorted by byte value, which puts the
    // upper-case "B" before "a".
    for (const char* id : {"c", "B", "a", "b"}) table.add(Record(id));
    Node with_fd = Record("b", 33);
    table.update(with_fd);
    std::vector<std::string> ids;
    for (const auto& n : table.get_nodelist(kNodeTypePublic)) ids.push_back(n.base58address);
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b", "c"}));
    // With the second argument true only records holding a socket are listed, here just "b" with
    // descriptor 33.
    EXPECT_EQ(table.get_nodelist(kNodeTypeAll, true).size(), 1u);
    // The map form merges into what the caller passes: existing marks keep their values, even "x",
    // which is no peer, and a newly listed id is added as false.
    std::map<std::string, bool> marks{{"x", true}, {"a", true}};
    table.get_nodelist(marks, kNodeTypeAll, true);
    EXPECT_EQ(marks, (std::map<std::string, bool>{{"x", true}, {"a", true}, {"b", false}}));
    Node found;
    ASSERT_TRUE(table.find_node_by_fd(33, found));
    EXPECT_EQ(found.base58address, "b");
    EXPECT_FALSE(table.find_node_by_fd(34, found));
}

TEST(PeerTable, DeletingClosesSocketsAndDropsBuffers) {
    PeerNode table;
    const uint32_t ip = inet_addr("10.9.0.1");
    // Socket pairs give real descriptors without any network, so IsOpen can tell whether the table
    // closed them.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

    // A socket that no record holds: its buffer goes and it is closed.
    ASSERT_TRUE(Buffers()->add_buffer(ip, 4001, pair[0]));
    table.add(Record("kept"));
    table.delete_by_fd(pair[0]);
    EXPECT_FALSE(Buffers()->is_exists(ip, 4001));
    EXPECT_FALSE(IsOpen(pair[0]));
    EXPECT_EQ(table.get_nodelist_size(), 1u);

    // A scan's finding whose connection went meanwhile: its descriptor
    // number now belongs to another socket, which stays open.
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    // The key and the descriptor must belong together before anything is deleted. Port 4001 has no
    // buffer any more, and the buffer of port 4004 in the second call belongs to other[1], not to
    // other[0], so neither call may close a socket.
    table.delete_connection(net_data::pack_port_and_ip(4001, ip), other[0]);
    ASSERT_TRUE(Buffers()->add_buffer(ip, 4004, other[1]));
    table.delete_connection(net_data::pack_port_and_ip(4004, ip), other[0]);
    EXPECT_TRUE(IsOpen(other[0]));
    EXPECT_TRUE(IsOpen(other[1]));
    // Still its own: it goes.
    table.delete_connection(net_data::pack_port_and_ip(4004, ip), other[1]);
    EXPECT_FALSE(Buffers()->is_exists(ip, 4004));
    EXPECT_FALSE(IsOpen(other[1]));
    close(other[0]);

    // A record's socket: record, buffer and socket go.
    ASSERT_TRUE(Buffers()->add_buffer(ip, 4002, pair[1]));
    table.add(Record("peer", pair[1], ip, 4002));
    table.delete_by_fd(pair[1]);
    EXPECT_FALSE(Buffers()->is_exists(ip, 4002));
    EXPECT_FALSE(IsOpen(pair[1]));
    Node found;
    EXPECT_FALSE(table.find_node("peer", found));

    // delete_node of a record without socket still drops its buffer.
    ASSERT_TRUE(Buffers()->add_buffer(ip, 4003, 999));
    // With fd at -1, the address and port are the only link from this record to its buffer.
    table.add(Record("nofd", -1, ip, 4003));
    table.delete_node("nofd");
    EXPECT_FALSE(Buffers()->is_exists(ip, 4003));
    table.delete_node("absent");
    EXPECT_EQ(table.get_nodelist_size(), 1u);

    // disconnect_node closes but leaves record and fd.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_TRUE(Buffers()->add_buffer(ip, 4004, pair[0]));
    Node rec = Record("kept", pair[0], ip, 4004);
    // The table's record gets the same descriptor as rec, so both the caller's copy and the stored
    // record refer to the connection being closed.
    table.update(rec);
    EXPECT_EQ(table.disconnect_node(rec), 0);
    EXPECT_EQ(rec.fd, pair[0]);
    EXPECT_FALSE(IsOpen(pair[0]));
    EXPECT_FALSE(Buffers()->is_exists(ip, 4004));
    ASSERT_TRUE(table.find_node("kept", found));
    Node none = Record("x");
    EXPECT_EQ(table.disconnect_node(none), -1);
    close(pair[1]);
}

TEST(PeerTable, ConnectNodeOpensAndKeysTheConnection) {
    PeerNode table;
    Node busy = Record("busy", 5);
    // A record that already has a socket is refused before anything is changed, so its connection
    // kind stays kConnNone.
    EXPECT_EQ(table.connect_node(busy), -1);
    EXPECT_EQ(busy.conn_kind, kConnNone);

    // The kernel completes connections into the backlog, so connect succeeds although nobody
    // accepts.
    Listener listener(16);
    Node peer("peer");
    peer.public_ip = inet_addr("127.0.0.1");
    // connect_node dials public_ip at local_port; public_port is an output.
    peer.local_port = listener.port;
    ASSERT_EQ(table.connect_node(peer), 0);
    ASSERT_GT(peer.fd, 0);
    EXPECT_EQ(peer.conn_kind, kConnOutbound);
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    getsockname(peer.fd, reinterpret_cast<sockaddr*>(&local), &len);
    // After connecting, public_port holds the port of this side's end of the socket, not the
    // listener's. Together with public_ip it is the key of the buffer, so later lookups and
    // disconnect_node depend on it.
    EXPECT_EQ(peer.public_port, ntohs(local.sin_port));
    EXPECT_TRUE(Buffers()->is_exists(peer.public_ip, static_cast<uint16_t>(peer.public_port)));
    EXPECT_EQ(table.disconnect_node(peer), 0);

    // Nothing listens: -2, the kind is set and no socket is kept.
    Node gone("gone");
    gone.public_ip = inet_addr("127.0.0.1");
    // The temporary Listener is destroyed at the end of this statement, which leaves a port number
    // with nothing behind it.
    gone.local_port = Listener(1).port;  // closed again at once
    EXPECT_EQ(table.connect_node(gone), -2);
    EXPECT_EQ(gone.conn_kind, kConnOutbound);
    EXPECT_EQ(gone.fd, -1);
}

TEST(PeerTable, ConnectNodeRefusesAnAddressAtItsConnectionLimit) {
    PeerNode table;
    Listener listener(16);
    const uint32_t ip = inet_addr("127.0.0.1");
    // Fills the address up to its limit with made-up ports and descriptor numbers; no sockets are
    // needed because the entries are what counts.
    for (size_t i = 0; i < net_com::kMaxConnectionsPerIp; ++i)
        ASSERT_TRUE(Buffers()->add_buffer(ip, static_cast<uint16_t>(100 + i), 900 + static_cast<int>(i)));
    Node peer("peer");
    peer.public_ip = ip;
    peer.local_port = listener.port;
    // The listener would accept this connection into its backlog, so -2 comes from the limit and
    // not from a refused connect.
    EXPECT_EQ(table.connect_node(peer), -2);
    EXPECT_EQ(peer.fd, -1);
    for (size_t i = 0; i < net_com::kMaxConnectionsPerIp; ++i)
        Buffers()->delete_buffer(ip, static_cast<uint16_t>(100 + i));
}

TEST(PeerTable, KeyChangeMovesTheRecordWithItsConnection) {
    PeerNode table;
    const uint32_t ip = inet_addr("10.9.0.2");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The table is keyed by the addresses derived from these keys, whereas update_base58Addr takes
    // the raw keys and derives the ids itself.
    const std::string a = GetBase58Addr("key-a"), b = GetBase58Addr("key-b"), c = GetBase58Addr("key-c");
    const uint64_t key = net_data::pack_port_and_ip(uint16_t{5001}, ip);
    ASSERT_TRUE(Buffers()->add_buffer(key, pair[0]));
    Buffers()->set_authenticated_id(key, a);
    Node rec = Record(a, pair[0], ip, 5001);
    rec.height = 9;
    ASSERT_TRUE(table.add(rec));
    ASSERT_TRUE(table.add(Record(c)));

    // Each failure has its own code: -1 for an empty key, -2 when no record has the old id, and
    // -3, further down, when the new id is already taken.
    EXPECT_EQ(table.update_base58Addr("", "key-b"), -1);
    EXPECT_EQ(table.update_base58Addr("key-x", "key-b"), -2);
    EXPECT_EQ(table.update_base58Addr("key-a", "key-b"), 0);
    Node moved;
    EXPECT_FALSE(table.find_node(a, moved));
    ASSERT_TRUE(table.find_node(b, moved));
    EXPECT_EQ(moved.fd, pair[0]);
    EXPECT_EQ(moved.identity, "key-b");
    EXPECT_EQ(moved.height, 9u);
    EXPECT_TRUE(IsOpen(pair[0]));
    EXPECT_TRUE(Buffers()->is_exists(key));
    // The authenticated id on the connection moves with the record; otherwise the buffer would
    // still name the old id.
    EXPECT_EQ(Buffers()->get_authenticated_id(key), b);

    // The new id is taken: nothing changes.
    EXPECT_EQ(table.update_base58Addr("key-b", "key-c"), -3);
    ASSERT_TRUE(table.find_node(b, moved));
    EXPECT_EQ(moved.fd, pair[0]);
    ASSERT_TRUE(table.find_node(c, moved));
    EXPECT_EQ(moved.fd, -1);
    EXPECT_TRUE(IsOpen(pair[0]));
    EXPECT_TRUE(Buffers()->is_exists(key));
    EXPECT_EQ(table.get_nodelist_size(), 2u);

    table.delete_by_fd(pair[0]);
    close(pair[1]);
}

TEST(PeerTable, OwnHeightComesFromTheChainCallback) {
    PeerNode table;
    // A null callback clears the registration, so the test starts without one whatever ran before.
    net_callback::register_chain_height_callback(nullptr);
    table.set_self_height(4);
    table.set_self_height();  // no callback: unchanged
    EXPECT_EQ(table.get_self_node().height, 4u);
    // The callback writes 99 but reports failure with -1, so the value must be discarded and the
    // height stays 4.
    net_callback::register_chain_height_callback([](unsigned& h) {
        h = 99;
        return -1;
    });
    EXPECT_EQ(table.get_self_chain_height_newest(), 4u);
    net_callback::register_chain_height_callback([](unsigned& h) {
        h = 12;
        return 0;
    });
    EXPECT_EQ(table.get_self_chain_height_newest(), 12u);
    // The registration outlives this table, so it is cleared again for the tests that follow.
    net_callback::register_chain_height_callback(nullptr);
}

TEST(NetFacade, ReadsThePeerTableAsCopies) {
    // The net_get_ functions read this shared instance, so the checks for empty results hold only
    // if no earlier test left a record in it.
    auto table = MagicSingleton<PeerNode>::GetInstance();
    EXPECT_TRUE(net_get_node_ids().empty());
    EXPECT_TRUE(net_get_public_node().empty());
    EXPECT_TRUE(net_get_node_ids_and_base58address().empty());
    EXPECT_EQ(net_get_connected_percent(), 0.0);
    EXPECT_EQ(net_get_ID_by_ip("10.0.0.1"), "");
    table->set_self_id("self");
    EXPECT_EQ(net_get_self_node_id(), "self");
    EXPECT_EQ(net_get_self_node().base58address, "self");

    table->add(Record("d", -1, inet_addr("10.0.0.1")));
    table->add(Record("c", 40, inet_addr("10.0.0.1")));
    table->add(Record("b", -1, inet_addr("10.0.0.2")));
    table->add(Record("a", 0, inet_addr("10.0.0.3")));
    // One of four records counts as connected: "c" with descriptor 40. Descriptor 0 on "a" does
    // not count, so connected means greater than zero.
    EXPECT_DOUBLE_EQ(net_get_connected_percent(), 0.25);
    auto connected = net_get_public_node();
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].base58address, "c");
    EXPECT_EQ(net_get_all_public_node().size(), 4u);
    EXPECT_EQ(net_get_node_ids(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(net_get_node_ids_and_base58address().at("b"), "b");
    // Both "c" and "d" have this address. "c" is returned, being first in id order and also the
    // one with a socket.
    EXPECT_EQ(net_get_ID_by_ip("10.0.0.1"), "c");
    // The lookup does not match another spelling of an address, even when the octet has the same
    // value.
    EXPECT_EQ(net_get_ID_by_ip("10.0.0.01"), "");
    for (const char* id : {"a", "b", "c", "d"}) {
        Node n;
        table->find_node(id, n);
        // Descriptors 40 and 0 were never opened by this test, so they are cleared before
        // delete_node sees them.
        n.fd = -1;  // nothing to close
        table->update(n);
        table->delete_node(id);
    }
}

TEST(RegistrationGate, AuthenticatedConnectionOrPeerSocketCounts) {
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    const uint32_t ip = inet_addr("10.9.0.3");
    // The frame names descriptor 61 and the address and port, and the gate is asked about it in
    // three states: no buffer, a buffer without an id, and a buffer with an authenticated id. Only
    // the last one counts as registered.
    msg_data frame = socket_event(1, 61, ip, 6001);
    EXPECT_FALSE(net_com::connection_registered(frame));  // no buffer, no record
    ASSERT_TRUE(buffers->add_buffer(ip, 6001, 61));
    EXPECT_FALSE(net_com::connection_registered(frame));
    ASSERT_TRUE(buffers->set_authenticated_id(net_data::pack_port_and_ip(uint16_t{6001}, ip), "peer-x"));
    EXPECT_TRUE(net_com::connection_registered(frame));
    buffers->delete_buffer(ip, 6001);
    // An id cannot be attached once the buffer is gone, and the call reports that by returning
    // false.
    EXPECT_FALSE(buffers->set_authenticated_id(net_data::pack_port_and_ip(uint16_t{6001}, ip), "peer-x"));

    // A peer record holding the socket does not make its connection
    // registered: only a verified registration does.
    auto table = MagicSingleton<PeerNode>::GetInstance();
    ASSERT_TRUE(table->add(Record("gate-peer", 62, ip, 6002)));
    EXPECT_FALSE(net_com::connection_registered(socket_event(1, 62, ip, 6002)));
    EXPECT_FALSE(net_com::connection_registered(socket_event(1, 63, ip, 6003)));
    // 62 is only a number here, so the record gives it up before it is deleted from the shared
    // table.
    Node rec = Record("gate-peer", -1, ip, 6002);
    table->update(rec);
    table->delete_node("gate-peer");
}
