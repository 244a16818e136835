/*
 * Exercises the yearly rate lookup, the daily bonus built on it, and the totals of circulation,
 * investment and burn as they stood at the end of yesterday. The bonus tests write sign records,
 * investments and totals into a per-test store through the fixture, commit them, and then call the
 * rule for a chosen time. The invested share of the circulation picks a table column, rate divided
 * by share gives the yearly earnings, and one day's part goes to each investor. Failures are told
 * apart by their negative codes.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/rules/chain_rules.h"
#include "ca/rules/qualification.h"
#include "common/magic_singleton.h"
#include "tests/ca/rules/chain_state.h"
#include "utils/accounts/account_manager.h"
#include "utils/clock/time_util.h"

namespace chainstate {
namespace {

const std::string kNode = "bonus-node";

// Microseconds of 00:00 UTC on 1 January of the year.
uint64_t YearStart(int year)
{
    // The zeroed struct leaves tm_mon at 0, which is January, while tm_year counts from 1900, so
    // 2023 is stored as 123. timegm reads the fields as UTC; mktime would shift the result by the
    // machine's time zone.
    struct tm utc {};
    utc.tm_year = year - 1900;
    utc.tm_mday = 1;
    return static_cast<uint64_t>(timegm(&utc)) * kSecond;
}

TEST(InflationTable, TellingEntries)
{
    struct Row {
        int year;
        std::vector<double> values;  // columns 34, 35, 36, 49, 64, 89
    };
    // The rows follow 0.077 times 0.88 for each year after 2023 and 0.9865 for each column after
    // 34, kept to six significant digits and not below 0.02. Column 34 in 2028 is 0.077 * 0.88^5 =
    // 0.0406354; in 2034 the product would be about 0.0189, so the floor shows.
    const std::vector<Row> rows = {
        {2023, {0.077, 0.0759605, 0.074935, 0.0627982, 0.0512157, 0.0364612}},
        {2024, {0.06776, 0.0668452, 0.0659428, 0.0552624, 0.0450698, 0.0320858}},
        {2025, {0.0596288, 0.0588238, 0.0580297, 0.0486309, 0.0396615, 0.0282355}},
        {2028, {0.0406354, 0.0400868, 0.0395456, 0.0331406, 0.0270282, 0.02}},
        {2033, {0.0214446, 0.0211551, 0.0208695, 0.02, 0.02, 0.02}},
        {2034, {0.02, 0.02, 0.02, 0.02, 0.02, 0.02}},
    };
    const std::vector<uint64_t> columns = {34, 35, 36, 49, 64, 89};
    for (const Row& row : rows)
    {
        const uint64_t time = YearStart(row.year) + 100 * kDay;
        for (size_t i = 0; i < columns.size(); ++i)
        {
            double rate = -1;
            ASSERT_EQ(ca_algorithm::GetInflationRate(time, columns[i], rate), 0);
            // Compared without a tolerance, so the rule has to return the very double that the
            // short decimal denotes; an unrounded product would differ in its later digits.
            EXPECT_EQ(rate, row.values[i]) << row.year << " column " << columns[i];
        }
        // Different starting values keep the comparison below from passing when both calls fail
        // and write nothing.
        double low = -1, at34 = -2;
        ca_algorithm::GetInflationRate(time, 0, low);
        ca_algorithm::GetInflationRate(time, 34, at34);
        EXPECT_EQ(low, at34) << row.year;
    }
}

TEST(InflationTable, FloorAndYearBounds)
{
    // First column at the 2 % floor, 2028 to 2033.
    const std::vector<std::pair<int, uint64_t>> first_floor = {{2028, 87}, {2029, 77}, {2030, 68},
                                                               {2031, 58}, {2032, 49}, {2033, 40}};
    // Checking the neighbour below as well pins the exact column: in 2028 column 86 is still about
    // 0.02004, while column 87 would be about 0.01977 and is raised to 0.02.
    for (const auto& [year, column] : first_floor)
    {
        double before = 0, at = 0;
        ASSERT_EQ(ca_algorithm::GetInflationRate(YearStart(year), column - 1, before), 0);
        ASSERT_EQ(ca_algorithm::GetInflationRate(YearStart(year), column, at), 0);
        EXPECT_GT(before, 0.02) << year;
        EXPECT_EQ(at, 0.02) << year;
    }
    for (int year = 2034; year <= 2042; ++year)
    {
        for (uint64_t column : {0, 34, 89})
        {
            double rate = 0;
            // One microsecond before the next year is the last instant of this one, so the final
            // round, 2042, probes the very end of the table.
            ASSERT_EQ(ca_algorithm::GetInflationRate(YearStart(year + 1) - 1, column, rate), 0);
            EXPECT_EQ(rate, 0.02) << year;
        }
    }
    // The table runs from 2023 up to, but not including, 2043, and its last column is 89. A
    // refused call leaves the output alone, which the starting value 0.5 makes visible.
    double rate = 0.5;
    EXPECT_LT(ca_algorithm::GetInflationRate(YearStart(2023) - 1, 34, rate), 0);
    EXPECT_LT(ca_algorithm::GetInflationRate(YearStart(2043), 34, rate), 0);
    EXPECT_LT(ca_algorithm::GetInflationRate(YearStart(2024), 90, rate), 0);
    EXPECT_EQ(rate, 0.5);
}

class Bonus : public ChainStateTest {
protected:
    // The bonus node signed normally yesterday, its investors invested two
    // days before `now`, and the chain totals are as given.
    void Chain(uint64_t now, uint64_t invest_total, uint64_t circulation, uint64_t burn,
               const std::map<std::string, int64_t>& investors)
    {
        DBReadWriter db;
        SignedNormallyYesterday(db, kNode, now);
        // Two days of age make the investments count; one of 23 hours does not. Their amounts are
        // not added to invest_total, so a test can set the share and the rewarded amount
        // separately.
        for (const auto& [investor, amount] : investors) Invest(db, investor, kNode, amount, now - 2 * kDay);
        BonusTotals(db, invest_total, circulation, burn);
        Commit(db);
    }
    static int Calc(uint64_t now, std::map<std::string, uint64_t>& values, const std::string& node = kNode)
    {
        return ca_algorithm::CalcBonusValue(now, node, values);
    }
};

TEST_F(Bonus, LowestShareEarnsTheFullRate)
{
    const uint64_t now = kDay2023 + 12 * kHour;
    // 10 % invested counts as 35 %: 0.077 / 0.35 = 0.22 a year.
    Chain(now, 1000, 10000, 0, {{"inv-a", 100000000}, {"inv-b", 1}, {"inv-c", 1000000}});
    // An entry put in beforehand has to survive, since the rule adds to the map without clearing
    // it. For inv-a 100000000 * 0.22 / 365 = 60273.97 is cut to 60273; inv-b earns less than one
    // unit, yet is listed with 0.
    std::map<std::string, uint64_t> values = {{"earlier", 7}};
    ASSERT_EQ(Calc(now, values), 0);
    EXPECT_EQ(values, (std::map<std::string, uint64_t>{{"earlier", 7}, {"inv-a", 60273}, {"inv-b", 0}, {"inv-c", 602}}));
}

TEST_F(Bonus, ShareIsRoundedToTheNearestPercent)
{
    // Rewards of 1000 coins; E = rate / share with 8 significant digits.
    struct Case {
        uint64_t invested;
        uint64_t circulation;
        uint64_t now;
        uint64_t reward;
    };
    // The column is the percent less one: 49.49 % rounds to 49 and reads column 48, 49.5 % rounds
    // to 50 and reads column 49. The year has 365 days in the leap year 2024 too: 100000000000 *
    // 0.03565088 / 365 = 9767364.38, cut to 9767364.
    const std::vector<Case> cases = {
        {4949, 10000, kDay2023 + 12 * kHour, 35592731},  // 49 %: 0.0636576 / 0.49 -> 0.12991347
        {4950, 10000, kDay2023 + 12 * kHour, 34409972},  // 50 %: 0.0627982 / 0.5 = 0.1255964
        {9500, 10000, kDay2024 + 12 * kHour, 9767364},   // 95 % counts as 90 %: 0.03565088 in 2024
    };
    for (const Case& c : cases)
    {
        // Each case needs an empty store, or the previous case's investment would still be listed
        // for the same investor. The framework has already run SetUp and will run TearDown at the
        // end, so tearing down first keeps the two paired.
        TearDown();
        SetUp();
        Chain(c.now, c.invested, c.circulation, 0, {{"inv", 100000000000}});
        std::map<std::string, uint64_t> values;
        ASSERT_EQ(Calc(c.now, values), 0) << c.invested;
        EXPECT_EQ(values.at("inv"), c.reward) << c.invested;
    }
}

TEST_F(Bonus, BurnIsTakenOffTheCirculation)
{
    const uint64_t now = kDay2023 + 12 * kHour;
    // 4,950 of 14,950 - 5,000 burnt is 50 %.
    Chain(now, 4950, 14950, 5000, {{"inv", 100000000000}});
    std::map<std::string, uint64_t> values;
    ASSERT_EQ(Calc(now, values), 0);
    // Same reward as for 4,950 of 10,000. With the burn left in, the share would be 33 % and count
    // as 35 %.
    EXPECT_EQ(values.at("inv"), 34409972u);
}

TEST_F(Bonus, RefusalsLeaveTheAmountsAlone)
{
    const uint64_t now = kDay2023 + 12 * kHour;
    Chain(now, 1000, 10000, 20000, {{"inv", 100000000}});
    const std::map<std::string, uint64_t> before = {{"earlier", 7}};
    std::map<std::string, uint64_t> values = before;

    // Burn above circulation.
    EXPECT_EQ(Calc(now, values), -3);
    // A bonus address that did not sign yesterday, and one that signed too few.
    testing::internal::CaptureStdout();
    // The sign check comes before the totals: the burn is still above the circulation, yet the
    // answer is -1 and not -3. The fixture gives "peer" a single signature beside the bonus node's
    // 30.
    EXPECT_EQ(Calc(now, values, "silent-node"), -1);
    EXPECT_EQ(Calc(now, values, "peer"), -1);
    // The address a light client names never reaches standard output.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(values, before);

    uint64_t none = 0;
    DBReadWriter db;
    ASSERT_EQ(db.SetTotalInvestAmount(none), DB_SUCCESS);
    Commit(db);
    // A zero investment total is caught before the burn is compared, so -2 wins although the burn
    // of 20000 still exceeds the circulation of 10000.
    EXPECT_EQ(Calc(now, values), -2);
    EXPECT_EQ(values, before);
}

TEST_F(Bonus, FailuresOfTheRulesCalledAreOffset)
{
    const uint64_t now = kDay2023 + 12 * kHour;
    std::map<std::string, uint64_t> values;
    // The hundreds tell which step failed: -1xx the sign check, -2xx the investors, -6xx the rate
    // table. Records are added between the calls, so each one gets further than the last.
    EXPECT_EQ(Calc(now, values), -101);  // no sign records yesterday

    Chain(now, 1000, 10000, 0, {});
    EXPECT_EQ(Calc(now, values), -201);  // no investors
    {
        DBReadWriter db;
        Invest(db, "young", kNode, 100000000, now - 23 * kHour);
        Commit(db);
    }
    EXPECT_EQ(Calc(now, values), -207);  // no investment counts yet
    EXPECT_TRUE(values.empty());

    // A year beyond the table.
    const uint64_t later = YearStart(2043) + 12 * kHour;
    Chain(later, 1000, 10000, 0, {{"inv", 100000000}});
    EXPECT_EQ(Calc(later, values), -601);
}

TEST_F(Bonus, ConsoleReportOfTheDefaultAccount)
{
    // The accounts live in "cert" of the test's working directory.
    const std::string me = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    const uint64_t now = kDay2023 + 12 * kHour;
    // This form of the rule takes no time argument, so the clock must stand at the moment the
    // records below are written for.
    SetNow(now);
    {
        const uint64_t period = MagicSingleton<TimeUtil>::GetInstance()->getPeriod(now) - 1;
        DBReadWriter db;
        ASSERT_EQ(db.SetSignAddrByPeriod(period, me), DB_SUCCESS);
        ASSERT_EQ(db.SetSignNumberByPeriod(period, me, 30), DB_SUCCESS);
        ASSERT_EQ(db.SetBlockNumberByPeriod(period, 1), DB_SUCCESS);
        Invest(db, "inv", me, 100000000, now - 2 * kDay);
        uint64_t invested = 1000, circulation = 10000, burn = 0;
        db.SetTotalInvestAmount(invested);
        db.SetTotalCirculation(circulation);
        db.SetDM(burn);
        Commit(db);
    }
    testing::internal::CaptureStdout();
    const int ret = ca_algorithm::CalcBonusValue();
    const std::string out = testing::internal::GetCapturedStdout();
    // The singleton would outlive this test and its working directory, so it is dropped before
    // another test can meet these accounts.
    MagicSingleton<AccountManager>::DesInstance();

    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out, "SignInfo:\n addr: " + me + "  count: 30\nAbnormalAddr: \nbonusAddr: " + me +
                       "\ninvestor: inv amount: 100000000 duration: 0\n\nOldTotalCirculationYesterday: 10000\n"
                       "TotalBrunYesterday: 0\nNewTotalCirculationYesterday: 10000\nTotalinvestYesterday: 1000\n"
                       "interest rate: 0.077\nEarningRate2 : 0.22\nInvestAddr: inv\nInvestAmount: 100000000\n"
                       "reward: 60273\n");
}

class YesterdayTotals : public ChainStateTest {};

TEST_F(YesterdayTotals, TodaysRecordsAreTakenOff)
{
    const uint64_t now = kDay2023 + 12 * kHour;
    const uint64_t today = MagicSingleton<TimeUtil>::GetInstance()->getPeriod(now);
    {
        DBReadWriter db;
        uint64_t circulation = 10000, invested = 5000, burn = 500;
        db.SetTotalCirculation(circulation);
        db.SetTotalInvestAmount(invested);
        db.SetDM(burn);
        // The claims made at 11:00 today are subtracted: 10000 - 300 - 200 = 9500. Yesterday's
        // 4000 belongs to the total asked for and stays in.
        Claim(db, "claimer-key", now - kHour, 300);
        Claim(db, "claimer-key-2", now - kHour, 200);
        Claim(db, "claimer-key", now - kDay, 4000);  // yesterday's
        // Listed for the day by hand, because the Invest helper fills the node and investor
        // indexes but no daily list.
        ASSERT_EQ(db.SetInvestUtxoByPeriod(today, Store(db, InvestTx(now - kHour, 1000, kNode))), DB_SUCCESS);
        Commit(db);
    }
    uint64_t total = 0;
    ASSERT_EQ(GetTotalCirculationYesterday(now, total), 0);
    EXPECT_EQ(total, 9500u);
    ASSERT_EQ(GetTotalInvestmentYesterday(now, total), 0);
    EXPECT_EQ(total, 4000u);
    // No burn recorded today: the total as stored.
    ASSERT_EQ(GetTotalBurnYesterday(now, total), 0);
    EXPECT_EQ(total, 500u);
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetburnAmountByPeriod(today, 200), DB_SUCCESS);
        Commit(db);
    }
    ASSERT_EQ(GetTotalBurnYesterday(now, total), 0);
    EXPECT_EQ(total, 300u);
    {
        DBReadWriter db;
        // One more than the stored total of 500. An unsigned subtraction would wrap round, so the
        // rule answers -3.
        ASSERT_EQ(db.SetburnAmountByPeriod(today, 501), DB_SUCCESS);
        Commit(db);
    }
    EXPECT_EQ(GetTotalBurnYesterday(now, total), -3);
}

TEST_F(YesterdayTotals, MissingRecords)
{
    const uint64_t now = kDay2023 + 12 * kHour;
    const uint64_t today = MagicSingleton<TimeUtil>::GetInstance()->getPeriod(now);
    uint64_t total = 1;
    EXPECT_EQ(GetTotalCirculationYesterday(now, total), -1);
    EXPECT_EQ(GetTotalBurnYesterday(now, total), -1);
    // No investment total counts as none.
    ASSERT_EQ(GetTotalInvestmentYesterday(now, total), 0);
    EXPECT_EQ(total, 0u);
    {
        DBReadWriter db;
        uint64_t circulation = 10000;
        db.SetTotalCirculation(circulation);
        // These hashes are listed for today with no transaction stored under them. The investment
        // total is still absent, yet the result is -3 and not 0, so the day's list is read even
        // then.
        ASSERT_EQ(db.SetBonusUtxoByPeriod(today, std::string(64, 'c')), DB_SUCCESS);
        ASSERT_EQ(db.SetInvestUtxoByPeriod(today, std::string(64, 'd')), DB_SUCCESS);
        Commit(db);
    }
    EXPECT_EQ(GetTotalCirculationYesterday(now, total), -3);
    EXPECT_EQ(GetTotalInvestmentYesterday(now, total), -3);
}

}  // namespace
}  // namespace chainstate
