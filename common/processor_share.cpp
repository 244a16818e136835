/*
 * Each sender address has a credit balance: Charge subtracts time spent, elapsed time restores it
 * up to kCredit, and Over reports a negative balance. Wait queues an owner for the ticker thread,
 * which checks the queue with Over and calls the wake function for owners no longer in debt.
 * Balances are guarded by their shard's mutex; the queue, wake function and stop flag by
 * wait_mutex_.
 */
#include "common/processor_share.h"

#include <time.h>

#include <algorithm>
#include <chrono>

namespace {

int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t AddressOf(uint64_t owner) { return static_cast<uint32_t>(owner); }

// Addresses a shard keeps before it forgets those back at full credit
// (which are as good as never seen).
constexpr size_t kShardKept = 256;

}  // namespace

ProcessorShare& ProcessorShare::Instance() {
    static ProcessorShare share;
    return share;
}

ProcessorShare::~ProcessorShare() {
    {
        std::lock_guard<std::mutex> lock(wait_mutex_);
        // Set under the mutex so that the ticker cannot miss it between testing its condition and
        // going to sleep.
        stop_ = true;
    }
    wait_cv_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

int64_t ProcessorShare::Now() { return SteadyNanos(); }

namespace {
thread_local int64_t t_waited = 0;
}  // namespace

ProcessorShare::Waiting::Waiting() : since_(SteadyNanos()) {}

ProcessorShare::Waiting::~Waiting() { t_waited += SteadyNanos() - since_; }

int64_t ProcessorShare::TakeWaited() {
    const int64_t waited = t_waited;
    t_waited = 0;
    return waited;
}

// TakeWaited also clears the thread's total, so a declared wait is deducted once: 10 ms elapsed
// with 4 ms waiting gives 6 ms.
int64_t ProcessorShare::BusySince(int64_t started) { return SteadyNanos() - started - TakeWaited(); }

ProcessorShare::Address& ProcessorShare::Refreshed(Shard& shard, uint32_t ip, int64_t now) {
    auto [it, fresh] = shard.addresses.try_emplace(ip);
    Address& a = it->second;
    if (fresh) {
        a.updated = now;
        return a;
    }
    // Bounded, so that a long quiet spell cannot overflow the sum.
    const int64_t elapsed = std::clamp<int64_t>(now - a.updated, 0, int64_t{1} << 50);
    // Charging 1.5 s to an address at full credit leaves -0.5 s, so it is over its share for the
    // next half second.
    a.credit = std::min(kCredit, a.credit + elapsed * kShare);
    a.updated = now;
    return a;
}

void ProcessorShare::Charge(uint64_t owner, int64_t nanos) {
    if (owner == 0 || nanos <= 0) return;
    const uint32_t ip = AddressOf(owner);
    Shard& shard = ShardOf(ip);
    const int64_t now = SteadyNanos();
    std::lock_guard<std::mutex> lock(shard.mutex);
    // The sweep runs only when a new address meets a shard holding 256 or more. Addresses below
    // full credit stay, so the map can grow past that number.
    if (shard.addresses.size() >= kShardKept && shard.addresses.count(ip) == 0) {
        for (auto it = shard.addresses.begin(); it != shard.addresses.end();) {
            Refreshed(shard, it->first, now);
            it = it->second.credit >= kCredit ? shard.addresses.erase(it) : std::next(it);
        }
    }
    Refreshed(shard, ip, now).credit -= nanos;
}

bool ProcessorShare::Over(uint64_t owner) {
    const uint32_t ip = AddressOf(owner);
    Shard& shard = ShardOf(ip);
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto it = shard.addresses.find(ip);
    // An unknown address counts as having full credit, and asking about it adds no entry.
    if (it == shard.addresses.end()) return false;
    return Refreshed(shard, ip, SteadyNanos()).credit < 0;
}

void ProcessorShare::SetWake(std::function<void(uint64_t owner)> wake) {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    wake_ = std::move(wake);
}

void ProcessorShare::Wait(uint64_t owner) {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    if (stop_) return;
    waiting_.push_back(owner);
    // The thread starts with the first waiting owner; a later call finds it joinable and only
    // wakes it.
    if (!ticker_.joinable()) ticker_ = std::thread([this] { Tick(); });
    wait_cv_.notify_all();
}

size_t ProcessorShare::Tracked() {
    size_t n = 0;
    for (Shard& shard : shards_) {
        std::lock_guard<std::mutex> lock(shard.mutex);
        n += shard.addresses.size();
    }
    return n;
}

void ProcessorShare::Tick() {
    // While connections wait, each is looked at every few milliseconds: a
    // debt is paid at kShare processor-seconds a second, so the wait
    // overshoots by no more than a look.
    constexpr auto kLook = std::chrono::milliseconds(5);
    std::unique_lock<std::mutex> lock(wait_mutex_);
    while (!stop_) {
        if (waiting_.empty()) {
            wait_cv_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
            continue;
        }
        std::vector<uint64_t> looked;
        // Taking the whole queue and releasing the mutex lets wake call Wait without deadlock, and
        // owners queued meanwhile land in the emptied vector.
        looked.swap(waiting_);
        auto wake = wake_;
        lock.unlock();
        std::vector<uint64_t> still;
        for (uint64_t owner : looked) {
            if (Over(owner))
                still.push_back(owner);
            else if (wake)
                wake(owner);
        }
        lock.lock();
        waiting_.insert(waiting_.end(), still.begin(), still.end());
        // Only stop_ ends this pause early, so an owner added during it is first looked at when
        // the 5 ms are over.
        if (!still.empty()) wait_cv_.wait_for(lock, kLook, [this] { return stop_; });
    }
}
