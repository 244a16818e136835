#include "common/thread_pool.h"

#include <exception>

#include "include/logging.h"

FifoThreadPool::FifoThreadPool(size_t threads) {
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
        queue_.push_back(std::move(task));
    }
    task_cv_.notify_one();
}

size_t FifoThreadPool::active() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

size_t FifoThreadPool::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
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
            task = std::move(queue_.front());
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
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --active_;
            if (active_ == 0 && queue_.empty()) idle_cv_.notify_all();
        }
    }
}
