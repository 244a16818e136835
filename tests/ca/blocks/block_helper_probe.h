// Reads the block pool's protected state in tests, and the chain-state
// fixture whose block pool starts afresh with every test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/blocks/block_pool.h"
#include "ca/rules/chain_rules.h"
#include "db/db_api.h"
#include "net/net_block_broadcast.h"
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
    // Writes the blocks a rollback removed back with the chain rules
    // alone, in the reverse order of their removal, and tells the relay
    // each is stored again, as a save does.
    static void PutBack(const std::vector<CBlock>& removed)
    {
        for (auto it = removed.rbegin(); it != removed.rend(); ++it)
        {
            DBReadWriter writer;
            EXPECT_EQ(ca_algorithm::SaveBlock(writer, *it, global::ca::SaveType::SyncNormal,
                                              global::ca::BlockObtainMean::Normal),
                      0);
            EXPECT_EQ(writer.TransactionCommit(), DB_SUCCESS);
            net_com::release_block_relay(it->hash());
        }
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
