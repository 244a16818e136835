/*
 * Thins a peer list in one pass over a set of seen addresses.
 */
#include "ca/blocks/peer_voices.h"

std::vector<Node> OneVoicePerAddress(const std::vector<Node>& peers)
{
    std::vector<Node> out;
    out.reserve(peers.size());
    std::set<uint32_t> seen;
    for (const Node& peer : peers)
    {
        // Testing the connection first keeps an unconnected record from claiming an address.
        if (peer.is_connected() && !seen.insert(peer.public_ip).second) continue;
        out.push_back(peer);
    }
    return out;
}
