// The packager's pending pool: admitted transactions, each with the flow
// message it arrived in, grouped by the height of the block that will hold
// them (the issuer's top + 1), in arrival order. Reached as
// MagicSingleton<CtransactionCache>. A transaction that shares an input with
// a pooled one is refused, so of two admissions of the same spend only the
// first is pooled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "ca/ca_transaction_entity.h"
#include "ca_protomsg.pb.h"
#include "common/timer.h"
#include "transaction.pb.h"

class CtransactionCache {
    friend struct CacheDump;  // the developer console's cache report
public:
    using Pool = std::map<uint64_t, std::list<TransactionEntity>>;

    CtransactionCache() = default;
    CtransactionCache(const CtransactionCache&) = delete;
    CtransactionCache& operator=(const CtransactionCache&) = delete;

    // Pools the transaction under its message's height + 1 with the current
    // time in seconds. 0; -1 when it conflicts with a pooled transaction
    // (nothing pooled). A height holding more than 999,999 entries wakes the
    // block builder.
    int add_cache(const CTransaction& transaction, const TxMsgReq& sendTxMsg);
    // True when a pooled transaction shares an input with the transaction.
    bool check_conflict(const CTransaction& transaction);

    // A copy of the pool, for inspection.
    Pool get_cache();

    // Starts the block-building thread (once, at chain service start-up).
    bool process();
    // Ends the block-building thread.
    void Stop();

private:
    bool check_conflict_locked(const CTransaction& transaction) const;

    Pool cache;
    std::mutex cache_mutex;
    std::condition_variable blockbuilder;
    CTimer build_timer;
    std::thread build_thread;
    std::atomic<bool> build_continue{true};
};
