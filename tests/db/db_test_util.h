// Shared helpers of the database tests: a fresh store in a unique directory
// under the build tree, a captured log, raw engine access and a file
// system that fails on demand.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>

#include "db/db_api.h"

namespace dbtest {

// A unique, empty directory under the build tree, removed by the destructor.
class TempDir {
public:
    explicit TempDir(const std::string& tag);
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Every key and value of the open store, read through the engine handle.
std::map<std::string, std::string> DumpStore();
// One raw engine read; nullopt-like: returns false when absent.
bool RawGet(const std::string& key, std::string& value);

// A test with its own log file (trace level) and its own store directory.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Opens "<dir>/data.db"; tests that need a closed store call nothing.
    void OpenStore();
    std::string StorePath() const { return (dir_->path() / "data.db").string(); }
    // Everything logged so far.
    std::string LogText() const;

    std::unique_ptr<TempDir> dir_;
};

// A file system that fails every read of table files, or the creation of
// new table files, once the matching flag is set; or that holds the next
// read of a table file (pause_next_read) until the test lets it go
// (release_read; read_paused tells that the hold has begun).
class FailingFileSystem : public rocksdb::FileSystemWrapper {
public:
    explicit FailingFileSystem(const std::shared_ptr<rocksdb::FileSystem>& target)
        : rocksdb::FileSystemWrapper(target) {}
    const char* Name() const override { return "FailingFileSystem"; }

    rocksdb::IOStatus NewRandomAccessFile(const std::string& f, const rocksdb::FileOptions& opts,
                                          std::unique_ptr<rocksdb::FSRandomAccessFile>* r,
                                          rocksdb::IODebugContext* dbg) override;
    rocksdb::IOStatus NewWritableFile(const std::string& f, const rocksdb::FileOptions& opts,
                                      std::unique_ptr<rocksdb::FSWritableFile>* r,
                                      rocksdb::IODebugContext* dbg) override;

    std::atomic<bool> fail_reads{false};
    std::atomic<bool> fail_table_writes{false};
    mutable std::atomic<bool> pause_next_read{false};
    mutable std::atomic<bool> read_paused{false};
    std::atomic<bool> release_read{false};
};

}  // namespace dbtest
