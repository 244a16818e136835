/*
 * Exercises a bounded, prioritised message queue from the outside: pushes wait while it is full,
 * pops wait while it is empty, higher priorities leave first, and addresses share one priority in
 * turns. The tests build their own queues and fill them with records that differ in flag, fd and
 * address, then read the leaving order back from the fds. Where a call is expected to block, it
 * runs on a second thread, and the main thread makes the opposite call that releases it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "net/global.h"

using namespace std::chrono_literals;

namespace {

// The fd is only a label here, with no socket behind it. With the default address all records
// belong to one sender, so their order depends on flag and arrival alone.
msg_data Record(uint32_t flag, int32_t fd = 0, uint32_t ip = 0x0100007F) {
    msg_data d;
    d.type = 1;
    d.fd = fd;
    d.ip = ip;
    d.port = 4000;
    d.packet = "frame-bytes";
    d.frame.flag = flag;
    return d;
}

}  // namespace

TEST(MsgQueue, FullQueueBlocksPushUntilOnePop) {
    MsgQueue queue("TestQueue");
    // Stops exactly at the limit: one more push on this thread would block for good, as nobody
    // pops.
    for (uint64_t i = 0; i < MsgQueue::kMaxSize; ++i) {
        msg_data d = Record(0, static_cast<int32_t>(i));
        queue.push(d);
    }
    EXPECT_TRUE(queue.IsFull());

    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        msg_data d = Record(3, -1);
        queue.push(d);
        pushed = true;
    });
    // Gives the producer time to reach its push. A thread that starts late can only make the next
    // check pass, not fail.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(pushed.load());

    msg_data out;
    EXPECT_TRUE(queue.try_wait_pop(out));
    // Returns only once the blocked push is through, so the queue is back at its limit: one out,
    // one in.
    producer.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_TRUE(queue.IsFull());
}

TEST(MsgQueue, HighestPriorityLeavesFirstByLowFourBits) {
    MsgQueue queue("TestQueue");
    for (int i = 0; i < 100; ++i) {
        msg_data d = Record(0, i);
        queue.push(d);
    }
    msg_data urgent = Record(15, 1000);
    queue.push(urgent);
    msg_data out;
    queue.try_wait_pop(out);
    EXPECT_EQ(out.fd, 1000);
    EXPECT_EQ(out.packet, "frame-bytes");

    // 0x1F ranks as 15 (above 14), 0x10 as 0 (below 1).
    MsgQueue ranked("Ranked");
    for (uint32_t flag : {0x10u, 1u, 0x1Fu, 14u}) {
        msg_data d = Record(flag, static_cast<int32_t>(flag));
        ranked.push(d);
    }
    std::vector<int32_t> order;
    while (!ranked.IsEmpty()) {
        ranked.try_wait_pop(out);
        order.push_back(out.fd);
    }
    EXPECT_EQ(order, (std::vector<int32_t>{0x1F, 14, 1, 0x10}));
}

TEST(MsgQueue, PopWaitsForAProducerAndPushKeepsCallerIntegers) {
    MsgQueue queue("TestQueue");
    // launch::async forces a real thread; a deferred task would make wait_for report deferred
    // instead of timeout.
    auto popped = std::async(std::launch::async, [&] {
        msg_data out;
        queue.try_wait_pop(out);
        return out;
    });
    EXPECT_EQ(popped.wait_for(100ms), std::future_status::timeout);

    msg_data in = Record(7, 42);
    queue.push(in);
    EXPECT_EQ(in.type, 1);
    EXPECT_EQ(in.fd, 42);
    EXPECT_EQ(in.ip, 0x0100007Fu);
    EXPECT_EQ(in.port, 4000);

    ASSERT_EQ(popped.wait_for(10s), std::future_status::ready);
    msg_data out = popped.get();
    EXPECT_EQ(out.fd, 42);
    EXPECT_EQ(out.frame.flag, 7u);
    EXPECT_EQ(out.packet, "frame-bytes");
}

TEST(MsgQueue, AddressesTakeTurnsWithinAPriorityEachInItsOwnOrder) {
    constexpr uint32_t kFlooder = 0x0A000001, kOther = 0x0A000002, kThird = 0x0A000003;
    MsgQueue queue("TestQueue");
    // A flood queued first; another address's frames come after it.
    for (int i = 0; i < 1000; ++i) {
        msg_data d = Record(0, i, kFlooder);
        queue.push(d);
    }
    for (int i = 0; i < 3; ++i) {
        msg_data d = Record(0, 5000 + i, kOther);
        queue.push(d);
    }
    msg_data d = Record(0, 9000, kThird);
    queue.push(d);
    std::vector<int32_t> order;
    msg_data out;
    for (int i = 0; i < 9; ++i) {
        queue.try_wait_pop(out);
        order.push_back(out.fd);
    }
    // Three addresses rotate until two run dry: 0, 5000, 9000, then 1, 5001, 2, 5002, then the
    // flooder alone with 3, 4. It gave up 5 of its 1000 records, hence 995 held.
    EXPECT_EQ(order, (std::vector<int32_t>{0, 5000, 9000, 1, 5001, 2, 5002, 3, 4}));
    EXPECT_EQ(queue.held_by(kFlooder), 995u);
    EXPECT_EQ(queue.held_by(kOther), 0u);

    // A higher priority still leaves first, and takes turns of its own.
    for (int i = 0; i < 2; ++i) {
        msg_data urgent = Record(9, 7000 + i, kOther);
        queue.push(urgent);
    }
    msg_data flooderUrgent = Record(9, 8000, kFlooder);
    queue.push(flooderUrgent);
    order.clear();
    for (int i = 0; i < 4; ++i) {
        queue.try_wait_pop(out);
        order.push_back(out.fd);
    }
    EXPECT_EQ(order, (std::vector<int32_t>{7000, 8000, 7001, 5}));
    // The flood's own frames still leave in the order they came.
    for (int32_t want = 6; want < 1000; ++want) {
        queue.try_wait_pop(out);
        ASSERT_EQ(out.fd, want);
    }
    EXPECT_EQ(queue.size(), 0u);
}

TEST(MsgQueue, ManyAddressesComingAndGoingKeepEveryRecordAndItsCharge) {
    // More addresses than the queue remembers idle, interleaved with pops.
    MsgQueue queue("TestQueue");
    std::vector<int32_t> next(2000, 0);
    uint64_t pushed = 0, popped = 0;
    msg_data out;
    for (int round = 0; round < 5; ++round) {
        for (uint32_t ip = 0; ip < 2000; ++ip) {
            msg_data d = Record(ip % 3, static_cast<int32_t>(pushed++), ip);
            // The address travels in the record a second time as text, so a record handed out
            // under another address would show.
            d.frame.data = std::to_string(ip);
            queue.push(d);
        }
        // Pops fewer than were pushed: five rounds push 10000 and pop 7500, which leaves 2500 for
        // the drain below.
        for (int i = 0; i < 1500; ++i, ++popped) queue.try_wait_pop(out);
    }
    while (queue.size() > 0) {
        queue.try_wait_pop(out);
        ++popped;
        ASSERT_EQ(out.frame.data, std::to_string(out.ip));
    }
    EXPECT_EQ(popped, pushed);
    for (uint32_t ip = 0; ip < 2000; ++ip) ASSERT_EQ(queue.held_by(ip), 0u);
}
