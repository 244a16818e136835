#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/processor_share.h"
#include "common/thread_pool.h"
#include "tests/harness/wait.h"

namespace {

uint64_t Owner(uint16_t port, uint32_t ip) { return (uint64_t{port} << 32) | ip; }

}  // namespace

TEST(ProcessorShare, AnAddressPastItsShareWaitsAndIsWokenOnceBackWithinIt) {
    ProcessorShare share;
    std::mutex mutex;
    std::vector<uint64_t> woken;
    share.SetWake([&](uint64_t owner) {
        std::lock_guard<std::mutex> lock(mutex);
        woken.push_back(owner);
    });
    const uint64_t flooder = Owner(1, 7), flooder_too = Owner(2, 7), other = Owner(1, 8);
    // Within its credit nothing is held back; past it, every connection of
    // the address is, and no other address is. (Debts of seconds, so that
    // a test thread stalled on a busy machine still finds them unpaid.)
    share.Charge(flooder, ProcessorShare::kCredit / 2);
    EXPECT_FALSE(share.Over(flooder));
    share.Charge(flooder_too, ProcessorShare::kCredit / 2 + 2 * ProcessorShare::kCredit);
    EXPECT_TRUE(share.Over(flooder));
    EXPECT_TRUE(share.Over(flooder_too));
    EXPECT_FALSE(share.Over(other));
    // Its connections wait; they are woken once the debt is paid at its
    // share, the address's own time alone counting.
    share.Wait(flooder);
    share.Wait(flooder_too);
    share.Charge(other, 10 * ProcessorShare::kCredit);
    ASSERT_TRUE(zavtest::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return woken.size() == 2;
    }));
    EXPECT_FALSE(share.Over(flooder));
    EXPECT_TRUE(share.Over(other));
    // Owner 0 is the node's own work: never charged.
    share.Charge(0, 10 * ProcessorShare::kCredit);
    EXPECT_FALSE(share.Over(0));
}

TEST(ProcessorShare, APoolChargesAnOwnedTaskItsTimeButNotItsWaitsForPeers) {
    auto& share = ProcessorShare::Instance();
    FifoThreadPool pool(2);
    const uint64_t busy = Owner(1, 0x0A0B0C01), waiting = Owner(1, 0x0A0B0C02);
    // Two tasks each holding a thread for three times an address's credit:
    // one waiting for peers' answers, declared; the other counts as work.
    const auto held = std::chrono::nanoseconds(3 * ProcessorShare::kCredit);
    ASSERT_TRUE(pool.schedule([&] { std::this_thread::sleep_for(held); }, busy, 100));
    ASSERT_TRUE(pool.schedule(
        [&] {
            const ProcessorShare::Waiting w;
            std::this_thread::sleep_for(held);
        },
        waiting, 100));
    pool.wait();
    EXPECT_TRUE(share.Over(busy));
    EXPECT_FALSE(share.Over(waiting));
    // The node's own tasks are nobody's.
    pool.schedule([&] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
    pool.wait();
    EXPECT_FALSE(share.Over(0));
}
