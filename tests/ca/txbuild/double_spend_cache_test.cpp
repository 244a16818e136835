/*
 * Checks when DoubleSpendCache refuses a transaction because one of its addresses used the same
 * output less than ten seconds before. Each argument is an address followed by output hashes,
 * joined by underscores. Record ages follow the clock that the tests move with SetNow, so no test
 * has to wait ten seconds. Refusals are seen in the return code, standard output and the log,
 * removals in the log alone.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ca/txbuild/double_spend_cache.h"
#include "tests/ca/rules/chain_state.h"
#include "tests/harness/wait.h"

namespace chainstate {
namespace {

class DoubleSpendGuard : public ChainStateTest {
protected:
    void SetUp() override
    {
        ChainStateTest::SetUp();
        SetNow(kNow);
    }
    static constexpr uint64_t kNow = kDay2023 + 12 * kHour;
};

TEST_F(DoubleSpendGuard, SharedOutputOfOneAddressWithinTenSeconds)
{
    DoubleSpendCache cache;
    ASSERT_EQ(cache.AddFromAddr({"1Alice_h1_h2"}), 0);
    // Nine seconds is still inside the window, and h2 is the one hash both arguments share.
    SetNow(kNow + 9 * kSecond);
    testing::internal::CaptureStdout();
    EXPECT_EQ(cache.AddFromAddr({"1Alice_h2_h3"}), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "utxo:h2is using!");
    EXPECT_NE(LogText().find("utxo:h2 is using!"), std::string::npos);

    // Refused arguments are not recorded: h3 stays free.
    EXPECT_EQ(cache.AddFromAddr({"1Alice_h3"}), 0);
    // An identical argument repeated within 10 s.
    EXPECT_EQ(cache.AddFromAddr({"1Alice_h3"}), -1);
}

TEST_F(DoubleSpendGuard, CasesThatDoNotConflict)
{
    DoubleSpendCache cache;
    ASSERT_EQ(cache.AddFromAddr({"1Alice_h1"}), 0);
    // Same address, other outputs; another address listing the same hash.
    EXPECT_EQ(cache.AddFromAddr({"1Alice_h2"}), 0);
    // Hashes are compared within one address, so h1 under another address is free.
    EXPECT_EQ(cache.AddFromAddr({"1Bob_h1"}), 0);
    // Ten seconds later the first record no longer counts, removed or not.
    SetNow(kNow + 10 * kSecond);
    EXPECT_EQ(cache.AddFromAddr({"1Alice_h1"}), 0);
}

TEST_F(DoubleSpendGuard, AnyAddressOfATransactionCanConflict)
{
    DoubleSpendCache cache;
    ASSERT_EQ(cache.AddFromAddr({"1Alice_h1", "1Bob_h5"}), 0);
    testing::internal::CaptureStdout();
    // The first address is new and h4 is unused; h5 in the second argument is enough to refuse the
    // whole call.
    EXPECT_EQ(cache.AddFromAddr({"1Carol_h9", "1Bob_h4_h5"}), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "utxo:h5is using!");
}

TEST_F(DoubleSpendGuard, OldRecordsAreDropped)
{
    DoubleSpendCache cache;
    cache.StopTimer();  // run the clean-up by hand
    ASSERT_EQ(cache.AddFromAddr({"1Alice_h1"}), 0);
    SetNow(kNow + 5 * kSecond);
    ASSERT_EQ(cache.AddFromAddr({"1Bob_h1"}), 0);
    // Just past ten seconds for the first record, while the second is about five seconds old and
    // has to survive this run.
    SetNow(kNow + 10 * kSecond + 1);
    cache.CheckLoop();
    const auto removals = [this] {
        const std::string log = LogText();
        size_t count = 0;
        for (size_t at = log.find("DoubleSpendCache::Remove"); at != std::string::npos;
             at = log.find("DoubleSpendCache::Remove", at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(removals(), 1u);
    // The second record is now 15 s old. The count rises by one, as the first record is already
    // gone and is not removed again.
    SetNow(kNow + 20 * kSecond);
    cache.CheckLoop();
    EXPECT_EQ(removals(), 2u);
}

TEST_F(DoubleSpendGuard, TimerRunsTheCleanUp)
{
    DoubleSpendCache cache;
    ASSERT_EQ(cache.AddFromAddr({"1Alice_h1"}), 0);
    SetNow(kNow + 11 * kSecond);
    // The cache's own timer does the clean-up here, so the test polls the log instead of calling
    // CheckLoop.
    EXPECT_TRUE(zavtest::WaitUntil([&] { return LogText().find("DoubleSpendCache::Remove") != std::string::npos; },
                                   std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace chainstate
