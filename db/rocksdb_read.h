// Reads of committed data straight from the store, outside any transaction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <rocksdb/options.h>
#include <rocksdb/slice.h>
#include <rocksdb/status.h>

#include "db/rocksdb.h"

class RocksDBReader {
public:
    explicit RocksDBReader(std::shared_ptr<RocksDB> db);

    // True only with the value found; a missing key gives false with a
    // NotFound status. An IO error ends the process.
    bool ReadData(const std::string& key, std::string& value, rocksdb::Status& ret_status);
    // One value and one status per key, in key order (an empty value for a
    // key that failed); true only when every key was found.
    bool MultiReadData(const std::vector<rocksdb::Slice>& keys, std::vector<std::string>& values,
                       std::vector<rocksdb::Status>& ret_status);

private:
    rocksdb::ReadOptions read_options_;
    std::shared_ptr<RocksDB> db_;
};

// Shared by both engine layers: walks the statuses of a multi-read, logs
// every failure with its key, ends the process on an IO error and clears
// the values of the keys that failed. The label prefixes the log line.
bool CheckMultiReadStatus(const std::string* label, const std::vector<rocksdb::Slice>& keys,
                          std::vector<std::string>& values,
                          const std::vector<rocksdb::Status>& statuses);
