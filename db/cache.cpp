#include "db/cache.h"

void BounsAddrCache::is_dirty(const std::string& bonus_addr, bool dirty) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto& info = cache_[bonus_addr];
    info.dirty = dirty;
    if (dirty) ++info.generation;
}

void BounsAddrCache::hold_dirty(const std::string& bonus_addr) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto& info = cache_[bonus_addr];
    ++info.pending;
    info.dirty = true;
    ++info.generation;
}

void BounsAddrCache::release_dirty(const std::string& bonus_addr) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto& info = cache_[bonus_addr];
    if (info.pending > 0) --info.pending;
    info.dirty = true;
    ++info.generation;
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
