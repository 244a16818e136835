// The network's own control handlers: registration (a node proves its id by
// signing its address with its default account), node lists and the
// heartbeat. All run on the net pool; control handlers return 0 or a
// negative code per failed check and never answer a failed check.
//
// A connection is authenticated as node X once X's registration signature
// has been verified on it and X's record is bound to it, whichever side
// opened it, and only while no connection from another address speaks for
// X; heartbeat messages are applied only on a connection authenticated as
// the peer they name. The proof is a fixed signature that node lists hand
// out, so it is a claim: what it can win is only what a peer may do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net.pb.h"
#include "net/global.h"
#include "net/peer_node.h"

// A registration of an id whose record still holds another live connection
// is refused: the live connection is never evicted.
inline constexpr int kRegisterLiveConnection = -13;
// A registration of an id authenticated on a connection from another
// address is refused: an identity speaks from one address at a time.
inline constexpr int kRegisterIdentityElsewhere = -14;
// VerifyRegisterNode: the answering id speaks from another address.
inline constexpr int kVerifyIdentityElsewhere = -10;

int handleRegisterNodeReq(const std::shared_ptr<RegisterNodeReq>& msg, const msg_data& from);
// Files the answer (with the connection's address, port and descriptor)
// for the registration pass waiting on it. Always 0.
int handleRegisterNodeAck(const std::shared_ptr<RegisterNodeAck>& msg, const msg_data& from);
// Checks the answering node's own entry that arrived over the connection
// (from_ip, from_port) and records it as an outbound peer: 0, or -2 to -10.
int VerifyRegisterNode(const NodeInfo& nodeinfo, uint32_t& from_ip, uint32_t& from_port);

int handleSyncNodeReq(const std::shared_ptr<SyncNodeReq>& msg, const msg_data& from);
// Files the answer for the node-list pass, its ids naming the peer of the
// connection it came in on. Always 0.
int handleSyncNodeAck(const std::shared_ptr<SyncNodeAck>& msg, const msg_data& from);

int handlePingReq(const std::shared_ptr<PingReq>& msg, const msg_data& from);
int handlePongReq(const std::shared_ptr<PongReq>& msg, const msg_data& from);

// Signs the own id with the default account: 0, -1 no default account, -2
// the default account is not that id, -3 signing failed.
int SignOwnId(const std::string& self_id, std::string& identity, std::string& sign);
// A node's entry in a registration answer.
NodeInfo RegisterEntry(const Node& node);
// The id the connection of a received message is authenticated as; empty
// when none.
std::string AuthenticatedPeer(const msg_data& from);
