// Block synchronisation: keeps the local chain in step with the network.
// The digests below are what nodes compare while they synchronise (height
// digests, the stored 100-height sum hashes, the fork check), so they are
// part of the storage and wire format.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class SyncBlock {
public:
    // Asks the next sync pass for a fast sync below height; the block pool
    // calls it from its own thread when it cannot save a block.
    static void SetFastSync(uint64_t height);

    // Peer choice. Out lists are appended to. GetSyncNodeBasic draws num
    // peers from the peer table (at random, preferred ids first when there
    // are enough of them); excluded(peer, reference) leaves a peer out and
    // usable(peer, reference) counts it. Codes: 0; -1 no peers known; -2
    // fewer usable peers than wanted; -3 fewer than half of num found.
    using HeightTest = std::function<bool(uint64_t peer_height, uint64_t reference)>;
    static int GetSyncNodeBasic(uint32_t num, uint64_t height, const HeightTest& excluded,
                                const HeightTest& usable, const std::vector<std::string>& preferred,
                                std::vector<std::string>& send_node_ids);
    // Peers at or above the own height (chain_height is not used for the
    // choice); -10 - the database status when the own height is unreadable.
    static int GetSyncNodeSimplify(uint32_t num, uint64_t chain_height,
                                   const std::vector<std::string>& preferred,
                                   std::vector<std::string>& send_node_ids);
    // True when hits agreeing answers of total (1 to 10) are a quorum: more
    // than half of the total and not more than it.
    static bool check_byzantine(int total, int hits);

    static inline std::atomic<bool> run_fast_sync{false};
    static inline std::atomic<uint64_t> fast_sync_height{0};

    // For every height in ascending order the SortedHashesDigest of a copy
    // of its hashes; out = SortedHashesDigest of those per-height digests,
    // which are sorted as text (not by height) before they are joined. The
    // result depends only on the set of hashes per height. Always true; an
    // empty map gives the digest of the empty text.
    static bool SumHeightsHash(const std::map<uint64_t, std::vector<std::string>>& height_blocks,
                               std::string& out);
};

// Sorts the list ascending as byte strings (it stays sorted for the caller),
// joins the texts without separator, drops the very last character of the
// joined text and writes the SHA-256 hash text of the rest into out. Every
// node must drop that character, or no digest agrees across the network.
// An empty list gives the digest of the empty text. Always true.
bool SortedHashesDigest(std::vector<std::string>& hashes, std::string& out);
