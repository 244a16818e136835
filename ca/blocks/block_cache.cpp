/*
 * Keeps recent blocks in a map from height to block set, guarded by one mutex. CacheInit fills it
 * from the database and sets the ready flag, without which Add, Remove and Calculate refuse to
 * work. Afterwards Add drops heights at the low end as new ones arrive, and Remove reloads a lower
 * height when a full cache loses one.
 */
#include "ca/blocks/block_cache.h"

#include <vector>

#include "db/db_api.h"
#include "include/logging.h"

namespace {

// Parses every stored block of the hashes; false when a read fails.
bool LoadBlocks(DBReader& reader, const std::vector<std::string>& hashes, std::vector<CBlock>& blocks,
                const char* failure) {
    std::vector<std::string> raws;
    if (reader.GetBlocksByBlockHash(hashes, raws) != DB_SUCCESS) {
        ERRORLOG("{}", failure);
        return false;
    }
    // A block that does not parse is skipped and the result is still true, so there may be fewer
    // blocks than hashes.
    for (const auto& raw : raws) {
        CBlock block;
        if (block.ParseFromString(raw)) blocks.push_back(std::move(block));
    }
    return true;
}

}  // namespace

bool CBlockCache::CacheInit() {
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS) {
        ERRORLOG("CBlockCache init failed, can't GetBlockTop");
        return false;
    }
    // The comparison keeps the unsigned subtraction from wrapping: top 5000 gives 4000, top 300
    // gives 0.
    const uint64_t low = top < kWindow ? 0 : top - kWindow;
    std::vector<std::string> hashes;
    if (reader.GetBlockHashesByBlockHeight(low, top, hashes) != DB_SUCCESS) {
        ERRORLOG("CBlockCache init failed, can't GetBlockHashesByBlockHeight");
        return false;
    }
    std::vector<CBlock> blocks;
    if (!LoadBlocks(reader, hashes, blocks, "CBlockCache init failed, can't GetBlocksByBlockHash")) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& block : blocks) CacheAdd(block);
    ready_ = true;
    return true;
}

int CBlockCache::Add(const CBlock& block) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The map ascends by height, so its first key is the lowest. A block below it is ignored and
    // still reported as 0.
    const uint64_t lowest = cache_.empty() ? 0 : cache_.begin()->first;
    if (block.height() < lowest) return 0;
    if (!ready_) return -1;
    CacheAdd(block);
    if (cache_.size() > kWindow) CacheRemove(cache_.begin()->first);
    return 0;
}

void CBlockCache::CacheAdd(const CBlock& block) { cache_[block.height()].insert(block); }

void CBlockCache::CacheRemove(uint64_t height) {
    if (cache_.erase(height) == 0) INFOLOG("not found block height {} in the cache", height);
}

int CBlockCache::Remove(uint64_t height, const std::string& hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_) return -1;
    auto entry = cache_.find(height);
    if (entry == cache_.end()) {
        INFOLOG("not found block height {} in the cache", height);
        return 0;
    }
    auto& blocks = entry->second;
    // The set is ordered by height and time, so a hash can only be found by scanning.
    auto match = blocks.begin();
    while (match != blocks.end() && match->hash() != hash) ++match;
    if (match == blocks.end()) return 0;

    // With heights 4000 to 5000 held, removing the only block of 5000 leaves 4999 on top and loads
    // 3999. The erase comes first, so a failed refill leaves the cache one height shorter.
    if (cache_.size() > kWindow - 1 && blocks.size() == 1) {
        cache_.erase(entry);
        DEBUGLOG("Remove delete cache block hash :{}", hash);
        if (cache_.empty() || cache_.begin()->first == 0) return 0;
        const uint64_t refill = cache_.begin()->first - 1;
        DBReader reader;
        std::vector<std::string> hashes;
        if (reader.GetBlockHashsByBlockHeight(refill, hashes) != DB_SUCCESS) {
            ERRORLOG("CBlockCache init failed, can't GetBlockHashsByBlockHeight");
            return -2;
        }
        std::vector<CBlock> loaded;
        if (!LoadBlocks(reader, hashes, loaded, "CBlockCache init failed, can't GetBlocksByBlockHash")) return -3;
        for (const auto& block : loaded) CacheAdd(block);
        return 0;
    }
    blocks.erase(match);
    return 0;
}

int CBlockCache::Calculate(CCalBlockCacheInterface& calculator) {
    // The mutex is held while Process runs and is not recursive, so a calculator must not call
    // back into this cache's locking methods.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_) return -999;
    return calculator.Process(cache_);
}

void CBlockCache::GetCache(BlockCacheMap& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copies the whole map, without checking the ready flag.
    out = cache_;
}
