// ZAVbenchmarkInspector: reads the benchmark's private records (it is the
// benchmark's friend). One definition for every test of the folder, which
// share one program.
#pragma once

#include <mutex>
#include <string>

#include "utils/diagnostics/zav_benchmark.h"

struct ZAVbenchmarkInspector {
    // The block check's records of the block.
    static bool HasBlockRecords(ZAVbenchmark& b, const std::string& hash)
    {
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(b.blockVerifyMapMutex);
            found = b.blockVerifyMap.count(hash) != 0;
        }
        std::lock_guard<std::mutex> lock(b.doHandleTxMutex);
        return found || b.VN.count(hash) != 0;
    }
    // The transaction check's record of the transaction.
    static bool HasMemVerifyRecord(ZAVbenchmark& b, const std::string& hash)
    {
        std::lock_guard<std::mutex> lock(b.transactionVerifyMapMutex);
        return b.transactionVerifyMap.count(hash) != 0;
    }
    // The records of transactions started.
    static size_t InitiateRecords(ZAVbenchmark& b)
    {
        std::lock_guard<std::mutex> lock(b.transactionInitiateMapMutex);
        return b.transactionInitiateMap.size();
    }
};
