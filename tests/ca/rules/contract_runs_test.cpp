// The node's contract run slots: a few at once, one per requesting peer,
// and a waiting block check before any offer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ca/rules/contract_runs.h"

TEST(ContractRunSlots, AFewAtOnceOnePerPeerAndBlockChecksFirst)
{
    ContractRunSlots slots;
    std::vector<ContractRunSlots::Slot> held;
    for (const char* peer : {"p1", "p2", "p3"}) held.push_back(slots.TryTake(peer));
    EXPECT_FALSE(slots.TryTake("p1")) << "a peer holding a slot gets no second one";
    held.push_back(slots.TryTake(""));
    EXPECT_FALSE(slots.TryTake("")) << "every slot is taken";
    for (const auto& slot : held) EXPECT_TRUE(slot);
    EXPECT_EQ(slots.Held(), ContractRunSlots::kSlots);
    EXPECT_FALSE(slots.TryTake("p4"));

    // The node's own offers share the node's limit only.
    held.pop_back();
    EXPECT_TRUE(slots.TryTake(""));
    ContractRunSlots::Slot own = slots.TryTake("");
    EXPECT_TRUE(own);
    own = ContractRunSlots::Slot();

    // A block check waits for a slot, and while it waits no offer takes
    // the one freed.
    held.push_back(slots.TryTake("p4"));
    ASSERT_EQ(slots.Held(), ContractRunSlots::kSlots);
    std::atomic<bool> got{false};
    std::thread check([&] {
        const ContractRunSlots::Slot slot = slots.Take();
        got = true;
        while (got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got);
    held.erase(held.begin());  // p1's slot is freed: the block check takes it
    while (!got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(slots.TryTake("p1"));
    EXPECT_EQ(slots.Held(), ContractRunSlots::kSlots);
    got = false;
    check.join();
    EXPECT_TRUE(slots.TryTake("p1"));
    EXPECT_EQ(slots.Given(), 9u);  // the slots handed out, refusals aside
}
