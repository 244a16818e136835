#include "common/thread_pool.h"

#include <exception>

#include "include/logging.h"

FifoThreadPool::FifoThreadPool(size_t threads, Bounds bounds) : bounds_(bounds) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back(&FifoThreadPool::Worker, this);
}

FifoThreadPool::~FifoThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    task_cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void FifoThreadPool::schedule(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(Entry{std::move(task), 0, 0});
    }
    task_cv_.notify_one();
}

uint64_t FifoThreadPool::Heaviest(bool by_count, uint64_t owner, uint64_t bytes) const {
    uint64_t heaviest = owner;
    uint64_t most = 0;
    if (auto it = shares_.find(owner); it != shares_.end()) most = by_count ? it->second.tasks : it->second.bytes;
    most += by_count ? 1 : bytes;
    for (const auto& [id, share] : shares_) {
        const uint64_t held = by_count ? share.tasks : share.bytes;
        if (held > most) {
            most = held;
            heaviest = id;
        }
    }
    return heaviest;
}

std::function<void()> FifoThreadPool::EvictNewest(uint64_t owner) {
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
        if (it->owner != owner) continue;
        std::function<void()> task = std::move(it->task);
        Forget(*it);
        queue_.erase(std::next(it).base());
        ++dropped_;
        return task;
    }
    return {};
}

bool FifoThreadPool::schedule(std::function<void()> task, uint64_t owner, uint64_t bytes) {
    if (owner == 0) {
        schedule(std::move(task));
        return true;
    }
    // Evicted tasks are destroyed after the lock is released: what they hold
    // may take locks of its own when it goes.
    std::vector<std::function<void()>> evicted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (true) {
            const bool short_of_count = owned_tasks_ + 1 > bounds_.max_tasks;
            const bool short_of_bytes = owned_bytes_ + bytes > bounds_.max_bytes;
            if (!short_of_count && !short_of_bytes) break;
            // The newcomer's owner holding the most of anything short is
            // refused before anyone else loses a task.
            const uint64_t by_count = short_of_count ? Heaviest(true, owner, bytes) : 0;
            const uint64_t by_bytes = short_of_bytes ? Heaviest(false, owner, bytes) : 0;
            if (by_count == owner || by_bytes == owner) {
                ++dropped_;
                return false;
            }
            std::function<void()> lost = EvictNewest(short_of_count ? by_count : by_bytes);
            if (!lost) {
                ++dropped_;
                return false;
            }
            evicted.push_back(std::move(lost));
        }
        queue_.push_back(Entry{std::move(task), owner, bytes});
        Share& share = shares_[owner];
        ++share.tasks;
        share.bytes += bytes;
        ++owned_tasks_;
        owned_bytes_ += bytes;
    }
    task_cv_.notify_one();
    return true;
}

void FifoThreadPool::Forget(const Entry& entry) {
    if (entry.owner == 0) return;
    auto it = shares_.find(entry.owner);
    if (it != shares_.end()) {
        --it->second.tasks;
        it->second.bytes -= entry.bytes;
        if (it->second.tasks == 0) shares_.erase(it);
    }
    --owned_tasks_;
    owned_bytes_ -= entry.bytes;
}

size_t FifoThreadPool::active() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

size_t FifoThreadPool::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

uint64_t FifoThreadPool::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

size_t FifoThreadPool::pending_of(uint64_t owner) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = shares_.find(owner);
    return it == shares_.end() ? 0 : it->second.tasks;
}

void FifoThreadPool::wait() const {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_cv_.wait(lock, [this] { return active_ == 0 && queue_.empty(); });
}

void FifoThreadPool::Worker() {
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            task_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and everything queued has run
            task = std::move(queue_.front().task);
            Forget(queue_.front());
            queue_.pop_front();
            ++active_;
        }
        // A throwing task must not take its thread (and the process) down.
        try {
            task();
        } catch (const std::exception& e) {
            ERRORLOG("pool task failed: {}", e.what());
        } catch (...) {
            ERRORLOG("pool task failed with an unknown exception");
        }
        task = nullptr;  // what the task held goes before the pool counts it done
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --active_;
            if (active_ == 0 && queue_.empty()) idle_cv_.notify_all();
        }
    }
}
