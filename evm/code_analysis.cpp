/*
 * Marks which bytes of contract code are valid jump destinations and keeps the results in a
 * bounded, least recently used cache. A lookup hashes the code, compares the bytes, and analyses
 * on a miss; the list holds the order of use while the index maps hashes to list nodes. Both
 * change only under the mutex.
 */
#include "evm/code_analysis.h"

#include <cstring>
#include <functional>
#include <string_view>

namespace zavevm {

AnalysedCode::AnalysedCode(const uint8_t* src, size_t n) : size(n) {
    // One allocation holds the code, 33 zero bytes, then the map: for n = 2, 37 bytes with the map
    // at offset 35.
    buf.reset(new uint8_t[2 * n + 33]);
    uint8_t* c = buf.get();
    uint8_t* j = c + n + 33;
    if (n != 0) std::memcpy(c, src, n);
    std::memset(c + n, 0, 33);
    std::memset(j, 0, n);
    // PUSH data is skipped, so a 0x5b inside it is no destination: in 60 5b 5b only index 2 is
    // marked.
    for (size_t i = 0; i < n; ++i) {
        const uint8_t op = c[i];
        if (op == 0x5b)
            j[i] = 1;
        else if (op >= 0x60 && op <= 0x7f)
            i += op - 0x5f;
    }
    code = c;
    jumpdest = j;
}

std::shared_ptr<const AnalysedCode> AnalysisCache::find(size_t key, const uint8_t* code, size_t n) {
    auto [first, last] = index_.equal_range(key);
    for (auto it = first; it != last; ++it) {
        const AnalysedCode& a = *it->second->analysis;
        if (a.size == n && (n == 0 || std::memcmp(a.code, code, n) == 0)) {
            // Splicing relinks the node without invalidating the iterator stored in index_.
            lru_.splice(lru_.begin(), lru_, it->second);
            return it->second->analysis;
        }
    }
    return nullptr;
}

std::shared_ptr<const AnalysedCode> AnalysisCache::get(const uint8_t* code, size_t n) {
    const size_t key = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(code), n));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto hit = find(key, code, n)) return hit;
    }
    // Analysed outside the lock, so that other runs need not wait for it.
    auto made = std::make_shared<const AnalysedCode>(code, n);
    // Code over the whole byte budget is returned unkept; inserting it would evict everything else
    // first.
    if (n > max_bytes_) return made;
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto raced = find(key, code, n)) return raced;  // another run kept it first
    lru_.push_front(Entry{key, made});
    index_.emplace(key, lru_.begin());
    bytes_ += n;
    while (lru_.size() > max_entries_ || bytes_ > max_bytes_) {
        const auto oldest = std::prev(lru_.end());
        // Different codes can share a hash, so the index entry is matched by iterator, before the
        // node is erased.
        auto [first, last] = index_.equal_range(oldest->key);
        for (auto it = first; it != last; ++it)
            if (it->second == oldest) {
                index_.erase(it);
                break;
            }
        bytes_ -= oldest->analysis->size;
        lru_.erase(oldest);
    }
    return made;
}

size_t AnalysisCache::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lru_.size();
}

AnalysisCache& AnalysisCache::shared() {
    static AnalysisCache cache;
    return cache;
}

}  // namespace zavevm
