#include "db/rocksdb_read_writer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <rocksdb/write_batch.h>

#include "include/logging.h"
#include "db/rocksdb_read.h"
#include "utils/text/string_util.h"

namespace {
const std::string kSeparator = "_";

// A write batch whose buffer can be handed back.
class BufferedBatch : public rocksdb::WriteBatch {
public:
    explicit BufferedBatch(std::string&& rep) : rocksdb::WriteBatch(std::move(rep)) {}
    std::string Release() { return std::move(rep_); }
};

// One batch buffer kept from commit to commit. A block's batch runs to
// megabytes, and a buffer taken fresh from the system for every commit is
// paid for again page by page; commits that overlap take a fresh one.
class SpareBuffer {
public:
    // An empty batch (its 12-byte header) with room for `bytes`.
    std::string Take(size_t bytes) {
        std::string buffer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            buffer.swap(spare_);
        }
        buffer.reserve(bytes);
        buffer.assign(kHeader, '\0');
        return buffer;
    }
    // Keeps the buffer unless it is outsized or one is kept already.
    void Give(std::string buffer) {
        if (buffer.capacity() > kLargestKept) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.capacity() < buffer.capacity()) spare_.swap(buffer);
    }

    static constexpr size_t kHeader = 12;

private:
    static constexpr size_t kLargestKept = 64u << 20;
    std::mutex mutex_;
    std::string spare_;
};

SpareBuffer& Spare() {
    static SpareBuffer* const spare = new SpareBuffer;  // outlives every batch
    return *spare;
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

bool RocksDBReadWriter::CheckGuards(const std::string* key, rocksdb::Status& ret_status,
                                    const std::string* value) {
    if (!db_->IsInitSuccess()) {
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

void RocksDBReadWriter::Record::ToList() {
    if (list) return;
    list = true;
    // What the node stores is either a bare item or already the list form;
    // anything else is split at every "_", empty pieces dropped.
    const bool list_form = !text.empty() && text.back() == '_' && text.front() != '_' &&
                           text.find("__") == std::string::npos;
    if (list_form) return;
    std::vector<std::string> items;
    StringUtil::SplitString(text, kSeparator, items);
    text.clear();
    for (const auto& item : items) {
        text += item;
        text += kSeparator;
    }
}

bool RocksDBReadWriter::Record::HasItem(std::string_view item) const {
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = std::min(text.find('_', pos), text.size());
        if (std::string_view(text).substr(pos, end - pos) == item) return true;
        pos = end + 1;
    }
    return false;
}

void RocksDBReadWriter::Record::RemoveItem(std::string_view item) {
    // Compacts the kept items to the front of the text (every item,
    // the last included, is followed by "_" in the list form).
    if (!text.empty() && text.back() != '_') text += kSeparator;
    size_t kept = 0;
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = text.find('_', pos);
        const size_t len = end - pos;
        if (std::string_view(text).substr(pos, len) != item) {
            if (kept != pos) std::memmove(text.data() + kept, text.data() + pos, len + 1);
            kept += len + 1;
        }
        pos = end + 1;
    }
    text.resize(kept);
}

void RocksDBReadWriter::LogRead(const rocksdb::Status& status, const char* op, const std::string& key) {
    if (std::string_view(op) == "ReadForUpdate") {
        ZAV_DB_LOG_STATUS(
            status,
            "{} rocksdb ReadForUpdate failed key:{} code:({}),subcode:({}),severity:({}),info:({})",
            txn_name_, key);
    } else {
        ZAV_DB_LOG_STATUS(
            status,
            "{} rocksdb ReadData failed key:{} code:({}),subcode:({}),severity:({}),info:({})",
            txn_name_, key);
    }
    EndOnStoreFailure(status, "a read failed");
}

RocksDBReadWriter::Record* RocksDBReadWriter::Locked(const std::string& key, rocksdb::Status& ret_status,
                                                     bool read) {
    if (auto it = records_.find(key); it != records_.end()) {
        ret_status = rocksdb::Status::OK();
        return &it->second;
    }
    Record record;
    if (read) {
        // The lock is taken with the read, so the value cannot change
        // before the batch ends: later touches need the engine no more.
        ret_status = txn_->GetForUpdate(read_options_, key, &record.text, true, true);
        if (ret_status.ok()) {
            record.exists = true;
        } else if (ret_status.IsNotFound()) {
            LogRead(ret_status, "ReadForUpdate", key);
            record.text.clear();
        } else {
            LogRead(ret_status, "ReadForUpdate", key);
            return nullptr;
        }
    } else {
        // The lock alone: the caller overwrites the value.
        ret_status = txn_->GetForUpdate(read_options_, key, static_cast<std::string*>(nullptr), true, true);
        if (!ret_status.ok()) {
            EndOnStoreFailure(ret_status, "a read failed");
            return nullptr;
        }
    }
    return &records_.emplace(key, std::move(record)).first->second;
}

bool RocksDBReadWriter::TransactionInit() {
    if (txn_ != nullptr) return true;
    records_.clear();
    txn_ = db_->BeginBatch(write_options_);
    return txn_ != nullptr;
}

bool RocksDBReadWriter::TransactionCommit(rocksdb::Status& ret_status) {
    return EndTransaction(true, ret_status);
}

bool RocksDBReadWriter::TransactionRollBack(rocksdb::Status& ret_status) {
    return EndTransaction(false, ret_status);
}

bool RocksDBReadWriter::Flush(rocksdb::Status& ret_status) {
    // The dirty records in key order, in one batch sized for them at once:
    // the engine inserts keys that follow each other faster, and a batch
    // that never grows is never copied. Keys are unique within the batch,
    // so the order changes nothing the engine stores.
    std::vector<const Records::value_type*> dirty;
    dirty.reserve(records_.size());
    // The batch header, then per record its type, two length prefixes and
    // the bytes.
    size_t bytes = SpareBuffer::kHeader;
    for (const auto& entry : records_) {
        if (!entry.second.dirty) continue;
        dirty.push_back(&entry);
        bytes += 1 + 2 * 5 + entry.first.size() + (entry.second.exists ? entry.second.text.size() : 0);
    }
    if (dirty.empty()) return true;
    std::sort(dirty.begin(), dirty.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    BufferedBatch batch(Spare().Take(bytes));
    for (const auto* entry : dirty) {
        const std::string& key = entry->first;
        const Record& record = entry->second;
        ret_status = record.exists ? batch.Put(key, record.text) : batch.Delete(key);
        if (!ret_status.ok()) {
            ZAV_DB_LOG_STATUS(
                ret_status,
                "{} rocksdb {} failed key:{} code:({}),subcode:({}),severity:({}),info:({})",
                txn_name_, record.exists ? "WriteData" : "DeleteData", key);
            Spare().Give(batch.Release());
            return false;
        }
    }
    // The batch holds every key's lock since its first touch: the records
    // go to the engine in one write without being locked again, and the
    // transaction, which has nothing of its own to write, then only
    // releases the locks.
    // The top height the batch moves the chain to goes with it into the
    // store's record of its last save.
    uint64_t top = kUnknownTop;
    if (auto it = records_.find(kStoreTopKey); it != records_.end() && it->second.dirty && it->second.exists)
        top = TopFromText(it->second.text);
    ret_status = db_->WriteLockedBatch(write_options_, &batch, top);
    Spare().Give(batch.Release());
    if (!ret_status.ok()) return false;
    for (auto& entry : records_) entry.second.dirty = false;
    return true;
}

bool RocksDBReadWriter::EndTransaction(bool commit, rocksdb::Status& ret_status) {
    if (!CheckGuards(nullptr, ret_status)) return false;
    if (commit && !Flush(ret_status)) {
        ERRORLOG("{} transction commit failed code:({}),subcode:({}),severity:({}),info:({})", txn_name_,
                 static_cast<int>(ret_status.code()), static_cast<int>(ret_status.subcode()),
                 static_cast<int>(ret_status.severity()), ret_status.ToString());
        return false;
    }
    // After a commit the records are written: the transaction has nothing
    // of its own and its roll-back only releases the locks (ending it below
    // releases them too).
    const rocksdb::Status rolled = txn_->Rollback();
    if (!rolled.ok()) {
        ERRORLOG("{} transction {} failed code:({}),subcode:({}),severity:({}),info:({})", txn_name_,
                 commit ? "commit" : "rollback", static_cast<int>(rolled.code()),
                 static_cast<int>(rolled.subcode()), static_cast<int>(rolled.severity()), rolled.ToString());
        if (!commit) {
            ret_status = rolled;
            return false;
        }
    }
    ret_status = rocksdb::Status::OK();
    records_.clear();
    db_->EndBatch(txn_);
    txn_ = nullptr;
    return true;
}

bool RocksDBReadWriter::MultiReadData(const std::vector<rocksdb::Slice>& keys,
                                      std::vector<std::string>& values,
                                      std::vector<rocksdb::Status>& ret_status) {
    rocksdb::Status guard;
    const std::string no_keys;
    if (!CheckGuards(keys.empty() ? &no_keys : nullptr, guard)) {
        ret_status.assign(1, guard);
        return false;
    }
    values.clear();
    if (records_.empty()) {
        ret_status = txn_->MultiGet(read_options_, keys, &values);
        return CheckMultiReadStatus(&txn_name_, keys, values, ret_status);
    }
    // Keys the batch holds are answered from its records, the rest by one
    // engine read.
    values.assign(keys.size(), std::string());
    ret_status.assign(keys.size(), rocksdb::Status::OK());
    std::vector<rocksdb::Slice> engine_keys;
    std::vector<size_t> engine_slots;
    for (size_t i = 0; i < keys.size(); ++i) {
        auto it = records_.find(std::string_view(keys[i].data(), keys[i].size()));
        if (it == records_.end()) {
            engine_keys.push_back(keys[i]);
            engine_slots.push_back(i);
        } else if (it->second.exists) {
            values[i] = it->second.text;
        } else {
            ret_status[i] = rocksdb::Status::NotFound();
        }
    }
    if (!engine_keys.empty()) {
        std::vector<std::string> engine_values;
        std::vector<rocksdb::Status> engine_status = txn_->MultiGet(read_options_, engine_keys, &engine_values);
        for (size_t j = 0; j < engine_slots.size(); ++j) {
            if (j < engine_values.size()) values[engine_slots[j]] = std::move(engine_values[j]);
            if (j < engine_status.size()) ret_status[engine_slots[j]] = engine_status[j];
        }
    }
    return CheckMultiReadStatus(&txn_name_, keys, values, ret_status);
}

bool RocksDBReadWriter::ReadData(const std::string& key, std::string& value,
                                 rocksdb::Status& ret_status) {
    if (!CheckGuards(&key, ret_status)) return false;
    if (auto it = records_.find(key); it != records_.end()) {
        if (it->second.exists) {
            value = it->second.text;
            ret_status = rocksdb::Status::OK();
            return true;
        }
        ret_status = rocksdb::Status::NotFound();
    } else {
        ret_status = txn_->Get(read_options_, key, &value);
        if (ret_status.ok()) return true;
    }
    LogRead(ret_status, "ReadData", key);
    return false;
}

bool RocksDBReadWriter::ReadForUpdate(const std::string& key, std::string& value,
                                      rocksdb::Status& ret_status) {
    if (!CheckGuards(&key, ret_status)) return false;
    Record* record = Locked(key, ret_status, true);
    if (record == nullptr) return false;
    if (!record->exists) {
        if (ret_status.ok()) {
            // Deleted earlier in this batch.
            ret_status = rocksdb::Status::NotFound();
            LogRead(ret_status, "ReadForUpdate", key);
        }
        return false;
    }
    value = record->text;
    return true;
}

bool RocksDBReadWriter::WriteData(const std::string& key, const std::string& value,
                                  rocksdb::Status& ret_status) {
    if (!CheckGuards(&key, ret_status, &value)) return false;
    Record* record = Locked(key, ret_status, false);
    if (record == nullptr) {
        ZAV_DB_LOG_STATUS(
            ret_status,
            "{} rocksdb WriteData failed key:{} code:({}),subcode:({}),severity:({}),info:({})",
            txn_name_, key);
        return false;
    }
    record->exists = true;
    record->list = false;
    record->text = value;
    record->dirty = true;
    return true;
}

bool RocksDBReadWriter::DeleteData(const std::string& key, rocksdb::Status& ret_status) {
    if (!CheckGuards(&key, ret_status)) return false;
    Record* record = Locked(key, ret_status, false);
    if (record == nullptr) {
        ZAV_DB_LOG_STATUS(
            ret_status,
            "{} rocksdb DeleteData failed key:{} code:({}),subcode:({}),severity:({}),info:({})",
            txn_name_, key);
        return false;
    }
    record->exists = false;
    record->list = false;
    record->text.clear();
    record->dirty = true;
    return true;
}

bool RocksDBReadWriter::MergeValue(const std::string& key, const std::string& value,
                                   rocksdb::Status& ret_status, bool first_or_last) {
    if (!CheckGuards(&key, ret_status, &value)) return false;
    Record* record = Locked(key, ret_status, true);
    if (record == nullptr) return false;
    ret_status = rocksdb::Status::OK();
    record->dirty = true;
    if (!record->exists) {
        // The first item of a list is stored bare.
        record->exists = true;
        record->list = false;
        record->text = value;
        return true;
    }
    // Stored again in the list form even when the item is already there.
    record->ToList();
    if (!record->HasItem(value)) {
        if (first_or_last) {
            record->text.insert(0, kSeparator);
            record->text.insert(0, value);
        } else {
            record->text += value;
            record->text += kSeparator;
        }
    }
    return true;
}

bool RocksDBReadWriter::RemoveMergeValue(const std::string& key, const std::string& value,
                                         rocksdb::Status& ret_status) {
    if (!CheckGuards(&key, ret_status, &value)) return false;
    Record* record = Locked(key, ret_status, true);
    if (record == nullptr) return false;
    if (!record->exists) {
        // Nothing to remove, nothing written.
        ret_status = rocksdb::Status::NotFound();
        return true;
    }
    ret_status = rocksdb::Status::OK();
    record->dirty = true;
    record->ToList();
    record->RemoveItem(value);
    if (record->text.empty()) {
        // An emptied list is deleted.
        record->exists = false;
        record->list = false;
    }
    return true;
}
