/*
 * Collects timing figures from a running node and reports them as text or JSON. The figures form
 * two sets, each with its own switch and result file, and probes return at once while their switch
 * is off. In the first set, related collections share a mutex and PrintBenchmarkSummary reduces
 * them to means and rates. The second set lies under one mutex, is joined by block and transaction
 * hash, and is emptied once reported. An export reads the existing JSON array, appends to it and
 * rewrites the file, so the matching Open method has to create it first. A detached thread logs
 * free memory meanwhile.
 */
#include "utils/diagnostics/zav_benchmark.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "ca_protomsg.pb.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "transaction.pb.h"
#include "utils/clock/time_util.h"

namespace {

const char kBenchmarkFile[] = "benchmark.json";
const char kBenchmarkFile2[] = "benchmark2.json";
const char kOpenFailed[] = "Open benchmark file failed!can't print benchmark to file";
const char kOpenFailed2[] = "Open benchmark2 file failed!can't print benchmark to file";

uint64_t Now() { return MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp(); }

// Events per second for one event taking `duration` microseconds; a zero
// duration gives an infinite rate.
double PerSecond(double duration) { return 1 / (duration / 1000000); }

// Replaces the file's content with the compact dump of `array`.
bool WriteResultFile(const char* file, const nlohmann::json& array) {
    std::ofstream out(file, std::ios::trunc);
    if (!out) return false;
    // The dump has to stay compact: ReadResultFile reads up to the first blank, so indentation, or
    // a blank inside a key or string, would cut the array short on the next export.
    out << array.dump();
    return static_cast<bool>(out);
}

// Reads a result file written by WriteResultFile: one JSON array.
bool ReadResultFile(const char* file, const char* openFailText, nlohmann::json& array) {
    std::ifstream in(file);
    if (!in) {
        std::cout << openFailText << std::endl;
        return false;
    }
    std::string token;
    in >> token;
    // With exceptions turned off, bad input yields a discarded value, which the next test catches
    // together with valid JSON that is no array.
    array = nlohmann::json::parse(token, nullptr, false);
    if (array.is_discarded() || !array.is_array()) {
        std::cout << "benchmark json parse fail" << std::endl;
        return false;
    }
    return true;
}

// Averages what `value` extracts from each item; returning false leaves the item out of both sum
// and count, and with nothing counted the text is empty. As a rate, the mean duration is inverted,
// not the single rates averaged: 1000 and 3000 microseconds have the mean 2000 and give 500 per
// second.
template <typename Range, typename Value>
std::string MeanText(const Range& range, Value value, bool asRate) {
    double sum = 0;
    size_t count = 0;
    for (const auto& item : range) {
        double v = 0;
        if (!value(item, v)) continue;
        sum += v;
        ++count;
    }
    if (count == 0) return "";
    double mean = sum / count;
    return std::to_string(asRate ? PerSecond(mean) : mean);
}

double Seconds(uint64_t micros) { return static_cast<double>(micros) / 1000000; }

}  // namespace

// State shared by the object and its detached thread. Both hold a shared_ptr, so the thread can
// finish its last round after the object is gone. `running` is read and written under the mutex.
struct ZAVbenchmark::MemoryWatch {
    std::mutex mutex;
    std::condition_variable wake;
    bool running = true;
};

ZAVbenchmark::ZAVbenchmark() : memoryWatch(std::make_shared<MemoryWatch>()) {
    std::thread(MemoryWatchLoop, memoryWatch).detach();
}

ZAVbenchmark::~ZAVbenchmark() { StopMemoryWatch(); }

void ZAVbenchmark::MemoryWatchLoop(std::shared_ptr<MemoryWatch> watch) {
    // The lock is held except during the wait, so StopMemoryWatch may have to wait for one memory
    // reading to finish.
    std::unique_lock<std::mutex> lock(watch->mutex);
    while (watch->running) {
        struct sysinfo info {};
        if (sysinfo(&info) == 0) {
            // sysinfo counts memory in blocks of mem_unit bytes, hence the product, widened first
            // to 64 bits.
            uint64_t freeBytes = static_cast<uint64_t>(info.freeram) * info.mem_unit;
            DEBUGLOG("memory left {} MB could be used", freeBytes >> 20);
        }
        // Waits a minute between readings, but the predicate ends the wait as soon as a stop is
        // signalled and ignores spurious wake-ups.
        watch->wake.wait_for(lock, std::chrono::seconds(60), [&] { return !watch->running; });
    }
}

void ZAVbenchmark::StopMemoryWatch() {
    {
        // Changing the flag under the mutex prevents a lost wake-up: the loop cannot test the old
        // value and fall asleep after the notification has passed. A second call, as when the
        // destructor follows Clear, changes nothing.
        std::lock_guard<std::mutex> lock(memoryWatch->mutex);
        memoryWatch->running = false;
    }
    memoryWatch->wake.notify_all();
}

// Starts the result file again as an empty array, dropping earlier exports. The switch goes on
// even if the file cannot be written, so figures can still be printed to the console.
void ZAVbenchmark::OpenBenchmark() {
    benchmarkSwitch = true;
    if (!WriteResultFile(kBenchmarkFile, nlohmann::json::array())) std::cout << kOpenFailed << std::endl;
}

void ZAVbenchmark::OpenBenchmark2() {
    benchmarkSwitch2 = true;
    if (!WriteResultFile(kBenchmarkFile2, nlohmann::json::array())) std::cout << kOpenFailed2 << std::endl;
}

void ZAVbenchmark::Clear() {
    // Stands before the switch test, so the memory watch ends even when the benchmark is off.
    StopMemoryWatch();
    if (!benchmarkSwitch) return;

    // Turned off while the collections are emptied and on again at the end. Figures arriving in
    // between are dropped, and the caller is blocked for at least the five seconds of the sleep.
    benchmarkSwitch = false;
    std::cout << "please wait" << std::endl;
    // Probes that passed their switch test just before finish first.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // Empties the collections guarded by one mutex in a single step. The lock is released before
    // the next group, so two of these mutexes are never held together here.
    auto clearUnder = [](std::mutex& mutex, auto&... collections) {
        std::lock_guard<std::mutex> lock(mutex);
        (collections.clear(), ...);
    };
    clearUnder(transactionInitiateMapMutex, transactionInitiateMap, transactionInitiateCache);
    clearUnder(transactionVerifyMapMutex, transactionVerifyMap);
    clearUnder(agentTransactionReceiveMapMutex, agentTransactionReceiveMap);
    clearUnder(transactionSignReceiveMapMutex, transactionSignReceiveMap, transactionSignReceiveCache);
    clearUnder(blockContainsTransactionAmountMapMutex, blockContainsTransactionAmountMap);
    clearUnder(blockVerifyMapMutex, blockVerifyMap);
    clearUnder(blockPoolSaveMapMutex, blockPoolSaveMap);
    transactionInitiateAmount = 0;
    // Zero marks the height as unknown and makes the next IncreaseTransactionInitiateAmount read
    // the chain top again.
    transactionInitiateHeight = 0;
    std::cout << "clear finish" << std::endl;
    benchmarkSwitch = true;
}

void ZAVbenchmark::SetTransactionInitiateBatchSize(uint32_t amount) {
    if (!benchmarkSwitch) return;
    batchSize = amount;
}

void ZAVbenchmark::AddTransactionInitiateMap(uint64_t start, uint64_t end) {
    if (!benchmarkSwitch) return;
    std::lock_guard<std::mutex> lock(transactionInitiateMapMutex);
    transactionInitiateMap.emplace_back(start, end);
    // The calculation runs with the mutex already held and empties the list, so the next batch
    // starts from nothing.
    if (transactionInitiateMap.size() == batchSize) CaculateTransactionInitiateAmountPerSecond();
}

// Takes no lock: the caller must hold transactionInitiateMapMutex, and locking it here would
// deadlock AddTransactionInitiateMap. For two entries lasting 1000 and 3000 microseconds the
// average is 2000 and the rate 2 / 0.004 = 500 per second.
void ZAVbenchmark::CaculateTransactionInitiateAmountPerSecond() {
    if (!benchmarkSwitch || transactionInitiateMap.empty()) return;
    uint64_t total = 0;
    for (const auto& [start, end] : transactionInitiateMap) total += end - start;
    double count = static_cast<double>(transactionInitiateMap.size());
    double average = static_cast<double>(total) / count;
    double rate = count / (static_cast<double>(total) / 1000000);
    // A batch is filed under the start time of its first entry; another batch with the same start
    // would replace it.
    transactionInitiateCache[transactionInitiateMap.front().first] = {average, rate};
    transactionInitiateMap.clear();
}

void ZAVbenchmark::ClearTransactionInitiateMap() {
    if (!benchmarkSwitch) return;
    std::lock_guard<std::mutex> lock(transactionInitiateMapMutex);
    // Only the unfinished batch is dropped; averages already in transactionInitiateCache stay.
    transactionInitiateMap.clear();
}

void ZAVbenchmark::AddtransactionMemVerifyMap(const std::string& txHash, uint64_t costTime) {
    RecordVerifyTime(txHash, costTime, true);
}

void ZAVbenchmark::AddtransactionDBVerifyMap(const std::string& txHash, uint64_t costTime) {
    RecordVerifyTime(txHash, costTime, false);
}

// The two parts may arrive in either order, and a repeated part overwrites the earlier one. The
// total appears once both are non-zero, as zero stands for "not measured": 300 in memory and 700
// in the database make 1000 microseconds, or 1000 per second.
void ZAVbenchmark::RecordVerifyTime(const std::string& txHash, uint64_t costTime, bool inMemory) {
    if (!benchmarkSwitch) return;
    std::lock_guard<std::mutex> lock(transactionVerifyMapMutex);
    auto& record = transactionVerifyMap[txHash];
    (inMemory ? record.memVerifyTime : record.dbVerifyTime) = costTime;
    (inMemory ? record.memVerifyAmountPerSecond : record.dbVerifyAmountPerSecond) =
        PerSecond(static_cast<double>(costTime));
    if (record.memVerifyTime != 0 && record.dbVerifyTime != 0) {
        record.verifyTime = record.memVerifyTime + record.dbVerifyTime;
        record.verifyAmountPerSecond = PerSecond(static_cast<double>(record.verifyTime));
    }
}

void ZAVbenchmark::AddAgentTransactionReceiveMap(const std::shared_ptr<TxMsgReq>& msg) {
    if (!benchmarkSwitch || !msg) return;
    CTransaction tx;
    if (!tx.ParseFromString(msg->txmsginfo().tx())) return;
    if (tx.verifysign_size() != 0) return;  // only first arrivals, before flow signing
    std::lock_guard<std::mutex> lock(agentTransactionReceiveMapMutex);
    // try_emplace keeps the first arrival time when the same transaction comes in again.
    agentTransactionReceiveMap.try_emplace(tx.hash(), Now());
}

void ZAVbenchmark::AddTransactionSignReceiveMap(const std::string& txHash) {
    if (!benchmarkSwitch) return;
    std::lock_guard<std::mutex> lock(transactionSignReceiveMapMutex);
    // Appends in order of arrival, so the front is the first signature, from which
    // CalculateTransactionSignReceivePerSecond measures.
    transactionSignReceiveMap[txHash].push_back(Now());
}

void ZAVbenchmark::CalculateTransactionSignReceivePerSecond(const std::string& txHash, uint64_t composeTime) {
    if (!benchmarkSwitch) return;
    std::lock_guard<std::mutex> lock(transactionSignReceiveMapMutex);
    auto found = transactionSignReceiveMap.find(txHash);
    if (found == transactionSignReceiveMap.end() || found->second.empty()) return;
    // composeTime has to be in microseconds on the same clock as Now() and not before the first
    // signature, because the subtraction is unsigned.
    uint64_t duration = composeTime - found->second.front();
    transactionSignReceiveCache[txHash] = {duration, PerSecond(static_cast<double>(duration))};
}

void ZAVbenchmark::AddBlockContainsTransactionAmountMap(const std::string& blockHash, int txAmount) {
    if (!benchmarkSwitch) return;
    std::lock_guard<std::mutex> lock(blockContainsTransactionAmountMapMutex);
    blockContainsTransactionAmountMap[blockHash] = txAmount;
}

void ZAVbenchmark::AddBlockVerifyMap(const std::string& blockHash, uint64_t costTime) {
    if (!benchmarkSwitch) return;
    std::lock_guard<std::mutex> lock(blockVerifyMapMutex);
    // The first measurement of a block stays; later ones for the same hash are ignored, unlike the
    // transaction amount above, which is overwritten.
    blockVerifyMap.try_emplace(blockHash, costTime, PerSecond(static_cast<double>(costTime)));
}

void ZAVbenchmark::IncreaseTransactionInitiateAmount() {
    if (!benchmarkSwitch) return;
    ++transactionInitiateAmount;
    // The height is looked up only for the first transaction counted since it was last zero.
    if (transactionInitiateHeight != 0) return;
    std::function<bool(uint64_t&)> reader;
    {
        // The reader is copied under the lock and called outside it, so a slow chain read does not
        // hold up SetTopReader.
        std::lock_guard<std::mutex> lock(topReaderMutex);
        reader = topReader;
    }
    uint64_t top = 0;
    if (!reader || !reader(top)) {
        ERRORLOG("GetBlockTop fail");
        top = 0;
    }
    // Adding one gives the height after the current top and also keeps the stored value from being
    // 0 on an empty chain or after a failed read, so the lookup is not repeated.
    transactionInitiateHeight = top + 1;
}

void ZAVbenchmark::SetTopReader(std::function<bool(uint64_t&)> reader) {
    std::lock_guard<std::mutex> lock(topReaderMutex);
    topReader = std::move(reader);
}

void ZAVbenchmark::AddBlockPoolSaveMapStart(const std::string& blockHash) {
    if (!benchmarkSwitch) return;
    std::lock_guard<std::mutex> lock(blockPoolSaveMapMutex);
    // The end time 0 marks a block not yet saved, and the summary leaves such blocks out. A
    // repeated start does not move the first one.
    blockPoolSaveMap.try_emplace(blockHash, Now(), 0);
}

void ZAVbenchmark::AddBlockPoolSaveMapEnd(const std::string& blockHash) {
    if (!benchmarkSwitch) return;
    std::lock_guard<std::mutex> lock(blockPoolSaveMapMutex);
    auto found = blockPoolSaveMap.find(blockHash);
    // An end without a recorded start is ignored, since there would be nothing to measure from.
    if (found == blockPoolSaveMap.end() || found->second.first == 0) return;
    found->second.second = Now();
}

void ZAVbenchmark::PrintTxCount() {
    if (!benchmarkSwitch) return;
    std::cout << "there're " << transactionInitiateAmount.load()
              << " simple transactions hash been initiated since height " << transactionInitiateHeight.load()
              << std::endl;
}

int ZAVbenchmark::SetBlockPendingTime(uint64_t pendingTime) {
    if (!benchmarkSwitch2) return 1;
    // One value for all blocks. SetByBlockHash copies it into a block's record with kind 6, so it
    // has to be set before that call. The report subtracts it from the block time, so it is a
    // point in time and not a duration.
    blockPendingTime = pendingTime;
    return 0;
}

// Kinds 1 to 4 fill slots 0 to 3 and kind 5 only raises the flag, ignoring the value. A null
// pointer is stored as 0, which the report's time differences take as missing. An unknown kind
// changes nothing and still returns 0; 1 means the switch is off.
int ZAVbenchmark::SetByTxHash(const std::string& txHash, const uint64_t* value, uint16_t kind) {
    if (!benchmarkSwitch2) return 1;
    uint64_t v = value ? *value : 0;
    std::lock_guard<std::mutex> lock(doHandleTxMutex);
    if (kind >= 1 && kind <= 4) {
        TV[txHash].slot[kind - 1] = v;
    } else if (kind == 5) {
        TV[txHash].flag = true;
    }
    return 0;
}

// Files up to four figures under a block hash; `kind` decides which record and slots they go to.
// Kinds 4 and 5 write to VN and the other known kinds to BV. The slot numbers must match those
// read by PrintBenchmarkSummary_DoHandleTx. Null pointers are stored as 0, and unknown kinds are
// accepted without effect.
int ZAVbenchmark::SetByBlockHash(const std::string& blockHash, const uint64_t* p, uint16_t kind, const uint64_t* q,
                                 const uint64_t* r, const uint64_t* s) {
    if (!benchmarkSwitch2) return 1;
    auto get = [](const uint64_t* v) -> uint64_t { return v ? *v : 0; };
    std::lock_guard<std::mutex> lock(doHandleTxMutex);
    switch (kind) {
        case 1: {
            // The report reads slot 1 as the block's time stamp, slot 3 as a duration, slot 5 as
            // its transaction count and slot 6 as its height.
            auto& slot = BV[blockHash].slot;
            slot[1] = get(p);
            slot[3] = get(q);
            slot[5] = get(r);
            slot[6] = get(s);
            break;
        }
        case 2: BV[blockHash].slot[2] = get(p); break;
        case 3: BV[blockHash].slot[4] = get(p); break;
        case 4: {
            // Kinds 4 and 5 each fill half of the same record, so either may come first.
            auto& node = VN[blockHash];
            node.height = get(p);
            node.txNumber = get(q);
            break;
        }
        case 5: {
            auto& node = VN[blockHash];
            node.memVerifyTime = get(p);
            node.txVerifyTime = get(q);
            break;
        }
        case 6: {
            auto& slot = BV[blockHash].slot;
            // A copy taken now: a later SetBlockPendingTime does not alter blocks already
            // recorded.
            slot[7] = blockPendingTime;
            slot[8] = get(p);
            slot[9] = get(q);
            break;
        }
        case 7: {
            auto& slot = BV[blockHash].slot;
            slot[10] = get(p);
            slot[11] = get(q);
            break;
        }
        case 8: BV[blockHash].slot[12] = get(p); break;
        default: break;
    }
    return 0;
}

int ZAVbenchmark::SetTxHashByBlockHash(const std::string& blockHash, const std::string& txHash) {
    if (!benchmarkSwitch2) return 1;
    std::lock_guard<std::mutex> lock(doHandleTxMutex);
    // These pairs link the times in TV to a block in BV. A timed transaction without such a link
    // stays out of the block averages and is counted in TxFailTotal.
    BlockContainsTransaction.emplace(blockHash, txHash);
    return 0;
}

// Reduces the first set to nine texts and prints them or appends them to the result file. The
// collections are left as they are, so a later summary covers the same figures again. Each group
// is read under its own lock, so figures of different groups may stem from slightly different
// moments.
void ZAVbenchmark::PrintBenchmarkSummary(bool exportToFile) {
    if (!benchmarkSwitch) return;
    nlohmann::json array;
    // Read before the calculation, so an unreadable file ends the call early and is not
    // overwritten.
    if (exportToFile && !ReadResultFile(kBenchmarkFile, kOpenFailed, array)) return;

    std::string initiate, verify, memVerify, dbVerify, arrivals, signatures, blockTxCount, blockVerify, poolSave;
    {
        std::lock_guard<std::mutex> lock(transactionInitiateMapMutex);
        // Works on finished batches only; entries still waiting in transactionInitiateMap do not
        // count. Each batch weighs the same, whatever its size.
        initiate = MeanText(transactionInitiateCache, [](const auto& e, double& v) {
            v = e.second.first;
            return true;
        }, true);
    }
    {
        std::lock_guard<std::mutex> lock(transactionVerifyMapMutex);
        // Makes an extractor for one of the three time fields. Zero fields are skipped, so a
        // transaction with only one part measured counts for that part but not for the total.
        auto pick = [](uint64_t verify_time_record::*field) {
            return [field](const auto& e, double& v) {
                v = static_cast<double>(e.second.*field);
                return e.second.*field != 0;
            };
        };
        verify = MeanText(transactionVerifyMap, pick(&verify_time_record::verifyTime), true);
        memVerify = MeanText(transactionVerifyMap, pick(&verify_time_record::memVerifyTime), true);
        dbVerify = MeanText(transactionVerifyMap, pick(&verify_time_record::dbVerifyTime), true);
    }
    {
        std::lock_guard<std::mutex> lock(agentTransactionReceiveMapMutex);
        if (!agentTransactionReceiveMap.empty()) {
            std::vector<uint64_t> times;
            for (const auto& e : agentTransactionReceiveMap) times.push_back(e.second);
            // Finds the largest number of arrivals within any one second by a sliding window,
            // which needs ascending times; the map is keyed by hash. For 0, 400000, 900000 and
            // 1200000 the first three fit together; the fourth pushes out the first, so the result
            // is 3.
            std::sort(times.begin(), times.end());
            size_t most = 0;
            for (size_t first = 0, last = 0; last < times.size(); ++last) {
                while (times[last] - times[first] >= 1000000) ++first;
                // The window holds both ends, hence the one added. `first` cannot pass `last`, as
                // the difference is then zero and the inner loop stops.
                most = std::max(most, last - first + 1);
            }
            arrivals = std::to_string(most);
        }
    }
    {
        std::lock_guard<std::mutex> lock(transactionSignReceiveMapMutex);
        signatures = MeanText(transactionSignReceiveCache, [](const auto& e, double& v) {
            v = static_cast<double>(e.second.first);
            return true;
        }, true);
    }
    {
        std::lock_guard<std::mutex> lock(blockContainsTransactionAmountMapMutex);
        blockTxCount = MeanText(blockContainsTransactionAmountMap, [](const auto& e, double& v) {
            v = e.second;
            return true;
        }, false);
    }
    {
        std::lock_guard<std::mutex> lock(blockVerifyMapMutex);
        // This figure and the pool saving time below are mean durations in microseconds, not
        // rates.
        blockVerify = MeanText(blockVerifyMap, [](const auto& e, double& v) {
            v = static_cast<double>(e.second.first);
            return true;
        }, false);
    }
    {
        std::lock_guard<std::mutex> lock(blockPoolSaveMapMutex);
        poolSave = MeanText(blockPoolSaveMap, [](const auto& e, double& v) {
            // For a block not yet saved the unsigned difference is meaningless, but the false
            // returned next makes MeanText discard it.
            v = static_cast<double>(e.second.second - e.second.first);
            return e.second.second != 0;
        }, false);
    }

    if (!exportToFile) {
        std::cout << "one-to-one transactions can be initiated per second: " << initiate << std::endl;
        std::cout << "Number of verifiable transactions per second: " << verify << " (mem verify: " << memVerify
                  << " db verify: " << dbVerify << ")" << std::endl;
        std::cout << "Number of transactions per second from internet: " << arrivals << std::endl;
        std::cout << "signature per second can be collected from the network and combined into a complete "
                     "transaction body: "
                  << signatures << std::endl;
        std::cout << "transaction count can be packed into a full block per second: " << blockTxCount << std::endl;
        std::cout << "Block validation time in the block pool: " << blockVerify << std::endl;
        std::cout << "Time for blocks in the block pool to be stored in the database: " << poolSave << std::endl;
        return;
    }
    nlohmann::json summary;
    summary["one-to-one_transactions_can_be_initiated_per_second"] = initiate;
    summary["Number_of_verifiable_transactions_per_second"] = verify;
    summary["Number_of_verifiable_transactions_per_second_in_memory"] = memVerify;
    summary["Number_of_verifiable_transactions_per_second_in_db"] = dbVerify;
    summary["Number_of_transactions_per_second"] = arrivals;
    summary["signature_per_second_can_be_collected_from_the_network_and_combined_into_a_complete_transaction_body"] =
        signatures;
    summary["transaction_count_can_be_packed_into_a_full_block_per_second"] = blockTxCount;
    summary["Block_validation_time_in_the_block_pool"] = blockVerify;
    summary["Time_for_blocks_in_the_block_pool_to_be_stored_in_the_database"] = poolSave;
    // Each export adds one object behind the earlier ones, so the file keeps a series of summaries
    // until OpenBenchmark starts it again.
    array.push_back(summary);
    if (!WriteResultFile(kBenchmarkFile, array)) std::cout << kOpenFailed << std::endl;
}

// Builds one row per block, then one per height, then one per VN record, and puts the overall
// totals into the first row. The rows go to the console or are appended to the second result file.
// Afterwards the collected figures are discarded, so each report covers only what came in since
// the last one.
void ZAVbenchmark::PrintBenchmarkSummary_DoHandleTx(bool exportToFile) {
    if (!benchmarkSwitch2) return;
    nlohmann::json array = nlohmann::json::array();
    // Returning here leaves the collected figures in place for another attempt.
    if (exportToFile && !ReadResultFile(kBenchmarkFile2, kOpenFailed2, array)) return;

    // Held from the first read to the final clearing, so a figure recorded meanwhile waits and
    // lands in the next report instead of being erased unseen.
    std::lock_guard<std::mutex> lock(doHandleTxMutex);
    // Kept apart from `array`, which may already hold rows of earlier exports; the totals must go
    // to the first row of this report.
    std::vector<nlohmann::json> rows;
    std::set<std::string> builtTxs;
    struct HeightFigures { uint64_t txNumber = 0, buildTime = 0, timedTxs = 0; };
    std::map<uint64_t, HeightFigures> heights;

    for (const auto& [blockHash, block] : BV) {
        const auto& slot = block.slot;
        double composeSum = 0, verifySum = 0;
        size_t composeCount = 0, verifyCount = 0, flagged = 0, timedTxs = 0;
        auto txs = BlockContainsTransaction.equal_range(blockHash);
        for (auto it = txs.first; it != txs.second; ++it) {
            // Noted before the lookup in TV, so the set holds each transaction linked to a
            // reported block, timed or not.
            builtTxs.insert(it->second);
            auto tx = TV.find(it->second);
            if (tx == TV.end()) continue;
            ++timedTxs;
            const auto& tv = tx->second;
            // A zero start means no measurement, and the order test prevents an unsigned wrap.
            // With slot 0 at 1000000 and the block time at 3500000, 2.5 seconds are added.
            if (tv.slot[0] != 0 && slot[1] >= tv.slot[0]) {
                composeSum += Seconds(slot[1] - tv.slot[0]);
                ++composeCount;
            }
            // Only transactions with both time stamps in order enter the mean, so its divisor may
            // be smaller than the block's transaction count.
            if (tv.slot[1] != 0 && tv.slot[3] >= tv.slot[1]) {
                verifySum += Seconds(tv.slot[3] - tv.slot[1]);
                ++verifyCount;
            }
            if (tv.flag) ++flagged;
        }
        // Gives 0.0 when the earlier stamp is missing or the later one precedes it, so a row
        // cannot show a wrapped, huge time.
        auto difference = [](uint64_t later, uint64_t earlier) {
            return earlier != 0 && later >= earlier ? Seconds(later - earlier) : 0.0;
        };
        nlohmann::json row;
        row["BlockHash"] = blockHash.substr(0, 6);
        row["BlockTime"] = slot[1];
        row["BlockHight"] = slot[6];
        row["BlockTxNumber"] = slot[5];
        row["TxAverageCompositionTime"] = composeCount ? composeSum / composeCount : 0.0;
        row["TxVerifyTime_2345"] = verifyCount ? verifySum / verifyCount : 0.0;
        row["TxVerifyTime_5"] = flagged;
        row["BuildBlockSuccessTime"] = Seconds(slot[3]);
        // Build time spread over the block's transactions: 600000 microseconds for 300 of them
        // give 0.002 seconds. A count of zero gives 0.0 instead of a division by zero.
        row["BuildBlockSuccessAverageTime"] = slot[5] ? Seconds(slot[3]) / static_cast<double>(slot[5]) : 0.0;
        row["BroadcastSaveBlockTime"] = difference(slot[2], slot[1]);
        row["BlockPendingTime"] = difference(slot[1], slot[7]);
        row["BuildBlockTime"] = Seconds(slot[12]);
        row["SearchNodeTime"] = Seconds(slot[9]);
        row["totalTime"] = Seconds(slot[10]);
        row["seekPrehashTime"] = Seconds(slot[8]);
        row["CheckConflictTime"] = Seconds(slot[4]);
        rows.push_back(std::move(row));

        // Blocks with the same height are added together. The ordered map makes the height rows
        // come out in ascending order.
        auto& h = heights[slot[6]];
        h.txNumber += slot[5];
        h.buildTime += slot[3];
        h.timedTxs += timedTxs;
    }
    for (const auto& [height, figures] : heights) {
        rows.push_back({{"Hight", height},
                        {"HightTxNumber", figures.txNumber},
                        {"HighBuildTime", Seconds(figures.buildTime)},
                        {"TxHight", height},
                        {"TxNumber", figures.timedTxs}});
    }
    for (const auto& [blockHash, node] : VN) {
        rows.push_back({{"VN_Hight", node.height},
                        {"VN_TxNumber", node.txNumber},
                        {"VN_MemVerifyTime", Seconds(node.memVerifyTime)},
                        {"VN_TxVerifyTime", Seconds(node.txVerifyTime)}});
    }
    size_t success = 0;
    // count() on a set is 0 or 1, so the sum cannot exceed TV.size() and the failure total below
    // cannot wrap.
    for (const auto& entry : TV) success += builtTxs.count(entry.first);
    // Without any block or VN record there is no row to carry the totals, so an empty one is
    // added; front() on an empty vector would be undefined.
    if (rows.empty()) rows.emplace_back(nlohmann::json::object());
    rows.front()["TxTotal"] = TV.size();
    rows.front()["TxSuccessTotal"] = success;
    rows.front()["TxFailTotal"] = TV.size() - success;

    for (auto& row : rows) array.push_back(std::move(row));
    if (exportToFile) {
        if (!WriteResultFile(kBenchmarkFile2, array)) std::cout << kOpenFailed2 << std::endl;
    } else {
        std::cout << array.dump(4) << std::endl;
    }
    // Reached even if the file could not be written, so those figures are not offered again. All
    // four collections go together because they refer to one another by hash.
    TV.clear();
    BlockContainsTransaction.clear();
    BV.clear();
    VN.clear();
}
