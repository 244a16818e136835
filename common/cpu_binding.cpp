/*
 * Both pinning functions go through Pin, which builds a mask holding one processor and applies it
 * by thread handle or to the calling thread. get_cpu_index is a separate counter that supplies
 * indexes to pass in.
 */
#include "common/cpu_binding.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <mutex>

#include "common/global.h"

namespace {

// Pins one thread (native handle, or the calling thread when none) to one
// processor of a 1024-processor set.
int Pin(uint32_t cpu_index, const pthread_t* native_thread, int line) {
    cpu_set_t* set = CPU_ALLOC(1024);
    if (set == nullptr) return ENOMEM;
    const size_t size = CPU_ALLOC_SIZE(1024);
    CPU_ZERO_S(size, set);
    if (cpu_index < 1024) CPU_SET_S(cpu_index, size, set);
    // pthread_setaffinity_np returns its error number, while sched_setaffinity returns -1 and sets
    // errno, so the second result is converted to the same form. An empty mask, from an index of
    // 1024 or more, fails with EINVAL.
    int ret = native_thread != nullptr ? pthread_setaffinity_np(*native_thread, size, set)
                                       : (sched_setaffinity(static_cast<pid_t>(syscall(SYS_gettid)), size, set) == 0
                                              ? 0
                                              : errno);
    CPU_FREE(set);
    if (ret != 0)
        printf("%s:%s:%d, WARNING: Could not set thread to CPU %d\n", "sys_thread_set_cpu", __FILE__, line,
               static_cast<int>(cpu_index));
    return ret;
}

}  // namespace

int sys_thread_set_cpu(uint32_t cpu_index, uint64_t native_thread) {
    const pthread_t thread = static_cast<pthread_t>(native_thread);
    return Pin(cpu_index, &thread, __LINE__);
}

int sys_thread_set_cpu(uint32_t cpu_index) { return Pin(cpu_index, nullptr, __LINE__); }

uint32_t get_cpu_index() {
    static std::mutex mutex;
    static uint32_t next = 0;
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t current = next;
    const int64_t limit = global::cpu_nums;
    // With cpu_nums at 4, callers get 0, 1, 2, 3, then 0 again. A limit of 1, 0 or -1 gives 0
    // every time.
    next = (static_cast<int64_t>(current) + 1 >= limit) ? 0 : current + 1;
    return current;
}
