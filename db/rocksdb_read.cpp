/*
 * Reads single keys or batches from the default column family, outside any transaction. Both
 * readers hold a lease on the store for the whole call, turn away empty input as Aborted, and pass
 * the engine's status back to the caller. Failures are logged and handed to EndOnStoreFailure; the
 * batch path does this in CheckMultiReadStatus, which transactional reads call too, with a label.
 */
#include "db/rocksdb_read.h"

#include "include/logging.h"

RocksDBReader::RocksDBReader(std::shared_ptr<RocksDB> db) : db_(std::move(db)) {}

bool RocksDBReader::ReadData(const std::string& key, std::string& value,
                             rocksdb::Status& ret_status) {
    const RocksDB::Lease lease = db_->Use();
    if (!lease) {
        ERRORLOG("rocksdb not init");
        ret_status = rocksdb::Status::Aborted();
        return false;
    }
    if (key.empty()) {
        ERRORLOG("key is empty");
        ret_status = rocksdb::Status::Aborted();
        return false;
    }
    auto* db = lease.db;
    ret_status = db->Get(read_options_, db->DefaultColumnFamily(), key, &value);
    if (ret_status.ok()) return true;
    // A missing key also arrives here: it is logged, then returned as false with NotFound.
    ZAV_DB_LOG_STATUS(ret_status,
                      "rocksdb ReadData failed key:{} code:({}),subcode:({}),severity:({}),info:({})",
                      key);
    EndOnStoreFailure(ret_status, "a read failed");
    return false;
}

bool RocksDBReader::MultiReadData(const std::vector<rocksdb::Slice>& keys,
                                  std::vector<std::string>& values,
                                  std::vector<rocksdb::Status>& ret_status) {
    const RocksDB::Lease lease = db_->Use();
    if (!lease) {
        ERRORLOG("rocksdb not init");
        // A refused call leaves a single status however many keys were asked for, so check the
        // return value before indexing by key.
        ret_status.assign(1, rocksdb::Status::Aborted());
        return false;
    }
    if (keys.empty()) {
        ERRORLOG("key is empty");
        ret_status.assign(1, rocksdb::Status::Aborted());
        return false;
    }
    auto* db = lease.db;
    values.clear();
    // MultiGet pairs families with keys by position, hence one handle per key.
    std::vector<rocksdb::ColumnFamilyHandle*> families(keys.size(), db->DefaultColumnFamily());
    ret_status = db->MultiGet(read_options_, families, keys, &values);
    return CheckMultiReadStatus(nullptr, keys, values, ret_status);
}

bool CheckMultiReadStatus(const std::string* label, const std::vector<rocksdb::Slice>& keys,
                          std::vector<std::string>& values,
                          const std::vector<rocksdb::Status>& statuses) {
    bool ret = true;
    // Gives every key a slot, so clearing by index below stays in range.
    values.resize(keys.size());
    for (size_t i = 0; i < statuses.size() && i < keys.size(); ++i) {
        const rocksdb::Status& st = statuses[i];
        if (st.ok()) continue;
        ret = false;
        values[i].clear();
        const std::string key = keys[i].ToString();
        if (label != nullptr) {
            ZAV_DB_LOG_STATUS(
                st, "{} rocksdb ReadData failed key:{} code:({}),subcode:({}),severity:({}),info:({})",
                *label, key);
        } else {
            ZAV_DB_LOG_STATUS(
                st, "rocksdb ReadData failed key:{} code:({}),subcode:({}),severity:({}),info:({})",
                key);
        }
        EndOnStoreFailure(st, "a read failed");
    }
    // A key without a status counts as failed: three keys with two OK statuses give false.
    if (statuses.size() != keys.size()) ret = false;
    return ret;
}
