#include "common/cpu_binding.h"

#include <pthread.h>
#include <sched.h>

#include <mutex>

#include "common/global.h"

int sys_thread_set_cpu(uint32_t cpu_index, uint64_t native_thread) {
    cpu_set_t* set = CPU_ALLOC(1024);
    if (set == nullptr) return ENOMEM;
    const size_t size = CPU_ALLOC_SIZE(1024);
    CPU_ZERO_S(size, set);
    if (cpu_index < 1024) CPU_SET_S(cpu_index, size, set);
    int ret = pthread_setaffinity_np(static_cast<pthread_t>(native_thread), size, set);
    CPU_FREE(set);
    return ret;
}

uint32_t get_cpu_index() {
    static std::mutex mutex;
    static uint32_t next = 0;
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t current = next;
    const int64_t limit = global::cpu_nums;
    next = (static_cast<int64_t>(current) + 1 >= limit) ? 0 : current + 1;
    return current;
}
