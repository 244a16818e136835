// Pinning threads to processors. Successive callers of get_cpu_index get
// successive processors in turn, so pinned threads spread over the machine.
#pragma once

#include <cstdint>

// Restricts the thread with the given native handle to one processor.
// Returns 0 when pinned, otherwise the error number of the system call
// (an index of 1024 or more selects no processor and fails).
int sys_thread_set_cpu(uint32_t cpu_index, uint64_t native_thread);
// The same for the calling thread. Both forms print a warning on failure.
int sys_thread_set_cpu(uint32_t cpu_index);

// Returns the process-wide processor counter and advances it, wrapping to 0
// at global::cpu_nums.
uint32_t get_cpu_index();
