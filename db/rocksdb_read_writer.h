// One pessimistic engine transaction: reads that see its own writes,
// locking reads, puts, deletes and the merge lists, then commit or
// roll-back.
//
// A merge list keeps items that contain no "_" in one value: the first item
// is stored bare ("a"), every later rewrite stores each item followed by
// "_" ("a_b_"); both read back by splitting at "_". An emptied list deletes
// its key.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <rocksdb/options.h>
#include <rocksdb/slice.h>
#include <rocksdb/status.h>
#include <rocksdb/utilities/transaction.h>

#include "db/rocksdb.h"

class RocksDBReadWriter {
public:
    RocksDBReadWriter(std::shared_ptr<RocksDB> db, const std::string& txn_name);
    // Deletes a transaction that is still open, which releases its locks and
    // discards its writes.
    ~RocksDBReadWriter();
    RocksDBReadWriter(const RocksDBReadWriter&) = delete;
    RocksDBReadWriter& operator=(const RocksDBReadWriter&) = delete;

    bool TransactionInit();
    bool TransactionCommit(rocksdb::Status& ret_status);
    bool TransactionRollBack(rocksdb::Status& ret_status);

    bool MultiReadData(const std::vector<rocksdb::Slice>& keys, std::vector<std::string>& values,
                       std::vector<rocksdb::Status>& ret_status);
    bool ReadData(const std::string& key, std::string& value, rocksdb::Status& ret_status);
    // Exclusive lock on the key until commit or roll-back.
    bool ReadForUpdate(const std::string& key, std::string& value, rocksdb::Status& ret_status);
    bool WriteData(const std::string& key, const std::string& value, rocksdb::Status& ret_status);
    bool DeleteData(const std::string& key, rocksdb::Status& ret_status);

    // True when the list now holds the item (added at the front or the back).
    bool MergeValue(const std::string& key, const std::string& value, rocksdb::Status& ret_status,
                    bool first_or_last = false);
    // True when the list no longer holds the item, also for a missing key.
    bool RemoveMergeValue(const std::string& key, const std::string& value,
                          rocksdb::Status& ret_status);

private:
    // The guards shared by every operation, under the caller's lease:
    // false (logged, Aborted) when the store is closed, no transaction is
    // open, or the key or the value (when given) is empty.
    bool CheckGuards(const RocksDB::Lease& lease, const std::string* key, rocksdb::Status& ret_status,
                     const std::string* value = nullptr);
    bool EndTransaction(bool commit, rocksdb::Status& ret_status);

    std::string txn_name_;
    std::shared_ptr<RocksDB> db_;
    rocksdb::Transaction* txn_ = nullptr;
    rocksdb::WriteOptions write_options_;
    rocksdb::ReadOptions read_options_;
};
