#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <future>
#include <thread>

#include "common/cpu_binding.h"
#include "common/global.h"

TEST(CpuBinding, IndexCyclesThroughOnlineProcessors) {
    const int saved = global::cpu_nums;
    global::cpu_nums = 2;  // as on the smallest supported machine
    uint32_t first = get_cpu_index();
    // Whatever the counter stood at, it now alternates within 0..1.
    uint32_t a = get_cpu_index(), b = get_cpu_index(), c = get_cpu_index();
    EXPECT_LT(first, 2u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, c);
    EXPECT_LT(a, 2u);
    EXPECT_LT(b, 2u);
    global::cpu_nums = 1;
    EXPECT_EQ(get_cpu_index(), 0u);
    EXPECT_EQ(get_cpu_index(), 0u);
    global::cpu_nums = saved;
}

TEST(CpuBinding, PinsAThreadToOneProcessor) {
    // Pick a processor this process may run on.
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    uint32_t cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;

    // The thread lives until the checks are done, however long they take.
    std::promise<void> checked;
    std::thread t([done = checked.get_future()] { done.wait(); });
    struct Release {
        std::promise<void>& checked;
        std::thread& t;
        ~Release() {
            checked.set_value();
            t.join();
        }
    } release{checked, t};
    EXPECT_EQ(sys_thread_set_cpu(cpu, static_cast<uint64_t>(t.native_handle())), 0);
    cpu_set_t got;
    CPU_ZERO(&got);
    ASSERT_EQ(pthread_getaffinity_np(t.native_handle(), sizeof(got), &got), 0);
    EXPECT_EQ(CPU_COUNT(&got), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &got));
    // An index of 1024 or more selects nothing and fails.
    EXPECT_NE(sys_thread_set_cpu(1024, static_cast<uint64_t>(t.native_handle())), 0);
}
