// The node's peer-to-peer network: start-up, and the facade through which
// the chain code asks about the node itself and its peers (copies of the
// peer table, taken in one hold of its lock).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "net/global.h"
#include "net/peer_node.h"

namespace net_com {

// Starts the network once the chain service runs: SIGPIPE ignored,
// handlers registered, own address settled (detected and written into
// config.json when it is empty), own record filled, threads started, the
// listening socket opened. False ends the start-up.
bool net_init();

// Whether a frame's connection counts as registered: it is authenticated
// as a peer, or a peer record holds its socket. The dispatcher's gate.
bool connection_registered(const msg_data& data);

// Announces the own height to the peers.
void SendNodeHeightChanged();

}  // namespace net_com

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
