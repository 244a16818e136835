// The receiving block pool. The chain rules report to it, through the two
// hooks below, what a check found missing: the transaction behind an unspent
// output it could not find, and a block whose previous block is not stored.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <stack>
#include <string>

#include "block.pb.h"
#include "ca/ca_blockcache.h"
#include "common/global.h"

class BlockHelper {
public:
    BlockHelper() = default;

    // Hand-overs from synchronisation; the pool saves or removes the blocks
    // on its own pass. Until the pool's pass lands the blocks are dropped.
    void AddSyncBlock(const BlockCacheMap& blocks, global::ca::SaveType type);
    void AddFastSyncBlock(const BlockCacheMap& blocks, global::ca::SaveType type);
    void AddRollbackBlock(const BlockCacheMap& blocks);
    // The network's chain height estimated from the peers' reported heights;
    // false when it cannot be told (always, until the estimate lands).
    static bool obtain_chain_height(uint64_t& chain_height);

    // Pushes the hash of a transaction whose output was not found onto the
    // stack of missing outputs; a stack that then holds more than 10 hashes
    // is emptied, so a flood of misses never grows it.
    void PushMissUTXO(const std::string& tx_hash);
    // Raises the flag that a block arrived whose previous block is not stored.
    void SetMissingPrehash();

    // ---- Used by the block pipeline before the pool's own forms land ----
    // Intake of a broadcast block; status: this node is one of its level-1
    // relays. Until the pool's pass lands the blocks wait in the queue of
    // ca/ca_blockmointor.h.
    void AddBroadcastBlock(const CBlock& block, bool status);
    // Check of a block proposal in the consensus flow: 0 or a negative
    // code, failing transactions listed in status when given. Until the
    // full check lands only -1 (version not 0) and -2 (no hash) are told.
    int VerifyFlowedBlock(const CBlock& block, BlockStatus* status = nullptr);

protected:
    std::mutex utxo_mutex;
    std::stack<std::string> missing_utxos;
    std::atomic<bool> missing_prehash{false};
};
