// The node's one persistent store: a pessimistic RocksDB TransactionDB in
// one directory ("./data.db" in the working directory). One instance lives
// in the process (MagicSingleton<RocksDB>); readers and read-writers hold a
// shared reference to it, so the object outlives every user. The engine
// handle itself is closed either when the last user lets go or by the
// shutdown, which first refuses new write batches and waits for the open
// ones. A reader's engine call holds a lease on the handle (one atomic
// count, no lock), so a close never pulls it from under a call; an open
// write batch pins the handle by being open. A call after the close fails
// cleanly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <rocksdb/env.h>
#include <rocksdb/listener.h>
#include <rocksdb/status.h>
#include <rocksdb/utilities/transaction_db.h>

#include "db/commit_record.h"

// The key of the chain's top height. The store notes it with each save in
// the record of its last save, so that a store found short of that record
// can say which heights it lacks.
inline constexpr std::string_view kStoreTopKey = "blktop_";

// Ends the process on any background failure of the storage engine: a node
// whose flushes or compactions fail must not keep accepting blocks.
class BackgroundErrorListener : public rocksdb::EventListener {
public:
    ~BackgroundErrorListener() override = default;
    void OnBackgroundError(rocksdb::BackgroundErrorReason reason, rocksdb::Status* status) override;
};

class RocksDB {
public:
    RocksDB();
    ~RocksDB();
    RocksDB(const RocksDB&) = delete;
    RocksDB& operator=(const RocksDB&) = delete;

    void SetDBPath(const std::string& path);
    const std::string& Path() const { return db_path_; }
    // Opens the store as it is; false when it is already open (status
    // untouched) or cannot be opened (status says why). A new store is made
    // only in a missing or empty directory (or one whose creation was
    // interrupted); a directory that holds files but no CURRENT is refused
    // before anything in it is touched, and so is a store that reaches less
    // far than the record of its last save, or whose record is missing or
    // damaged.
    bool InitDB(rocksdb::Status& ret_status);
    void DestoryDB();
    // One atomic load: cheap enough for every call of an open batch, whose
    // open transaction already keeps the handle from closing.
    bool IsInitSuccess() const { return init_success_.load(std::memory_order_acquire); }
    // Writes the memory tables to table files. The write-ahead logs that an
    // open recovered are dropped only after such a flush; a node stopped by
    // a signal never closes its store, so without it every start would leave
    // one more log (each with its preallocated space) behind.
    bool Flush();
    // Whether the open store holds any record at all; a status that is not
    // OK means it could not be told.
    rocksdb::Status HoldsAnyRecord(bool& any);
    // How many old info-log files the engine keeps beside the current one.
    static constexpr size_t kKeepInfoLogs = 5;
    // Appends the engine's memory figures, one "label: bytes" line each.
    void GetDBMemoryUsage(std::string& info);

    // The open handle, null while closed. Unguarded: for tests that look
    // at the raw store while nothing closes it.
    rocksdb::TransactionDB* GetDB() const { return db_; }
    // Runs the store over another environment (a test injects a failing
    // file system this way). Must be set before InitDB; not owned.
    void SetEnv(rocksdb::Env* env) { env_ = env; }

    // The engine handle for the length of one call: the store cannot close
    // while a lease lives. `db` is null when the store is not open.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept : db(other.db), calls_(other.calls_) {
            other.db = nullptr;
            other.calls_ = nullptr;
        }
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (calls_ != nullptr) calls_->fetch_sub(1, std::memory_order_release);
        }
        explicit operator bool() const { return db != nullptr; }

        rocksdb::TransactionDB* db = nullptr;

    private:
        friend class RocksDB;
        std::atomic<int>* calls_ = nullptr;
    };
    Lease Use();

    // ---- Write batches and shutdown ----
    // Begins an engine transaction and counts it open; null (logged) when
    // the store is not open or no longer takes new batches.
    rocksdb::Transaction* BeginBatch(const rocksdb::WriteOptions& options);
    // Ends a transaction of BeginBatch (committed, rolled back or given up):
    // deletes it and counts it closed.
    void EndBatch(rocksdb::Transaction* txn);
    // Writes the records of an open transaction of BeginBatch, which holds
    // the lock of every key in `batch`: one atomic write, as the
    // transaction's own commit makes it, without locking the keys again.
    // The open transaction keeps the handle from closing. `top` is the top
    // height the batch writes, kUnknownTop when it writes none.
    rocksdb::Status WriteLockedBatch(const rocksdb::WriteOptions& options, rocksdb::WriteBatch* batch,
                                     uint64_t top = kUnknownTop);
    // How long saves gather before the write-ahead log is synced and the
    // record of the last save moves on: what a power loss can take back.
    static constexpr std::chrono::milliseconds kSyncInterval{100};
    // The record of the last save as it stands on disk.
    CommitRecord RecordedSave();
    // From now on BeginBatch refuses; batches already open go on.
    void RefuseNewBatches();
    // Waits until no batch is open, at most `limit`, then writes the memory
    // tables out and closes the handle: true. False, with the store left
    // open, when a batch is still open.
    bool CloseWhenDrained(std::chrono::milliseconds limit);
    int OpenBatches();

private:
    // The syncing thread: after saves, syncs the write-ahead log and then
    // moves the record of the last save to what the sync covered.
    void StartSyncing();
    void StopSyncing();
    void SyncLoop();
    // Syncs the log and then records `saved`, unless the record holds it
    // already; the status of what failed.
    rocksdb::Status SyncAndRecord(const CommitRecord& saved);

    std::string db_path_;
    rocksdb::TransactionDB* db_ = nullptr;
    // Open and close, one at a time.
    std::mutex lifecycle_mutex_;
    // The open flag, and the engine calls under a lease in flight: a close
    // clears the flag first, then waits for the count to reach zero.
    std::atomic<bool> init_success_{false};
    std::atomic<int> calls_{0};
    // The batch count and the refusal of new batches.
    std::mutex mutex_;
    bool refuse_batches_ = false;
    int open_batches_ = 0;
    std::condition_variable batches_ended_;
    rocksdb::Env* env_ = nullptr;

    // The newest save (its sequence number and top) and whether the record
    // is behind it; the record file, written by the syncing thread only
    // (or by the close, once that thread has ended).
    std::mutex saved_mutex_;
    std::condition_variable saved_changed_;
    CommitRecord saved_;
    bool unrecorded_ = false;
    bool stop_syncing_ = false;
    std::thread syncer_;
    std::mutex record_mutex_;
    CommitRecordFile record_;
};

// Opens the process-wide store; `status`, when given, receives the engine's
// answer (why the store could not be opened: locked, read-only, corrupt).
bool DBInit(const std::string& db_path, rocksdb::Status* status = nullptr);
// The process that holds the store in `db_path` open (its lock), as this
// process sees its id (0 when it runs in another process namespace); -1
// when none does or it cannot be told. Only for a process that does not
// hold the store itself: closing any descriptor of the lock file drops the
// lock this process has on it.
long StoreHolder(const std::string& db_path);
// Releases the process-wide store instance; the handle closes once no
// reader or read-writer holds it any more.
void DBDestory();
// The first step of the node's stop: no new write batch may begin.
void DBRefuseNewBatches();
// How long the stop waits for open write batches before it gives up on
// closing the store.
inline constexpr std::chrono::seconds kShutdownDrainLimit{30};
// Closes the process-wide store at shutdown: new write batches are refused
// from here on, open ones are awaited (at most kShutdownDrainLimit), then
// the handle closes and the instance is released. A batch still open then
// leaves the handle open (what was committed is safe in the log) until that
// batch ends. Either way readers and batches made afterwards fail with
// "rocksdb not init"; nothing opens the store again.
void DBShutdown();

// Says "fatal: store <path>: <cause>" on standard error (one line, the
// first caller's), releases the process-wide store instance and ends the
// process without closing the store: the engine may be inside the very
// background job that failed, and the write-ahead log recovers every
// committed batch on the next start. The status is -1, or
// kDescriptorShortageStatus when the cause is a lack of file descriptors:
// that passes, so a service manager may start the node again.
[[noreturn]] void RocksDBFatalExit(const std::string& cause);
inline constexpr int kDescriptorShortageStatus = 75;
// Whether an engine status (or its text) says the process or the system ran
// out of file descriptors.
bool IsDescriptorShortage(const std::string& text);

// Whether an engine status says the store itself failed: a file that is
// damaged (a checksum that does not match, a record that does not decode)
// or cannot be read or written. A node that goes on after one would answer
// with data it cannot trust, or as if the data were missing. Not found,
// lock time-outs and a closed store are ordinary answers.
inline bool IsStoreFailure(const rocksdb::Status& st) { return st.IsIOError() || st.IsCorruption(); }
// Ends the process through RocksDBFatalExit ("<what>: <status>") when `st`
// is a store failure; returns otherwise.
void EndOnStoreFailure(const rocksdb::Status& st, const char* what);

// Logs an engine status with the given literal message; not-found at trace
// level, everything else at error level. The message ends with
// "code:({}),subcode:({}),severity:({}),info:({})".
#define ZAV_DB_LOG_STATUS(st, fmtstr, ...)                                                  \
    do {                                                                                    \
        if ((st).IsNotFound())                                                              \
            TRACELOG(fmtstr, __VA_ARGS__, static_cast<int>((st).code()),                     \
                     static_cast<int>((st).subcode()), static_cast<int>((st).severity()),    \
                     (st).ToString());                                                      \
        else                                                                                \
            ERRORLOG(fmtstr, __VA_ARGS__, static_cast<int>((st).code()),                     \
                     static_cast<int>((st).subcode()), static_cast<int>((st).severity()),    \
                     (st).ToString());                                                      \
    } while (0)
