// The network's queue record and queues, and its process-wide data.
//
// msg_data is one entry of the three network queues (readable socket,
// received frame, output pending) and the context every message handler
// gets: the connection (fd, ip, port) and, for a received frame, its bytes
// and rebuilt frame record. MsgQueue is a bounded blocking queue served by
// the frame priority and, within a priority, by sender address in turn: a
// full queue blocks its producer, an empty one its consumer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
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

// Records leave by priority (the low four bits of their frame flag,
// highest first); among records of one priority the sender addresses take
// turns, one record each, and each address's own records leave in the order
// they came. So a flood from one address delays another address's record
// by at most one record per other address waiting, not by the flood.
class MsgQueue {
public:
    static constexpr uint64_t kMaxSize = 50000;
    // No share per address: a producer that waited for its own address's
    // room would be a read thread held by that address, and a few busy
    // connections of one sender would hold every read thread. What one
    // address may hold is bounded by the intake's charge instead.
    explicit MsgQueue(std::string name);

    // Moves the record in, waiting while the queue is full. Always true.
    bool push(msg_data& data);
    // Moves out and removes the next record (see above), waiting while the
    // queue is empty. Always true.
    bool try_wait_pop(msg_data& data);
    // Records held right now, in all and from one address (snapshots).
    size_t size();
    size_t held_by(uint32_t ip);

    // Meaningful only under the queue's own lock (used inside push and pop).
    bool IsFull() const { return count_ == max_size; }
    bool IsEmpty() const { return count_ == 0; }

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    static constexpr int kLevels = 16;
    // Addresses kept with nothing queued, so that a steady sender costs no
    // allocation per record; past this an emptied address is forgotten.
    static constexpr size_t kKeepIdle = 256;

    struct Node {
        msg_data data;
        uint32_t next = kNone;
    };
    // One address's records of one priority, oldest first.
    struct Lane {
        uint32_t head = kNone;
        uint32_t tail = kNone;
    };
    struct Sender {
        uint64_t held = 0;
        Lane lanes[kLevels];
    };

    std::string name;
    // Record slots, reused through a free list; a deque never moves them.
    std::deque<Node> nodes_;
    uint32_t free_ = kNone;
    std::unordered_map<uint32_t, Sender> senders_;
    // Per priority, the addresses with records of it, in their turn order.
    std::deque<uint32_t> turns_[kLevels];
    uint32_t levels_ = 0;  // bit p: priority p holds records
    uint64_t count_ = 0;
    size_t waiting_ = 0;  // producers waiting for room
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
