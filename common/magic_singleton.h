// MagicSingleton<T>: one lazily created, process-wide shared instance of T.
// After creation GetInstance costs one atomic load and a reference-count
// increment; creation itself is serialised per type.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

template <typename T>
class MagicSingleton {
public:
    template <typename... Args>
    static std::shared_ptr<T> GetInstance(Args&&... args) {
        if (auto existing = m_pSington.load(std::memory_order_acquire)) return existing;
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto existing = m_pSington.load(std::memory_order_acquire);
        if (!existing) {
            existing = std::make_shared<T>(std::forward<Args>(args)...);
            m_pSington.store(existing, std::memory_order_release);
        }
        return existing;
    }

    static void DesInstance() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_pSington.store(nullptr, std::memory_order_release);
    }

    // The process-wide instance when `self` is it, else null. A service
    // thread that runs on `self` keeps this while it runs, so DesInstance
    // only drops the global reference and never ends an object in use.
    static std::shared_ptr<T> Hold(const T* self) {
        auto existing = m_pSington.load(std::memory_order_acquire);
        return existing.get() == self ? existing : nullptr;
    }

    MagicSingleton() = delete;

private:
    static inline std::atomic<std::shared_ptr<T>> m_pSington;
    static inline std::mutex m_Mutex;
};
