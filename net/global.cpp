#include "net/global.h"

#include <cstdlib>

#include "include/logging.h"

MsgQueue::MsgQueue(std::string name_) : name(std::move(name_)) {}

bool MsgQueue::push(msg_data& data) {
    std::unique_lock<std::mutex> lock(mutex);
    while (IsFull()) {
        DEBUGLOG(" {} the blocking queue is full,waiting...", name);
        not_full.wait(lock);
    }
    queue.push(std::move(data));
    not_empty.notify_one();
    return true;
}

bool MsgQueue::try_wait_pop(msg_data& data) {
    std::unique_lock<std::mutex> lock(mutex);
    not_empty.wait(lock, [this] { return !IsEmpty(); });
    data = std::move(const_cast<msg_data&>(queue.top()));
    queue.pop();
    not_full.notify_one();
    return true;
}

size_t MsgQueue::size() {
    std::lock_guard<std::mutex> lock(mutex);
    return queue.size();
}

namespace global {

MsgQueue& queue_read = *new MsgQueue("ReadQueue");
MsgQueue& queue_work = *new MsgQueue("WorkQueue");
MsgQueue& queue_write = *new MsgQueue("WriteQueue");

std::string local_ip;
CTimer heart_timer("");

bool listen_thread_inited = false;
std::mutex mutex_listen_thread;
std::condition_variable cond_listen_thread;

// The switches exist in test builds only: the environment of a node in use
// must not change its periods.
int32_t PeriodFromEnvironment([[maybe_unused]] const char* name, int32_t fallback) {
#ifndef ZAV_TEST_GENESIS
    return fallback;
#else
    const char* text = std::getenv(name);
    if (text == nullptr) return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value > 0 && value <= fallback ? static_cast<int32_t>(value) : fallback;
#endif
}

int32_t nodelist_period_s() {
    static const int32_t period = PeriodFromEnvironment("ZAV_TEST_NODELIST_SECONDS", nodelist_refresh_time);
    return period;
}

int32_t heart_period_ms() {
    static const int32_t period = PeriodFromEnvironment("ZAV_TEST_HEART_MS", heart_period_default_ms);
    return period;
}

int32_t bandwidth_wait_s() {
    static const int32_t period = PeriodFromEnvironment("ZAV_TEST_BANDWIDTH_SECONDS", bandwidth_wait_default_s);
    return period;
}

std::map<std::string, std::pair<uint32_t, uint64_t>> reqCntMap;
std::mutex g_mutex_req_cnt_map;

std::list<int32_t> phone_list;
std::mutex mutex_for_phone_list;

}  // namespace global
