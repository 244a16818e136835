// The network's queue record and queues, and its process-wide data.
//
// msg_data is one entry of the three network queues (readable socket,
// received frame, output pending) and the context every message handler
// gets: the connection (fd, ip, port) and, for a received frame, its bytes
// and rebuilt frame record. MsgQueue is a bounded blocking max-heap over the
// frame priority: a full queue blocks its producer, an empty one its
// consumer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "common/global.h"
#include "common/timer.h"
#include "net/intake.h"
#include "net/pack.h"

struct msg_data {
    int32_t type = 0;   // 0 readable socket, 1 received frame, 2 output pending
    int32_t fd = 0;
    uint16_t port = 0;  // the connection key's port half
    uint32_t ip = 0;    // the peer's IPv4 address, network byte order
    std::string packet; // type 1: the frame without its length field
    net_pack frame;     // type 1: the frame record rebuilt from packet
    // Type 1: the frame's charge to its connection's intake budget, shared
    // by every copy of the record; empty when nothing was charged.
    IntakeBudget::Hold intake;
};

// A queue record about a connection: type 0 (readable) or 2 (output
// pending), its socket and its key.
inline msg_data socket_event(int32_t type, int32_t fd, uint32_t ip, uint16_t port) {
    msg_data data;
    data.type = type;
    data.fd = fd;
    data.ip = ip;
    data.port = port;
    return data;
}

// Orders records by the priority in the low four bits of their frame flag.
struct MsgDataCompare {
    bool operator()(const msg_data& a, const msg_data& b) const {
        return (a.frame.flag & 0xF) < (b.frame.flag & 0xF);
    }
};

class MsgQueue {
public:
    static constexpr uint64_t kMaxSize = 50000;

    explicit MsgQueue(std::string name);

    // Moves the record in, waiting while the queue is full. Always true.
    bool push(msg_data& data);
    // Moves out and removes the record of highest priority, waiting while
    // the queue is empty. Always true.
    bool try_wait_pop(msg_data& data);
    // Records held right now (a snapshot).
    size_t size();

    // Meaningful only under the queue's own lock (used inside push and pop).
    bool IsFull() const { return queue.size() == max_size; }
    bool IsEmpty() const { return queue.empty(); }

private:
    std::string name;
    std::priority_queue<msg_data, std::vector<msg_data>, MsgDataCompare> queue;
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    uint64_t max_size = kMaxSize;
};

namespace global {

// Never destroyed: the network threads wait on them until the process ends.
extern MsgQueue& queue_read;   // "ReadQueue": readable sockets
extern MsgQueue& queue_work;   // "WorkQueue": received frames
extern MsgQueue& queue_write;  // "WriteQueue": sockets with output pending

extern std::string local_ip;  // the node's IPv4 address text
extern CTimer heart_timer;
inline constexpr int32_t nodelist_refresh_time = 100;  // seconds between node-list exchanges
inline constexpr int32_t heart_period_default_ms = 60000;
inline constexpr int32_t bandwidth_wait_default_s = 20;  // how long a bandwidth test waits for its answer
// The periods in use: the defaults above. Only a test build (ZAV_TEST_GENESIS)
// lets a test run shorten them through ZAV_TEST_NODELIST_SECONDS,
// ZAV_TEST_HEART_MS and ZAV_TEST_BANDWIDTH_SECONDS (read once); a node
// built for use reads no such variable.
int32_t nodelist_period_s();
int32_t heart_period_ms();
int32_t bandwidth_wait_s();
// The positive whole number in the environment variable `name` when it is
// at most `fallback`, else `fallback`; always `fallback` in a node built
// for use. The one reading of every test-only period switch.
int32_t PeriodFromEnvironment(const char* name, int32_t fallback);
inline constexpr int32_t broadcast_threshold = 15;

// Set once when the listening socket is ready; waiters hold the mutex.
extern bool listen_thread_inited;
extern std::mutex mutex_listen_thread;
extern std::condition_variable cond_listen_thread;

// Received envelopes per type name: count and total data bytes.
extern std::map<std::string, std::pair<uint32_t, uint64_t>> reqCntMap;
extern std::mutex g_mutex_req_cnt_map;

// Sockets to close once their send cache has been written out.
extern std::list<int32_t> phone_list;
extern std::mutex mutex_for_phone_list;

}  // namespace global
