/*
 * Builds chain stores on disk for the route tests through the node's own database classes. A store
 * is opened first, blocks are then written through DBReadWriter transactions, and the store is
 * closed if another process is to use it.
 */
#include "tests/api/chain_store.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "db/db_api.h"
#include "db/rocksdb.h"
#include "main/main.h"
#include "tests/printers/fixture_block.h"

void OpenGenesisStore(const std::string& dir) {
    // The start-up step opens "./data.db" of the working directory.
    const auto old = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is put back before the check,
    // which returns on failure.
    std::filesystem::current_path(dir);
    const bool ok = InitRocksDb();
    std::filesystem::current_path(old);
    ASSERT_TRUE(ok);
}

namespace {

void RaiseTop(DBReadWriter& writer, unsigned height) {
    uint64_t top = 0;
    writer.GetBlockTop(top);
    // Storing a lower block later must not pull the top down.
    if (height > top) {
        ASSERT_EQ(writer.SetBlockTop(height), DB_SUCCESS);
    }
}

}  // namespace

void StoreRawBlock(unsigned height, const std::string& hash, const std::string& raw) {
    DBReadWriter writer;
    ASSERT_EQ(writer.SetBlockHeightByBlockHash(hash, height), DB_SUCCESS);
    ASSERT_EQ(writer.SetBlockHashByBlockHeight(height, hash, true), DB_SUCCESS);
    ASSERT_EQ(writer.SetBlockByBlockHash(hash, raw), DB_SUCCESS);
    RaiseTop(writer, height);
    // Nothing is committed if an earlier step failed, as ASSERT returns at once.
    ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
}

void StoreBlock(const CBlock& block) {
    StoreRawBlock(static_cast<unsigned>(block.height()), block.hash(), block.SerializeAsString());
    DBReadWriter writer;
    for (const auto& tx : block.txs()) {
        ASSERT_EQ(writer.SetTransactionByHash(tx.hash(), tx.SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(writer.SetBlockHashByTransactionHash(tx.hash(), block.hash()), DB_SUCCESS);
    }
    ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
}

void WriteTwoBlockStore(const std::string& dir) {
    OpenGenesisStore(dir);
    StoreBlock(GenesisFixtureBlock());
    // Closes the store so that the node's process can open it.
    DBDestory();
}
