#include "net/global.h"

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
    data = queue.top();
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

std::map<std::string, std::pair<uint32_t, uint64_t>> reqCntMap;
std::mutex g_mutex_req_cnt_map;

std::list<int32_t> phone_list;
std::mutex mutex_for_phone_list;

}  // namespace global
