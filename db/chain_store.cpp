#include "db/chain_store.h"

#include <cstdint>
#include <string>

#include "block.pb.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "include/logging.h"
#include "utils/accounts/base58.h"
#include "utils/text/hex_code.h"

namespace {

// Every coin that exists: the genesis outputs add up to it.
constexpr uint64_t kGenesisCirculation = 7000000000000000;

// Stores the built-in genesis block inside `writer`; false when it does not
// parse or has no transaction with an output.
bool WriteGenesisBlock(DBReadWriter& writer) {
    CBlock block;
    if (!block.ParseFromString(Hex2Str(global::ca::kGenesisBlockRaw)) || block.txs_size() == 0 ||
        block.txs(0).utxo().vout_size() == 0) {
        return false;
    }
    const CTransaction& tx = block.txs(0);
    writer.SetBlockHeightByBlockHash(block.hash(), block.height());
    writer.SetBlockHashByBlockHeight(block.height(), block.hash(), true);
    writer.SetBlockByBlockHash(block.hash(), block.SerializeAsString());
    writer.SetBlockTop(0);
    for (const auto& out : tx.utxo().vout()) {
        if (!CheckBase58Addr(out.addr(), kBase58Ver_All)) continue;
        writer.SetUtxoHashsByAddress(out.addr(), tx.hash());
        writer.SetUtxoValueByUtxoHashs(tx.hash(), out.addr(), std::to_string(out.value()));
        writer.SetBalanceByAddress(out.addr(), out.value());
    }
    writer.SetTransactionByHash(tx.hash(), tx.SerializeAsString());
    writer.SetBlockHashByTransactionHash(tx.hash(), block.hash());
    if (tx.utxo().owner_size() > 0) {
        writer.SetBalanceByAddress(tx.utxo().owner(0), tx.utxo().vout(0).value());
    }
    uint64_t circulation = kGenesisCirculation;
    writer.SetTotalCirculation(circulation);
    return true;
}

}  // namespace

bool OpenChainStore(const std::string& path, std::string& cause) {
    rocksdb::Status status;
    if (!DBInit(path, &status)) {
        cause = path + ": " + status.ToString();
        return false;
    }
    DBReadWriter writer("");
    uint64_t top = 0;
    // Only a store that holds no record at all is new. A top that is
    // missing beside other records, or cannot be read, means a damaged
    // store: writing genesis there would reset the chain's top, balances
    // and circulation under the blocks above it.
    const DBStatus top_status = writer.GetBlockTop(top);
    if (top_status == DB_NOT_FOUND) {
        bool any = false;
        const rocksdb::Status st = MagicSingleton<RocksDB>::GetInstance()->HoldsAnyRecord(any);
        if (!st.ok()) {
            cause = path + ": the store cannot be read: " + st.ToString();
            return false;
        }
        if (any) {
            cause = path + ": the store holds records but no top height record; it is left as it is";
            return false;
        }
        if (!WriteGenesisBlock(writer)) {
            cause = "the built-in genesis block does not parse or has no output";
            return false;
        }
    } else if (top_status != DB_SUCCESS) {
        cause = path + ": the top height record cannot be read (status " + std::to_string(top_status) +
                "); the store is left as it is";
        return false;
    }
    writer.SetInitVer(global::kVersion);
    if (writer.TransactionCommit() != DB_SUCCESS) {
        ERRORLOG("(rocksdb init) TransactionCommit failed !");
        cause = path + ": the start-up batch could not be committed";
        return false;
    }
    // Recovery is done and this start's batch is committed: let the engine
    // drop the logs it recovered from. A failure costs only disk space.
    MagicSingleton<RocksDB>::GetInstance()->Flush();
    return true;
}

