#include "db/rocksdb.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

#include "common/descriptors.h"
#include "common/magic_singleton.h"
#include "include/logging.h"

namespace {

const char* BackgroundWork(rocksdb::BackgroundErrorReason reason) {
    switch (reason) {
        case rocksdb::BackgroundErrorReason::kFlush:
        case rocksdb::BackgroundErrorReason::kFlushNoWAL:
            return "writing a table file";
        case rocksdb::BackgroundErrorReason::kCompaction:
            return "compacting table files";
        case rocksdb::BackgroundErrorReason::kWriteCallback:
        case rocksdb::BackgroundErrorReason::kMemTable:
            return "writing to the store";
        case rocksdb::BackgroundErrorReason::kManifestWrite:
        case rocksdb::BackgroundErrorReason::kManifestWriteNoWAL:
            return "writing the store's manifest";
    }
    return "background work";
}

// The engine's own info log ("LOG" in the store's folder), written with one
// plain write per line whose failure is dropped. The engine's own writer
// for it takes a write after a failed one for a programming error and
// aborts the process: on a full disk the node would end inside the engine's
// report of that very failure, before it could say which store failed and
// why. What the info log loses on a full disk is only its own lines.
class InfoLog final : public rocksdb::Logger {
public:
    explicit InfoLog(int fd) : fd_(fd) {}
    ~InfoLog() override {
        if (!closed_) {
            closed_ = true;
            ::close(fd_);
        }
    }
    InfoLog(const InfoLog&) = delete;
    InfoLog& operator=(const InfoLog&) = delete;

    using rocksdb::Logger::Logv;
    void Logv(const char* format, va_list ap) override {
        // The engine's form: local time to the microsecond, thread, text.
        timeval now{};
        gettimeofday(&now, nullptr);
        tm local{};
        localtime_r(&now.tv_sec, &local);
        char line[8192];
        int used = std::snprintf(line, sizeof(line), "%04d/%02d/%02d-%02d:%02d:%02d.%06ld %llx ",
                                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                 local.tm_min, local.tm_sec, static_cast<long>(now.tv_usec),
                                 static_cast<unsigned long long>(pthread_self()));
        if (used < 0) return;
        va_list copy;
        va_copy(copy, ap);
        const int text = std::vsnprintf(line + used, sizeof(line) - static_cast<size_t>(used), format, copy);
        va_end(copy);
        if (text < 0) return;
        // A longer line is cut; it ends with a line end either way.
        size_t length = std::min(static_cast<size_t>(used) + static_cast<size_t>(text), sizeof(line) - 2);
        if (line[length - 1] != '\n') line[length++] = '\n';
        const ssize_t written = ::write(fd_, line, length);
        (void)written;
    }

protected:
    rocksdb::Status CloseImpl() override {
        if (::close(fd_) == 0) return rocksdb::Status::OK();
        return rocksdb::Status::IOError("closing the info log", std::strerror(errno));
    }

private:
    int fd_;
};

// The engine's environment with the info log above; everything else is the
// wrapped environment's.
class InfoLogEnv final : public rocksdb::EnvWrapper {
public:
    explicit InfoLogEnv(rocksdb::Env* target) : rocksdb::EnvWrapper(target) {}
    rocksdb::Status NewLogger(const std::string& fname, std::shared_ptr<rocksdb::Logger>* result) override {
        const int fd = ::open(fname.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return rocksdb::Status::IOError("opening " + fname, std::strerror(errno));
        *result = std::make_shared<InfoLog>(fd);
        return rocksdb::Status::OK();
    }
};

// One wrapper per environment, kept for the life of the process: a store
// handle left open at shutdown still uses it.
rocksdb::Env* WithInfoLog(rocksdb::Env* target) {
    static std::mutex* const made_mutex = new std::mutex;
    static auto* const made = new std::map<rocksdb::Env*, std::unique_ptr<InfoLogEnv>>;
    std::lock_guard<std::mutex> lock(*made_mutex);
    std::unique_ptr<InfoLogEnv>& env = (*made)[target];
    if (!env) env = std::make_unique<InfoLogEnv>(target);
    return env.get();
}

// The file whose presence marks a store directory that was being created:
// what such a directory holds is the remains of a creation, never data.
constexpr const char* kCreatingMarker = ".creating";

bool SyncDir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

rocksdb::Status SystemError(const std::string& what, int err) {
    return rocksdb::Status::IOError(what, std::strerror(err));
}

// What an operator can do about a store the node refuses as damaged.
constexpr const char* kDamagedStoreAdvice =
    "restore data.db from a backup, or move data.db aside to sync the chain again from the network";

// The number of a store file named "<digits><suffix>"; 0 for any other name.
uint64_t NumberOf(const std::string& name, const std::string& suffix) {
    if (name.size() <= suffix.size() || name.size() > suffix.size() + 19 || !name.ends_with(suffix)) return 0;
    uint64_t number = 0;
    for (size_t i = 0; i + suffix.size() < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        number = number * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    return number;
}

// Everything the node saved since its store was last opened lives only in
// the write-ahead log that open made, until the memory tables are written
// out; the engine, finding no log, would open the store as it was before
// and the chain would silently lose those blocks. Each open writes a new
// manifest (named in CURRENT) right after it makes its log, so that log's
// number is the manifest's less one, and every later log has a higher
// number: one of them must be there. `newest_log` is the highest log
// number in the directory (0: none).
rocksdb::Status CheckWriteAheadLog(const std::string& path, uint64_t newest_log) {
    const std::string current = path + "/CURRENT";
    const int fd = ::open(current.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return SystemError(current, errno);
    char buf[64] = {0};
    const ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
    const int err = errno;
    ::close(fd);
    if (n < 0) return SystemError(current, err);
    std::string manifest(buf, static_cast<size_t>(n));
    while (!manifest.empty() && manifest.back() == '\n') manifest.pop_back();
    // A CURRENT the engine cannot read is the engine's to report.
    if (!manifest.starts_with("MANIFEST-")) return rocksdb::Status::OK();
    const uint64_t number = NumberOf(manifest.substr(9), "");
    if (number < 2 || newest_log >= number - 1) return rocksdb::Status::OK();
    char log[32];
    std::snprintf(log, sizeof(log), "%06llu.log", static_cast<unsigned long long>(number - 1));
    return rocksdb::Status::Corruption(path + "/" + log + " is missing",
                                       std::string("the write-ahead log holds what the node saved since its "
                                                   "last start; put the file back, or ") +
                                           kDamagedStoreAdvice);
}

// Decides how the store in `path` may be opened before the engine touches
// anything there: a directory with its CURRENT file is a store and is
// opened as it is; a missing or empty directory, or one that a creation
// left unfinished (it still holds the marker), gets a new store; any other
// directory has lost its CURRENT file and is refused untouched, since the
// engine would otherwise start a new store over the old one's files and
// delete them. `create` tells which.
rocksdb::Status PrepareOpen(const std::string& path, bool& create) {
    create = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return SystemError(path, errno);
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return SystemError(path, errno);
        create = true;
    } else if (!S_ISDIR(st.st_mode)) {
        return rocksdb::Status::InvalidArgument(path, "not a directory");
    } else {
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) return SystemError(path, errno);
        bool current = false, marker = false;
        std::string other;
        uint64_t newest_log = 0;
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (const uint64_t log = NumberOf(name, ".log"); log > newest_log) newest_log = log;
            if (name == "CURRENT") current = true;
            else if (name == kCreatingMarker) marker = true;
            else if (other.empty()) other = name;
        }
        const int err = errno;
        ::closedir(dir);
        if (err != 0) return SystemError(path, err);
        if (current) return CheckWriteAheadLog(path, newest_log);
        if (!marker && !other.empty()) {
            return rocksdb::Status::Corruption(
                path + "/CURRENT is missing",
                "the directory holds other files (" + other + ") and is left as it is");
        }
        create = true;
    }
    // The marker goes first, so that an interrupted creation is known as one.
    const std::string marker = path + "/" + kCreatingMarker;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return SystemError(marker, errno);
    const bool synced = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!synced || !SyncDir(path)) return SystemError(marker, synced ? errno : err);
    return rocksdb::Status::OK();
}

// An info log that keeps nothing: the look at a store before it is opened
// must leave its files as they are, the engine's own info log included.
class SilentLog final : public rocksdb::Logger {
public:
    using rocksdb::Logger::Logv;
    void Logv(const char*, va_list) override {}
};

uint64_t StoredTop(rocksdb::DB& db) {
    std::string text;
    if (!db.Get(rocksdb::ReadOptions(), rocksdb::Slice(kStoreTopKey.data(), kStoreTopKey.size()), &text).ok())
        return kUnknownTop;
    return TopFromText(text);
}

std::string TopText(uint64_t top) {
    return top == kUnknownTop ? std::string() : " (top height " + std::to_string(top) + ")";
}

// How far the store in `path` reaches against the record of its last save.
// The store is opened read-only, which replays its write-ahead logs in
// memory as an open would and writes nothing: a store refused here is left
// exactly as it was, so the log put back (or the copy finished) starts it
// whole. A store without its record is accepted only while it holds
// nothing. `options` are the open's own, so that the replay judges the
// logs as the open will.
rocksdb::Status CheckReach(const std::string& path, rocksdb::Options options) {
    CommitRecord record;
    std::string why;
    const CommitRecordRead read = ReadCommitRecord(path, record, why);
    if (read == CommitRecordRead::kDamaged) {
        return rocksdb::Status::Corruption(CommitRecordPath(path) + " " + why,
                                           std::string("it records how far the store reached; the store is left "
                                                       "as it is; ") +
                                               kDamagedStoreAdvice);
    }
    options.create_if_missing = false;
    options.info_log = std::make_shared<SilentLog>();
    options.listeners.clear();
    // Table files are opened only when read.
    options.max_open_files = 16;
    rocksdb::DB* raw = nullptr;
    rocksdb::Status st = rocksdb::DB::OpenForReadOnly(options, path, &raw);
    if (!st.ok()) return st;
    std::unique_ptr<rocksdb::DB> db(raw);
    const uint64_t reached = db->GetLatestSequenceNumber();
    if (read == CommitRecordRead::kMissing) {
        std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
        it->SeekToFirst();
        if (!it->status().ok()) return it->status();
        if (!it->Valid()) return rocksdb::Status::OK();
        return rocksdb::Status::Corruption(CommitRecordPath(path) + " is missing",
                                           std::string("it records how far the store reached, and without it a "
                                                       "write-ahead log cut short cannot be told; the store is left "
                                                       "as it is; ") +
                                               kDamagedStoreAdvice);
    }
    if (reached >= record.sequence) return rocksdb::Status::OK();
    return rocksdb::Status::Corruption(
        "the store reaches sequence number " + std::to_string(reached) + TopText(StoredTop(*db)) + ", short of " +
            std::to_string(record.sequence) + TopText(record.top) + " that the node saved",
        std::string("its write-ahead log was cut short or lost; the store is left as it is; ") + kDamagedStoreAdvice);
}

// Once the engine has made the store (its CURRENT is durable), the marker
// goes.
void FinishCreation(const std::string& path) {
    const std::string marker = path + "/" + kCreatingMarker;
    if (::unlink(marker.c_str()) == 0) SyncDir(path);
}

}  // namespace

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
    RocksDBFatalExit(std::string(BackgroundWork(reason)) + " failed: " +
                     (status != nullptr ? status->ToString() : std::string("no status")));
}

void RocksDBFatalExit(const std::string& cause) {
    // Keep one reference so that releasing the singleton can never run the
    // destructor here: closing the store from an engine thread would wait
    // for the very job that is calling us.
    auto hold = MagicSingleton<RocksDB>::GetInstance();
    // Several threads may meet the failure at once: the first says its
    // line and ends the process; the others wait here until it has ended.
    static std::mutex* const ending = new std::mutex;
    ending->lock();
    const std::string line = "fatal: store " + hold->Path() + ": " + cause + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    DBDestory();
    if (auto sink = GetSink(LOGMAIN)) sink->flush();
    std::_Exit(IsDescriptorShortage(cause) ? kDescriptorShortageStatus : -1);
}

bool IsDescriptorShortage(const std::string& text) {
    return text.find(std::strerror(EMFILE)) != std::string::npos || text.find(std::strerror(ENFILE)) != std::string::npos;
}

long StoreHolder(const std::string& db_path) {
    // The engine holds a write lock on LOCK for as long as the store is
    // open; the lock is only asked about here.
    const int fd = ::open((db_path + "/LOCK").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool asked = ::fcntl(fd, F_GETLK, &probe) == 0;
    ::close(fd);
    if (!asked || probe.l_type == F_UNLCK) return -1;
    return probe.l_pid > 0 ? static_cast<long>(probe.l_pid) : 0;
}

void EndOnStoreFailure(const rocksdb::Status& st, const char* what) {
    if (IsStoreFailure(st)) RocksDBFatalExit(std::string(what) + ": " + st.ToString());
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

    bool create = false;
    ret_status = PrepareOpen(db_path_, create);
    if (!ret_status.ok()) {
        ERRORLOG("rocksdb {} Open failed code:({}),subcode:({}),severity:({}),info:({})",
                 db_path_, static_cast<int>(ret_status.code()),
                 static_cast<int>(ret_status.subcode()),
                 static_cast<int>(ret_status.severity()), ret_status.ToString());
        return false;
    }

    rocksdb::Options options;
    options.create_if_missing = create;
    options.IncreaseParallelism(16);
    options.OptimizeLevelStyleCompaction(536870912);
    // Each memory table is written out on its own, so a write-ahead log
    // older than the newest is not kept live waiting for a partner; and
    // the manifest names every closed log with its size, so an older log
    // that is missing or shorter is refused at open instead of leaving a
    // hole in the chain.
    options.min_write_buffer_number_to_merge = 1;
    options.track_and_verify_wals_in_manifest = true;
    options.listeners.push_back(std::make_shared<BackgroundErrorListener>());
    // A new info log is started at every open; without a bound the old
    // ones pile up over restarts.
    options.keep_log_file_num = kKeepInfoLogs;
    options.env = WithInfoLog(env_ != nullptr ? env_ : rocksdb::Env::Default());
    // A damaged write-ahead log refuses the open: the engine's default
    // replays it up to the damage and opens the store as it was there,
    // taking the chain back without a word. Only a last record cut off by
    // a kill in the middle of its write is dropped: that batch was never
    // acknowledged, so refusing the store for it would turn an ordinary
    // stop into a store to restore. Changed bytes anywhere, the last
    // record included, still refuse the open.
    options.paranoid_checks = true;
    options.wal_recovery_mode = rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords;
    // The manifest is written anew only at an open, which the missing-log
    // check above relies on.
    options.max_manifest_file_size = std::numeric_limits<uint64_t>::max();

    // The store's table files stay open within their share of the
    // descriptors, so that a full peer or HTTP table never leaves the store
    // without one (and the store never takes theirs).
    options.max_open_files = static_cast<int>(descriptors::Current().store_tables);

    if (!create) ret_status = CheckReach(db_path_, options);
    rocksdb::TransactionDBOptions txn_db_options;
    if (ret_status.ok()) ret_status = rocksdb::TransactionDB::Open(options, txn_db_options, db_path_, &db_);
    if (ret_status.ok()) {
        // The record of the last save: made anew with a new store (one left
        // by an interrupted creation says nothing of it), found in place
        // otherwise, or made for a store that holds nothing yet (the check
        // above refused one that holds records without it).
        CommitRecord start;
        start.sequence = db_->GetLatestSequenceNumber();
        start.top = StoredTop(*db_);
        CommitRecord found;
        std::string why;
        const bool made = !create && ReadCommitRecord(db_path_, found, why) == CommitRecordRead::kRead
                              ? record_.Open(db_path_)
                              : record_.Create(db_path_, start);
        if (!made) {
            ret_status = SystemError(CommitRecordPath(db_path_) + " cannot be written", errno);
            db_->Close();
            delete db_;
            db_ = nullptr;
        } else {
            FinishCreation(db_path_);
            {
                std::lock_guard<std::mutex> lock(saved_mutex_);
                saved_ = start;
                // What the open recovered is in table files now: the record
                // may move up to it at the first sync.
                unrecorded_ = start.sequence != record_.Last().sequence || start.top != record_.Last().top;
            }
            // The handle is in place before anyone can see the flag.
            init_success_.store(true);
            StartSyncing();
        }
    }
    if (!ret_status.ok()) {
        db_ = nullptr;
        // A damaged table file, manifest or write-ahead log: the engine's
        // text says what it found, the operator needs to know what to do.
        // The check of the record says both itself.
        if (ret_status.IsCorruption() && ret_status.ToString().find(kDamagedStoreAdvice) == std::string::npos) {
            const char* state = ret_status.getState();
            ret_status = rocksdb::Status::Corruption(
                state != nullptr ? state : "", std::string("the store is damaged and is left as it is; ") +
                                                   kDamagedStoreAdvice);
        }
        ERRORLOG("rocksdb {} Open failed code:({}),subcode:({}),severity:({}),info:({})",
                 db_path_, static_cast<int>(ret_status.code()),
                 static_cast<int>(ret_status.subcode()),
                 static_cast<int>(ret_status.severity()), ret_status.ToString());
    }
    return init_success_.load();
}

void RocksDB::StartSyncing() {
    {
        std::lock_guard<std::mutex> lock(saved_mutex_);
        stop_syncing_ = false;
    }
    syncer_ = std::thread([this] { SyncLoop(); });
}

void RocksDB::StopSyncing() {
    {
        std::lock_guard<std::mutex> lock(saved_mutex_);
        stop_syncing_ = true;
    }
    saved_changed_.notify_all();
    if (syncer_.joinable()) syncer_.join();
}

void RocksDB::SyncLoop() {
    std::unique_lock<std::mutex> lock(saved_mutex_);
    while (true) {
        saved_changed_.wait(lock, [this] { return stop_syncing_ || unrecorded_; });
        // The close records the last saves itself, after its flush.
        if (stop_syncing_) return;
        unrecorded_ = false;
        const CommitRecord saved = saved_;
        lock.unlock();
        const rocksdb::Status st = SyncAndRecord(saved);
        lock.lock();
        if (!st.ok()) {
            // Once the close has begun it syncs again and says what fails:
            // ending the process from here could wait forever on a close
            // that is waiting for this thread.
            if (stop_syncing_) return;
            lock.unlock();
            // The log or the record cannot be written: the node cannot keep
            // its saves.
            EndOnStoreFailure(st, "syncing the write-ahead log failed");
            ERRORLOG("rocksdb {}: the record of the last save was not moved on: {}", db_path_, st.ToString());
            lock.lock();
        }
        // Saves that come meanwhile share the next sync.
        saved_changed_.wait_for(lock, kSyncInterval, [this] { return stop_syncing_; });
    }
}

rocksdb::Status RocksDB::SyncAndRecord(const CommitRecord& saved) {
    {
        std::lock_guard<std::mutex> lock(record_mutex_);
        const CommitRecord& last = record_.Last();
        if (saved.sequence < last.sequence || (saved.sequence == last.sequence && saved.top == last.top))
            return rocksdb::Status::OK();
    }
    // Every save up to `saved` is in the log's file already; once the log
    // is on disk the record may say so, and never before.
    const rocksdb::Status st = db_->SyncWAL();
    if (!st.ok()) return st;
    std::lock_guard<std::mutex> lock(record_mutex_);
    if (saved.sequence < record_.Last().sequence || record_.Write(saved)) return rocksdb::Status::OK();
    return SystemError("writing " + CommitRecordPath(db_path_), errno);
}

CommitRecord RocksDB::RecordedSave() {
    std::lock_guard<std::mutex> lock(record_mutex_);
    return record_.Last();
}

void RocksDB::DestoryDB() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    // Marked closed first: new calls fail at once instead of queueing for
    // the handle, so a stream of readers cannot hold the close off. Then
    // the calls in flight are waited for. Both sides use sequentially
    // consistent order: either a call sees the flag cleared, or this sees
    // its count.
    init_success_.store(false);
    StopSyncing();
    for (int spins = 0; calls_.load() != 0; ++spins) {
        if (spins < 64) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    if (db_ != nullptr) {
        // The record covers every save before the handle goes; one that
        // cannot be written stays behind, which only weakens its check.
        CommitRecord last;
        {
            std::lock_guard<std::mutex> lock(saved_mutex_);
            last = saved_;
        }
        if (const rocksdb::Status recorded = SyncAndRecord(last); !recorded.ok())
            ERRORLOG("rocksdb {}: the record of the last save was not moved on: {}", db_path_, recorded.ToString());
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
    std::lock_guard<std::mutex> lock(record_mutex_);
    record_.Close();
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

rocksdb::Status RocksDB::WriteLockedBatch(const rocksdb::WriteOptions& options, rocksdb::WriteBatch* batch,
                                          uint64_t top) {
    if (!IsInitSuccess() || db_ == nullptr) return rocksdb::Status::Aborted("rocksdb not init");
    rocksdb::TransactionDBWriteOptimizations held;
    held.skip_concurrency_control = true;
    const rocksdb::Status st = db_->Write(options, held, batch);
    EndOnStoreFailure(st, "a write failed");
    if (!st.ok()) return st;
    // The newest sequence number covers this batch; the syncing thread
    // records it once the log is on disk.
    const uint64_t sequence = db_->GetLatestSequenceNumber();
    {
        std::lock_guard<std::mutex> lock(saved_mutex_);
        if (sequence >= saved_.sequence) {
            saved_.sequence = sequence;
            if (top != kUnknownTop) saved_.top = top;
        }
        unrecorded_ = true;
    }
    saved_changed_.notify_one();
    return st;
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

rocksdb::Status RocksDB::HoldsAnyRecord(bool& any) {
    any = false;
    Lease lease = Use();
    if (!lease) return rocksdb::Status::Aborted("rocksdb not init");
    std::unique_ptr<rocksdb::Iterator> it(lease.db->NewIterator(rocksdb::ReadOptions()));
    it->SeekToFirst();
    any = it->Valid();
    return it->status();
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
