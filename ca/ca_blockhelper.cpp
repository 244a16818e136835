/*
 * Records what the chain checks found missing: transaction hashes on a stack under utxo_mutex, and
 * an atomic flag that needs no lock.
 */
#include "ca/ca_blockhelper.h"

namespace {
constexpr size_t kMaxMissingUtxos = 10;
}

void BlockHelper::PushMissUTXO(const std::string& tx_hash)
{
    std::lock_guard<std::mutex> lock(utxo_mutex);
    missing_utxos.push(tx_hash);
    // The size is checked after the push, so the eleventh hash empties the stack and goes with the
    // ten before it; a hash pushed twice counts twice.
    if (missing_utxos.size() > kMaxMissingUtxos)
    {
        std::stack<std::string>().swap(missing_utxos);
    }
}

void BlockHelper::SetMissingPrehash() { missing_prehash = true; }

void BlockHelper::AddSyncBlock(const BlockCacheMap& blocks, global::ca::SaveType type) {}
void BlockHelper::AddFastSyncBlock(const BlockCacheMap& blocks, global::ca::SaveType type) {}
void BlockHelper::AddRollbackBlock(const BlockCacheMap& blocks) {}
bool BlockHelper::obtain_chain_height(uint64_t& chain_height) { return false; }

// ---- Used by the block pipeline before the pool's own forms land ----

int BlockHelper::VerifyFlowedBlock(const CBlock& block, BlockStatus* /*status*/)
{
    if (block.version() != 0) return -1;
    if (block.hash().empty()) return -2;
    return 0;
}
