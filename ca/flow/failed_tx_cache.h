// Parking of early transactions: a flow message that reaches its packager
// before the packager's chain has the height the issuer built on waits here
// under that height. Every 2 s a pass hands the messages of each height that
// the local chain and enough peers have reached back to admission on the tx
// pool, drops heights more than 2 above the local top, and drops messages
// whose transaction time has left the 10 s admission window. Reached as
// MagicSingleton<FailedTransactionCache>; the constructor starts the timer.
//
// Parking keeps only what admission reads again (the transaction, the height
// it was built on and the VRF record of its packager choice), and is bounded
// in count (per height and in all) and in bytes. Each message is charged to
// the connection it came on: past a bound, a connection still below its
// fair share (the bound divided among the connections holding anything)
// takes the place of the newest message of the largest holder, and any other
// is refused; so a flooding connection fills its own share and never keeps
// another's transactions out. A transaction already parked under a height is
// kept once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ca_protomsg.pb.h"
#include "transaction.pb.h"
#include "common/timer.h"

class FailedTransactionCache {
    friend struct CacheDump;  // the developer console's cache report
public:
    static constexpr size_t kMaxPerHeight = 10000;
    static constexpr size_t kMaxParked = 50000;
    static constexpr uint64_t kMaxParkedBytes = 64ull << 20;
    // What one parked message costs beyond its bytes.
    static constexpr uint64_t kEntryOverhead = 256;
    // A height is retried once this many peers (or every peer of a smaller
    // table) and the local chain have reached it.
    static constexpr size_t kRetryPeers = 30;
    // Heights further above the local top than this are dropped.
    static constexpr uint64_t kDropAbove = 2;
    static constexpr int kPeriodMs = 2000;

    FailedTransactionCache();
    ~FailedTransactionCache();
    FailedTransactionCache(const FailedTransactionCache&) = delete;
    FailedTransactionCache& operator=(const FailedTransactionCache&) = delete;

    // Starts the 2 s pass (only when something is parked does it run Check).
    void Start_Timer();
    void stop_Timer();
    bool TimerRunning() const { return !retry_timer.IsExpired(); }
    bool is_empty();

    // Parks what admission reads of the message under height, charged to
    // `owner` (the connection's key, (port << 32) | ip; 0 for the node's
    // own). 0 parked, or already parked under that height (kept once); -1 a
    // bound refuses it (the height or the cache is full and the owner holds
    // its share). The first form reads the transaction's hash and time from
    // the message (a body that is too large or does not parse is refused);
    // the second takes them from tx, the message's transaction already
    // parsed and checked.
    int Add(uint64_t height, const TxMsgReq& msg, uint64_t owner = 0);
    int Add(uint64_t height, const TxMsgReq& msg, const CTransaction& tx, uint64_t owner);
    // Whether a message of the given serialized size would find room now
    // (Add may still refuse it), so that admission need not check a message
    // first that cannot be parked.
    bool HasRoom(uint64_t height, uint64_t bytes, uint64_t owner);
    // What parking one message of the given transaction size costs.
    static uint64_t Cost(uint64_t txBytes);
    // One pass: drops messages out of the time window, retries the heights
    // that are reached, drops those too far ahead.
    void Check();

    // The number of parked messages per height.
    std::map<uint64_t, size_t> counts();

    // The bytes parked, in all and for one owner.
    uint64_t bytes();
    uint64_t bytes(uint64_t owner);

    // Test seams: lower limits, and a replacement of the hand-over of a
    // retried message and its owner to the tx pool (an empty function
    // restores it).
    using RetryFn = std::function<void(const TxMsgReq&, uint64_t owner)>;
    void SetLimitsForTest(size_t perHeight, size_t total, uint64_t bytes = kMaxParkedBytes);
    void SetRetryForTest(RetryFn retry);

private:
    struct ParkedTx {
        TxMsgReq msg;       // version, the transaction, its height, the VRF record
        std::string hash;   // transaction hash, to keep a transaction once
        uint64_t time = 0;  // transaction time, microseconds
        uint64_t owner = 0;
        uint64_t bytes = 0;  // what it is charged
    };
    struct Use {
        size_t count = 0;
        uint64_t bytes = 0;
    };

    void Retry(const TxMsgReq& msg, uint64_t owner);
    // The admission rule (caller holds parked_mutex): 1 within every bound,
    // 0 within the owner's share only (others must make room), -1 neither.
    int Fits(uint64_t height, uint64_t bytes, uint64_t owner) const;
    // Makes room for the owner by dropping the newest messages of the
    // largest other holders; false when nothing more can go.
    bool MakeRoom(uint64_t height, uint64_t bytes, uint64_t owner);
    // Takes an entry out of the accounting (not out of its list).
    void Forget(uint64_t height, const ParkedTx& entry);
    // Everything out (the cache dump).
    void ClearLocked();

    std::shared_mutex parked_mutex;
    std::map<uint64_t, std::vector<ParkedTx>> parked;
    // The transaction hashes parked per height.
    std::map<uint64_t, std::set<std::string>> parked_hashes;
    size_t parked_total = 0;
    uint64_t parked_bytes = 0;
    // What each owner holds, in all and per height (counts).
    std::map<uint64_t, Use> by_owner;
    std::map<uint64_t, std::map<uint64_t, size_t>> by_height_owner;
    size_t max_per_height = kMaxPerHeight;
    size_t max_parked = kMaxParked;
    uint64_t max_bytes = kMaxParkedBytes;
    RetryFn retry_hook;
    CTimer retry_timer;
};

// The retry task: admission of the parked message again, charged to the
// connection it came on (`owner`, as parked): its parking share and the
// contract run slot of its address, never the node's own. Its outcome is
// logged.
void RetryParkedTx(const TxMsgReq& msg, uint64_t owner);
