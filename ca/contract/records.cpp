#include "ca/contract/records.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/rules/outputs.h"
#include "db/db_api.h"
#include "mpt/common_data.h"
#include "transaction.pb.h"
#include "utils/accounts/keccak.h"
#include "utils/text/json_bounds.h"

namespace zavcontract {

namespace {

bool Missing(DBStatus status) { return status == DB_NOT_FOUND || status == DB_BAD_ARGUMENT; }

// A least-recently-used map from text keys to shared values, bounded in
// entries and in the bytes its values are counted as.
template <typename Value>
class LruCache {
public:
    LruCache(size_t maxEntries, size_t maxBytes) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

    std::shared_ptr<const Value> Find(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->value;
    }

    void Put(const std::string& key, std::shared_ptr<const Value> value, size_t bytes) {
        if (bytes > maxBytes_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (index_.count(key) != 0) return;
        lru_.push_front(Entry{key, std::move(value), bytes});
        index_.emplace(key, lru_.begin());
        bytes_ += bytes;
        while (lru_.size() > maxEntries_ || bytes_ > maxBytes_) {
            const Entry& oldest = lru_.back();
            bytes_ -= oldest.bytes;
            index_.erase(oldest.key);
            lru_.pop_back();
        }
    }

private:
    struct Entry {
        std::string key;
        std::shared_ptr<const Value> value;
        size_t bytes;
    };
    const size_t maxEntries_;
    const size_t maxBytes_;
    std::mutex mutex_;
    std::list<Entry> lru_;  // most recently used first
    std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
    size_t bytes_ = 0;
};

// Deployed code by deploy transaction hash; code and analysis count three
// times the code's length.
LruCache<DeployedCode>& CodeCache() {
    static LruCache<DeployedCode> cache(4096, size_t{64} << 20);
    return cache;
}

// Storage roots by latest transaction hash and contract.
LruCache<std::string>& RootCache() {
    static LruCache<std::string> cache(16384, size_t{8} << 20);
    return cache;
}

}  // namespace

int ReadDeployTransaction(const std::string& contract, CTransaction& tx) {
    DBReader reader;
    std::string hash;
    const DBStatus found = reader.GetContractDeployUtxoByContractAddr(contract, hash);
    if (Missing(found)) return kNotFound;
    if (found != DB_SUCCESS) return kStoreError;
    std::string raw;
    // The record names a transaction the store must hold.
    if (reader.GetTransactionByHash(hash, raw) != DB_SUCCESS) return kStoreError;
    if (!tx.ParseFromString(raw)) return kUnparsable;
    return 0;
}

evmc::bytes DeployedCodeOf(const CTransaction& deployTx) {
    const auto data = json_bounds::Parse(deployTx.data());
    return evmc::from_hex(data.at("TxInfo").at("Output").get<std::string>());
}

evmc::bytes CodeHashBytes(const evmc::bytes& code) {
    const std::string h = Keccak256Hex(code.data(), code.size());
    const dev::bytes b = dev::fromHex(h, dev::WhenError::ReturnEmpty);
    return evmc::bytes(b.begin(), b.end());
}

int LoadDeployedCode(const std::string& contract, std::shared_ptr<const DeployedCode>& code) {
    DBReader reader;
    std::string hash;
    const DBStatus found = reader.GetContractDeployUtxoByContractAddr(contract, hash);
    if (Missing(found)) return kNotFound;
    if (found != DB_SUCCESS) return kStoreError;
    if ((code = CodeCache().Find(hash))) return 0;

    std::string raw;
    if (reader.GetTransactionByHash(hash, raw) != DB_SUCCESS) return kStoreError;
    CTransaction tx;
    if (!tx.ParseFromString(raw)) return kUnparsable;
    auto made = std::make_shared<DeployedCode>();
    try {
        made->code = DeployedCodeOf(tx);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        made->readable = false;
    }
    made->hash_bytes = CodeHashBytes(made->code);
    if (!made->code.empty())
        made->analysis = std::make_shared<const zavevm::AnalysedCode>(made->code.data(), made->code.size());
    code = made;
    CodeCache().Put(hash, made, 3 * made->code.size() + 256);
    return 0;
}

int ReadStorageRoot(const std::string& contract, std::string& root) {
    DBReader reader;
    std::string hash;
    const DBStatus found = reader.GetLatestUtxoByContractAddr(contract, hash);
    if (Missing(found)) return kNotFound;
    if (found != DB_SUCCESS) return kStoreError;
    const std::string key = hash + "/" + contract;
    if (const auto cached = RootCache().Find(key)) {
        // Answered as a fresh process would, which reads the transaction:
        // only while the store still holds it. Its block record is saved and
        // removed with it, and costs a small read where the transaction may
        // be as large as a block.
        std::string block;
        if (reader.GetBlockHashByTransactionHash(hash, block) != DB_SUCCESS) return kStoreError;
        root = *cached;
        return 0;
    }

    // Only the contract's own deploy ran before the contract had an
    // address, and names its root without one. Any other transaction (a
    // call, or another contract's deploy whose constructor changed this
    // one) names it under the address.
    std::string deployHash;
    const DBStatus deployed = reader.GetContractDeployUtxoByContractAddr(contract, deployHash);
    if (deployed != DB_SUCCESS && !Missing(deployed)) return kStoreError;
    const bool ownDeploy = deployed == DB_SUCCESS && deployHash == hash;

    std::string raw;
    if (reader.GetTransactionByHash(hash, raw) != DB_SUCCESS) return kStoreError;
    CTransaction latest;
    if (!latest.ParseFromString(raw)) return kUnparsable;
    std::string named;
    try {
        const auto data = json_bounds::Parse(latest.data());
        const auto& storage = data.at("TxInfo").at("Storage");
        // A run that only called or looked at a contract whose storage was
        // empty names it without a root.
        if (!storage.is_null()) {
            const auto entry = storage.find((ownDeploy ? std::string() : contract) + "_rootHash");
            if (entry != storage.end()) named = entry->get<std::string>();
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return kNoRootKey;
    }
    root = named;
    RootCache().Put(key, std::make_shared<const std::string>(named), key.size() + named.size() + 128);
    return 0;
}

bool UtxoBalance(const std::string& addr, uint64_t& balance) {
    balance = 0;
    const int ret = GetBalanceByUtxo(addr, balance);
    if (ret == 0) return true;
    balance = 0;
    // An address without outputs has no list; anything else is the store's.
    std::vector<std::string> hashes;
    return ret == -2 && Missing(DBReader().GetUtxoHashsByAddress(addr, hashes));
}

}  // namespace zavcontract
