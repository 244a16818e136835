/*
 * CommitTempFile writes, flushes, closes and renames in that order, stopping the sequence at the
 * first failure but closing regardless.
 */
#include "common/file_util.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal that interrupts the write before any byte is transferred is no failure;
            // short writes continue from the advanced pointer.
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

bool CommitTempFile(int fd, std::string_view data, const std::string& tmp, const std::string& target) {
    // Flushing before the rename keeps a crash from exposing the target name with incomplete
    // contents.
    bool ok = WriteAll(fd, data.data(), data.size()) && ::fsync(fd) == 0;
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = err;  // the caller reports the first failure, not the clean-up's
    }
    return ok;
}
