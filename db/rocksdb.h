// The node's one persistent store: a pessimistic RocksDB TransactionDB in
// one directory ("./data.db" in the working directory). One instance lives
// in the process (MagicSingleton<RocksDB>); readers and read-writers hold a
// shared reference to it, so the store closes only when the last of them
// and the singleton have let go.
#pragma once

#include <mutex>
#include <string>

#include <rocksdb/env.h>
#include <rocksdb/listener.h>
#include <rocksdb/status.h>
#include <rocksdb/utilities/transaction_db.h>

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
    // Opens the store; false when it is already open (status untouched) or
    // when the engine refuses (status holds the engine's answer).
    bool InitDB(rocksdb::Status& ret_status);
    void DestoryDB();
    bool IsInitSuccess();
    // Writes the memory tables to table files. The write-ahead logs that an
    // open recovered are dropped only after such a flush; a node stopped by
    // a signal never closes its store, so without it every start would leave
    // one more log (each with its preallocated space) behind.
    bool Flush();
    // How many old info-log files the engine keeps beside the current one.
    static constexpr size_t kKeepInfoLogs = 5;
    // Appends the engine's memory figures, one "label: bytes" line each.
    void GetDBMemoryUsage(std::string& info);

    // The open handle, null while closed. Only the engine layer
    // (RocksDBReader, RocksDBReadWriter) reads and writes through it.
    rocksdb::TransactionDB* GetDB() const { return db_; }
    // Runs the store over another environment (a test injects a failing
    // file system this way). Must be set before InitDB; not owned.
    void SetEnv(rocksdb::Env* env) { env_ = env; }

private:
    std::string db_path_;
    rocksdb::TransactionDB* db_ = nullptr;
    std::mutex mutex_;
    bool init_success_ = false;
    rocksdb::Env* env_ = nullptr;
};

// Opens the process-wide store; `status`, when given, receives the engine's
// answer (why the store could not be opened: locked, read-only, corrupt).
bool DBInit(const std::string& db_path, rocksdb::Status* status = nullptr);
void DBDestory();
// Closes the process-wide store at shutdown: new write batches are refused
// from here on, open ones are awaited for a bounded time, then the store
// closes.
void DBShutdown();

// Logs, releases the process-wide store instance and ends the process with
// status -1 without closing the store: the engine may be inside the very
// background job that failed, and the write-ahead log recovers every
// committed batch on the next start.
[[noreturn]] void RocksDBFatalExit();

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
