#include "db/rocksdb_read_writer.h"

#include <algorithm>

#include "include/logging.h"
#include "db/rocksdb_read.h"
#include "utils/string_util.h"

namespace {
const std::string kSeparator = "_";

std::string JoinMergeList(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        text += item;
        text += kSeparator;
    }
    return text;
}
}  // namespace

RocksDBReadWriter::RocksDBReadWriter(std::shared_ptr<RocksDB> db, const std::string& txn_name)
    : txn_name_(txn_name), db_(std::move(db)) {}

RocksDBReadWriter::~RocksDBReadWriter() {
    // The owner normally ends the transaction first. One that is left (its
    // roll-back failed) must not keep its key locks for the rest of the
    // process, nor hold up the store's close; deleting it discards its
    // writes and releases them.
    if (txn_ != nullptr) db_->EndBatch(txn_);
    txn_ = nullptr;
}

bool RocksDBReadWriter::CheckGuards(const RocksDB::Lease& lease, const std::string* key,
                                    rocksdb::Status& ret_status, const std::string* value) {
    if (!lease) {
        ERRORLOG("rocksdb not init");
        ret_status = rocksdb::Status::Aborted();
        return false;
    }
    if (txn_ == nullptr) {
        ERRORLOG("transaction is null");
        ret_status = rocksdb::Status::Aborted();
        return false;
    }
    if (key != nullptr && key->empty()) {
        ERRORLOG("key is empty");
        ret_status = rocksdb::Status::Aborted();
        return false;
    }
    if (value != nullptr && value->empty()) {
        ERRORLOG("value is empty");
        ret_status = rocksdb::Status::Aborted();
        return false;
    }
    return true;
}

bool RocksDBReadWriter::TransactionInit() {
    if (txn_ != nullptr) return true;
    txn_ = db_->BeginBatch(write_options_);
    return txn_ != nullptr;
}

bool RocksDBReadWriter::TransactionCommit(rocksdb::Status& ret_status) {
    return EndTransaction(true, ret_status);
}

bool RocksDBReadWriter::TransactionRollBack(rocksdb::Status& ret_status) {
    return EndTransaction(false, ret_status);
}

bool RocksDBReadWriter::EndTransaction(bool commit, rocksdb::Status& ret_status) {
    {
        const RocksDB::Lease lease = db_->Use();
        if (!CheckGuards(lease, nullptr, ret_status)) return false;
        ret_status = commit ? txn_->Commit() : txn_->Rollback();
        if (!ret_status.ok()) {
            ERRORLOG("{} transction {} failed code:({}),subcode:({}),severity:({}),info:({})",
                     txn_name_, commit ? "commit" : "rollback", static_cast<int>(ret_status.code()),
                     static_cast<int>(ret_status.subcode()),
                     static_cast<int>(ret_status.severity()), ret_status.ToString());
            return false;
        }
    }
    db_->EndBatch(txn_);
    txn_ = nullptr;
    return true;
}

bool RocksDBReadWriter::MultiReadData(const std::vector<rocksdb::Slice>& keys,
                                      std::vector<std::string>& values,
                                      std::vector<rocksdb::Status>& ret_status) {
    rocksdb::Status guard;
    const std::string no_keys;
    const RocksDB::Lease lease = db_->Use();
    if (!CheckGuards(lease, keys.empty() ? &no_keys : nullptr, guard)) {
        ret_status.assign(1, guard);
        return false;
    }
    values.clear();
    ret_status = txn_->MultiGet(read_options_, keys, &values);
    return CheckMultiReadStatus(&txn_name_, keys, values, ret_status);
}

bool RocksDBReadWriter::ReadData(const std::string& key, std::string& value,
                                 rocksdb::Status& ret_status) {
    const RocksDB::Lease lease = db_->Use();
    if (!CheckGuards(lease, &key, ret_status)) return false;
    ret_status = txn_->Get(read_options_, key, &value);
    if (ret_status.ok()) return true;
    ZAV_DB_LOG_STATUS(
        ret_status,
        "{} rocksdb ReadData failed key:{} code:({}),subcode:({}),severity:({}),info:({})",
        txn_name_, key);
    if (ret_status.IsIOError()) RocksDBFatalExit();
    return false;
}

bool RocksDBReadWriter::ReadForUpdate(const std::string& key, std::string& value,
                                      rocksdb::Status& ret_status) {
    const RocksDB::Lease lease = db_->Use();
    if (!CheckGuards(lease, &key, ret_status)) return false;
    ret_status = txn_->GetForUpdate(read_options_, key, &value, true, true);
    if (ret_status.ok()) return true;
    ZAV_DB_LOG_STATUS(
        ret_status,
        "{} rocksdb ReadForUpdate failed key:{} code:({}),subcode:({}),severity:({}),info:({})",
        txn_name_, key);
    if (ret_status.IsIOError()) RocksDBFatalExit();
    return false;
}

bool RocksDBReadWriter::WriteData(const std::string& key, const std::string& value,
                                  rocksdb::Status& ret_status) {
    const RocksDB::Lease lease = db_->Use();
    if (!CheckGuards(lease, &key, ret_status, &value)) return false;
    ret_status = txn_->Put(key, value);
    if (ret_status.ok()) return true;
    ZAV_DB_LOG_STATUS(
        ret_status,
        "{} rocksdb WriteData failed key:{} code:({}),subcode:({}),severity:({}),info:({})",
        txn_name_, key);
    return false;
}

bool RocksDBReadWriter::DeleteData(const std::string& key, rocksdb::Status& ret_status) {
    const RocksDB::Lease lease = db_->Use();
    if (!CheckGuards(lease, &key, ret_status)) return false;
    ret_status = txn_->Delete(key);
    if (ret_status.ok()) return true;
    ZAV_DB_LOG_STATUS(
        ret_status,
        "{} rocksdb DeleteData failed key:{} code:({}),subcode:({}),severity:({}),info:({})",
        txn_name_, key);
    return false;
}

bool RocksDBReadWriter::MergeValue(const std::string& key, const std::string& value,
                                   rocksdb::Status& ret_status, bool first_or_last) {
    {
        // The reads and writes below take their own lease.
        const RocksDB::Lease lease = db_->Use();
        if (!CheckGuards(lease, &key, ret_status, &value)) return false;
    }
    std::string stored;
    if (ReadForUpdate(key, stored, ret_status)) {
        std::vector<std::string> items;
        StringUtil::SplitString(stored, kSeparator, items);
        if (std::find(items.begin(), items.end(), value) == items.end()) {
            if (first_or_last) {
                items.insert(items.begin(), value);
            } else {
                items.push_back(value);
            }
        }
        return WriteData(key, JoinMergeList(items), ret_status);
    }
    if (ret_status.IsNotFound()) return WriteData(key, value, ret_status);
    return false;
}

bool RocksDBReadWriter::RemoveMergeValue(const std::string& key, const std::string& value,
                                         rocksdb::Status& ret_status) {
    {
        // The reads and writes below take their own lease.
        const RocksDB::Lease lease = db_->Use();
        if (!CheckGuards(lease, &key, ret_status, &value)) return false;
    }
    std::string stored;
    if (ReadForUpdate(key, stored, ret_status)) {
        std::vector<std::string> items;
        StringUtil::SplitString(stored, kSeparator, items);
        items.erase(std::remove(items.begin(), items.end(), value), items.end());
        if (items.empty()) return DeleteData(key, ret_status);
        return WriteData(key, JoinMergeList(items), ret_status);
    }
    return ret_status.IsNotFound();
}
