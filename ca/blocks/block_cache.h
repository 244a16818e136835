// The blocks of the most recent 1001 heights in memory, all blocks of a
// height together, loaded from the chain database and then kept up to date
// by its caller, and lent whole to a calculation object.
// One instance per process: MagicSingleton<CBlockCache>.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "block.pb.h"

// Highest height first; within a height the newest time first. Blocks of
// equal height and time are one element: a set keeps the first inserted.
struct CBlockCompare {
    bool operator()(const CBlock& a, const CBlock& b) const {
        if (a.height() != b.height()) return static_cast<int64_t>(a.height()) > static_cast<int64_t>(b.height());
        return a.time() > b.time();
    }
};

using BlockCacheMap = std::map<uint64_t, std::set<CBlock, CBlockCompare>>;

// A calculation over the whole cache.
class CCalBlockCacheInterface {
public:
    virtual ~CCalBlockCacheInterface() = default;
    virtual int Process(const BlockCacheMap& cache) = 0;
};

class CBlockCache {
    friend struct CacheDump;  // the developer console's cache report
public:
    // Heights the cache keeps beyond its top.
    static constexpr uint64_t kWindow = 1000;

    // Loads heights top - 1000 (or 0) to top; true on success, which makes
    // the cache ready. A failed read leaves the cache unchanged.
    bool CacheInit();
    // Adds a block at or above the lowest cached height, dropping the lowest
    // height when more than 1000 are held: 0, or -1 while not ready.
    int Add(const CBlock& block);
    // Removes one block; the last block of its height in a full cache gives
    // way to the next lower height from the database. 0; -1 not ready; -2,
    // -3 when that refill cannot be read.
    int Remove(uint64_t height, const std::string& hash);
    // -999 while not ready; else the calculator's result.
    int Calculate(CCalBlockCacheInterface& calculator);
    void GetCache(BlockCacheMap& out);

    // Unlocked steps; callers hold the mutex (or are CacheInit).
    void CacheAdd(const CBlock& block);
    void CacheRemove(uint64_t height);

private:
    BlockCacheMap cache_;
    std::mutex mutex_;
    bool ready_ = false;
};
