#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "common/thread_pool.h"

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
    auto end = std::chrono::steady_clock::now() + 10s;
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
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), 42);

    auto job = std::make_shared<std::packaged_task<int()>>([] { return 7; });
    auto result = job->get_future();
    pool.commit_work_task([job] { (*job)(); });
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 7);
}

TEST(TaskPool, PendingCountsWaitingTasks) {
    taskPool pool;
    Gate gate;
    for (int i = 0; i < 50; ++i) pool.commit_tx_task([f = gate.f] { f.wait(); });
    for (int i = 0; i < 3; ++i) pool.commit_tx_task([] {});
    auto end = std::chrono::steady_clock::now() + 10s;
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
    std::lock_guard<std::mutex> l(gettidMutex);
    EXPECT_TRUE(thread_ids.empty());
}
