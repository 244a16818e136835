// The automatic test-transaction generator: the loop's ring, batches,
// pauses, bounds, stop and restart, seen through its transfer seam; and one
// transfer built on a real store and handed over through the console's
// hand-over seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ca/ca.h"
#include "ca/console/console.h"
#include "ca/txbuild/double_spend_cache.h"
#include "ca/console/tx_generator.h"
#include "common/magic_singleton.h"
#include "tests/ca/rules/benchmark_inspector.h"
#include "tests/ca/rules/block_fixture.h"
#include "tests/ca/rules/chain_state.h"
#include "utils/accounts/account_manager.h"
#include "utils/diagnostics/zav_benchmark.h"
#include "tests/harness/wait.h"

namespace {

using namespace std::chrono_literals;
using Pair = std::pair<std::string, std::string>;

// What reached the transfer seam; transfers can be held until released.
class Transfers {
public:
    void Record(const std::string& from, const std::string& to)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        seen_.emplace_back(from, to);
        maxActive_ = std::max(maxActive_, ++active_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold_; });
        --active_;
        changed_.notify_all();
    }
    // Waits until at least n transfers were seen.
    bool WaitSeen(size_t n, std::chrono::milliseconds timeout = zavtest::kPatience)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
    }
    std::vector<Pair> Seen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    size_t MaxActive()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return maxActive_;
    }
    void Hold(bool hold)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = hold;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Pair> seen_;
    size_t active_ = 0, maxActive_ = 0;
    bool hold_ = false;
};

class GeneratorLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ThreadTest::SetSeamsForTest({[this](const std::string& from, const std::string& to) {
                                         transfers_.Record(from, to);
                                     },
                                     {}});
    }
    void TearDown() override
    {
        ThreadTest::set_StopTx_flag(true);
        transfers_.Hold(false);
        for (auto& loop : loops_)
            if (loop.joinable()) loop.join();
        // Transfer threads outlive their loop; wait until the last is done.
        zavtest::WaitUntil([] { return ThreadTest::RunningTransfers() == 0; });
        EXPECT_EQ(ThreadTest::RunningTransfers(), 0u);
        ThreadTest::SetSeamsForTest({});
    }

    // Starts a loop as the HTTP start route does: flag cleared, own thread.
    std::thread& Start(uint32_t batch, std::vector<std::string> accounts, int pause)
    {
        ThreadTest::set_StopTx_flag(false);
        loops_.emplace_back(ThreadTest::test_createTx, batch, std::move(accounts), pause);
        return loops_.back();
    }
    // Joins a loop that must end within the timeout.
    static bool Ends(std::thread& loop, std::chrono::milliseconds timeout = zavtest::kPatience)
    {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::thread waiter([&] {
            loop.join();
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        const bool ended = cv.wait_for(lock, timeout, [&] { return done; });
        lock.unlock();
        if (!ended) ThreadTest::set_StopTx_flag(true);
        waiter.join();
        return ended;
    }
    static bool Stopped()
    {
        bool flag = false;
        ThreadTest::get_StopTx_flag(flag);
        return flag;
    }

    Transfers transfers_;
    std::list<std::thread> loops_;  // references stay valid as loops are added
};

TEST_F(GeneratorLoop, StopFlagIsSetAtProcessStart)
{
    // Nothing in this program has touched the flag yet.
    EXPECT_TRUE(bStopTx_2.load());
    EXPECT_TRUE(Stopped());
}

TEST_F(GeneratorLoop, TransfersGoAroundTheRingAcrossBatches)
{
    // A pause of 1 s keeps the batches apart; within a batch the transfer
    // threads may report in any order.
    Start(2, {"a", "b", "c"}, 1);
    ASSERT_TRUE(transfers_.WaitSeen(4));
    ThreadTest::set_StopTx_flag(true);
    auto seen = transfers_.Seen();
    std::sort(seen.begin(), seen.begin() + 2);
    std::sort(seen.begin() + 2, seen.begin() + 4);
    EXPECT_EQ(std::vector<Pair>(seen.begin(), seen.begin() + 4),
              (std::vector<Pair>{{"a", "b"}, {"b", "c"}, {"a", "b"}, {"c", "a"}}));
    EXPECT_TRUE(Ends(loops_.back()));
}

TEST_F(GeneratorLoop, OneAccountPaysItself)
{
    Start(1, {"solo"}, 1);
    ASSERT_TRUE(transfers_.WaitSeen(1));
    EXPECT_EQ(transfers_.Seen().front(), Pair("solo", "solo"));
}

TEST_F(GeneratorLoop, EmptyBatchesOnlyPauseAndAStopDuringAPauseEndsTheLoop)
{
    std::thread& idle = Start(0, {"a", "b"}, 1);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(transfers_.Seen().empty());
    ThreadTest::set_StopTx_flag(true);
    EXPECT_TRUE(Ends(idle));

    // A stop in the middle of an hour's pause: the loop ends and no further
    // batch starts.
    std::thread& paused = Start(1, {"a", "b"}, 3600);
    ASSERT_TRUE(transfers_.WaitSeen(1));
    ThreadTest::set_StopTx_flag(true);
    EXPECT_TRUE(Ends(paused));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(transfers_.Seen().size(), 1u);
}

TEST_F(GeneratorLoop, EmptyAccountListEndsAtOnceAndLeavesTheFlagClear)
{
    testing::internal::CaptureStdout();
    std::thread& loop = Start(1, {}, 1);
    EXPECT_TRUE(Ends(loop));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "account list is empty\n");
    EXPECT_FALSE(Stopped());
}

TEST_F(GeneratorLoop, ParametersOutOfBoundsAreRefusedWithTheFlagSet)
{
    struct Case {
        uint32_t batch;
        int pause;
    };
    for (const Case& c : std::vector<Case>{{101, 1}, {4294967295u, 1}, {1, -1}, {1, 3601}, {0, 0}})
    {
        EXPECT_FALSE(ThreadTest::ParamsInRange(c.batch, c.pause)) << c.batch << " " << c.pause;
        testing::internal::CaptureStdout();
        std::thread& loop = Start(c.batch, {"a", "b"}, c.pause);
        EXPECT_TRUE(Ends(loop));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "autotx parameters out of range\n");
        EXPECT_TRUE(Stopped()) << c.batch << " " << c.pause;
    }
    EXPECT_TRUE(transfers_.Seen().empty());
    for (const Case& c : std::vector<Case>{{100, 3600}, {0, 1}, {1, 0}, {100, 0}})
        EXPECT_TRUE(ThreadTest::ParamsInRange(c.batch, c.pause)) << c.batch << " " << c.pause;
}

TEST_F(GeneratorLoop, AtMostAHundredTransfersRunAtOnce)
{
    transfers_.Hold(true);
    std::thread& loop = Start(100, {"a", "b", "c"}, 0);
    ASSERT_TRUE(transfers_.WaitSeen(100));
    // The next batch waits for a free slot.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(transfers_.Seen().size(), 100u);
    EXPECT_EQ(ThreadTest::RunningTransfers(), 100u);

    // Releasing them lets the loop go on, never past 100 at a time.
    transfers_.Hold(false);
    ASSERT_TRUE(transfers_.WaitSeen(350));
    ThreadTest::set_StopTx_flag(true);
    EXPECT_TRUE(Ends(loop));
    EXPECT_EQ(transfers_.MaxActive(), 100u);

    // A stop reaches a loop that waits for a slot. The first loop's transfer
    // threads outlive it: the count is taken once they are all done, before
    // the second loop starts, so none of them holds a slot or is counted.
    zavtest::WaitUntil([] { return ThreadTest::RunningTransfers() == 0; });
    ASSERT_EQ(ThreadTest::RunningTransfers(), 0u);
    transfers_.Hold(true);
    const size_t before = transfers_.Seen().size();
    std::thread& waiting = Start(100, {"a", "b"}, 0);
    ASSERT_TRUE(transfers_.WaitSeen(before + 100));
    ThreadTest::set_StopTx_flag(true);
    EXPECT_TRUE(Ends(waiting));
}

TEST_F(GeneratorLoop, ANewStartEndsTheEarlierLoop)
{
    std::thread& first = Start(1, {"a1", "a2"}, 3600);
    ASSERT_TRUE(transfers_.WaitSeen(1));
    std::thread& second = Start(1, {"b1", "b2"}, 1);
    EXPECT_TRUE(Ends(first));
    ASSERT_TRUE(transfers_.WaitSeen(3));
    ThreadTest::set_StopTx_flag(true);
    EXPECT_TRUE(Ends(second));
    const auto seen = transfers_.Seen();
    EXPECT_EQ(seen.front(), Pair("a1", "a2"));
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].first[0], 'b') << seen[i].first;
}

// ---- One transfer on a real store ----

class GeneratorTransfer : public chainstate::ChainStateTest {
protected:
    static constexpr uint64_t kNow = chainstate::kDay2024 + 12 * kHour;

    void SetUp() override
    {
        ChainStateTest::SetUp();
        SetNow(kNow);
        ConsoleHandOver record;
        record.admit = [this](const std::shared_ptr<TxMsgReq>& msg, CTransaction&) {
            handed_.push_back(*msg);
            return 0;
        };
        SetConsoleHandOverForTest(record);
        bench_ = MagicSingleton<ZAVbenchmark>::GetInstance();
        bench_->OpenBenchmark();
    }
    void TearDown() override
    {
        ThreadTest::SetSeamsForTest({});
        SetConsoleHandOverForTest({});
        MagicSingleton<ZAVbenchmark>::DesInstance();
        MagicSingleton<DoubleSpendCache>::DesInstance();
        MagicSingleton<AccountManager>::DesInstance();
        ChainStateTest::TearDown();
    }
    static void Draw(int d)
    {
        ThreadTest::SetSeamsForTest({{}, [d] { return d; }});
    }
    std::string Run(const std::string& from, const std::string& to)
    {
        testing::internal::CaptureStdout();
        ThreadTest::TestCreateTx_2(from, to);
        return testing::internal::GetCapturedStdout();
    }
    // Creation records of the current batch, with one left from before.
    size_t RecordsAfter(const std::string& from, const std::string& to, std::string* printed = nullptr)
    {
        bench_->SetTransactionInitiateBatchSize(1000);
        bench_->AddTransactionInitiateMap(1, 2);
        const std::string out = Run(from, to);
        if (printed) *printed = out;
        return ZAVbenchmarkInspector::InitiateRecords(*bench_);
    }

    std::vector<TxMsgReq> handed_;
    std::shared_ptr<ZAVbenchmark> bench_;
};

TEST_F(GeneratorTransfer, DrawBuildsAndHandsOverOrEndsAndDropsTheBatchRecords)
{
    Account fromAccount;
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->AddAccount(fromAccount), 0);
    const std::string from = fromAccount.GetBase58(), to = Account().GetBase58();
    std::string printed;

    // No top height yet.
    Draw(3);
    EXPECT_EQ(RecordsAfter(from, to, &printed), 0u);
    EXPECT_NE(LogText().find("db get top failed!!"), std::string::npos);

    for (uint64_t h = 0; h <= 2; ++h) StoreBlock(h, kNow - 40 * kSecond);
    // Nothing to spend.
    EXPECT_EQ(RecordsAfter(from, to), 0u);
    EXPECT_NE(LogText().find("CreateTxTransaction error!!"), std::string::npos);

    Draw(0);
    EXPECT_EQ(RecordsAfter(from, to, &printed), 0u);
    EXPECT_EQ(printed, "from:" + from + "\nto:" + to + "\namount = 0\n");
    EXPECT_TRUE(handed_.empty());

    {
        DBReadWriter db;
        blockfix::Fund(db, from, 1000000000, 1);
        Commit(db);
    }
    Draw(3);
    EXPECT_EQ(RecordsAfter(from, to, &printed), 2u);
    EXPECT_EQ(printed, "from:" + from + "\nto:" + to + "\n=====Transaction initiator:" + from +
                           "\n=====Transaction recipient:" + to + "\n=====Transaction amount:0.000300\n" +
                           std::string(71, '=') + "\n\n\n");
    ASSERT_EQ(handed_.size(), 1u);
    CTransaction tx;
    ASSERT_TRUE(tx.ParseFromString(handed_[0].txmsginfo().tx()));
    EXPECT_EQ(handed_[0].txmsginfo().height(), 2u);
    int64_t paid = 0;
    for (const auto& out : tx.utxo().vout())
        if (out.addr() == to) paid += out.value();
    EXPECT_EQ(paid, 30000);
    EXPECT_NE(LogText().find("Transaction result,ret:0  txHash:" + tx.hash() + ", TxNumber:1"), std::string::npos);
}

}  // namespace
