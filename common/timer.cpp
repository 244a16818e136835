#include "common/timer.h"

#include <chrono>

CTimer::CTimer(const std::string& timer_name) : name(timer_name) {}

CTimer::~CTimer() {
    Cancel();
    if (thread && thread->joinable() && thread->get_id() != std::this_thread::get_id()) thread->join();
    if (thread && thread->joinable()) thread->detach();
    thread.reset();
}

bool CTimer::Start(unsigned int period_ms, std::function<void()> task, bool loop_flag, bool async) {
    // Testing and claiming the idle state is one step under the lock: two
    // starts that both saw an idle timer would each make a worker, and the
    // second would overwrite a joinable thread handle.
    std::unique_lock<std::mutex> lock(mutex);
    if (!expired.load() || try_to_expire.load()) return false;
    expired = false;
    loop = loop_flag;
    count = 0;
    if (async) {
        // The previous worker has marked the timer idle and takes the lock
        // no more, so it can be joined here. The new worker takes the lock
        // before its first wait, so it cannot run the task (which may call
        // Cancel and read `thread`) before the handle is stored.
        if (thread && thread->joinable()) thread->join();
        thread = std::make_unique<std::thread>(&CTimer::TimerWorkerLoop, this, period_ms, std::move(task));
        return true;
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
    if (!try_to_expire.load()) task();
    expired = true;
    try_to_expire = false;
    return true;
}

void CTimer::TimerWorkerLoop(unsigned int period_ms, std::function<void()> task) {
    while (!try_to_expire.load()) {
        {
            // The predicate closes the gap between the loop test and the wait,
            // so a Cancel issued in between is never missed.
            std::unique_lock<std::mutex> lock(mutex);
            cond.wait_for(lock, std::chrono::milliseconds(period_ms), [this] { return try_to_expire.load(); });
        }
        if (try_to_expire.load()) break;
        task();
        ++count;
        if (!loop.load()) break;
    }
    expired = true;
    try_to_expire = false;
}

void CTimer::Cancel() {
    if (expired.load() || try_to_expire.load() || !thread) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        try_to_expire = true;
    }
    cond.notify_all();
    // Called from inside the task: the worker leaves after this run; it
    // cannot wait for itself.
    if (thread->get_id() == std::this_thread::get_id()) return;
    if (thread->joinable()) thread->join();
    // A one-shot worker may have left on its own between the test above and
    // the stop request, and then never cleared it: the worker is gone, so
    // the timer is idle whatever the flags say.
    expired = true;
    try_to_expire = false;
}

void CTimer::DeleteThread() {
    if (!thread) return;
    cond.notify_all();
    if (thread->joinable()) thread->join();
    thread.reset();
}
