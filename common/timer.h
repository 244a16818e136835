// CTimer: runs one task repeatedly on a worker thread of its own, with a
// fixed pause between the end of one run and the start of the next.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class CTimer {
public:
    explicit CTimer(const std::string& name = "");
    ~CTimer();
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // Starts the timer. Asynchronous: a new worker runs the task one period
    // after the start and then (loop) again after every further period.
    // Synchronous: sleeps one period on the caller and runs the task once.
    // False, with nothing changed, while the timer runs or is stopping.
    bool Start(unsigned int period_ms, std::function<void()> task, bool loop, bool async);

    template <typename F, typename... Args>
    bool AsyncLoop(int period_ms, F&& f, Args&&... args) {
        return Start(static_cast<unsigned int>(period_ms),
                     std::bind(std::forward<F>(f), std::forward<Args>(args)...), true, true);
    }

    // Stops a running timer and waits for its worker to leave; a run in
    // progress completes first. Does nothing on an idle timer.
    void Cancel();
    // Releases the thread object of a finished worker.
    void DeleteThread();

    int Count() const { return count.load(); }
    const std::string& Name() const { return name; }
    bool IsExpired() const { return expired.load(); }

private:
    void TimerWorkerLoop(unsigned int period_ms, std::function<void()> task);

    std::atomic<int> count{0};
    std::string name;
    std::atomic<bool> expired{true};
    std::atomic<bool> try_to_expire{false};
    std::atomic<bool> loop{false};
    std::unique_ptr<std::thread> thread;
    std::mutex mutex;
    std::condition_variable_any cond;
};
