// Reads the block pool's protected state in tests, and the chain-state
// fixture whose block pool starts afresh with every test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ca/blocks/block_pool.h"
#include "common/magic_singleton.h"
#include "tests/ca/rules/chain_state.h"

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
    static void PutBack(BlockHelper& helper, const std::vector<CBlock>& removed)
    {
        (helper.*(&BlockHelperProbe::RestoreBlocks))(removed);
    }
    // The flag of the calling thread.
    static bool MissingPrehash(BlockHelper&) { return BlockHelperProbe::missing_prehash; }
};

namespace chainstate {

// ChainStateTest for the tests that read what the chain rules reported to
// the block pool (missing outputs, a missing previous block): the pool is
// dropped after every test.
class PoolStateTest : public ChainStateTest {
protected:
    void TearDown() override
    {
        ChainStateTest::TearDown();
        MagicSingleton<BlockHelper>::DesInstance();
    }
};

}  // namespace chainstate
