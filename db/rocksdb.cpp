#include "db/rocksdb.h"

#include <cstdlib>
#include <thread>

#include "common/magic_singleton.h"
#include "include/logging.h"

void BackgroundErrorListener::OnBackgroundError(rocksdb::BackgroundErrorReason reason,
                                                rocksdb::Status* status) {
    if (status != nullptr) {
        ERRORLOG("RocksDB Background Error {} code:({}),subcode:({}),severity:({}),info:({})",
                 static_cast<int>(reason), static_cast<int>(status->code()),
                 static_cast<int>(status->subcode()), static_cast<int>(status->severity()),
                 status->ToString());
    } else {
        ERRORLOG("RocksDB Background Error {}", static_cast<int>(reason));
    }
    RocksDBFatalExit();
}

void RocksDBFatalExit() {
    // Keep one reference so that releasing the singleton can never run the
    // destructor here: closing the store from an engine thread would wait
    // for the very job that is calling us.
    auto hold = MagicSingleton<RocksDB>::GetInstance();
    DBDestory();
    if (auto sink = GetSink(LOGMAIN)) sink->flush();
    std::_Exit(-1);
}

RocksDB::RocksDB() = default;

RocksDB::~RocksDB() {
    DestoryDB();
    db_ = nullptr;
}

void RocksDB::SetDBPath(const std::string& path) { db_path_ = path; }

bool RocksDB::InitDB(rocksdb::Status& ret_status) {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    if (init_success_.load()) return false;

    rocksdb::Options options;
    options.create_if_missing = true;
    options.IncreaseParallelism(16);
    options.OptimizeLevelStyleCompaction(536870912);
    options.listeners.push_back(std::make_shared<BackgroundErrorListener>());
    // A new info log is started at every open; without a bound the old
    // ones pile up over restarts.
    options.keep_log_file_num = kKeepInfoLogs;
    if (env_ != nullptr) options.env = env_;

    rocksdb::TransactionDBOptions txn_db_options;
    ret_status = rocksdb::TransactionDB::Open(options, txn_db_options, db_path_, &db_);
    if (ret_status.ok()) {
        // The handle is in place before anyone can see the flag.
        init_success_.store(true);
    } else {
        db_ = nullptr;
        ERRORLOG("rocksdb {} Open failed code:({}),subcode:({}),severity:({}),info:({})",
                 db_path_, static_cast<int>(ret_status.code()),
                 static_cast<int>(ret_status.subcode()),
                 static_cast<int>(ret_status.severity()), ret_status.ToString());
    }
    return init_success_.load();
}

void RocksDB::DestoryDB() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    // Marked closed first: new calls fail at once instead of queueing for
    // the handle, so a stream of readers cannot hold the close off. Then
    // the calls in flight are waited for. Both sides use sequentially
    // consistent order: either a call sees the flag cleared, or this sees
    // its count.
    init_success_.store(false);
    for (int spins = 0; calls_.load() != 0; ++spins) {
        if (spins < 64) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    if (db_ != nullptr) {
        rocksdb::Status st = db_->Close();
        if (!st.ok()) {
            ERRORLOG("rocksdb {} Close failed code:({}),subcode:({}),severity:({}),info:({})",
                     db_path_, static_cast<int>(st.code()), static_cast<int>(st.subcode()),
                     static_cast<int>(st.severity()), st.ToString());
        }
        // The engine releases what is left in its destructor even after a
        // failed Close; keeping the handle would only leak its threads.
        delete db_;
    }
    db_ = nullptr;
}

RocksDB::Lease RocksDB::Use() {
    Lease lease;
    if (!IsInitSuccess()) return lease;
    calls_.fetch_add(1);
    lease.calls_ = &calls_;
    if (init_success_.load()) lease.db = db_;
    return lease;
}

rocksdb::Transaction* RocksDB::BeginBatch(const rocksdb::WriteOptions& options) {
    Lease lease = Use();
    if (!lease) {
        ERRORLOG("rocksdb not init");
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (refuse_batches_) {
            ERRORLOG("rocksdb {} is shutting down: no new transaction", db_path_);
            return nullptr;
        }
        ++open_batches_;
    }
    rocksdb::Transaction* txn = lease.db->BeginTransaction(options, rocksdb::TransactionOptions());
    if (txn == nullptr) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --open_batches_;
        }
        batches_ended_.notify_all();
    }
    return txn;
}

void RocksDB::EndBatch(rocksdb::Transaction* txn) {
    {
        Lease lease = Use();
        // A store closed under an open batch (only the last user's release
        // does that) has freed what the transaction points into.
        if (lease) delete txn;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --open_batches_;
    }
    batches_ended_.notify_all();
}

rocksdb::Status RocksDB::WriteLockedBatch(const rocksdb::WriteOptions& options, rocksdb::WriteBatch* batch) {
    if (!IsInitSuccess() || db_ == nullptr) return rocksdb::Status::Aborted("rocksdb not init");
    rocksdb::TransactionDBWriteOptimizations held;
    held.skip_concurrency_control = true;
    return db_->Write(options, held, batch);
}

void RocksDB::RefuseNewBatches() {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_batches_ = true;
}

bool RocksDB::CloseWhenDrained(std::chrono::milliseconds limit) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // An open batch uses the handle without a lease: the close may only
        // come once none is open and none can begin.
        refuse_batches_ = true;
        if (!batches_ended_.wait_for(lock, limit, [this] { return open_batches_ == 0; })) {
            ERRORLOG("rocksdb {}: {} transaction(s) still open after {} ms; the store is left open",
                     db_path_, open_batches_, limit.count());
            return false;
        }
    }
    // No batch can begin any more, so none is open when the handle closes.
    // With the memory tables written out the write-ahead log is empty, and
    // the next start has nothing to replay.
    Flush();
    DestoryDB();
    return true;
}

int RocksDB::OpenBatches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_batches_;
}

bool RocksDB::Flush() {
    Lease lease = Use();
    if (!lease) return false;
    const rocksdb::Status st = lease.db->Flush(rocksdb::FlushOptions());
    if (!st.ok()) {
        ERRORLOG("rocksdb {} Flush failed code:({}),subcode:({}),severity:({}),info:({})", db_path_,
                 static_cast<int>(st.code()), static_cast<int>(st.subcode()), static_cast<int>(st.severity()),
                 st.ToString());
    }
    return st.ok();
}

void RocksDB::GetDBMemoryUsage(std::string& info) {
    Lease lease = Use();
    if (!lease) return;
    static const std::pair<const char*, const char*> kProperties[] = {
        {"rocksdb.block-cache-usage", "block_cache_usage: "},
        {"rocksdb.estimate-table-readers-mem", "estimate_table_readers_mem: "},
        {"rocksdb.cur-size-all-mem-tables", "cur_size_all_mem_tables: "},
        {"rocksdb.block-cache-pinned-usage", "block_cache_pinned_usage: "},
    };
    for (const auto& [property, label] : kProperties) {
        std::string value;
        if (lease.db->GetProperty(lease.db->DefaultColumnFamily(), property, &value)) {
            info += label;
            info += value;
            info += "\n";
        }
    }
}

bool DBInit(const std::string& db_path, rocksdb::Status* status) {
    auto db = MagicSingleton<RocksDB>::GetInstance();
    db->SetDBPath(db_path);
    rocksdb::Status ret_status;
    const bool ok = db->InitDB(ret_status);
    if (!ok) ERRORLOG("rocksdb init fail {}", ret_status.ToString());
    if (status != nullptr) *status = ret_status;
    return ok;
}

void DBDestory() { MagicSingleton<RocksDB>::DesInstance(); }

void DBRefuseNewBatches() { MagicSingleton<RocksDB>::GetInstance()->RefuseNewBatches(); }

void DBShutdown() {
    auto db = MagicSingleton<RocksDB>::GetInstance();
    db->RefuseNewBatches();
    if (db->CloseWhenDrained(kShutdownDrainLimit)) INFOLOG("rocksdb closed");
    DBDestory();
}
