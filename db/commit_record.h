// The store's record of its last saved batch, kept beside the engine's own
// files ("COMMITTED" in the store's folder): the engine's sequence number
// after that batch and the chain's top height then.
//
// The write-ahead log cannot tell a log cut short (a copy onto a full disk,
// a truncated file) from a write a kill tore: it opens on whatever prefix
// is left. This record, written only once a batch is known to be on disk,
// says how far the store reached, so that an open that comes up short of it
// is refused instead of taking the chain back without a word.
//
// The file holds two slots in separate pages, written in turn, each with a
// generation and a checksum: a write torn by a kill or a power loss spoils
// at most the slot being written, and the other keeps the record before it.
// No write needs a sync of its own: a slot is written only after the log
// covering it was synced, so a slot on disk never claims more than the log
// holds there, and one that did not reach the disk only weakens the check
// by what it would have added.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Not known: a store whose saves have not yet named a top.
inline constexpr uint64_t kUnknownTop = UINT64_MAX;

// The top height stored as decimal text; kUnknownTop for any other text.
uint64_t TopFromText(std::string_view text);

struct CommitRecord {
    uint64_t sequence = 0;
    uint64_t top = kUnknownTop;
};

enum class CommitRecordRead { kRead, kMissing, kDamaged };

// The record file of the store in `dir`.
std::string CommitRecordPath(const std::string& dir);

// Reads the newest whole slot. kMissing when there is no file; kDamaged
// (with `why`) when the file is not one (wrong size, no whole slot) or
// cannot be read.
CommitRecordRead ReadCommitRecord(const std::string& dir, CommitRecord& record, std::string& why);

class CommitRecordFile {
public:
    CommitRecordFile() = default;
    ~CommitRecordFile();
    CommitRecordFile(const CommitRecordFile&) = delete;
    CommitRecordFile& operator=(const CommitRecordFile&) = delete;

    // Makes a new file holding `record` in both slots, through a synced
    // temporary file renamed over the name, and opens it. False with errno.
    bool Create(const std::string& dir, const CommitRecord& record);
    // Opens the existing file; Last() is its newest whole slot. False with
    // errno.
    bool Open(const std::string& dir);
    // Writes the next slot. False with errno; the other slot is untouched.
    bool Write(const CommitRecord& record);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    const CommitRecord& Last() const { return last_; }

private:
    int fd_ = -1;
    uint64_t generation_ = 0;
    CommitRecord last_;
};
