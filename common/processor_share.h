// ProcessorShare: the processor time the node spends on what each sender
// address sent (reading its connections, decoding its frames, running the
// handlers of its messages), and the share of the processors each address
// may have: kShare processor-seconds a second, with at most kCredit of
// unused time kept for an address that has been quiet. An address past
// its share has its connections read no further until it is back within
// it, so a flood from a few addresses costs the node a few processors at
// most, whatever it sends, and the rest serve everyone else and the node's
// own work.
//
// Work is charged to an owner: a connection key ((port << 32) | ip), whose
// low 32 bits are the sender's address. One instance per process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class ProcessorShare {
public:
    // Processor-seconds a second each address may use, and the unused time
    // one keeps at most, in nanoseconds.
    static constexpr int64_t kShare = 1;
    static constexpr int64_t kCredit = 1000000000;

    static ProcessorShare& Instance();
    ProcessorShare() = default;
    ~ProcessorShare();
    ProcessorShare(const ProcessorShare&) = delete;
    ProcessorShare& operator=(const ProcessorShare&) = delete;

    // Time is measured as threads are busy: a steady clock read around the
    // work (the thread's own processor clock costs a system call, too dear
    // for every message), less the time the work spent waiting for other
    // peers' answers, which it declares by a Waiting scope.
    static int64_t Now();
    // Marks the calling thread as waiting, not working, while it lives.
    class Waiting {
    public:
        Waiting();
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        int64_t since_;
    };
    // The time the calling thread declared waiting since the last call.
    static int64_t TakeWaited();
    // Busy time of the calling thread since started (a Now() reading):
    // elapsed, less what it declared waiting meanwhile.
    static int64_t BusySince(int64_t started);

    // Adds processor time spent on owner's behalf.
    void Charge(uint64_t owner, int64_t nanos);
    // Whether the address of owner is past its share now.
    bool Over(uint64_t owner);
    // A connection of an address past its share waits: wake(owner) is
    // called, from the share's own thread, once the address is back within
    // it (or at once when it already is).
    void Wait(uint64_t owner);
    // Set once, before anything waits.
    void SetWake(std::function<void(uint64_t owner)> wake);
    // Addresses with time charged and not yet given back (for the tests).
    size_t Tracked();

private:
    struct Address {
        int64_t credit = kCredit;  // may go below 0: the debt to pay first
        int64_t updated = 0;       // steady clock, nanoseconds
    };
    static constexpr size_t kShards = 64;
    struct Shard {
        std::mutex mutex;
        std::unordered_map<uint32_t, Address> addresses;
    };
    // The address's credit brought up to now. Caller holds its shard's mutex.
    static Address& Refreshed(Shard& shard, uint32_t ip, int64_t now);
    Shard& ShardOf(uint32_t ip) { return shards_[ip % kShards]; }
    void Tick();

    Shard shards_[kShards];
    std::mutex wait_mutex_;
    std::condition_variable wait_cv_;
    std::vector<uint64_t> waiting_;  // guarded by wait_mutex_
    std::function<void(uint64_t)> wake_;
    bool stop_ = false;
    std::thread ticker_;
};
