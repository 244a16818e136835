// Jump-destination analysis of contract code, kept per code in a bounded
// cache so that many short calls into the same contract analyse it once.
// An analysis is shared by handle between the cache and every run using it;
// it is immutable, so runs on several threads may share one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace zavevm {

// Code padded with zeros (a PUSH at the end reads zeros, running off the end
// meets STOP) and the map of valid jump destinations.
struct AnalysedCode {
    AnalysedCode(const uint8_t* src, size_t n);
    AnalysedCode(const AnalysedCode&) = delete;
    AnalysedCode& operator=(const AnalysedCode&) = delete;

    std::unique_ptr<uint8_t[]> buf;
    const uint8_t* code = nullptr;
    const uint8_t* jumpdest = nullptr;  // one byte per code byte
    size_t size = 0;
};

// Analyses by code content: the key is a hash of the bytes and a hit is
// confirmed byte for byte, so equal code at another address (or the same
// buffer refilled) is never confused with other code. Least recently used
// entries leave once more than max_entries or max_bytes of code are held.
class AnalysisCache {
public:
    static constexpr size_t kMaxEntries = 1024;
    static constexpr size_t kMaxBytes = 64u << 20;

    explicit AnalysisCache(size_t max_entries = kMaxEntries, size_t max_bytes = kMaxBytes)
        : max_entries_(max_entries), max_bytes_(max_bytes) {}

    // The analysis of code[0, n), made and kept when it is not held yet.
    // Throws std::bad_alloc when memory runs out.
    std::shared_ptr<const AnalysedCode> get(const uint8_t* code, size_t n);

    size_t entries() const;

    // The process's cache, used by the engine for calls.
    static AnalysisCache& shared();

private:
    struct Entry {
        size_t key;
        std::shared_ptr<const AnalysedCode> analysis;
    };
    using Lru = std::list<Entry>;  // most recently used first

    // The held analysis of this code, moved to the front; null when none.
    // Caller holds mutex_.
    std::shared_ptr<const AnalysedCode> find(size_t key, const uint8_t* code, size_t n);

    const size_t max_entries_;
    const size_t max_bytes_;
    mutable std::mutex mutex_;
    Lru lru_;
    std::unordered_multimap<size_t, Lru::iterator> index_;
    size_t bytes_ = 0;
};

}  // namespace zavevm
