// Parking of early transactions: a flow message that reaches its packager
// before the packager's chain has the height the issuer built on waits here
// under that height. Every 2 s a pass hands the messages of each height that
// the local chain and enough peers have reached back to admission on the tx
// pool, drops heights more than 2 above the local top, and drops messages
// whose transaction time has left the 10 s admission window. Reached as
// MagicSingleton<FailedTransactionCache>; the constructor starts the timer.
//
// Parking is bounded (per height and in all) so that a peer cannot grow it
// without limit; a transaction already parked under a height is kept once.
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
#include "common/timer.h"

class FailedTransactionCache {
    friend struct CacheDump;  // the developer console's cache report
public:
    static constexpr size_t kMaxPerHeight = 10000;
    static constexpr size_t kMaxParked = 50000;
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

    // Parks a copy of the message under height. 0 parked, or already parked
    // under that height (kept once); -1 the height or the cache is full.
    int Add(uint64_t height, const TxMsgReq& msg);
    // One pass: drops messages out of the time window, retries the heights
    // that are reached, drops those too far ahead.
    void Check();

    // The number of parked messages per height.
    std::map<uint64_t, size_t> counts();

    // Test seams: lower limits, and a replacement of the hand-over of a
    // retried message to the tx pool (an empty function restores it).
    void SetLimitsForTest(size_t perHeight, size_t total);
    void SetRetryForTest(std::function<void(const TxMsgReq&)> retry);

private:
    struct ParkedTx {
        TxMsgReq msg;
        std::string hash;   // transaction hash, to keep a transaction once
        uint64_t time = 0;  // transaction time, microseconds
    };

    void Retry(const TxMsgReq& msg);

    std::shared_mutex parked_mutex;
    std::map<uint64_t, std::vector<ParkedTx>> parked;
    // The transaction hashes parked per height.
    std::map<uint64_t, std::set<std::string>> parked_hashes;
    size_t parked_total = 0;
    size_t max_per_height = kMaxPerHeight;
    size_t max_parked = kMaxParked;
    std::function<void(const TxMsgReq&)> retry_hook;
    CTimer retry_timer;
};

// The retry task: admission of the parked message again, its outcome
// logged.
void RetryParkedTx(const TxMsgReq& msg);
