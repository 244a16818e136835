/*
 * Checks two rules over stored history: which signers of the previous day signed too little, and
 * when an address's stakes reached the pledge threshold. Each test writes records through a
 * DBReadWriter, commits them and then calls the rule, which finds them in the store. Records that
 * are absent or unusable give negative codes, provoked here one at a time.
 */
#include <map>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

#include "ca/rules/chain_rules.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "tests/ca/rules/chain_state.h"
#include "utils/clock/time_util.h"

namespace chainstate {
namespace {

class SignStatistics : public ChainStateTest {
protected:
    // Sign records of the day before `time`'s day.
    static void StoreYesterday(uint64_t time, uint64_t blocks, const std::map<std::string, uint64_t>& counts)
    {
        // The rule gets `time` itself and looks one period back, so the records must go under the
        // period before it.
        const uint64_t period = MagicSingleton<TimeUtil>::GetInstance()->getPeriod(time) - 1;
        DBReadWriter db;
        for (const auto& [addr, count] : counts)
        {
            ASSERT_EQ(db.SetSignAddrByPeriod(period, addr), DB_SUCCESS);
            ASSERT_EQ(db.SetSignNumberByPeriod(period, addr, count), DB_SUCCESS);
        }
        ASSERT_EQ(db.SetBlockNumberByPeriod(period, blocks), DB_SUCCESS);
        Commit(db);
    }
    static int Abnormal(uint64_t time, std::map<std::string, uint64_t>& abnormal,
                        std::unordered_map<std::string, uint64_t>& counts)
    {
        return ca_algorithm::GetAbnormalSignAddrListByPeriod(time, abnormal, counts);
    }
};

TEST_F(SignStatistics, SignersBelowTheThresholdAreAbnormal)
{
    const uint64_t now = kDay2023 + 12 * kHour;
    // 10 blocks, 4 signers: average 150 / 4 = 37, threshold 37 + 3.7 -> 40.
    StoreYesterday(now, 10, {{"A", 39}, {"B", 40}, {"C", 41}, {"D", 30}});
    std::map<std::string, uint64_t> abnormal;
    std::unordered_map<std::string, uint64_t> counts;
    ASSERT_EQ(Abnormal(now, abnormal, counts), 0);
    // B has exactly 40 and is not listed: only counts strictly below the threshold are abnormal.
    // The second output still holds all four signers.
    EXPECT_EQ(abnormal, (std::map<std::string, uint64_t>{{"A", 39}, {"D", 30}}));
    EXPECT_EQ(counts.size(), 4u);
    EXPECT_EQ(counts.at("B"), 40u);
    EXPECT_NE(LogText().find("all sign number = 4, abnormal_addr_list number = 2,BlockAverage = 40"),
              std::string::npos);
}

TEST_F(SignStatistics, EqualSignersAreAllBelowTheMargin)
{
    const uint64_t now = kDay2023 + 12 * kHour;
    // 150 / 3 = 50 and the margin adds 5, so the threshold is 55 and each 50 falls below it.
    StoreYesterday(now, 10, {{"A", 50}, {"B", 50}, {"C", 50}});
    std::map<std::string, uint64_t> abnormal;
    std::unordered_map<std::string, uint64_t> counts;
    ASSERT_EQ(Abnormal(now, abnormal, counts), 0);
    EXPECT_EQ(abnormal.size(), 3u);
}

// Each round stores the one record whose absence ended the round before, so the codes follow the
// order of the reads: address list, count per signer, block total. A block total of 0 is present
// but refused with a code of its own.
TEST_F(SignStatistics, MissingDayRecords)
{
    std::map<std::string, uint64_t> abnormal;
    std::unordered_map<std::string, uint64_t> counts;
    // The genesis day has no previous day.
    EXPECT_EQ(Abnormal(global::ca::kGenesisTime + kHour, abnormal, counts), -1);
    EXPECT_NE(LogText().find("GetSignAddrByPeriod error Period:"), std::string::npos);

    const uint64_t now = kDay2023 + 12 * kHour;
    const uint64_t period = MagicSingleton<TimeUtil>::GetInstance()->getPeriod(now) - 1;
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetSignAddrByPeriod(period, "A"), DB_SUCCESS);
        Commit(db);
    }
    EXPECT_EQ(Abnormal(now, abnormal, counts), -2);
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetSignNumberByPeriod(period, "A", 15), DB_SUCCESS);
        Commit(db);
    }
    EXPECT_EQ(Abnormal(now, abnormal, counts), -3);
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetBlockNumberByPeriod(period, 0), DB_SUCCESS);
        Commit(db);
    }
    EXPECT_EQ(Abnormal(now, abnormal, counts), -4);
    EXPECT_TRUE(abnormal.empty());
}

class PledgeTime : public ChainStateTest {
protected:
    static int64_t Pledge(const std::string& addr)
    {
        return ca_algorithm::GetPledgeTimeByAddr(addr, global::ca::kStakeTypeNode);
    }
};

// The answer is of three kinds: the time of the crossing stake, 0 when the threshold is not
// reached, and a negative code on failure.
TEST_F(PledgeTime, TimeOfTheStakeThatCrossesTheThreshold)
{
    const uint64_t t1 = kDay2023, t2 = kDay2023 + kHour;
    DBReadWriter db;
    // Listed later first: the sum runs in time order all the same.
    Stake(db, "both", 50000000000, t2);
    // In time order the sum is 60000000000 at t1 and 110000000000 at t2; it passes 100000000000
    // only with the later stake, so t2 is the answer.
    Stake(db, "both", 60000000000, t1);
    Stake(db, "first", 60000000000, t1);
    Stake(db, "just-below", 99999999999, t1);
    Stake(db, "at-threshold", 100000000000, t2);
    // Stakes of another kind do not count: 60000000000 of the node kind is left, short of the
    // threshold.
    Stake(db, "other-kind", 100000000000, t1, "Other");
    Stake(db, "other-kind", 60000000000, t2);
    Commit(db);

    EXPECT_EQ(Pledge("both"), static_cast<int64_t>(t2));
    EXPECT_EQ(Pledge("first"), 0);
    EXPECT_EQ(Pledge("just-below"), 0);
    EXPECT_EQ(Pledge("at-threshold"), static_cast<int64_t>(t2));
    EXPECT_EQ(Pledge("other-kind"), 0);
    EXPECT_EQ(Pledge("nobody"), 0);
    EXPECT_EQ(ca_algorithm::GetPledgeTimeByAddr("both", global::ca::kStakeTypeUnknown), -1);
}

TEST_F(PledgeTime, UnreadableStakes)
{
    DBReadWriter db;
    ASSERT_EQ(db.SetStakeAddressUtxo("missing", std::string(64, 'f')), DB_SUCCESS);
    ASSERT_EQ(db.SetStakeAddressUtxo("garbled", std::string(64, 'e')), DB_SUCCESS);
    // Three bytes with the continuation bit set leave a protobuf tag unfinished, so the stored
    // transaction cannot be parsed.
    ASSERT_EQ(db.SetTransactionByHash(std::string(64, 'e'), "\xff\xff\xff"), DB_SUCCESS);
    // The amount alone would reach the threshold, so it is the cut-off JSON that decides the
    // result.
    CTransaction bad_json = StakeTx(kDay2023, 100000000000);
    bad_json.set_data("{\"TxInfo\":");
    ASSERT_EQ(db.SetStakeAddressUtxo("bad-json", Store(db, bad_json)), DB_SUCCESS);
    CTransaction no_type = StakeTx(kDay2023, 100000000000);
    no_type.set_data(R"({"TxInfo":{}})");
    ASSERT_EQ(db.SetStakeAddressUtxo("no-type", Store(db, no_type)), DB_SUCCESS);
    Commit(db);

    EXPECT_EQ(Pledge("missing"), -3);
    EXPECT_EQ(Pledge("garbled"), -4);
    EXPECT_EQ(Pledge("bad-json"), -5);
    EXPECT_EQ(Pledge("no-type"), -5);
    EXPECT_NE(LogText().find("get pledge trasaction fail"), std::string::npos);
}

}  // namespace
}  // namespace chainstate
