/*
 * Implements the bounded queue between the network threads and defines their shared data and
 * periods. Push files a record in its sender's lane for its priority; pop takes the highest
 * priority present and the sender at the front of that priority's turn. Under the lock, an address
 * stands in a priority's turn exactly once while its lane there holds records, and the priority's
 * bit in levels_ is set while that turn is not empty.
 */
#include "net/global.h"

#include <algorithm>
#include <cstdlib>

#include "include/logging.h"

MsgQueue::MsgQueue(std::string name_) : name(std::move(name_)) {}

bool MsgQueue::push(msg_data& data) {
    std::unique_lock<std::mutex> lock(mutex);
    const uint32_t ip = data.ip;
    while (IsFull()) {
        DEBUGLOG(" {} the blocking queue is full,waiting...", name);
        ++waiting_;
        not_full.wait(lock);
        --waiting_;
    }
    // Looked up after the wait, which gives up the lock: a pop in the meantime may have erased
    // this sender's entry.
    Sender* sender = &senders_[ip];
    const int level = static_cast<int>(data.frame.flag & 0xF);
    uint32_t slot;
    if (free_ != kNone) {
        slot = free_;
        free_ = nodes_[slot].next;
        nodes_[slot].data = std::move(data);
    } else {
        slot = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back(Node{std::move(data), kNone});
    }
    nodes_[slot].next = kNone;
    Lane& lane = sender->lanes[level];
    if (lane.tail == kNone) {
        lane.head = slot;
        turns_[level].push_back(ip);
        levels_ |= 1u << level;
    } else {
        nodes_[lane.tail].next = slot;
    }
    lane.tail = slot;
    ++sender->held;
    ++count_;
    not_empty.notify_one();
    return true;
}

bool MsgQueue::try_wait_pop(msg_data& data) {
    std::unique_lock<std::mutex> lock(mutex);
    not_empty.wait(lock, [this] { return !IsEmpty(); });
    // The highest set bit: levels_ = 36 (bits 5 and 2) has 26 leading zeros, giving 5. A zero
    // argument would be undefined, but a non-empty queue has a bit set.
    const int level = 31 - __builtin_clz(levels_);
    std::deque<uint32_t>& turn = turns_[level];
    const uint32_t ip = turn.front();
    const auto it = senders_.find(ip);
    Sender& sender = it->second;
    Lane& lane = sender.lanes[level];
    const uint32_t slot = lane.head;
    // Moved out, not copied: a frame record carries its bytes twice.
    data = std::move(nodes_[slot].data);
    // Read before the slot joins the free list, which overwrites next.
    lane.head = nodes_[slot].next;
    nodes_[slot].next = free_;
    free_ = slot;
    turn.pop_front();
    // With a1 and a2 queued from A, then b1 from B, all of one priority, they leave as a1, b1, a2.
    if (lane.head != kNone) {
        turn.push_back(ip);  // its next record waits for the others' turns
    } else {
        lane.tail = kNone;
        if (turn.empty()) levels_ &= ~(1u << level);
    }
    --count_;
    // Erasing comes last because sender and lane refer into this entry.
    if (--sender.held == 0 && senders_.size() > kKeepIdle) senders_.erase(it);
    if (waiting_ > 0) not_full.notify_one();
    return true;
}

size_t MsgQueue::size() {
    std::lock_guard<std::mutex> lock(mutex);
    return count_;
}

size_t MsgQueue::held_by(uint32_t ip) {
    std::lock_guard<std::mutex> lock(mutex);
    // Uses find, so asking about an unknown address adds no entry.
    const auto it = senders_.find(ip);
    return it == senders_.end() ? 0 : it->second.held;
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
    // With a fallback of 60000, "500" gives 500, while "", "500x", "0" and "70000" give 60000. An
    // overflowing number is clamped by strtol to a limit of long and is judged by the same range
    // test.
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
