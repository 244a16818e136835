// UnregisterNode: how a node finds its peers, and the consensus node list.
// Three passes, all run on the node-list threads:
//   StartRegisterNode  register with the seed servers, then with the peers
//                      they name;
//   StartSyncNode      ask every connected peer for its connected peers,
//                      tally how many peers report each node, then register
//                      with the new ones;
//   Register           register with candidates, one per IPv4 address, at
//                      most kMaxDialsPerPass, dialled in parallel.
// The consensus node list is taken from the latest tally. One instance per
// process (MagicSingleton<UnregisterNode>). Lock order: the peer table's
// lock before the consensus lock; nothing here calls into the peer table
// while holding the consensus lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "net.pb.h"
#include "net/peer_node.h"

class UnregisterNode {
    friend struct CacheDump;  // the developer console's cache report
public:
    // One entry per node id.
    struct NodeCompare {
        bool operator()(const Node& a, const Node& b) const { return a.base58address < b.base58address; }
    };
    using Tally = std::map<Node, int, NodeCompare>;
    // Candidates by IPv4 address (network byte order); the first one of an
    // address wins.
    using Candidates = std::map<uint32_t, Node>;
    // How many answers listed each candidate address.
    using Votes = std::map<uint32_t, size_t>;

    // Seconds every pass waits for its answers.
    static constexpr uint32_t kWaitSeconds = 5;
    // Entries taken from one node-list answer: a peer cannot flood the
    // tally or the candidate pass with made-up nodes.
    static constexpr size_t kMaxNodesPerAnswer = 256;
    // The largest entry an honest node lists, serialized (a tag and length
    // of at most 3 bytes each around a field):
    //   sign          3 + 64   an Ed25519 signature
    //   identity      3 + 64   its key (32 bytes raw; room for an encoded one)
    //   base58addr    3 + 35   and public_base58addr the same
    //   name          3 + 45   the configured name's bound
    //   logo          3 + 512  the configured logo's bound
    //   version       3 + 64   the own is 10 characters
    //   6 numbers     6 * 11   four addresses and ports, height, time
    // = 67 + 67 + 2 * 38 + 48 + 515 + 67 + 66 = 906. The bound leaves the
    // rest to the version, so that with its own tag and length (3 bytes) an
    // entry takes at most 1 KiB. An entry above it is left out of the lists
    // this node sends.
    static constexpr size_t kMaxNodeEntryBytes = 1021;
    // A node-list answer on the wire: at most kMaxNodesPerAnswer entries,
    // one more (the answering node's own) in a registration answer, each
    // with its framing within 1 KiB (kMaxNodeEntryBytes + 3), and 1 KiB for
    // the other fields (a wait id of 64 characters, a node id, three
    // numbers): 257 KiB + 1 KiB. A larger answer is refused unparsed.
    static constexpr uint64_t kMaxNodeListBytes = (kMaxNodesPerAnswer + 1) * 1024 + 1024;
    // What the largest honest answer holds once parsed: a list of as many
    // bytes made of empty entries would hold tens of times more, and is
    // refused unparsed as well.
    static uint64_t MaxNodeListParsed();
    // The largest entry an honest node lists: every field set, each at the
    // size the figures above allow for, the version taking what is left.
    static NodeInfo LargestEntry();
    // Whether an entry fits the lists this node sends.
    static bool Listable(const NodeInfo& entry) { return entry.ByteSizeLong() <= kMaxNodeEntryBytes; }
    // Candidates one pass dials, how many at once, and how long each
    // connect may wait: addresses come from peers, so a pass stays short.
    static constexpr size_t kMaxDialsPerPass = 32;
    static constexpr size_t kDialThreads = 16;
    static constexpr int kDialTimeoutMs = 1000;

    bool StartRegisterNode(std::map<std::string, int>& server_list);
    bool StartSyncNode();
    bool Register(Candidates node_map, const Votes& votes = {});
    // The candidate addresses a pass dials: those without a peer record,
    // most voted first, at most kMaxDialsPerPass.
    static std::vector<uint32_t> DialOrder(const Candidates& node_map, const Votes& votes,
                                           const std::vector<Node>& peers);

    // Stores the tally under the current time (replacing one of the same
    // time).
    void AddConsensusNode(Tally tally);
    // Drops the oldest tally.
    void ClearConsensusNodeList();
    // Forgets the reports about a peer that left the table (first match,
    // oldest tally first).
    void deleteConsensusNode(const std::string& base58addr);
    // The nodes that enough peers reported in the oldest held tally, in id
    // order, with the heights the peer table holds now; empty before the
    // first node-list pass.
    std::vector<Node> GetConsensusNodeList();
    // A copy of every held tally by the time it was stored.
    void getIpMap(std::map<uint64_t, Tally>& out);

    // Reads the answers of a node-list pass (ids naming the peer whose
    // connection carried each): every answering peer
    // counts once, and within its answer once per reported id, at most
    // kMaxNodesPerAnswer entries; the own id is skipped. New addresses go
    // into the candidates, each a copy of `base` (the own local address and
    // the common port) with the entry's address, id, height and time; votes,
    // when given, counts the answers that listed each address.
    static Tally TallyAnswers(const std::vector<std::shared_ptr<const SyncNodeAck>>& answers, const std::string& self_id,
                              const Node& base, Candidates& candidates, Votes* votes = nullptr);

private:
    std::shared_mutex consensus_mutex_;
    std::map<uint64_t, Tally> consensus_tallies_;
};
