/*
 * Encodes, reads and rewrites a small fixed-size file of two slots. Create builds the whole file
 * image under a temporary name and ends in Open, which goes through ReadSlots to pick the whole
 * slot with the higher generation and remembers it. Write then works from that remembered
 * generation alone, so a file must be open and read before it can be written. ReadCommitRecord
 * uses the same slot reader but keeps no descriptor.
 */
#include "db/commit_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "common/file_util.h"

namespace {

constexpr const char* kFileName = "COMMITTED";
// One slot per page, so that a torn page write reaches only one of them.
constexpr size_t kSlotSpacing = 4096;
// 8192 bytes. ReadSlots refuses a file of another size before it looks at the slots.
constexpr size_t kFileSize = 2 * kSlotSpacing;
constexpr char kMagic[4] = {'z', 'a', 'v', 'C'};
// DecodeSlot rejects a slot with another number here, so raising it makes existing files read as
// damaged.
constexpr uint32_t kFormat = 1;
// magic, format, generation, sequence, top, checksum of what precedes it.
constexpr size_t kSlotSize = 4 + 4 + 8 + 8 + 8 + 4;

// Lowest byte first, whatever the host's own order: 0x01020304 is stored as 04 03 02 01.
void PutU32(unsigned char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
void PutU64(unsigned char* at, uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t GetU32(const unsigned char* at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}
uint64_t GetU64(const unsigned char* at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

// The inner crc32 call with Z_NULL yields zlib's starting value.
uint32_t Checksum(const unsigned char* data, size_t n) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(n)));
}

// Offsets are magic 0, format 4, generation 8, sequence 16, top 24, checksum 32. The checksum
// covers the 32 bytes before it, so it has to be filled in last.
void EncodeSlot(unsigned char* slot, uint64_t generation, const CommitRecord& record) {
    std::memcpy(slot, kMagic, 4);
    PutU32(slot + 4, kFormat);
    PutU64(slot + 8, generation);
    PutU64(slot + 16, record.sequence);
    PutU64(slot + 24, record.top);
    PutU32(slot + 32, Checksum(slot, 32));
}

// Both checks come before the outputs are touched, so a rejected slot leaves generation and record
// as they were.
bool DecodeSlot(const unsigned char* slot, uint64_t& generation, CommitRecord& record) {
    if (std::memcmp(slot, kMagic, 4) != 0 || GetU32(slot + 4) != kFormat) return false;
    if (GetU32(slot + 32) != Checksum(slot, 32)) return false;
    generation = GetU64(slot + 8);
    record.sequence = GetU64(slot + 16);
    record.top = GetU64(slot + 24);
    return true;
}

// Syncing the folder makes a rename inside it durable.
bool SyncDirOf(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    // close may overwrite errno, so the value from fsync is kept and put back for the caller.
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

// The newest whole slot of the file open on `fd`; false with `why`.
bool ReadSlots(int fd, uint64_t& generation, CommitRecord& record, std::string& why) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kFileSize)) {
        why = "is not a record of this node (" + std::to_string(st.st_size) + " bytes)";
        return false;
    }
    bool found = false;
    for (size_t i = 0; i < 2; ++i) {
        unsigned char slot[kSlotSize];
        const ssize_t n = ::pread(fd, slot, sizeof(slot), static_cast<off_t>(i * kSlotSpacing));
        if (n < 0) {
            why = std::string("cannot be read: ") + std::strerror(errno);
            return false;
        }
        uint64_t g = 0;
        CommitRecord r;
        // A short read counts as a slot that is not whole, and the other slot may still serve. A
        // read error above ends the search instead.
        if (n != static_cast<ssize_t>(sizeof(slot)) || !DecodeSlot(slot, g, r)) continue;
        // With generations 6 and 7 both whole, 7 wins; if 7 is torn, 6 is used.
        if (!found || g > generation) {
            generation = g;
            record = r;
            found = true;
        }
    }
    if (!found) why = "is damaged: neither of its two slots is whole";
    return found;
}

}  // namespace

uint64_t TopFromText(std::string_view text) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || std::from_chars(text.data(), end, value).ptr != end || value == kUnknownTop) return kUnknownTop;
    return value;
}

std::string CommitRecordPath(const std::string& dir) { return dir + "/" + kFileName; }

CommitRecordRead ReadCommitRecord(const std::string& dir, CommitRecord& record, std::string& why) {
    const std::string path = CommitRecordPath(dir);
    // O_NONBLOCK keeps the open from waiting on a pipe under this name, which ReadSlots then
    // refuses as not a regular file. O_NOFOLLOW refuses a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return CommitRecordRead::kMissing;
        why = std::string("cannot be read: ") + std::strerror(errno);
        return CommitRecordRead::kDamaged;
    }
    uint64_t generation = 0;
    const bool ok = ReadSlots(fd, generation, record, why);
    ::close(fd);
    return ok ? CommitRecordRead::kRead : CommitRecordRead::kDamaged;
}

CommitRecordFile::~CommitRecordFile() { Close(); }

void CommitRecordFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool CommitRecordFile::Create(const std::string& dir, const CommitRecord& record) {
    Close();
    const std::string path = CommitRecordPath(dir);
    const std::string tmp = path + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string bytes(kFileSize, '\0');
    EncodeSlot(reinterpret_cast<unsigned char*>(bytes.data()), 0, record);
    // Generations 0 and 1 sit in slots 0 and 1, the parity that Write relies on. Open then picks
    // 1, and the first Write puts generation 2 into slot 0.
    EncodeSlot(reinterpret_cast<unsigned char*>(bytes.data()) + kSlotSpacing, 1, record);
    // The folder is synced after the rename, or a power loss could still take the new name back.
    if (!CommitTempFile(fd, bytes, tmp, path) || !SyncDirOf(dir)) return false;
    return Open(dir);
}

bool CommitRecordFile::Open(const std::string& dir) {
    Close();
    const std::string path = CommitRecordPath(dir);
    fd_ = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return false;
    std::string why;
    if (!ReadSlots(fd_, generation_, last_, why)) {
        Close();
        // Damaged contents are not a system error, so errno gets a value of its own for the
        // caller.
        errno = EINVAL;
        return false;
    }
    return true;
}

bool CommitRecordFile::Write(const CommitRecord& record) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    const uint64_t next = generation_ + 1;
    unsigned char slot[kSlotSize];
    EncodeSlot(slot, next, record);
    // The parity of the generation picks the slot, which is the older one: after generation 7 in
    // slot 1, generation 8 goes to offset 0 and 9 to offset 4096.
    const off_t at = static_cast<off_t>((next % 2) * kSlotSpacing);
    ssize_t n;
    do {
        n = ::pwrite(fd_, slot, sizeof(slot), at);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof(slot))) {
        // A short write sets no errno, so one is supplied.
        if (n >= 0) errno = EIO;
        return false;
    }
    // Advanced only after a full write. A failed attempt is thus repeated on the same slot, and
    // the newest whole one stays out of reach.
    generation_ = next;
    last_ = record;
    return true;
}
