// The node's peer-to-peer network: start-up, the facade through which the
// chain code asks about the node itself and its peers (copies of the peer
// table, taken in one hold of its lock), and the send forms every subsystem
// talks to other nodes through.
//
// Sending is asynchronous: a send frames the message, appends the bytes to
// the connection's send cache and queues a write event; it never waits for
// the bytes to leave and never learns whether they did. A message for an id
// or address without a connection is framed and dropped at the send cache.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/magic_singleton.h"
#include "net.pb.h"
#include "net/global.h"
#include "net/pack.h"
#include "net/peer_node.h"

namespace net_com {

// Starts the network once the chain service runs: SIGPIPE ignored,
// handlers registered, own address settled (detected and written into
// config.json when it is empty), own record filled, threads started, the
// listening socket opened. False ends the start-up.
bool net_init();

// Whether a frame's connection counts as registered: it is authenticated
// as a peer (a registration was verified and bound on it). The
// dispatcher's gate.
bool connection_registered(const msg_data& data);

// Announces the own height to the peers (net/net_announce.cpp).
void SendNodeHeightChanged();

// Registration, node lists and heartbeat.
// Connects to the node and sends it a signed RegisterNodeReq: 0, or -1
// already connected, -3 own id invalid, -4 no default account, -5 the
// default account is not the own id, -6 signing failed, -7 no connection
// (connect_timeout_ms bounds the connect's wait).
int SendRegisterNodeReq(Node& dest, std::string& msg_id, bool is_get_nodelist, int connect_timeout_ms = 3000);
// Asks a peer for its connected peers: 1 when sent, 0 when the own table
// is empty (nothing sent).
int SendSyncNodeReq(const Node& dest, std::string& msg_id);
// One heartbeat pass: every peer's counter drops by one; a peer still
// above 0 is pinged, the others are deleted.
void DealHeart();
bool SendPingReq(const Node& dest);
bool SendPongReq(const Node& dest);

// Send options. Every caller passes all three.
enum Compress : uint8_t { kCompress_False = 0, kCompress_True = 1 };
enum Encrypt : uint8_t { kEncrypt_False = 0 };  // nothing is ever encrypted
// The low four bits of the frame flag; receivers serve higher values first.
enum Priority : uint8_t {
    kPriority_Low = 0,       // block broadcast, relays, test traffic
    kPriority_Chain = 14,    // chain, synchronisation and query traffic
    kPriority_Control = 15,  // network control
};

// Appends the bytes to the send cache of the record's connection (keyed by
// public_ip and public_port) and queues a write event for its fd. True.
bool send_one_message(const Node& to, const std::string& bytes, signed char priority);
bool send_one_message(const Node& to, const net_pack& pack);
// The same for the connection a received message came in on.
bool send_one_message(const msg_data& to, const net_pack& pack);

// One framing of a message: envelope (compressed when asked and shorter),
// then frame with the priority.
template <typename T>
net_pack frame_message(T& msg, Compress compress, Encrypt encrypt, Priority priority) {
    CommonMsg envelope;
    Pack::InitCommonMsg(envelope, msg, encrypt, compress);
    net_pack pack;
    Pack::common_msg_to_pack(envelope, static_cast<signed char>(priority), pack);
    return pack;
}

// Record form: to the connection of a peer record.
template <typename T>
bool send_message(const Node& to, T& msg, Compress compress, Encrypt encrypt, Priority priority) {
    return send_one_message(to, frame_message(msg, compress, encrypt, priority));
}

// Id form: to the peer of that id; an id not in the table gets a record
// without connection, so the frame is dropped. True.
template <typename T>
bool send_message(const std::string& id, T& msg, Compress compress, Encrypt encrypt, Priority priority) {
    Node node;
    if (!MagicSingleton<PeerNode>::GetInstance()->find_node(id, node)) node = Node(id);
    return send_message(node, msg, compress, encrypt, priority);
}

// Answer form: back over the connection a message came in on, through the
// peer record holding that socket when there is one.
template <typename T>
bool send_message(const msg_data& from, T& msg, Compress compress, Encrypt encrypt, Priority priority) {
    Node node;
    if (MagicSingleton<PeerNode>::GetInstance()->find_node_by_fd(from.fd, node)) {
        return send_message(node, msg, compress, encrypt, priority);
    }
    send_one_message(from, frame_message(msg, compress, encrypt, priority));
    return true;
}

// The gate of both broadcasts over a copy of the peer table: false, with
// the reason logged, when it is empty or more than a quarter of its
// records have no connection (fd -1).
bool broadcast_allowed(const std::vector<Node>& peers);

// Wraps the envelope of a message for a BroadcastMsgReq from this node.
BroadcastMsgReq broadcast_wrapper(const std::string& envelope, Priority priority);
// Sends the wrapper to every peer record but the own one. False, sending
// nothing, when broadcast_allowed refuses.
bool broadcast_wrapped(BroadcastMsgReq& wrapper);

// Sends the message, wrapped in a BroadcastMsgReq, to every direct peer.
template <typename T>
bool broadcast_message(T& msg, Compress compress, Encrypt encrypt, Priority priority) {
    CommonMsg envelope;
    Pack::InitCommonMsg(envelope, msg, encrypt, compress);
    BroadcastMsgReq wrapper = broadcast_wrapper(envelope.SerializeAsString(), priority);
    return broadcast_wrapped(wrapper);
}

}  // namespace net_com

// The net answer form: compress 0, encrypt 0.
template <typename T>
bool net_send_message(const msg_data& from, const T& msg, net_com::Priority priority) {
    return net_com::send_message(from, msg, net_com::kCompress_False, net_com::kEncrypt_False,
                                 priority);
}
// The net id forms.
template <typename T>
bool net_send_message(const std::string& id, const T& msg, net_com::Priority priority) {
    return net_com::send_message(id, msg, net_com::kCompress_False, net_com::kEncrypt_False,
                                 priority);
}
template <typename T>
bool net_send_message(const std::string& id, const T& msg, net_com::Compress compress, net_com::Encrypt encrypt,
                      net_com::Priority priority) {
    return net_com::send_message(id, msg, compress, encrypt, priority);
}

// Unwraps a received BroadcastMsgReq and dispatches the carried envelope as
// if it had come in directly on the same connection; the dispatcher's code.
// A wrapper carrying another wrapper is refused.
int handleBroadcastMsgReq(const std::shared_ptr<BroadcastMsgReq>& msg, const msg_data& from);

std::string net_get_self_node_id();
Node net_get_self_node();
std::vector<std::string> net_get_node_ids();
// Share of peer records with an open socket; 0 for an empty table.
double net_get_connected_percent();
std::vector<Node> net_get_public_node();
std::vector<Node> net_get_all_public_node();
std::map<std::string, std::string> net_get_node_ids_and_base58address();
// The id of the first record (in id order) whose public address, written
// as dotted text, is exactly ip; empty when none.
std::string net_get_ID_by_ip(std::string ip);
