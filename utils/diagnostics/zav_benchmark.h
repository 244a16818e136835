// utils/diagnostics/: the benchmark probes (zav_benchmark), a stopwatch and
// an append-only diagnostics writer (time_report).
//
// ZAVbenchmark: the node's measuring instrument. Subsystems call its probes
// at fixed points of the transaction and block life cycle; every probe tests
// its switch first and returns at once while the switch is off, which is the
// normal case. Switch 1 (`-t`) collects throughput figures, switch 2 (`-p`)
// per-block and per-transaction timings. Independently of the switches the
// object logs the free memory every 60 s until Clear.
//
// Reach it through MagicSingleton<ZAVbenchmark>::GetInstance().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class TxMsgReq;

class ZAVbenchmark {
    friend struct CacheDump;  // the developer console's cache report
public:
    ZAVbenchmark();
    ~ZAVbenchmark();
    ZAVbenchmark(const ZAVbenchmark&) = delete;
    ZAVbenchmark& operator=(const ZAVbenchmark&) = delete;

    // Running times of the two transaction checks (microseconds) and their
    // rates (checks per second).
    struct verify_time_record {
        uint64_t memVerifyTime = 0;
        double memVerifyAmountPerSecond = 0;
        uint64_t dbVerifyTime = 0;
        double dbVerifyAmountPerSecond = 0;
        uint64_t verifyTime = 0;
        double verifyAmountPerSecond = 0;
    };

    // Slot 1 is the time the packager admitted the transaction; slots 2 to
    // 4 and the flag are set by kinds 2 to 5 of SetByTxHash.
    struct TxVerify {
        uint64_t slot[4] = {0, 0, 0, 0};
        bool flag = false;
    };

    // Twelve timing slots of one block, numbered 1 to 12 (index 0 unused):
    // 1 block time, 2 flowed-check time, 3 build duration, 4 block-check
    // duration, 5 transaction count, 6 height, 7 block pending time, 8 and 9
    // kind-6 values, 10 verifier duration, 11 verifier time, 12 create time.
    struct BlockVerify {
        uint64_t slot[13] = {};
    };

    // What one verifier saw of a block.
    struct ValidateNode {
        uint64_t height = 0;
        uint64_t txNumber = 0;
        uint64_t memVerifyTime = 0;
        uint64_t txVerifyTime = 0;
    };

    // Switches and result files.
    void OpenBenchmark();
    void OpenBenchmark2();
    void Clear();

    // Switch-1 probes.
    void SetTransactionInitiateBatchSize(uint32_t amount);
    void AddTransactionInitiateMap(uint64_t start, uint64_t end);
    void ClearTransactionInitiateMap();
    void AddtransactionMemVerifyMap(const std::string& txHash, uint64_t costTime);
    void AddtransactionDBVerifyMap(const std::string& txHash, uint64_t costTime);
    void AddAgentTransactionReceiveMap(const std::shared_ptr<TxMsgReq>& msg);
    void AddTransactionSignReceiveMap(const std::string& txHash);
    void CalculateTransactionSignReceivePerSecond(const std::string& txHash, uint64_t composeTime);
    void AddBlockContainsTransactionAmountMap(const std::string& blockHash, int txAmount);
    void AddBlockVerifyMap(const std::string& blockHash, uint64_t costTime);
    void IncreaseTransactionInitiateAmount();
    // How the probes read the chain's top height (true when read). The
    // chain service sets it at start; without one the top counts as
    // unreadable.
    void SetTopReader(std::function<bool(uint64_t&)> reader);
    void AddBlockPoolSaveMapStart(const std::string& blockHash);
    void AddBlockPoolSaveMapEnd(const std::string& blockHash);
    void PrintTxCount();

    // Switch-2 probes: 1 while the switch is off, 0 otherwise. Values are
    // passed by address; an absent value reads as 0.
    int SetBlockPendingTime(uint64_t pendingTime);
    int SetByTxHash(const std::string& txHash, const uint64_t* value, uint16_t kind);
    int SetByBlockHash(const std::string& blockHash, const uint64_t* p, uint16_t kind,
                       const uint64_t* q = nullptr, const uint64_t* r = nullptr,
                       const uint64_t* s = nullptr);
    int SetTxHashByBlockHash(const std::string& blockHash, const std::string& txHash);

    // Summary writers of the operator tools.
    void PrintBenchmarkSummary(bool exportToFile);
    void PrintBenchmarkSummary_DoHandleTx(bool exportToFile);

private:
    friend struct ZAVbenchmarkInspector;  // tests look at the collections

    struct MemoryWatch;
    static void MemoryWatchLoop(std::shared_ptr<MemoryWatch> watch);
    void StopMemoryWatch();
    void CaculateTransactionInitiateAmountPerSecond();
    void RecordVerifyTime(const std::string& txHash, uint64_t costTime, bool inMemory);

    std::atomic<bool> benchmarkSwitch{false};
    std::atomic<bool> benchmarkSwitch2{false};

    std::mutex transactionInitiateMapMutex;
    std::atomic<uint32_t> batchSize{0};
    std::vector<std::pair<uint64_t, uint64_t>> transactionInitiateMap;
    std::map<uint64_t, std::pair<double, double>> transactionInitiateCache;

    // Shared with the detached memory-watch thread, so it may outlive us.
    std::shared_ptr<MemoryWatch> memoryWatch;

    std::mutex transactionVerifyMapMutex;
    std::map<std::string, verify_time_record> transactionVerifyMap;

    std::mutex agentTransactionReceiveMapMutex;
    std::map<std::string, uint64_t> agentTransactionReceiveMap;

    std::mutex transactionSignReceiveMapMutex;
    std::map<std::string, std::vector<uint64_t>> transactionSignReceiveMap;
    std::map<std::string, std::pair<uint64_t, double>> transactionSignReceiveCache;

    std::mutex blockContainsTransactionAmountMapMutex;
    std::map<std::string, int> blockContainsTransactionAmountMap;

    std::mutex blockVerifyMapMutex;
    std::map<std::string, std::pair<uint64_t, double>> blockVerifyMap;

    std::atomic<uint64_t> transactionInitiateAmount{0};
    std::atomic<uint64_t> transactionInitiateHeight{0};
    std::mutex topReaderMutex;
    std::function<bool(uint64_t&)> topReader;

    std::mutex blockPoolSaveMapMutex;
    std::map<std::string, std::pair<uint64_t, uint64_t>> blockPoolSaveMap;

    std::mutex doHandleTxMutex;
    std::map<std::string, TxVerify> TV;
    std::multimap<std::string, std::string> BlockContainsTransaction;
    std::map<std::string, BlockVerify> BV;
    std::map<std::string, ValidateNode> VN;
    std::atomic<uint64_t> blockPendingTime{0};
};
