/*
 * Checks which accounts may unstake, invest, disinvest or claim a bonus, by writing stakes,
 * investments and claims to a test store and comparing the exact code a rule returns. A fixture
 * prepares the store and often pins the clock; a test then adds records through a DBReadWriter,
 * commits them and only then asks the rule. The refusal codes tell causes apart, so changing one
 * in the rules breaks the matching line here. Limits are tried from both sides, one unit or one
 * second apart. Some rules also push the hash of a transaction they cannot read to the shared
 * BlockHelper, which is inspected through a probe.
 */
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ca/blocks/block_pool.h"
#include "ca/rules/qualification.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "tests/ca/blocks/block_helper_probe.h"
#include "tests/ca/rules/chain_state.h"
#include "utils/accounts/account.h"
#include "utils/clock/time_util.h"

namespace chainstate {
namespace {

// Noon of the test day: kNow - kHour is still today, while kNow - kDay falls on yesterday. The
// claim tests depend on that difference.
const uint64_t kNow = kDay2023 + 12 * kHour;

// The stack holds ten hashes with the latest on top. An eleventh push empties it, the new hash
// included, so the count goes from 10 to 0 and not to 11 or 1.
TEST(BlockHelperHooks, MissingOutputStackAndPrehashFlag)
{
    BlockHelper helper;
    for (int i = 0; i < 10; ++i) helper.PushMissUTXO("tx" + std::to_string(i));
    EXPECT_EQ(BlockHelperProbe::MissingUtxos(helper), 10u);
    EXPECT_EQ(BlockHelperProbe::TopMissingUtxo(helper), "tx9");
    helper.PushMissUTXO("tx10");
    EXPECT_EQ(BlockHelperProbe::MissingUtxos(helper), 0u);

    EXPECT_FALSE(BlockHelperProbe::MissingPrehash(helper));
    helper.SetMissingPrehash();
    EXPECT_TRUE(BlockHelperProbe::MissingPrehash(helper));
}

// Stake age is measured against the clock, so the clock is pinned before the stakes are written.
class UnstakeRules : public PoolStateTest {
protected:
    void SetUp() override
    {
        ChainStateTest::SetUp();
        SetNow(kNow);
    }
};

TEST_F(UnstakeRules, StakeAgeAndListing)
{
    uint64_t amount = 0;
    // Asked while no stake exists at all, which gives -1. Once others have staked, an address
    // without a stake gives -2 instead.
    EXPECT_EQ(IsQualifiedToUnstake("staker", std::string(64, '0'), amount), -1);

    DBReadWriter db;
    // Ages of 61 and 59 seconds put one stake on each side of the 60-second limit.
    const std::string old_stake = Stake(db, "staker", 150000000000, kNow - 61 * kSecond);
    const std::string young_stake = Stake(db, "staker", 20000000000, kNow - 59 * kSecond);
    const std::string missing = std::string(64, 'a');
    // Lists a hash for the staker with no transaction stored behind it, so the listing check
    // passes and reading the transaction fails.
    ASSERT_EQ(db.SetStakeAddressUtxo("staker", missing), DB_SUCCESS);
    CTransaction no_stake_output = StakeTx(kNow - kHour, 0);
    // The outputs are removed before Store, because the hash it returns is the one listed for the
    // staker.
    no_stake_output.mutable_utxo()->clear_vout();
    const std::string empty_stake = Store(db, no_stake_output);
    ASSERT_EQ(db.SetStakeAddressUtxo("staker", empty_stake), DB_SUCCESS);
    // An address that counts as a staker but has no stake listed, which separates -3 from the -2
    // of an unknown address.
    ASSERT_EQ(db.SetStakeAddresses("lonely"), DB_SUCCESS);
    const std::string other_stake = Stake(db, "other", 150000000000, kNow - kHour);
    Commit(db);

    ASSERT_EQ(IsQualifiedToUnstake("staker", old_stake, amount), 0);
    EXPECT_EQ(amount, 150000000000u);
    // Cleared after the one success, so the check for 0 further down shows that no refused call
    // wrote an amount.
    amount = 0;
    EXPECT_EQ(IsQualifiedToUnstake("staker", young_stake, amount), -5);
    EXPECT_NE(LogText().find("The staked utxo is not more than 30 days"), std::string::npos);
    // A transaction that cannot be read shares -5 with one that is too young: the age check
    // answers false for both.
    EXPECT_EQ(IsQualifiedToUnstake("staker", missing, amount), -5);
    EXPECT_EQ(IsQualifiedToUnstake("staker", empty_stake, amount), -8);
    EXPECT_EQ(IsQualifiedToUnstake("staker", other_stake, amount), -4);
    EXPECT_EQ(IsQualifiedToUnstake("nobody", old_stake, amount), -2);
    EXPECT_EQ(IsQualifiedToUnstake("lonely", old_stake, amount), -3);
    EXPECT_EQ(amount, 0u);

    // One second later the young stake is 59 + 1 = 60 seconds old and passes, so the limit itself
    // is included.
    SetNow(kNow + 1 * kSecond);
    EXPECT_TRUE(IsMoreThan30DaysForUnstake(young_stake));  // exactly 60 s
    EXPECT_FALSE(IsMoreThan30DaysForUnstake(missing));
}

class InvestRules : public PoolStateTest {
protected:
    void SetUp() override
    {
        ChainStateTest::SetUp();
        DBReadWriter db;
        // The node has a valid stake from the start, so a refusal in these tests comes from the
        // one condition being varied.
        Stake(db, "node", 100000000000, kNow - kHour);
        Commit(db);
    }
};

TEST_F(InvestRules, AmountInvestorAndNode)
{
    // 3500000000 is the smallest accepted amount, 35 coins at 100000000 units each; one unit less
    // gives -2.
    EXPECT_EQ(CheckInvestQualification("new", "node", 3500000000), 0);
    EXPECT_EQ(CheckInvestQualification("new", "node", 3499999999), -2);
    EXPECT_EQ(CheckInvestQualification("new", "unstaked", 3500000000), -3);
    DBReadWriter db;
    // An investor holds one investment at a time: having one at another node is enough for -1.
    Invest(db, "old", "elsewhere", 3500000000, kNow - kDay);
    Commit(db);
    EXPECT_EQ(CheckInvestQualification("old", "node", 3500000000), -1);
}

TEST_F(InvestRules, InvestorCountLimit)
{
    {
        DBReadWriter db;
        // With 998 investors the newcomer is number 999 and is accepted. One more stored investor
        // makes the newcomer number 1000, refused with -5.
        for (int i = 0; i < 998; ++i) Invest(db, "investor-" + std::to_string(i), "node", 3500000000, kNow - kDay);
        Commit(db);
    }
    EXPECT_EQ(CheckInvestQualification("new", "node", 3500000000), 0);
    {
        DBReadWriter db;
        Invest(db, "investor-998", "node", 3500000000, kNow - kDay);
        Commit(db);
    }
    EXPECT_EQ(CheckInvestQualification("new", "node", 3500000000), -5);
}

TEST_F(InvestRules, TotalPerNodeLimit)
{
    {
        DBReadWriter db;
        Invest(db, "a", "node", 4000000000000, kNow - kDay);
        Invest(db, "b", "node", 2000000000000, kNow - kDay);
        Commit(db);
    }
    // The node already holds 6000000000000 units. Adding 500000000000 reaches exactly 65000 coins
    // and passes; one unit more is refused.
    EXPECT_EQ(CheckInvestQualification("new", "node", 500000000000), 0);
    EXPECT_EQ(CheckInvestQualification("new", "node", 500000000001), -9);
    EXPECT_NE(LogText().find("The total amount invested in a single node will be more than 65000!"),
              std::string::npos);
    {
        DBReadWriter db;
        // Lists an investor whose investment is not stored. The node's total can then not be added
        // up, so even a small amount that would fit is refused with -7.
        ASSERT_EQ(db.SetBonusAddrInvestAddrUtxoByBonusAddr("node", "c", std::string(64, 'b')), DB_SUCCESS);
        ASSERT_EQ(db.SetInvestAddrByBonusAddr("node", "c"), DB_SUCCESS);
        Commit(db);
    }
    EXPECT_EQ(CheckInvestQualification("new", "node", 3500000000), -7);
}

class DisinvestRules : public PoolStateTest {
protected:
    void SetUp() override
    {
        ChainStateTest::SetUp();
        SetNow(kNow);
    }
    // The defaults name the pair that holds the investments, so most checks vary the hash alone
    // and the last two vary the node.
    static int Check(const std::string& hash, uint64_t& amount, const std::string& investor = "inv",
                     const std::string& node = "node")
    {
        return IsQualifiedToDisinvest(investor, node, hash, amount);
    }
};

TEST_F(DisinvestRules, InvestmentAgeListingAndContent)
{
    uint64_t amount = 0;
    EXPECT_EQ(Check(std::string(64, '0'), amount), -1);

    DBReadWriter db;
    const std::string old_invest = Invest(db, "inv", "node", 5000000000, kNow - 61 * kSecond);
    const std::string young_invest = Invest(db, "inv", "node", 5000000000, kNow - 59 * kSecond);
    const std::string missing = std::string(64, 'a');
    // Listed but not stored. Here that has its own code, -6, unlike unstaking, where it shares -5
    // with a young stake.
    ASSERT_EQ(db.SetBonusAddrInvestAddrUtxoByBonusAddr("node", "inv", missing), DB_SUCCESS);
    // Indexed under the node, but its data names another bonus address.
    const std::string foreign = Store(db, InvestTx(kNow - kHour, 5000000000, "elsewhere"));
    ASSERT_EQ(db.SetBonusAddrInvestAddrUtxoByBonusAddr("node", "inv", foreign), DB_SUCCESS);
    CTransaction zero = InvestTx(kNow - kHour, 0, "node");
    const std::string zero_invest = Store(db, zero);
    ASSERT_EQ(db.SetBonusAddrInvestAddrUtxoByBonusAddr("node", "inv", zero_invest), DB_SUCCESS);
    CTransaction broken = InvestTx(kNow - kHour, 5000000000, "node");
    // Valid JSON without the investment's fields, set before Store so that the listed hash belongs
    // to the changed transaction.
    broken.set_data("{}");
    const std::string broken_invest = Store(db, broken);
    ASSERT_EQ(db.SetBonusAddrInvestAddrUtxoByBonusAddr("node", "inv", broken_invest), DB_SUCCESS);
    // Ties the investor to a node without listing any investment there: -3, where a node the
    // investor has no tie to gives -2.
    ASSERT_EQ(db.SetBonusAddrByInvestAddr("inv", "other-node"), DB_SUCCESS);
    Commit(db);

    ASSERT_EQ(Check(old_invest, amount), 0);
    EXPECT_EQ(amount, 5000000000u);
    amount = 0;
    EXPECT_EQ(Check(young_invest, amount), -5);
    EXPECT_EQ(Check(missing, amount), -6);
    EXPECT_NE(LogText().find("Invest tx not found!"), std::string::npos);
    EXPECT_EQ(Check(foreign, amount), -8);
    EXPECT_EQ(Check(zero_invest, amount), -9);
    EXPECT_EQ(Check(broken_invest, amount), -10);
    EXPECT_EQ(Check(std::string(64, 'c'), amount), -4);
    EXPECT_EQ(Check(old_invest, amount, "inv", "unknown-node"), -2);
    EXPECT_EQ(Check(old_invest, amount, "inv", "other-node"), -3);
    EXPECT_EQ(amount, 0u);
}

class BonusClaimRules : public PoolStateTest {
protected:
    void SetUp() override
    {
        ChainStateTest::SetUp();
        SetNow(kNow);
        // A real key pair is needed: claims are stored under the public key, while the rule is
        // asked with the address derived from it.
        node_ = Account();
        DBReadWriter db;
        Invest(db, "big-investor", node_.GetBase58(), 1000000000000, kNow - 2 * kDay);
        Stake(db, node_.GetBase58(), 100000000000, kNow - 3 * kDay);
        // Enough investment but no stake, so the claim of this node fails on the stake alone.
        Invest(db, "big-investor-2", "unstaked-node", 1000000000000, kNow - 2 * kDay);
        Commit(db);
    }
    Account node_;
};

TEST_F(BonusClaimRules, ClaimWindow)
{
    const std::string me = node_.GetBase58();
    const uint64_t before_one = kDay2023 + kHour - kSecond;  // 00:59:59
    // The flag switches the lower bound on: one second before 01:00 is refused with true and
    // accepted with false. The upper bound, ten seconds past the clock, holds for both, with -1 or
    // -2 as its code.
    EXPECT_EQ(CheckBonusQualification(me, before_one, true), -1);
    EXPECT_EQ(CheckBonusQualification(me, before_one, false), 0);
    EXPECT_EQ(CheckBonusQualification(me, kDay2023 + kHour, true), 0);
    EXPECT_EQ(CheckBonusQualification(me, kNow + 10 * kSecond, true), 0);
    EXPECT_EQ(CheckBonusQualification(me, kNow + 10 * kSecond + 1, true), -1);
    EXPECT_EQ(CheckBonusQualification(me, kNow + 10 * kSecond + 1, false), -2);
    // Late in the day the window is still today's.
    SetNow(kDay2023 + kDay - 1);
    EXPECT_EQ(CheckBonusQualification(me, kDay2023 + kHour, true), 0);
}

TEST_F(BonusClaimRules, OneClaimPerDayAndQualifiedNodesOnly)
{
    const std::string me = node_.GetBase58();
    {
        DBReadWriter db;
        // Neither another account's claim of today nor the node's own claim of yesterday uses up
        // today's claim.
        Claim(db, Account().GetPubStr(), kNow - kHour, 100);
        Claim(db, node_.GetPubStr(), kNow - kDay, 100);  // yesterday's claim
        Commit(db);
    }
    EXPECT_EQ(CheckBonusQualification(me, kNow, true), 0);
    {
        DBReadWriter db;
        Claim(db, node_.GetPubStr(), kNow - kHour, 100);
        Commit(db);
    }
    EXPECT_EQ(CheckBonusQualification(me, kNow, true), -6);

    // Invested in but not staked; staked but not invested in.
    EXPECT_EQ(CheckBonusQualification("unstaked-node", kNow, true), -8);
    EXPECT_EQ(CheckBonusQualification("nobody", kNow, true), -7);
}

TEST_F(BonusClaimRules, MissingClaimIsFetched)
{
    const std::string hash = std::string(64, 'd');
    {
        DBReadWriter db;
        // The day's claim list names a transaction that is not stored. It might be this node's own
        // claim, so the rule refuses with -4 and asks for the hash through the shared BlockHelper.
        ASSERT_EQ(db.SetBonusUtxoByPeriod(MagicSingleton<TimeUtil>::GetInstance()->getPeriod(kNow), hash), DB_SUCCESS);
        Commit(db);
    }
    EXPECT_EQ(CheckBonusQualification(node_.GetBase58(), kNow, true), -4);
    auto helper = MagicSingleton<BlockHelper>::GetInstance();
    ASSERT_EQ(BlockHelperProbe::MissingUtxos(*helper), 1u);
    EXPECT_EQ(BlockHelperProbe::TopMissingUtxo(*helper), hash);
}

class BonusAddrTotal : public PoolStateTest {};

TEST_F(BonusAddrTotal, NeedsTenThousandCoins)
{
    {
        DBReadWriter db;
        // One unit short of 1000000000000, which is 10000 coins. The single unit from a second
        // investor closes the gap, so the sum over investors is what counts.
        Invest(db, "a", "node", 999999999999, kNow - kDay);
        Commit(db);
    }
    EXPECT_EQ(VerifyBonusAddr("node"), -99);
    EXPECT_EQ(VerifyBonusAddr("nobody"), -99);
    {
        DBReadWriter db;
        Invest(db, "b", "node", 1, kNow - kDay);
        Commit(db);
    }
    EXPECT_EQ(VerifyBonusAddr("node"), 0);
}

class InvestmentShares : public PoolStateTest {
protected:
    // Fills a map from investor to amount and duration for one node; tests move only the time of
    // asking.
    static int Shares(std::map<std::string, std::pair<uint64_t, uint64_t>>& out, uint64_t now = kNow)
    {
        return GetInvestmentAmountAndDuration("node", now, kDay2023, out);
    }
};

TEST_F(InvestmentShares, OnlyInvestmentsOlderThanADayCount)
{
    std::map<std::string, std::pair<uint64_t, uint64_t>> out;
    EXPECT_EQ(Shares(out), -1);
    {
        DBReadWriter db;
        Invest(db, "young", "node", 7000000000, kNow - 23 * kHour);
        Commit(db);
    }
    // An investment of 23 hours gives -7 while it is the only one. Beside an older one it is just
    // left out of the result.
    EXPECT_EQ(Shares(out), -7);
    EXPECT_NE(LogText().find("Investment time is less than 24 hours, waiting time:23"), std::string::npos);
    {
        DBReadWriter db;
        Invest(db, "old", "node", 5000000000, kNow - 25 * kHour);
        Commit(db);
    }
    ASSERT_EQ(Shares(out), 0);
    EXPECT_EQ(out, (std::map<std::string, std::pair<uint64_t, uint64_t>>{{"old", {5000000000, 0}}}));
    // An investment of the time itself or later is refused.
    EXPECT_EQ(Shares(out, kNow - 23 * kHour), -6);
}

TEST_F(InvestmentShares, EachInvestorHoldsExactlyOneStoredInvestment)
{
    std::map<std::string, std::pair<uint64_t, uint64_t>> out;
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetInvestAddrByBonusAddr("node", "listed"), DB_SUCCESS);
        Commit(db);
    }
    // The steps add one record at a time: an investor without any investment gives -2, and one
    // listed hash that is not stored gives -4.
    EXPECT_EQ(Shares(out), -2);
    {
        DBReadWriter db;
        ASSERT_EQ(db.SetBonusAddrInvestAddrUtxoByBonusAddr("node", "listed", std::string(64, 'e')), DB_SUCCESS);
        Commit(db);
    }
    EXPECT_EQ(Shares(out), -4);
    {
        DBReadWriter db;
        Invest(db, "listed", "node", 5000000000, kNow - 2 * kDay);
        Commit(db);
    }
    // Two hashes are now listed, the unreadable one among them. The answer is -3 and not -4, so
    // the count is checked before any transaction is read.
    EXPECT_EQ(Shares(out), -3);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace chainstate
