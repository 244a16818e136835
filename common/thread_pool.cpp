#include "common/thread_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "common/processor_share.h"
#include "include/logging.h"

namespace {

// Pool threads of the whole process that run, or were woken to run, a task,
// per processor. Processors beyond the table are not counted.
constexpr int kCountedCpus = 1024;
std::atomic<int> busyOn[kCountedCpus];

int CurrentCpu() {
    const int cpu = sched_getcpu();
    return cpu >= 0 && cpu < kCountedCpus ? cpu : -1;
}

// Moves a thread's count to cpu (-1: no count).
void CountOn(int& counted, int cpu) {
    if (counted == cpu) return;
    if (counted >= 0) busyOn[counted].fetch_sub(1, std::memory_order_relaxed);
    if (cpu >= 0) busyOn[cpu].fetch_add(1, std::memory_order_relaxed);
    counted = cpu;
}

}  // namespace

FifoThreadPool::FifoThreadPool(size_t threads, Bounds bounds)
    : bounds_(bounds), slots_(std::make_unique<Slot[]>(threads)) {
    idle_.reserve(threads);
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back(&FifoThreadPool::Worker, this, i);
}

FifoThreadPool::~FifoThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    for (size_t i = 0; i < threads_.size(); ++i) slots_[i].wake.notify_all();
    for (auto& t : threads_) t.join();
}

FifoThreadPool::Slot* FifoThreadPool::Pick() {
    if (idle_.empty()) return nullptr;  // a running thread takes the task when it is done
    // The scheduling thread keeps its own processor busy for now.
    const int own = CurrentCpu();
    size_t best = 0;
    int bestLoad = 0;
    for (size_t i = 0; i < idle_.size(); ++i) {
        const Slot& slot = slots_[idle_[i]];
        int load = slot.cpu < 0 ? 0 : busyOn[slot.cpu].load(std::memory_order_relaxed);
        if (slot.cpu == own) ++load;
        if (i == 0 || load < bestLoad) {
            best = i;
            bestLoad = load;
            if (load == 0) break;
        }
    }
    Slot& slot = slots_[idle_[best]];
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(best));
    slot.idle = false;
    // Counted at once, so that the next task of a batch goes elsewhere.
    CountOn(slot.counted, slot.cpu);
    return &slot;
}

void FifoThreadPool::schedule(std::function<void()> task) {
    Slot* woken = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(Entry{std::move(task), 0, 0});
        woken = Pick();
    }
    if (woken) woken->wake.notify_one();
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
    Slot* woken = nullptr;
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
        woken = Pick();
    }
    if (woken) woken->wake.notify_one();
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

void FifoThreadPool::Worker(size_t index) {
    Slot& me = slots_[index];
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        if (queue_.empty()) {
            CountOn(me.counted, -1);
            if (stopping_) return;  // everything queued has run
            me.cpu = CurrentCpu();
            me.idle = true;
            idle_.push_back(index);
            me.wake.wait(lock, [&] { return !me.idle || stopping_; });
            if (me.idle) {  // stopping: no longer one to wake
                idle_.erase(std::find(idle_.begin(), idle_.end(), index));
                me.idle = false;
            }
            continue;
        }
        std::function<void()> task = std::move(queue_.front().task);
        const uint64_t owner = queue_.front().owner;
        Forget(queue_.front());
        queue_.pop_front();
        ++active_;
        lock.unlock();
        CountOn(me.counted, CurrentCpu());
        // What an owned task costs is its sender's share of the processors.
        const int64_t started = owner != 0 ? ProcessorShare::Now() : 0;
        ProcessorShare::TakeWaited();
        // A throwing task must not take its thread (and the process) down.
        try {
            task();
        } catch (const std::exception& e) {
            ERRORLOG("pool task failed: {}", e.what());
        } catch (...) {
            ERRORLOG("pool task failed with an unknown exception");
        }
        task = nullptr;  // what the task held goes before the pool counts it done
        if (owner != 0) ProcessorShare::Instance().Charge(owner, ProcessorShare::BusySince(started));
        lock.lock();
        --active_;
        if (active_ == 0 && queue_.empty()) idle_cv_.notify_all();
    }
}
