/*
 * Gives database tests a store of their own, raw access to its contents and a file system that
 * fails or stalls on demand. SetUp makes the directory and starts the log, OpenStore opens the
 * store in that directory, and TearDown closes the store and the log before the directory goes.
 * The raw readers use the engine handle of the store singleton, so they work only between opening
 * and closing. The file system wraps the random-access files it opens, and the wrappers look at
 * its flags on each read, so a flag set later also affects files that are already open.
 */
#include "tests/db/db_test_util.h"
#include "tests/harness/wait.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <rocksdb/iterator.h>

#include "common/magic_singleton.h"
#include "db/cache.h"
#include "include/logging.h"

namespace dbtest {

TempDir::TempDir(const std::string& tag) {
    // The process id separates test binaries running at the same time, the counter separates
    // directories made within one process.
    static std::atomic<int> counter{0};
    auto base = std::filesystem::path(ZAV_BINARY_DIR) / "test-tmp" / "db";
    std::filesystem::create_directories(base);
    path_ = base / (tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    // Process ids get reused, so a run that ended without cleanup may have left a directory of the
    // same name.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // The error_code overload reports failures without throwing; an exception leaving a destructor
    // would end the test run.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::map<std::string, std::string> DumpStore() {
    std::map<std::string, std::string> out;
    auto* db = MagicSingleton<RocksDB>::GetInstance()->GetDB();
    // A closed store gives an empty map, the same as an open store without keys.
    if (db == nullptr) return out;
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) out[it->key().ToString()] = it->value().ToString();
    return out;
}

// A closed store, a missing key and a failed read all return false.
bool RawGet(const std::string& key, std::string& value) {
    auto* db = MagicSingleton<RocksDB>::GetInstance()->GetDB();
    return db != nullptr && db->Get(rocksdb::ReadOptions(), key, &value).ok();
}

void DbTest::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::make_unique<TempDir>(std::string(info->test_suite_name()) + "." + info->name());
    std::filesystem::create_directories(dir_->path() / "logs");
    // Trace level is needed because tests also search the log for trace lines.
    ASSERT_TRUE(LogInit((dir_->path() / "logs").string(), false, "TRACE"));
}

void DbTest::OpenStore() { ASSERT_TRUE(DBInit(StorePath())); }

void DbTest::TearDown() {
    DBDestory();
    // The cache is a singleton, so without this the next test could get totals computed from this
    // test's store.
    MagicSingleton<BounsAddrCache>::DesInstance();
    LogFini();
    dir_.reset();
}

std::string DbTest::LogText() const {
    // Lines still buffered in the sink would be missing from the files read below.
    if (auto sink = GetSink(LOGMAIN)) sink->flush();
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir_->path() / "logs")) {
        std::ifstream in(entry.path());
        std::stringstream ss;
        ss << in.rdbuf();
        text += ss.str();
    }
    return text;
}

namespace {
class FailingRandomAccessFile : public rocksdb::FSRandomAccessFileOwnerWrapper {
public:
    FailingRandomAccessFile(std::unique_ptr<rocksdb::FSRandomAccessFile>&& file,
                            const FailingFileSystem* fs)
        : rocksdb::FSRandomAccessFileOwnerWrapper(std::move(file)), fs_(fs) {}

    rocksdb::IOStatus Read(uint64_t offset, size_t n, const rocksdb::IOOptions& options,
                           rocksdb::Slice* result, char* scratch,
                           rocksdb::IODebugContext* dbg) const override {
        if (fs_->fail_reads) return rocksdb::IOStatus::IOError("injected read failure");
        // The exchange takes the request in one atomic step, so of several concurrent reads just
        // one is held and the others pass.
        if (fs_->pause_next_read.exchange(false)) {
            fs_->read_paused = true;
            zavtest::WaitUntil([this] { return fs_->release_read.load(); }, std::chrono::milliseconds(1));
        }
        return target()->Read(offset, n, options, result, scratch, dbg);
    }
    rocksdb::IOStatus MultiRead(rocksdb::FSReadRequest* reqs, size_t num_reqs,
                                const rocksdb::IOOptions& options,
                                rocksdb::IODebugContext* dbg) override {
        // Callers look at the status of each request, so every one is set along with the overall
        // result.
        if (fs_->fail_reads) {
            for (size_t i = 0; i < num_reqs; ++i) {
                reqs[i].status = rocksdb::IOStatus::IOError("injected read failure");
            }
            return rocksdb::IOStatus::IOError("injected read failure");
        }
        return target()->MultiRead(reqs, num_reqs, options, dbg);
    }

private:
    const FailingFileSystem* fs_;
};

bool IsTableFile(const std::string& name) {
    // The size check comes first because size() - 4 would wrap around for shorter names.
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".sst") == 0;
}
}  // namespace

rocksdb::IOStatus FailingFileSystem::NewRandomAccessFile(
    const std::string& f, const rocksdb::FileOptions& opts,
    std::unique_ptr<rocksdb::FSRandomAccessFile>* r, rocksdb::IODebugContext* dbg) {
    // A table file opened before the flag was set is not stopped here; its reads fail in the
    // wrapper.
    if (fail_reads && IsTableFile(f)) return rocksdb::IOStatus::IOError("injected open failure");
    std::unique_ptr<rocksdb::FSRandomAccessFile> file;
    auto s = target()->NewRandomAccessFile(f, opts, &file, dbg);
    if (!s.ok()) return s;
    *r = std::make_unique<FailingRandomAccessFile>(std::move(file), this);
    return s;
}

rocksdb::IOStatus FailingFileSystem::NewWritableFile(const std::string& f,
                                                     const rocksdb::FileOptions& opts,
                                                     std::unique_ptr<rocksdb::FSWritableFile>* r,
                                                     rocksdb::IODebugContext* dbg) {
    // Other files, such as the write-ahead log, can still be created, so commits can succeed while
    // a flush fails.
    if (fail_table_writes && IsTableFile(f)) {
        return rocksdb::IOStatus::IOError("injected write failure");
    }
    return target()->NewWritableFile(f, opts, r, dbg);
}

}  // namespace dbtest
