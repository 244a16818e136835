// Fixture of the chain-state rule tests: a fresh working directory, log and
// chain store per test, a fixed clock for the time rules, and writers of
// the records the rules read (stakes, investments, claims).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/db_api.h"
#include "tests/ca/rules/rules_fixture.h"
#include "tests/harness/time_units.h"
#include "transaction.pb.h"

namespace chainstate {

// 2023-08-10 00:00:00 UTC and 2024-03-01 00:00:00 UTC.
constexpr uint64_t kDay2023 = 1691625600ULL * kSecond;
constexpr uint64_t kDay2024 = 1709251200ULL * kSecond;
// A node's stake, and an investment that, with it, qualifies the node to
// package and sign.
constexpr uint64_t kStake = 100000000000ULL;
constexpr uint64_t kQualifyingInvest = 1000000000000ULL;

class ChainStateTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Fixes the clock of the time rules.
    static void SetNow(uint64_t now);
    std::string LogText() const { return log_->Text(); }
    // How often `what` occurs in `text` (the console's and log's lines).
    static size_t Count(const std::string& text, const std::string& what);

    // Transactions, stored by their hash through the batch.
    static std::string Store(DBReadWriter& db, CTransaction tx);
    static CTransaction StakeTx(uint64_t time, int64_t amount, const std::string& stake_type = "Net");
    static CTransaction InvestTx(uint64_t time, int64_t amount, const std::string& bonus_addr);

    // Records of the stake and investment indexes, as block saving leaves them.
    static std::string Stake(DBReadWriter& db, const std::string& addr, int64_t amount, uint64_t time,
                             const std::string& stake_type = "Net");
    static std::string Invest(DBReadWriter& db, const std::string& investor, const std::string& bonus_addr,
                              int64_t amount, uint64_t time);
    // A bonus claim by the key's owner, listed for the day of its time.
    static std::string Claim(DBReadWriter& db, const std::string& claimer_pub, uint64_t time, uint64_t bonus_amount);

    // The bonus address made 30 of the 30 signatures of the 2 blocks of the
    // day before `now`'s, and one more signer 1: it signed normally.
    static void SignedNormallyYesterday(DBReadWriter& db, const std::string& bonus_addr, uint64_t now);
    // The chain totals the daily bonus reads.
    static void BonusTotals(DBReadWriter& db, uint64_t invested, uint64_t circulation, uint64_t burnt);
    // A block at height with the time (tag tells blocks of one height
    // apart), committed and made the top.
    static void StoreBlock(uint64_t height, uint64_t time, const std::string& tag = "");

    static void Commit(DBReadWriter& db) { ASSERT_EQ(db.TransactionCommit(), DB_SUCCESS); }

private:
    std::unique_ptr<ScratchDir> dir_;
    std::unique_ptr<rulestest::CapturedLog> log_;
    std::unique_ptr<rulestest::ScratchStore> store_;
};

}  // namespace chainstate
