/*
 * Admits transactions to the pending pool, making the conflict test and the insertion under one
 * hold of the lock, so two threads cannot both pool a spend of the same output.
 */
#include "ca/ca_transaction_cache.h"

#include <ctime>

#include "ca/ca_checker.h"
#include "include/logging.h"

namespace {
// A height this full is built at once instead of at the next tick.
constexpr size_t kBuildAtOnceAbove = 999999;
}  // namespace

int CtransactionCache::add_cache(const CTransaction& transaction, const TxMsgReq& sendTxMsg)
{
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (check_conflict_locked(transaction))
    {
        DEBUGLOG("DoubleSpentTransactions, txHash:{}", transaction.hash());
        return -1;
    }
    // A message carrying height 41 files its transaction under 42; operator[] creates the list
    // when that height has none yet.
    const uint64_t height = sendTxMsg.txmsginfo().height() + 1;
    cache[height].emplace_back(transaction, sendTxMsg, static_cast<int64_t>(std::time(nullptr)));
    for (const auto& [pending, entities] : cache)
    {
        if (entities.size() > kBuildAtOnceAbove) blockbuilder.notify_one();
    }
    return 0;
}

bool CtransactionCache::check_conflict(const CTransaction& transaction)
{
    std::lock_guard<std::mutex> lock(cache_mutex);
    return check_conflict_locked(transaction);
}

// The caller must already hold cache_mutex. Locking it again here would be undefined behaviour,
// because std::mutex is not recursive.
bool CtransactionCache::check_conflict_locked(const CTransaction& transaction) const
{
    return Checker::CheckConflict(transaction, cache);
}

CtransactionCache::Pool CtransactionCache::get_cache()
{
    std::lock_guard<std::mutex> lock(cache_mutex);
    return cache;
}

// Least forms until the block builder lands: the pool only fills.
bool CtransactionCache::process() { return true; }

void CtransactionCache::Stop() { build_continue = false; }
