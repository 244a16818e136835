// Which peers to ask and when their answers make a quorum: the choice the
// block pipeline's fetches (missing blocks, previous hashes) and sync share.
// Peers are drawn from the peer table, one voice per remote address; the
// own height is the stored top. SyncBlock offers all of it under its own
// name (SyncBlock::GetSyncNodeSimplify, ...).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class SyncPeers {
public:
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
    // The peers a fetch by hash or a previous-hash seek asks: num drawn at
    // random from the qualified ones (staked, for a fetch) at or above the
    // own height, one voice per address, all of them when fewer; only
    // when none of those is connected, the draw of GetSyncNodeSimplify.
    // Free registrations thus decide neither what is fetched nor a seek's
    // vote while one such peer answers. Codes as GetSyncNodeSimplify.
    static int GetQualifiedSyncNodes(uint32_t num, const std::vector<std::string>& qualified,
                                     std::vector<std::string>& send_node_ids);
    // True when hits agreeing answers of total (1 to 10) are a quorum: more
    // than half of the total and not more than it.
    static bool check_byzantine(int total, int hits);

protected:
    // 0, or -10 - the database status when the own height is unreadable.
    static int ReadOwnHeight(uint64_t& own_height);
    // Height tests of a peer against a reference height.
    static bool Below(uint64_t peer, uint64_t ref);
    static bool AtOrAbove(uint64_t peer, uint64_t ref);
    static bool AtOrBelow(uint64_t peer, uint64_t ref);
    static bool Above(uint64_t peer, uint64_t ref);
};
