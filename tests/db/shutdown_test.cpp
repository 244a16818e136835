// The store's close at the node's stop: no new batch once the stop has
// begun, open batches awaited before the handle closes, and every call
// after the close failing without touching the closed engine.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/magic_singleton.h"
#include "tests/db/db_test_util.h"

using dbtest::DbTest;
using namespace std::chrono_literals;

namespace {
using Clock = std::chrono::steady_clock;

// The values under keys in the store opened afresh at `path` ("" when absent).
std::vector<std::string> ReadAfterRestart(const std::string& path, const std::vector<std::string>& keys) {
    std::vector<std::string> values;
    EXPECT_TRUE(DBInit(path));
    DBReader reader;
    for (const auto& key : keys) {
        std::string value;
        reader.ReadData(key, value);
        values.push_back(value);
    }
    return values;
}
}  // namespace

TEST_F(DbTest, StopWaitsForTheOpenBatchAndRefusesLateOnes) {
    OpenStore();
    std::atomic<bool> begun{false};
    std::atomic<bool> committed{false};
    // The batch is held open until 400 ms after the stop has begun, however
    // long the steps before the stop take.
    std::atomic<bool> stopping{false};
    std::atomic<bool> release{false};
    std::thread releaser([&] {
        while (!stopping) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(400ms);
        release = true;
    });
    std::thread worker([&] {
        DBReadWriter batch("held");
        EXPECT_EQ(batch.WriteData("early", "1"), DB_SUCCESS);
        begun = true;
        while (!release) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(batch.WriteData("late_in_batch", "2"), DB_SUCCESS);
        EXPECT_EQ(batch.TransactionCommit(), DB_SUCCESS);
        committed = true;
    });
    while (!begun) std::this_thread::sleep_for(1ms);

    DBRefuseNewBatches();
    {
        // Begun after the stop started: every call fails, nothing is kept.
        DBReadWriter late("late");
        EXPECT_EQ(late.WriteData("refused", "3"), DB_ERROR);
        std::string value;
        EXPECT_EQ(late.ReadData("early", value), DB_ERROR);
        EXPECT_EQ(late.TransactionCommit(), DB_ERROR);
        EXPECT_EQ(late.ReTransactionInit(), DB_ERROR);
    }
    // Plain reads go on until the close.
    std::string value;
    EXPECT_EQ(DBReader().ReadData("early", value), DB_NOT_FOUND);

    const auto start = Clock::now();
    stopping = true;
    DBShutdown();
    EXPECT_TRUE(committed) << "the store closed under an open batch";
    EXPECT_GE(Clock::now() - start, 400ms);
    releaser.join();
    worker.join();

    EXPECT_EQ(ReadAfterRestart(StorePath(), {"early", "late_in_batch", "refused"}),
              (std::vector<std::string>{"1", "2", ""}));
    EXPECT_NE(LogText().find("is shutting down: no new transaction"), std::string::npos);
}

TEST_F(DbTest, BatchOpenPastTheLimitLeavesTheStoreOpen) {
    OpenStore();
    auto db = MagicSingleton<RocksDB>::GetInstance();
    DBReadWriter slow("slow");
    ASSERT_EQ(slow.WriteData("slow", "1"), DB_SUCCESS);
    auto abandoned = std::make_unique<DBReadWriter>("abandoned");
    db->RefuseNewBatches();
    EXPECT_EQ(db->OpenBatches(), 2);
    EXPECT_FALSE(db->CloseWhenDrained(200ms));
    EXPECT_TRUE(db->IsInitSuccess());
    EXPECT_NE(LogText().find("2 transaction(s) still open after 200 ms"), std::string::npos);

    // An open batch still commits, and one dropped without commit is given
    // up by its destructor; then the store closes at once.
    EXPECT_EQ(slow.TransactionCommit(), DB_SUCCESS);
    abandoned.reset();
    EXPECT_EQ(db->OpenBatches(), 0);
    EXPECT_TRUE(db->CloseWhenDrained(0ms));
    EXPECT_FALSE(db->IsInitSuccess());
}

TEST_F(DbTest, CallsAfterTheCloseFailAndNothingReopens) {
    OpenStore();
    {
        DBReadWriter seed;
        ASSERT_EQ(seed.WriteData("key", "value"), DB_SUCCESS);
        ASSERT_EQ(seed.TransactionCommit(), DB_SUCCESS);
    }
    // Readers that live across the close, and readers busy while it runs.
    DBReader kept;
    std::atomic<bool> stop{false};
    std::atomic<int> after_close_ok{0};
    std::atomic<bool> closed{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                DBReader reader;
                std::string value;
                std::vector<std::string> values;
                const bool was_closed = closed;
                const DBStatus one = reader.ReadData("key", value);
                const DBStatus many = reader.MultiReadData({"key", "key"}, values);
                EXPECT_TRUE(one == DB_SUCCESS || one == DB_ERROR) << one;
                EXPECT_TRUE(many == DB_SUCCESS || many == DB_ERROR) << many;
                if (was_closed && (one == DB_SUCCESS || many == DB_SUCCESS)) ++after_close_ok;
            }
        });
    }
    std::this_thread::sleep_for(50ms);
    DBShutdown();
    closed = true;
    std::this_thread::sleep_for(50ms);
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(after_close_ok, 0);

    std::string value = "untouched";
    EXPECT_EQ(kept.ReadData("key", value), DB_ERROR);
    EXPECT_EQ(value, "untouched");
    EXPECT_EQ(DBReader().ReadData("key", value), DB_ERROR);
    uint64_t top = 7;
    EXPECT_EQ(DBReader().GetBlockTop(top), DB_ERROR);
    EXPECT_EQ(top, 7u);
    DBReadWriter writer;
    EXPECT_EQ(writer.WriteData("key", "other"), DB_ERROR);
    EXPECT_FALSE(MagicSingleton<RocksDB>::GetInstance()->IsInitSuccess());
    EXPECT_NE(LogText().find("rocksdb not init"), std::string::npos);
}
