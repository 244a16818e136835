// One pessimistic engine transaction: reads that see its own writes,
// locking reads, puts, deletes and the merge lists, then commit or
// roll-back.
//
// A key is locked in the engine when the batch first reads it for update or
// writes it, and stays locked until the batch ends, as the engine would do.
// What the batch writes is kept by key until the commit: a key written
// several times, or a merge list changed item by item, reaches the engine
// once, as its last value, and the commit hands the engine every record of
// the batch in one go.
//
// A merge list keeps items that contain no "_" in one value: the first item
// is stored bare ("a"), every later rewrite stores each item followed by
// "_" ("a_b_"); both read back by splitting at "_". An emptied list deletes
// its key.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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
    // A key the batch holds locked, as the batch sees it. Every entry's lock
    // is held; `dirty` marks a value the engine has not been given yet.
    struct Record {
        bool exists = false;
        // The value is a merge list in its stored list form (every item
        // followed by "_"), changed in place item by item.
        bool list = false;
        bool dirty = false;
        std::string text;
        // Brings a stored value into the list form; the next write stores
        // that form.
        void ToList();
        bool HasItem(std::string_view item) const;
        void RemoveItem(std::string_view item);
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    using Records = std::unordered_map<std::string, Record, KeyHash, std::equal_to<>>;

    // The guards shared by every operation: false (logged, Aborted) when
    // the store is closed, no transaction is open, or the key or the value
    // (when given) is empty. An open transaction keeps the handle from
    // closing, so an open flag read is all the store needs here.
    bool CheckGuards(const std::string* key, rocksdb::Status& ret_status,
                     const std::string* value = nullptr);
    // The key's record, locked: read under lock on the first touch (or
    // only locked, when `read` is false and the caller overwrites it). Null
    // with the failing status (logged) when the engine refuses.
    Record* Locked(const std::string& key, rocksdb::Status& ret_status, bool read);
    // Writes every dirty record to the engine in one batch, in key order,
    // under the locks the transaction holds.
    bool Flush(rocksdb::Status& ret_status);
    bool EndTransaction(bool commit, rocksdb::Status& ret_status);
    void LogRead(const rocksdb::Status& status, const char* op, const std::string& key);

    std::string txn_name_;
    std::shared_ptr<RocksDB> db_;
    rocksdb::Transaction* txn_ = nullptr;
    rocksdb::WriteOptions write_options_;
    rocksdb::ReadOptions read_options_;
    Records records_;
};
