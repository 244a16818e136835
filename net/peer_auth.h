// Who sent a received message: the peer id its connection is authenticated
// as (a registration signature of that peer was verified on it), and the
// rule by which answers of many peers are filed in an answer wait. Handlers
// that act on a node id named in a message, or that file answers, go
// through these checks.
#pragma once

#include <string>

#include <google/protobuf/message.h>

#include "net/global.h"

class GlobalDataManager;

namespace net_com {

// The id the frame's connection is authenticated as; empty when none.
std::string authenticated_peer(const msg_data& from);
// Whether the frame's connection is authenticated as exactly this id
// (never for an empty id).
bool authenticated_as(const msg_data& from, const std::string& id);
// The authenticated id when the peer table holds that peer; empty when the
// connection is not authenticated or its peer has left the table.
std::string registered_peer(const msg_data& from);

// The remote address of the frame's connection as dotted text: the unit
// in which tallies count voices (one per address).
std::string remote_address(const msg_data& from);

// Files an answer, serialized, in a wait opened for asked peers,
// attributed to the registered peer of the answer's connection and charged
// to that connection's intake budget until the wait's answers are dropped.
// False, filing nothing, when the connection has no registered peer, the
// wait is not open, the peer was not asked or has answered already (all
// read before the answer is serialized), or the connection has no room for
// the serialized copy beside the parsed one.
bool add_peer_answer(GlobalDataManager* registry, const msg_data& from, const std::string& wait_id,
                     const google::protobuf::Message& answer);

}  // namespace net_com
