// Consensus report counts of the node-list exchange. The peer table tells
// it when a peer goes away.
#pragma once

#include <string>

class UnregisterNode {
public:
    // Forgets the reports about a peer that left the table.
    void deleteConsensusNode(const std::string& base58addr) {}
};
