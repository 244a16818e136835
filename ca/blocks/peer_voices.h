// One voice per remote address. Anyone can open many identities, but each
// lives at a remote address it cannot forge on a TCP connection; every
// tally and quorum that chain decisions rest on counts an address once.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "net/peer_node.h"

// The peers whose answers may count: of the connected records, the first of
// each remote address in the list's order; records without a connection
// are kept as they are (nothing they could say reaches this node).
std::vector<Node> OneVoicePerAddress(const std::vector<Node>& peers);
