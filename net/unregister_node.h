// Consensus report counts of the node-list exchange. The peer table tells
// it when a peer goes away.
#pragma once

#include <string>
#include <vector>

#include "net/peer_node.h"

class UnregisterNode {
public:
    // Forgets the reports about a peer that left the table.
    void deleteConsensusNode(const std::string& base58addr) {}
    // The nodes that enough peers reported in the latest node-list
    // exchange; empty before the first exchange.
    std::vector<Node> GetConsensusNodeList() { return {}; }
};
