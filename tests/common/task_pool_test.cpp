#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "common/cpu_binding.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "common/thread_pool.h"
#include "tests/harness/wait.h"

using namespace std::chrono_literals;

namespace {
// A gate that holds pool threads until opened.
struct Gate {
    std::promise<void> p;
    std::shared_future<void> f = p.get_future().share();
    void Open() { p.set_value(); }
};

struct FakeContext {
    int fd = 0;
};
}  // namespace

TEST(FifoThreadPool, OneThreadRunsTasksInOrderAndCountsPending) {
    FifoThreadPool pool(1);
    Gate gate;
    std::mutex m;
    std::vector<int> order;
    pool.schedule([f = gate.f] { f.wait(); });
    for (int i = 0; i < 20; ++i)
        pool.schedule([&, i] {
            std::lock_guard<std::mutex> l(m);
            order.push_back(i);
        });
    auto end = std::chrono::steady_clock::now() + zavtest::kPatience;
    while (pool.active() != 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool.active(), 1u);
    EXPECT_EQ(pool.pending(), 20u);
    gate.Open();
    pool.wait();
    EXPECT_EQ(pool.active(), 0u);
    EXPECT_EQ(pool.pending(), 0u);
    std::vector<int> want(20);
    for (int i = 0; i < 20; ++i) want[i] = i;
    EXPECT_EQ(order, want);
}

TEST(FifoThreadPool, DestructionRunsEveryQueuedTask) {
    std::atomic<int> done{0};
    {
        FifoThreadPool pool(2);
        for (int i = 0; i < 50; ++i)
            pool.schedule([&] {
                std::this_thread::sleep_for(1ms);
                ++done;
            });
    }
    EXPECT_EQ(done.load(), 50);
}

TEST(FifoThreadPool, ThrowingTaskKeepsThePoolWorking) {
    FifoThreadPool pool(1);
    std::atomic<bool> ran{false};
    pool.schedule([] { throw std::runtime_error("boom"); });
    pool.schedule([&] { ran = true; });
    pool.wait();
    EXPECT_TRUE(ran.load());
}

TEST(FifoThreadPool, AFloodingOwnerLosesItsOwnTasksNeverAnothers) {
    FifoThreadPool pool(1, FifoThreadPool::Bounds{10, 1000});
    Gate gate;
    pool.schedule([f = gate.f] { f.wait(); });  // holds the only thread
    std::mutex m;
    std::vector<std::pair<uint64_t, int>> ran;
    auto task = [&](uint64_t owner, int n) {
        return [&, owner, n] {
            std::lock_guard<std::mutex> lock(m);
            ran.emplace_back(owner, n);
        };
    };
    // Owner 1 floods: it fills the count bound, then loses its own tasks.
    for (int i = 0; i < 30; ++i) {
        const bool queued = pool.schedule(task(1, i), 1, 10);
        EXPECT_EQ(queued, i < 10) << i;
    }
    // Owner 2 still gets in: owner 1 gives up its newest queued tasks.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.schedule(task(2, i), 2, 10));
    // Bytes: one task of 600 bytes from owner 3 makes owner 1 give way too;
    // a second one would make owner 3 the heaviest, and is refused.
    EXPECT_TRUE(pool.schedule(task(3, 0), 3, 600));
    EXPECT_FALSE(pool.schedule(task(3, 1), 3, 600));
    // The node's own tasks are never bounded.
    for (int i = 0; i < 20; ++i) pool.schedule([] {});
    EXPECT_EQ(pool.pending_of(2), 3u);
    EXPECT_EQ(pool.pending_of(3), 1u);
    EXPECT_EQ(pool.pending_of(1), 6u);
    gate.Open();
    pool.wait();
    std::vector<int> first, second;
    for (const auto& [owner, n] : ran) (owner == 1 ? first : second).push_back(n);
    // Owner 1 kept its oldest tasks, in order; the others ran all theirs.
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], static_cast<int>(i));
    EXPECT_EQ(second, (std::vector<int>{0, 1, 2, 0}));
    EXPECT_EQ(first.size(), 6u);
    EXPECT_EQ(pool.dropped(), 30u - 6u + 1u);
}

// Tasks scheduled together run side by side on distinct processors, also
// when every thread is pinned (as the node pins its pools) and the kernel
// cannot move a thread that was woken onto a busy processor.
TEST(FifoThreadPool, TasksScheduledTogetherGoToDistinctProcessors) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    if (cpus.size() < 3) GTEST_SKIP() << "needs 3 or more usable processors";
    const size_t n = cpus.size();

    // Runs `count` tasks at once, each on its own thread, and returns what
    // each saw; every task waits until all have started.
    const auto together = [](FifoThreadPool& pool, size_t count, std::function<int(size_t)> body) {
        std::atomic<size_t> started{0};
        std::atomic<size_t> next{0};
        std::mutex m;
        std::vector<int> seen;
        for (size_t i = 0; i < count; ++i)
            pool.schedule([&] {
                const int mine = body(next++);
                ++started;
                const auto until = std::chrono::steady_clock::now() + zavtest::kPatience;
                while (started.load() < count && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(1ms);
                std::lock_guard<std::mutex> l(m);
                seen.push_back(mine);
            });
        pool.wait();
        EXPECT_EQ(started.load(), count);
        return seen;
    };

    // Three threads per processor, each pinned to one.
    FifoThreadPool pool(3 * n);
    const std::vector<int> pins =
        together(pool, 3 * n, [&](size_t k) { return sys_thread_set_cpu(static_cast<uint32_t>(cpus[k % n])); });
    for (int ret : pins) ASSERT_EQ(ret, 0);

    // One batch per processor but the scheduling thread's own, five times.
    for (int round = 0; round < 5; ++round) {
        const std::vector<int> ran = together(pool, n - 1, [](size_t) { return sched_getcpu(); });
        std::set<int> distinct(ran.begin(), ran.end());
        EXPECT_EQ(distinct.size(), n - 1) << "round " << round;
    }
}

TEST(TaskPool, MessageTasksAndPackagedResults) {
    taskPool pool;  // accepts tasks before taskPool_init
    auto msg = std::shared_ptr<google::protobuf::Message>();
    std::promise<int> seen;
    std::function<int(const std::shared_ptr<google::protobuf::Message>&, const FakeContext&)> handler =
        [&](const std::shared_ptr<google::protobuf::Message>& m, const FakeContext& ctx) {
            seen.set_value(ctx.fd);
            return -99;  // a failure code goes nowhere
        };
    pool.commit_net_task(handler, msg, FakeContext{42});
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(zavtest::kPatience), std::future_status::ready);
    EXPECT_EQ(f.get(), 42);

    auto job = std::make_shared<std::packaged_task<int()>>([] { return 7; });
    auto result = job->get_future();
    pool.commit_work_task([job] { (*job)(); });
    ASSERT_EQ(result.wait_for(zavtest::kPatience), std::future_status::ready);
    EXPECT_EQ(result.get(), 7);
}

TEST(TaskPool, PendingCountsWaitingTasks) {
    taskPool pool;
    Gate gate;
    for (int i = 0; i < 50; ++i) pool.commit_tx_task([f = gate.f] { f.wait(); });
    for (int i = 0; i < 3; ++i) pool.commit_tx_task([] {});
    auto end = std::chrono::steady_clock::now() + zavtest::kPatience;
    while (pool.tx_active() != 50 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(pool.tx_active(), 50u);
    EXPECT_EQ(pool.tx_pending(), 3u);
    EXPECT_EQ(pool.ca_pending(), 0u);
    gate.Open();
}

TEST(TaskPool, InitWarmsUpPinsAndReportsThreads) {
    auto pool = MagicSingleton<taskPool>::GetInstance();
    testing::internal::CaptureStdout();
    pool->taskPool_init();
    std::string out = testing::internal::GetCapturedStdout();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("ThreadNumber:(\\d+)\n"))) << out;
    int n = std::stoi(m[1]);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 265);
    {
        std::lock_guard<std::mutex> l(gettidMutex);
        EXPECT_TRUE(thread_ids.empty());
    }

    // Every thread that warmed up is now held to one processor. A pin can
    // only take where the process may use every processor it counts.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (global::cpu_nums < 4 || CPU_COUNT(&allowed) < global::cpu_nums)
        GTEST_SKIP() << "pinning needs 4 or more usable processors";
    if (n < 265) GTEST_SKIP() << "not every pool thread warmed up";
    // All 15 threads of the ca pool report their processor set at once.
    constexpr int kThreads = 15;
    std::atomic<int> started{0};
    std::mutex mx;
    std::vector<int> counts;
    std::vector<std::future<void>> done;
    for (int i = 0; i < kThreads; ++i) {
        auto task = std::make_shared<std::packaged_task<void()>>([&] {
            ++started;
            const auto until = std::chrono::steady_clock::now() + zavtest::kPatience;
            while (started.load() < kThreads && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            cpu_set_t mine;
            CPU_ZERO(&mine);
            pthread_getaffinity_np(pthread_self(), sizeof(mine), &mine);
            std::lock_guard<std::mutex> l(mx);
            counts.push_back(CPU_COUNT(&mine));
        });
        done.push_back(task->get_future());
        pool->commit_ca_task([task] { (*task)(); });
    }
    for (auto& d : done) d.get();
    ASSERT_EQ(started.load(), kThreads);
    for (int c : counts) EXPECT_EQ(c, 1);
}
