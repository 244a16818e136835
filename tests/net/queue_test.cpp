#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "net/global.h"

using namespace std::chrono_literals;

namespace {

msg_data Record(uint32_t flag, int32_t fd = 0) {
    msg_data d;
    d.type = 1;
    d.fd = fd;
    d.ip = 0x0100007F;
    d.port = 4000;
    d.packet = "frame-bytes";
    d.frame.flag = flag;
    return d;
}

}  // namespace

TEST(MsgQueue, FullQueueBlocksPushUntilOnePop) {
    MsgQueue queue("TestQueue");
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
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(pushed.load());

    msg_data out;
    EXPECT_TRUE(queue.try_wait_pop(out));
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
