#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/timer.h"
#include "tests/harness/wait.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {
long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Records the start time of every run of a task.
struct RunLog {
    std::mutex m;
    std::vector<Clock::time_point> runs;
    void Mark() {
        std::lock_guard<std::mutex> l(m);
        runs.push_back(Clock::now());
    }
    size_t Size() {
        std::lock_guard<std::mutex> l(m);
        return runs.size();
    }
    bool WaitFor(size_t n, std::chrono::milliseconds limit) {
        auto end = Clock::now() + limit;
        while (Size() < n && Clock::now() < end) std::this_thread::sleep_for(5ms);
        return Size() >= n;
    }
};
}  // namespace

TEST(CTimer, FirstRunComesOnePeriodAfterStart) {
    CTimer timer("t");
    RunLog log;
    auto start = Clock::now();
    ASSERT_TRUE(timer.AsyncLoop(300, [&] { log.Mark(); }));
    ASSERT_TRUE(log.WaitFor(2, zavtest::kPatience));
    timer.Cancel();
    auto first = std::chrono::duration_cast<std::chrono::milliseconds>(log.runs[0] - start).count();
    EXPECT_GE(first, 290);
    EXPECT_GE(timer.Count(), 2);
}

TEST(CTimer, PauseIsMeasuredFromTheEndOfARun) {
    CTimer timer("slow");
    RunLog log;
    ASSERT_TRUE(timer.AsyncLoop(100, [&] {
        log.Mark();
        std::this_thread::sleep_for(250ms);
    }));
    ASSERT_TRUE(log.WaitFor(2, zavtest::kPatience));
    timer.Cancel();
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(log.runs[1] - log.runs[0]).count();
    EXPECT_GE(gap, 340);
}

TEST(CTimer, SecondStartIsRefusedAndFirstTaskStays) {
    CTimer timer("t");
    std::atomic<int> first{0}, second{0};
    ASSERT_TRUE(timer.AsyncLoop(20, [&] { ++first; }));
    EXPECT_FALSE(timer.AsyncLoop(20, [&] { ++second; }));
    auto end = Clock::now() + zavtest::kPatience;
    while (first < 2 && Clock::now() < end) std::this_thread::sleep_for(5ms);
    timer.Cancel();
    EXPECT_GE(first.load(), 2);
    EXPECT_EQ(second.load(), 0);
}

TEST(CTimer, CancelWhileWaitingIsPromptAndRunsNothing) {
    CTimer timer("t");
    std::atomic<int> runs{0};
    // An hour's period: a cancel that waited for the run's time would hold
    // the test past its limit.
    ASSERT_TRUE(timer.AsyncLoop(3600000, [&] { ++runs; }));
    std::this_thread::sleep_for(50ms);
    timer.Cancel();
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(timer.IsExpired());
    timer.Cancel();  // idle: nothing happens
}

TEST(CTimer, CancelDuringARunWaitsForIt) {
    CTimer timer("t");
    std::atomic<bool> in_run{false}, finished{false};
    ASSERT_TRUE(timer.AsyncLoop(10, [&] {
        in_run = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
    }));
    auto end = Clock::now() + zavtest::kPatience;
    while (!in_run && Clock::now() < end) std::this_thread::sleep_for(1ms);
    timer.Cancel();
    EXPECT_TRUE(finished.load());
}

TEST(CTimer, RestartAfterCancelUsesTheNewTask) {
    CTimer timer("t");
    RunLog a, b;
    ASSERT_TRUE(timer.AsyncLoop(10, [&] { a.Mark(); }));
    ASSERT_TRUE(a.WaitFor(1, zavtest::kPatience));
    timer.Cancel();
    size_t a_runs = a.Size();
    ASSERT_TRUE(timer.AsyncLoop(10, [&] { b.Mark(); }));
    ASSERT_TRUE(b.WaitFor(2, zavtest::kPatience));
    timer.Cancel();
    EXPECT_EQ(a.Size(), a_runs);
}

TEST(CTimer, OneShotAsyncRunsOnceThenIdles) {
    CTimer timer("t");
    std::atomic<int> runs{0};
    ASSERT_TRUE(timer.Start(50, [&] { ++runs; }, false, true));
    auto end = Clock::now() + zavtest::kPatience;
    while (!timer.IsExpired() && Clock::now() < end) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(timer.Start(10, [&] { ++runs; }, false, true));
    end = Clock::now() + zavtest::kPatience;
    while (runs < 2 && Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(runs.load(), 2);
}

TEST(CTimer, SynchronousStartBlocksForOnePeriod) {
    CTimer timer("t");
    int runs = 0;
    auto t = Clock::now();
    EXPECT_TRUE(timer.Start(150, [&] { ++runs; }, true, false));
    EXPECT_GE(MsSince(t), 145);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(timer.IsExpired());
}

TEST(CTimer, ZeroPeriodRunsBackToBack) {
    CTimer timer("t");
    std::atomic<int> runs{0};
    ASSERT_TRUE(timer.AsyncLoop(0, [&] { ++runs; }));
    auto end = Clock::now() + 60s;
    while (runs < 1000 && Clock::now() < end) std::this_thread::sleep_for(1ms);
    timer.Cancel();
    EXPECT_GE(runs.load(), 1000);
}

TEST(CTimer, DestroyingARunningTimerStopsIt) {
    std::atomic<int> runs{0};
    {
        CTimer timer("t");
        ASSERT_TRUE(timer.AsyncLoop(5, [&] { ++runs; }));
        std::this_thread::sleep_for(50ms);
    }
    int after = runs.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), after);
}

TEST(CTimer, CancelFromInsideTheTaskDoesNotHang) {
    CTimer timer("t");
    std::atomic<int> runs{0};
    ASSERT_TRUE(timer.AsyncLoop(5, [&] {
        ++runs;
        timer.Cancel();
    }));
    auto end = Clock::now() + zavtest::kPatience;
    while (!(runs > 0 && timer.IsExpired()) && Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(timer.IsExpired());
}

TEST(CTimer, CancelRacingTheEndOfAOneShotRunLeavesTheTimerUsable) {
    // Cancel can find a one-shot worker still running and set its stop
    // request just after the worker has left; the timer must stay usable.
    // Cancel comes at varying delays so that it meets the end of the run.
    CTimer timer("t");
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(timer.Start(0, [] {}, false, true)) << "start " << i;
        const auto until = Clock::now() + std::chrono::microseconds((i * 7) % 200);
        while (Clock::now() < until) {
        }
        timer.Cancel();
        auto end = Clock::now() + zavtest::kPatience;
        while (!timer.IsExpired() && Clock::now() < end) std::this_thread::yield();
    }
}

TEST(CTimer, ConcurrentStartsLetExactlyOneThrough) {
    // Starts racing on an idle timer: one wins, the others are refused, and
    // no worker handle is overwritten.
    for (int round = 0; round < 200; ++round) {
        CTimer timer("t");
        std::atomic<int> ready{0}, won{0};
        std::vector<std::thread> starters;
        for (int i = 0; i < 6; ++i)
            starters.emplace_back([&] {
                ++ready;
                while (ready.load() < 6) {
                }
                if (timer.Start(60000, [] {}, false, true)) ++won;
            });
        for (auto& t : starters) t.join();
        ASSERT_EQ(won.load(), 1) << "round " << round;
        timer.Cancel();
    }
}
