/*
 * Builds the per-test environment and writes the chain records that the rule tests read. The
 * transaction builders only fill a message; Store numbers, hashes and saves it, and the stake,
 * investment and claim helpers then enter the returned hash in the indexes. These helpers write
 * into the caller's batch, so the caller has to commit before a rule can be expected to see the
 * records, while StoreBlock opens and commits a batch of its own.
 */
#include "tests/ca/rules/chain_state.h"

#include <atomic>

#include "ca/rules/chain_rules.h"
#include "ca/rules/clock.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/cache.h"
#include "utils/clock/time_util.h"

namespace chainstate {

// Counts occurrences that do not overlap: "aa" is found twice in "aaaa". The search moves on by
// the length of what, which therefore must not be empty.
size_t ChainStateTest::Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

void ChainStateTest::SetUp()
{
    dir_ = std::make_unique<ScratchDir>();
    log_ = std::make_unique<rulestest::CapturedLog>();
    store_ = std::make_unique<rulestest::ScratchStore>();
}

void ChainStateTest::TearDown()
{
    // Undoes the setup in reverse: the store goes before the log and the directory it was opened
    // under. The clock override and the address cache are shared by the whole process, so they are
    // reset here, or the next test would start with this one's time and cached entries.
    ca_clock::SetForTest({});
    store_.reset();
    MagicSingleton<BounsAddrCache>::DesInstance();
    log_.reset();
    dir_.reset();
}

void ChainStateTest::SetNow(uint64_t now)
{
    ca_clock::SetForTest([now] { return now; });
}

std::string ChainStateTest::Store(DBReadWriter& db, CTransaction tx)
{
    static std::atomic<uint32_t> serial{0};
    // The hash is taken last, after n and type have their final values. The counter runs on across
    // the tests of a process, so a hash depends on what ran before; use the returned one and do
    // not write it into an expectation.
    tx.set_n(serial++);  // distinct hashes for otherwise equal fixtures
    tx.set_type(global::ca::kTransactionType);
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    EXPECT_EQ(db.SetTransactionByHash(tx.hash(), tx.SerializeAsString()), DB_SUCCESS);
    return tx.hash();
}

CTransaction ChainStateTest::StakeTx(uint64_t time, int64_t amount, const std::string& stake_type)
{
    CTransaction tx;
    tx.set_time(time);
    tx.set_txtype(global::ca::kTxTypeStake);
    // The amount stands both in the JSON and in the output value, and the two must agree. For 5
    // and "Net" the text is {"TxInfo":{"StakeAmount":5,"StakeType":"Net"}}. Nothing is escaped, so
    // stake_type must not contain quotes or backslashes.
    tx.set_data(R"({"TxInfo":{"StakeAmount":)" + std::to_string(amount) + R"(,"StakeType":")" + stake_type +
                R"("}})");
    auto* out = tx.mutable_utxo()->add_vout();
    out->set_addr(global::ca::kVirtualStakeAddr);
    out->set_value(amount);
    return tx;
}

CTransaction ChainStateTest::InvestTx(uint64_t time, int64_t amount, const std::string& bonus_addr)
{
    CTransaction tx;
    tx.set_time(time);
    tx.set_txtype(global::ca::kTxTypeInvest);
    tx.set_data(R"({"TxInfo":{"BonusAddr":")" + bonus_addr + R"(","InvestAmount":)" + std::to_string(amount) +
                R"(,"InvestType":"Normal"}})");
    auto* out = tx.mutable_utxo()->add_vout();
    out->set_addr(global::ca::kVirtualInvestAddr);
    out->set_value(amount);
    return tx;
}

std::string ChainStateTest::Stake(DBReadWriter& db, const std::string& addr, int64_t amount, uint64_t time,
                                  const std::string& stake_type)
{
    const std::string hash = Store(db, StakeTx(time, amount, stake_type));
    EXPECT_EQ(db.SetStakeAddresses(addr), DB_SUCCESS);
    EXPECT_EQ(db.SetStakeAddressUtxo(addr, hash), DB_SUCCESS);
    return hash;
}

std::string ChainStateTest::Invest(DBReadWriter& db, const std::string& investor, const std::string& bonus_addr,
                                   int64_t amount, uint64_t time)
{
    // The hash has to exist before the indexes can name it. The link is written from node to
    // investor and from investor to node, and the hash is filed under the pair. Neither the
    // chain's investment total nor a daily list changes; tests that need those write them
    // separately.
    const std::string hash = Store(db, InvestTx(time, amount, bonus_addr));
    EXPECT_EQ(db.SetBonusAddr(bonus_addr), DB_SUCCESS);
    EXPECT_EQ(db.SetInvestAddrByBonusAddr(bonus_addr, investor), DB_SUCCESS);
    EXPECT_EQ(db.SetBonusAddrByInvestAddr(investor, bonus_addr), DB_SUCCESS);
    EXPECT_EQ(db.SetBonusAddrInvestAddrUtxoByBonusAddr(bonus_addr, investor, hash), DB_SUCCESS);
    return hash;
}

std::string ChainStateTest::Claim(DBReadWriter& db, const std::string& claimer_pub, uint64_t time,
                                  uint64_t bonus_amount)
{
    CTransaction tx;
    tx.set_time(time);
    tx.set_txtype(global::ca::kTxTypeBonus);
    tx.set_data(R"({"TxInfo":{"BonusAmount":)" + std::to_string(bonus_amount) + "}}");
    tx.mutable_utxo()->add_vin()->mutable_vinsign()->set_pub(claimer_pub);
    const std::string hash = Store(db, tx);
    // The day comes from the claim's own time and not from the test clock, so a claim can be
    // placed on an earlier day.
    EXPECT_EQ(db.SetBonusUtxoByPeriod(MagicSingleton<TimeUtil>::GetInstance()->getPeriod(time), hash), DB_SUCCESS);
    return hash;
}

void ChainStateTest::SignedNormallyYesterday(DBReadWriter& db, const std::string& bonus_addr, uint64_t now)
{
    const uint64_t period = MagicSingleton<TimeUtil>::GetInstance()->getPeriod(now) - 1;
    EXPECT_EQ(db.SetSignAddrByPeriod(period, bonus_addr), DB_SUCCESS);
    EXPECT_EQ(db.SetSignNumberByPeriod(period, bonus_addr, 30), DB_SUCCESS);
    EXPECT_EQ(db.SetSignAddrByPeriod(period, "peer"), DB_SUCCESS);
    EXPECT_EQ(db.SetSignNumberByPeriod(period, "peer", 1), DB_SUCCESS);
    EXPECT_EQ(db.SetBlockNumberByPeriod(period, 2), DB_SUCCESS);
}

void ChainStateTest::BonusTotals(DBReadWriter& db, uint64_t invested, uint64_t circulation, uint64_t burnt)
{
    EXPECT_EQ(db.SetTotalInvestAmount(invested), DB_SUCCESS);
    EXPECT_EQ(db.SetTotalCirculation(circulation), DB_SUCCESS);
    EXPECT_EQ(db.SetDM(burnt), DB_SUCCESS);
}

void ChainStateTest::StoreBlock(uint64_t height, uint64_t time, const std::string& tag)
{
    CBlock block;
    block.set_height(height);
    block.set_time(time);
    // The tag only varies the hash input; it is no link to a real previous block. The hash is
    // computed after the other fields are set, because it is derived from them.
    block.set_prevhash(tag);
    block.set_hash(ca_algorithm::CalcBlockHash(block));
    DBReadWriter db;
    ASSERT_EQ(db.SetBlockHashByBlockHeight(height, block.hash(), true), DB_SUCCESS);
    ASSERT_EQ(db.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
    // The top becomes this height even if a higher block was stored before, so the order of calls
    // matters.
    ASSERT_EQ(db.SetBlockTop(height), DB_SUCCESS);
    Commit(db);
}

}  // namespace chainstate
