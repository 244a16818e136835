// Local double-spend guard: refuses to build a second transaction that
// spends an output of the same address which another transaction built on
// this node spent less than 10 s ago, before either has reached a block.
// Reached as MagicSingleton<DoubleSpendCache>; its own 100 ms timer drops
// records older than 10 s.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/timer.h"

class DoubleSpendCache {
    friend struct CacheDump;  // the developer console's cache report
public:
    // Starts the 100 ms clean-up timer.
    DoubleSpendCache();
    ~DoubleSpendCache();
    DoubleSpendCache(const DoubleSpendCache&) = delete;
    DoubleSpendCache& operator=(const DoubleSpendCache&) = delete;

    // One spend text per spending address of a transaction: the address,
    // "_", and the spent output hashes joined by "_". 0 and recorded when no
    // output is in use; -1, recording nothing, when a record younger than
    // 10 s spends one of the same outputs of the same address.
    int AddFromAddr(const std::vector<std::string>& addr_utxos);
    // Drops the records older than 10 s.
    void CheckLoop();
    void StopTimer();
    bool TimerRunning() const { return !check_timer.IsExpired(); }

private:
    CTimer check_timer;
    std::mutex records_mutex;
    std::map<std::vector<std::string>, uint64_t> records;
};
