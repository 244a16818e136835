// A fixed-size first-in-first-out thread pool: n threads start at once and
// take tasks in the order they were scheduled. Destruction runs every task
// still queued, then joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class FifoThreadPool {
public:
    explicit FifoThreadPool(size_t threads);
    ~FifoThreadPool();
    FifoThreadPool(const FifoThreadPool&) = delete;
    FifoThreadPool& operator=(const FifoThreadPool&) = delete;

    // Queues a task; never blocks on the pool's threads.
    void schedule(std::function<void()> task);
    // Tasks running now, and tasks waiting for a thread.
    size_t active() const;
    size_t pending() const;
    size_t size() const { return threads_.size(); }
    // Blocks until no task runs and none waits.
    void wait() const;

private:
    void Worker();

    mutable std::mutex mutex_;
    std::condition_variable task_cv_;
    mutable std::condition_variable idle_cv_;
    std::deque<std::function<void()>> queue_;
    size_t active_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
