// Height and address announcements between peers. A node tells every peer
// its chain height whenever it refreshes it, and a receiver stores the
// height in that peer's record; a node whose default account (and so its
// id) changed tells its peers, and a receiver moves that peer's record to
// the new id. Both are signed, and a receiver applies one only when the
// signatures verify and it arrived on a connection authenticated as the
// peer it names. net_com::SendNodeHeightChanged (declared in net_api.h)
// is the sender of heights.
#pragma once

#include <memory>

#include "net.pb.h"
#include "net/global.h"

// Announces the own height to every peer (net_com::SendNodeHeightChanged).
void net_send_node_height_changed();

// The text a height announcement signs (as its SHA-256 hex): the id, "_"
// and the decimal height.
std::string node_height_message(const std::string& id, uint32_t height);

// Net-map handler of NodeHeightChangedReq: stores the height in the record
// of `id`, changing no other field. 0, also when the id has no record; -1
// the key's address is not `id`, -2 the key does not load, -3 the
// signature does not verify, -4 not on a connection authenticated as `id`.
int handleNodeHeightChangedReq(const std::shared_ptr<NodeHeightChangedReq>& msg, const msg_data& from);

// Net-map handler of NodeBase58AddrChangedReq: moves the record of the old
// id to the new one. -1/-3 the old/new key does not load, -2/-4 the old/new
// key's signature (over the new/old address) does not verify, -5 not on a
// connection authenticated as the old id; otherwise the result of
// PeerNode::update_base58Addr (0 moved, -2 old id unknown, ...).
int handleNodeBase58AddrChangedReq(const std::shared_ptr<NodeBase58AddrChangedReq>& msg, const msg_data& from);
