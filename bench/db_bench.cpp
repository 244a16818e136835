// Cost of the chain database layer over the bare engine.
//
// Both benchmarks write the records of one realistic block per iteration
// (200 transactions: each spends two unspent outputs and pays three
// addresses, plus the block's own height, hash, sign and period records,
// about 3200 records): once through DBReadWriter (one pessimistic
// transaction, merge lists read under lock and rewritten), once in a bare
// rocksdb::WriteBatch: the same puts and deletes, and each merge list the
// block changes read once and written back whole, as the store's layout
// requires. The report ends with the ratio of their record rates.
//
// Run under callgrind with --collect-atstart=no, only the writing of the
// blocks is counted (the benchmark's thread; making the records and the
// engine's background work are left out), so that the instruction counts of
// the two, one benchmark at a time with --benchmark_filter, compare the
// layer with the bare batch on a loaded machine too.
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <unordered_map>

#include <benchmark/benchmark.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define ZAV_PROFILE_TOGGLE() CALLGRIND_TOGGLE_COLLECT
#else
#define ZAV_PROFILE_TOGGLE()
#endif
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include "common/magic_singleton.h"
#include "db/db_api.h"

namespace {
constexpr int kTxPerBlock = 200;
constexpr int kAddressPool = 500;
constexpr int kSigners = 15;
// Blocks per run, the same for both sides: the merge lists grow with every
// block, so a block costs more the later it comes, and two runs compare
// only when they write the same blocks.
constexpr int kBlocksPerRun = 60;

std::filesystem::path DataDir(const std::string& name) {
    auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    return exe / ("db_bench_data-" + std::to_string(getpid())) / name;
}

std::string Address(int i) { return "1ZavBenchAddress" + std::to_string(i % kAddressPool) + "xyz"; }

std::string TxHash(int64_t block, int tx) {
    std::string h = std::to_string(block) + "f" + std::to_string(tx);
    return h + std::string(64 - h.size(), 'a');
}

// One logical record write of the block, as the engine would see it.
struct Record {
    enum Kind { kPut, kDelete, kMerge, kRemove } kind;
    std::string key;
    std::string value;
};

// The block's records, in the order block saving makes them. Keys follow
// the store's layout so that both sides write the same data.
std::vector<Record> BlockRecords(int64_t n) {
    std::vector<Record> out;
    const std::string block_hash = TxHash(n, -1);
    const std::string tx_raw(1200, 't');
    for (int t = 0; t < kTxPerBlock; ++t) {
        const std::string hash = TxHash(n, t);
        const int base = static_cast<int>(n * kTxPerBlock + t);
        out.push_back({Record::kPut, "txhs2txraw_" + hash, tx_raw});
        out.push_back({Record::kPut, "txhs2blkhs_" + hash, block_hash});
        for (int in = 0; in < 2; ++in) {
            const std::string owner = Address(base + in * 3);
            const std::string spent = TxHash(n - 1, t);
            out.push_back({Record::kRemove, "addr2utxo_" + owner, spent});
            out.push_back({Record::kDelete, owner + "_" + spent, ""});
            out.push_back({Record::kPut, "addr2bal_" + owner, "1000"});
        }
        for (int k = 0; k < 3; ++k) {
            const std::string addr = Address(base + k * 7);
            out.push_back({Record::kMerge, "addr2utxo_" + addr, hash});
            out.push_back({Record::kPut, addr + "_" + hash, "250000000"});
            out.push_back({Record::kPut, "addr2bal_" + addr, std::to_string(250000000 + base)});
        }
    }
    const std::string height = std::to_string(n);
    out.push_back({Record::kPut, "blkhs2blkht_" + block_hash, height});
    out.push_back({Record::kMerge, "blkht2blkhs_" + height, block_hash});
    out.push_back({Record::kPut, "blkhs2blkraw_" + block_hash, std::string(250000, 'b')});
    out.push_back({Record::kPut, "blktop_", height});
    for (int s = 0; s < kSigners; ++s) {
        out.push_back({Record::kMerge, "signAddr_7", Address(s)});
        out.push_back({Record::kPut, "signnumber_7" + Address(s), height});
    }
    out.push_back({Record::kPut, "blocknumber_7", height});
    out.push_back({Record::kPut, "burnamount_7", height});
    out.push_back({Record::kPut, "DM_", height});
    return out;
}

// Times write_block over one fresh block per iteration and reports the
// record rate.
template <typename WriteBlock>
void RunBlocks(benchmark::State& state, WriteBlock&& write_block) {
    int64_t n = 0;
    size_t records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto block = BlockRecords(++n);
        state.ResumeTiming();
        ZAV_PROFILE_TOGGLE();
        write_block(block);
        ZAV_PROFILE_TOGGLE();
        records += block.size();
    }
    state.counters["records"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}

// One block's records through one DBReadWriter batch of the open store.
bool WriteThroughLayer(const std::vector<Record>& block) {
    DBReadWriter batch;
    for (const auto& r : block) {
        DBStatus s = DB_SUCCESS;
        switch (r.kind) {
            case Record::kPut: s = batch.WriteData(r.key, r.value); break;
            case Record::kDelete: s = batch.DeleteData(r.key); break;
            case Record::kMerge: s = batch.MergeValue(r.key, r.value); break;
            case Record::kRemove: s = batch.RemoveMergeValue(r.key, r.value); break;
        }
        if (s != DB_SUCCESS) return false;
    }
    return batch.TransactionCommit() == DB_SUCCESS;
}

// The same records in one bare batch. Puts and deletes go in as they come.
// A merge list is one value in the store, so adding or removing an item
// means reading the list and writing it back whole: each list the block
// changes is read once, changed in memory and put (or deleted once empty)
// once, which is the least any writer of this layout must do. Putting the
// bare item instead would write a few bytes where the store holds a list
// that grows with every block.
bool WriteBare(rocksdb::DB& db, const std::vector<Record>& block) {
    rocksdb::WriteBatch batch;
    std::unordered_map<std::string, std::string> lists;
    for (const auto& r : block) {
        if (r.kind == Record::kPut) {
            batch.Put(r.key, r.value);
            continue;
        }
        if (r.kind == Record::kDelete) {
            batch.Delete(r.key);
            continue;
        }
        auto it = lists.find(r.key);
        if (it == lists.end()) {
            std::string stored;
            const rocksdb::Status s = db.Get(rocksdb::ReadOptions(), r.key, &stored);
            if (!s.ok() && !s.IsNotFound()) return false;
            // The list form: every item followed by "_".
            if (!stored.empty() && stored.back() != '_') stored += '_';
            it = lists.emplace(r.key, std::move(stored)).first;
        }
        std::string& list = it->second;
        const std::string item = r.value + "_";
        size_t at = std::string::npos;
        for (size_t pos = 0; pos < list.size(); pos = list.find('_', pos) + 1) {
            if (list.compare(pos, item.size(), item) == 0) {
                at = pos;
                break;
            }
        }
        if (r.kind == Record::kMerge && at == std::string::npos) list += item;
        if (r.kind == Record::kRemove && at != std::string::npos) list.erase(at, item.size());
    }
    for (const auto& [key, list] : lists) {
        if (list.empty()) {
            batch.Delete(key);
        } else {
            batch.Put(key, list);
        }
    }
    return db.Write(rocksdb::WriteOptions(), &batch).ok();
}

// The bare store, opened with the options the node's store uses.
std::unique_ptr<rocksdb::DB> OpenBare(const std::filesystem::path& dir) {
    rocksdb::Options options;
    options.create_if_missing = true;
    options.IncreaseParallelism(16);
    options.OptimizeLevelStyleCompaction(536870912);
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(options, dir.string(), &raw).ok()) return nullptr;
    return std::unique_ptr<rocksdb::DB>(raw);
}

void BM_DBReadWriter(benchmark::State& state) {
    const auto dir = DataDir("layer");
    std::filesystem::create_directories(dir.parent_path());
    if (!DBInit(dir.string())) {
        state.SkipWithError("cannot open the store");
        return;
    }
    RunBlocks(state, [&state](const std::vector<Record>& block) {
        if (!WriteThroughLayer(block)) state.SkipWithError("write failed");
    });
    DBDestory();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DBReadWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kBlocksPerRun);

void BM_BareWriteBatch(benchmark::State& state) {
    const auto dir = DataDir("bare");
    std::filesystem::create_directories(dir.parent_path());
    std::unique_ptr<rocksdb::DB> db = OpenBare(dir);
    if (!db) {
        state.SkipWithError("cannot open the bare store");
        return;
    }
    RunBlocks(state, [&state, &db](const std::vector<Record>& block) {
        if (!WriteBare(*db, block)) state.SkipWithError("write failed");
    });
    db.reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BareWriteBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kBlocksPerRun);

// Whichever side runs first would also pay for the process's first use of
// its heap (the engine's memory tables above all) and of the engine's code,
// and the side after it would find that memory mapped already: both write
// as many blocks as a run on scratch stores first, so that both measure a
// process that holds the memory a run needs.
void WarmUp() {
    constexpr int kWarmUpBlocks = kBlocksPerRun;
    const auto layer = DataDir("warm-layer");
    const auto bare = DataDir("warm-bare");
    std::filesystem::create_directories(layer.parent_path());
    if (DBInit(layer.string())) {
        for (int n = 1; n <= kWarmUpBlocks; ++n) WriteThroughLayer(BlockRecords(n));
    }
    DBDestory();
    if (auto db = OpenBare(bare)) {
        for (int n = 1; n <= kWarmUpBlocks; ++n) WriteBare(*db, BlockRecords(n));
    }
    std::filesystem::remove_all(layer);
    std::filesystem::remove_all(bare);
}

// Prints the usual table, then the ratio of the two record rates.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // A reporter made by hand colours its output unless told otherwise;
    // colour codes only belong on a terminal.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto it = run.counters.find("records");
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration) {
                rates_[run.run_name.function_name] = it->second.value;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        double layer = rates_["BM_DBReadWriter"];
        double bare = rates_["BM_BareWriteBatch"];
        if (layer > 0 && bare > 0) {
            std::cout << "records/s through DBReadWriter: " << static_cast<uint64_t>(layer)
                      << ", bare WriteBatch: " << static_cast<uint64_t>(bare)
                      << ", cost of the layer: x" << bare / layer << std::endl;
        }
    }

private:
    std::map<std::string, double> rates_;
};
}  // namespace

int main(int argc, char** argv) {
    // The allocator's thresholds fixed as a long-running node's settle, so
    // that the memory the warm-up freed stays with the process: left
    // adaptive, they move with whatever the process freed last.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    WarmUp();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(DataDir("x").parent_path());
    return 0;
}
