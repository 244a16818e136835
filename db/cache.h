// In-memory caches of the chain database.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

struct BounsAddrInfo {
    bool dirty = true;
    uint64_t amount = 0;
    // Batches that changed this address and have not ended yet. While one
    // is open the committed store does not hold its change, so no total
    // read from it may be cached as clean.
    uint32_t pending = 0;
};

// The total invested in each bonus address that has been asked about (the
// first "VirtualInvest" output of every live invest transaction of every
// investor), kept until the address's investment records change. At most
// max_entries addresses are kept: beyond that, entries no open batch holds
// are dropped and read again when next asked for.
class BounsAddrCache {
public:
    static constexpr size_t kMaxEntries = 16384;
    explicit BounsAddrCache(size_t max_entries = kMaxEntries) : max_entries_(max_entries) {}

    // 0 with the total; -1 the investor list, -2 an invest list, -3 an
    // invest transaction could not be read, -4 it could not be parsed or
    // its invest output is negative or the total overflows. On failure the
    // amount is untouched and the entry stays dirty.
    int get_amount(const std::string& bonus_addr, uint64_t& amount);
    void is_dirty(const std::string& bonus_addr, bool dirty = true);

    // A batch that changes the address's investments holds it dirty from
    // its first change until it commits or rolls back; the release marks it
    // dirty once more, so that the first request after the commit reads the
    // committed change.
    void hold_dirty(const std::string& bonus_addr);
    void release_dirty(const std::string& bonus_addr);

    // Addresses held at the moment.
    size_t size();

private:
    // The entry of an address, made room for when the cache is full.
    // Caller holds mutex_.
    BounsAddrInfo& entry(const std::string& bonus_addr);

    const size_t max_entries_;
    std::shared_mutex mutex_;
    std::map<std::string, BounsAddrInfo> cache_;
};

// A keyed text cache with a time index. The node stores nothing in it; the
// cache dump reports and empties its two containers.
class DBCache {
public:
    DBCache() = default;
    size_t GetDataSize();
    size_t GetTimeDataSize();
    void Clear();

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::pair<uint64_t, std::string>> data_;
    std::map<uint64_t, std::set<std::string>> time_data_;
};
