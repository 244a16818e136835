#include "common/task_pool.h"

#include <iostream>

#include "common/cpu_binding.h"

std::set<pthread_t> thread_ids;
std::mutex gettidMutex;

void Gettid() {
    std::lock_guard<std::mutex> lock(gettidMutex);
    pthread_t self = pthread_self();
    // Keeps the thread busy for a moment while the lock serialises the
    // warm-up, so that every pool thread gets a share of the tasks.
    for (int i = 0; i < 100000; ++i) asm volatile("");
    thread_ids.insert(self);
}

taskPool::taskPool() = default;

void taskPool::taskPool_init() {
    FifoThreadPool* pools[] = {&ca_, &net_, &broadcast_, &tx_, &syncBlock_, &saveBlock_, &block_, &work_};
    for (FifoThreadPool* pool : pools)
        for (size_t i = 0; i < pool->size() * 100; ++i) pool->schedule(Gettid);
    for (FifoThreadPool* pool : pools) pool->wait();

    std::lock_guard<std::mutex> lock(gettidMutex);
    std::cout << "ThreadNumber:" << thread_ids.size() << std::endl;
    // A failed pin leaves that thread unpinned; the others go on.
    for (pthread_t id : thread_ids) sys_thread_set_cpu(get_cpu_index(), static_cast<uint64_t>(id));
    thread_ids.clear();
}
