// Reads the block pool's protected state in tests.
#pragma once

#include <mutex>
#include <string>

#include "ca/blocks/block_pool.h"

class BlockHelperProbe : public BlockHelper {
public:
    static size_t MissingUtxos(BlockHelper& helper)
    {
        std::lock_guard<std::mutex> lock(helper.*(&BlockHelperProbe::utxo_mutex));
        return (helper.*(&BlockHelperProbe::missing_utxos)).size();
    }
    static std::string TopMissingUtxo(BlockHelper& helper)
    {
        std::lock_guard<std::mutex> lock(helper.*(&BlockHelperProbe::utxo_mutex));
        return (helper.*(&BlockHelperProbe::missing_utxos)).back();
    }
    // The flag of the calling thread.
    static bool MissingPrehash(BlockHelper&) { return BlockHelperProbe::missing_prehash; }
};
