#include "db/cache.h"

#include <cstdint>
#include <vector>

#include "common/global.h"
#include "db/db_api.h"
#include "transaction.pb.h"

namespace {
// The total invested in a bonus address according to the committed store.
int ComputeInvestedAmount(const std::string& bonus_addr, uint64_t& total) {
    DBReader reader;
    std::vector<std::string> investors;
    DBStatus ret = reader.GetInvestAddrsByBonusAddr(bonus_addr, investors);
    if (ret != DB_SUCCESS && ret != DB_NOT_FOUND) return -1;

    total = 0;
    for (const auto& investor : investors) {
        std::vector<std::string> utxos;
        ret = reader.GetBonusAddrInvestUtxosByBonusAddr(bonus_addr, investor, utxos);
        if (ret != DB_SUCCESS && ret != DB_NOT_FOUND) return -2;
        for (const auto& hash : utxos) {
            std::string raw;
            if (reader.GetTransactionByHash(hash, raw) != DB_SUCCESS) return -3;
            CTransaction tx;
            if (!tx.ParseFromString(raw)) return -4;
            for (const auto& out : tx.utxo().vout()) {
                if (out.addr() == global::ca::kVirtualInvestAddr) {
                    // A negative amount is no investment: cast to unsigned it
                    // would count as an enormous one.
                    if (out.value() < 0) return -4;
                    const auto value = static_cast<uint64_t>(out.value());
                    if (value > UINT64_MAX - total) return -4;
                    total += value;
                    break;
                }
            }
        }
    }
    return 0;
}
}  // namespace

int BounsAddrCache::get_amount(const std::string& bonus_addr, uint64_t& amount) {
    // Held for the whole call, store reads included: two recomputations of
    // one address must not race, or a slow one that read the store before a
    // commit could overwrite the total of a later one and leave it clean.
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto& info = entry(bonus_addr);
    if (!info.dirty) {
        amount = info.amount;
        return 0;
    }

    uint64_t total = 0;
    int ret = ComputeInvestedAmount(bonus_addr, total);
    if (ret != 0) return ret;

    info.amount = total;
    // A batch that changed the address and has not ended yet is not in the
    // committed store this total was read from.
    if (info.pending == 0) info.dirty = false;
    amount = total;
    return 0;
}

void BounsAddrCache::is_dirty(const std::string& bonus_addr, bool dirty) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto& info = entry(bonus_addr);
    info.dirty = dirty;
}

void BounsAddrCache::hold_dirty(const std::string& bonus_addr) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto& info = entry(bonus_addr);
    ++info.pending;
    info.dirty = true;
}

void BounsAddrCache::release_dirty(const std::string& bonus_addr) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto& info = entry(bonus_addr);
    if (info.pending > 0) --info.pending;
    info.dirty = true;
}

size_t BounsAddrCache::size() {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return cache_.size();
}

BounsAddrInfo& BounsAddrCache::entry(const std::string& bonus_addr) {
    auto it = cache_.find(bonus_addr);
    if (it != cache_.end()) return it->second;
    if (cache_.size() >= max_entries_) {
        // Every entry no open batch holds can go: a clean one is read again
        // when next asked for, and a dirty one is no different from a new
        // one. Entries held by a batch stay, or its release would be lost.
        for (auto e = cache_.begin(); e != cache_.end();) {
            if (e->second.pending == 0)
                e = cache_.erase(e);
            else
                ++e;
        }
    }
    return cache_[bonus_addr];
}

size_t DBCache::GetDataSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.size();
}

size_t DBCache::GetTimeDataSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return time_data_.size();
}

void DBCache::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.clear();
    time_data_.clear();
}
