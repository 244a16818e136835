// Crash-safe replacement of a file: the caller writes into a temporary file
// in the target's directory and this finishes the job, so a crash leaves
// either the old or the new file whole.
#pragma once

#include <string>
#include <string_view>

// Writes data to the open temporary file fd, flushes it to disk, closes it
// and renames tmp over target. On any failure tmp is removed. fd is closed
// in every case. On failure errno tells the first step that failed.
bool CommitTempFile(int fd, std::string_view data, const std::string& tmp, const std::string& target);
