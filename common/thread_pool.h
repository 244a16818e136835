// A fixed-size first-in-first-out thread pool: n threads start at once and
// take tasks in the order they were scheduled. Destruction runs every task
// still queued, then joins the threads.
//
// Tasks that outside input causes (a message a peer sent) are scheduled with
// the owner they are charged to (a connection) and their size. Those tasks
// share a bound in count and in bytes: when it is reached, the owner that
// holds the most of what ran short loses its newest queued task, so a
// flooding owner loses its own work and never another owner's. The node's
// own tasks (owner-less schedule) are not bounded.
//
// A new task wakes the idle thread whose processor is least busy with pool
// work (of any pool of the process) and is not the scheduling thread's own:
// tasks scheduled together then run side by side on distinct processors
// instead of queueing behind each other on one, which matters most for
// pinned threads, which the kernel cannot move. Which thread runs a task
// never changes the order in which tasks are taken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

// The bound of a pool's owned tasks.
struct FifoPoolBounds {
    size_t max_tasks = 20000;           // queued tasks of all owners
    uint64_t max_bytes = 256ull << 20;  // their charged sizes together
};

class FifoThreadPool {
public:
    using Bounds = FifoPoolBounds;

    explicit FifoThreadPool(size_t threads, Bounds bounds = {});
    ~FifoThreadPool();
    FifoThreadPool(const FifoThreadPool&) = delete;
    FifoThreadPool& operator=(const FifoThreadPool&) = delete;

    // Queues a task of the node's own; never blocks on the pool's threads.
    void schedule(std::function<void()> task);
    // Queues a task charged to owner (not 0) with its size in bytes. False,
    // queueing nothing, when the bound is reached and owner holds the most
    // of it; otherwise true, after the heaviest owner lost its newest tasks
    // until the new one fits.
    bool schedule(std::function<void()> task, uint64_t owner, uint64_t bytes);
    // Tasks running now, and tasks waiting for a thread.
    size_t active() const;
    size_t pending() const;
    size_t size() const { return threads_.size(); }
    // Owned tasks refused or evicted so far.
    uint64_t dropped() const;
    // Owned tasks queued for one owner now.
    size_t pending_of(uint64_t owner) const;
    // Blocks until no task runs and none waits.
    void wait() const;

private:
    struct Entry {
        std::function<void()> task;
        uint64_t owner = 0;  // 0: the node's own, unbounded
        uint64_t bytes = 0;
    };
    struct Share {
        size_t tasks = 0;
        uint64_t bytes = 0;
    };
    // One thread's wake-up. Guarded by mutex_; while the thread runs a
    // task, only the thread itself touches `counted`.
    struct Slot {
        std::condition_variable wake;
        bool idle = false;
        int cpu = -1;      // where it fell idle: where the kernel wakes it
        int counted = -1;  // the processor its pool work is counted on
    };

    void Worker(size_t index);
    // Wakes the best placed idle thread, if any. Caller holds mutex_; the
    // returned slot (or nullptr) is notified after the lock is released.
    Slot* Pick();
    // Caller holds mutex_.
    void Forget(const Entry& entry);
    // The owner holding the most tasks (by_count) or bytes, counting the
    // newcomer's task as already queued. Caller holds mutex_.
    uint64_t Heaviest(bool by_count, uint64_t owner, uint64_t bytes) const;
    // Removes the newest queued task of owner. Caller holds mutex_.
    std::function<void()> EvictNewest(uint64_t owner);

    const Bounds bounds_;
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_cv_;
    std::deque<Entry> queue_;
    std::unordered_map<uint64_t, Share> shares_;
    size_t owned_tasks_ = 0;
    uint64_t owned_bytes_ = 0;
    uint64_t dropped_ = 0;
    size_t active_ = 0;
    bool stopping_ = false;
    std::unique_ptr<Slot[]> slots_;
    std::vector<size_t> idle_;  // idle threads, longest idle first
    std::vector<std::thread> threads_;
};
