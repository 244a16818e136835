// BounsAddrCache: totals recomputed from committed investments, failures
// that keep the entry dirty, and marks made by batches before they commit.
#include <chrono>
#include <thread>

#include "common/magic_singleton.h"
#include "db/cache.h"
#include "tests/db/db_test_util.h"
#include "tests/harness/wait.h"
#include "transaction.pb.h"

using dbtest::DbTest;

namespace {
std::string InvestTx(const std::string& hash, std::vector<std::pair<std::string, int64_t>> outs) {
    CTransaction tx;
    tx.set_hash(hash);
    for (const auto& [addr, value] : outs) {
        auto* out = tx.mutable_utxo()->add_vout();
        out->set_addr(addr);
        out->set_value(value);
    }
    return tx.SerializeAsString();
}

std::shared_ptr<BounsAddrCache> Cache() { return MagicSingleton<BounsAddrCache>::GetInstance(); }

int Amount(const std::string& addr, uint64_t& amount) { return Cache()->get_amount(addr, amount); }

// Writes one investment of `value` by `investor` in `bonus` into a batch.
void StageInvestment(DBReadWriter& batch, const std::string& bonus,
                     const std::string& investor, const std::string& hash, int64_t value) {
    ASSERT_EQ(batch.SetTransactionByHash(
                  hash, InvestTx(hash, {{"1Change", 5}, {"VirtualInvest", value}, {"VirtualBurnGas", 1}})),
              DB_SUCCESS);
    ASSERT_EQ(batch.SetInvestAddrByBonusAddr(bonus, investor), DB_SUCCESS);
    ASSERT_EQ(batch.SetBonusAddrInvestAddrUtxoByBonusAddr(bonus, investor, hash), DB_SUCCESS);
}
}  // namespace

class CacheTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        OpenStore();
    }
    // One committed investment.
    void Invest(const std::string& bonus, const std::string& investor, const std::string& hash,
                int64_t value) {
        DBReadWriter batch;
        StageInvestment(batch, bonus, investor, hash, value);
        ASSERT_EQ(batch.TransactionCommit(), DB_SUCCESS);
    }
    // Writes behind the cache's back (no mark), to see whether it reads.
    void RawInvestorList(const std::string& bonus, const std::string& list) {
        DBReadWriter batch;
        ASSERT_EQ(batch.WriteData("bonusaddr2investaddr_" + bonus, list), DB_SUCCESS);
        ASSERT_EQ(batch.TransactionCommit(), DB_SUCCESS);
    }
};

TEST_F(CacheTest, SumsTheFirstInvestOutputOfEveryLiveInvestment) {
    Invest("1Node", "1Inv1", "t1", 600000000000);
    Invest("1Node", "1Inv2", "t2", 400000000000);
    {
        // Paying "VirtualInvest" twice counts the first output only; an
        // investor without an invest list adds nothing.
        DBReadWriter batch;
        ASSERT_EQ(batch.SetTransactionByHash(
                      "t3", InvestTx("t3", {{"VirtualInvest", 7}, {"VirtualInvest", 1000}})),
                  DB_SUCCESS);
        ASSERT_EQ(batch.SetBonusAddrInvestAddrUtxoByBonusAddr("1Node", "1Inv1", "t3"), DB_SUCCESS);
        ASSERT_EQ(batch.SetInvestAddrByBonusAddr("1Node", "1NoList"), DB_SUCCESS);
        ASSERT_EQ(batch.TransactionCommit(), DB_SUCCESS);
    }
    uint64_t amount = 0;
    EXPECT_EQ(Amount("1Node", amount), 0);
    EXPECT_EQ(amount, 1000000000007u);

    // A fresh address with no investments: 0, and then answered from memory.
    EXPECT_EQ(Amount("1Empty", amount), 0);
    EXPECT_EQ(amount, 0u);
    RawInvestorList("1Empty", "1Inv1");
    EXPECT_EQ(Amount("1Empty", amount), 0);
    EXPECT_EQ(amount, 0u) << "a clean entry does not read the store";
}

TEST_F(CacheTest, FailuresKeepTheEntryDirty) {
    uint64_t amount = 123;
    {
        DBReadWriter batch;
        ASSERT_EQ(batch.SetInvestAddrByBonusAddr("1Node", "1Inv"), DB_SUCCESS);
        ASSERT_EQ(batch.SetBonusAddrInvestAddrUtxoByBonusAddr("1Node", "1Inv", "missing"), DB_SUCCESS);
        ASSERT_EQ(batch.SetBonusAddrInvestAddrUtxoByBonusAddr("1Bad", "1Inv", "garbage"), DB_SUCCESS);
        ASSERT_EQ(batch.SetInvestAddrByBonusAddr("1Bad", "1Inv"), DB_SUCCESS);
        ASSERT_EQ(batch.SetTransactionByHash("garbage", "\xff\xff\xff"), DB_SUCCESS);
        ASSERT_EQ(batch.TransactionCommit(), DB_SUCCESS);
    }
    EXPECT_EQ(Amount("1Node", amount), -3);
    EXPECT_EQ(Amount("1Bad", amount), -4);
    EXPECT_EQ(amount, 123u) << "the output is untouched on failure";

    // Once the record exists the next request reads again.
    {
        DBReadWriter batch;
        ASSERT_EQ(batch.SetTransactionByHash("missing", InvestTx("missing", {{"VirtualInvest", 9}})),
                  DB_SUCCESS);
        ASSERT_EQ(batch.TransactionCommit(), DB_SUCCESS);
    }
    EXPECT_EQ(Amount("1Node", amount), 0);
    EXPECT_EQ(amount, 9u);
}

TEST_F(CacheTest, NegativeOrOverflowingInvestmentIsAReadError) {
    Invest("1Neg", "1Inv", "tn1", 100);
    Invest("1Neg", "1Inv2", "tn2", -1);
    Invest("1Big", "1Inv", "tb1", INT64_MAX);
    Invest("1Big", "1Inv2", "tb2", INT64_MAX);
    Invest("1Big", "1Inv3", "tb3", 2);
    uint64_t amount = 7;
    EXPECT_EQ(Amount("1Neg", amount), -4);
    EXPECT_EQ(Amount("1Big", amount), -4);
    EXPECT_EQ(amount, 7u);
}

// Past its bound the cache drops what it can read again, but never an
// entry an open batch holds: dropped, it would come back clean while the
// batch's change is still to come.
TEST_F(CacheTest, StaysBoundedAndKeepsEntriesHeldByABatch) {
    BounsAddrCache cache(4);
    uint64_t amount = 0;
    Invest("1Held", "1Inv", "th1", 10);
    cache.hold_dirty("1Held");
    ASSERT_EQ(cache.get_amount("1Held", amount), 0);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(cache.get_amount("1Other" + std::to_string(i), amount), 0);
        EXPECT_LE(cache.size(), 4u);
    }
    ASSERT_EQ(cache.get_amount("1Held", amount), 0);
    Invest("1Held", "1Inv", "th2", 5);
    ASSERT_EQ(cache.get_amount("1Held", amount), 0);
    EXPECT_EQ(amount, 15u) << "the held entry stayed dirty";
    cache.release_dirty("1Held");
}

TEST_F(CacheTest, CommittedChangeIsReadAgainOtherAddressesStayCached) {
    Invest("1NodeA", "1Inv", "ta1", 100);
    Invest("1NodeB", "1Inv", "tb1", 200);
    uint64_t a = 0, b = 0;
    ASSERT_EQ(Amount("1NodeA", a), 0);
    ASSERT_EQ(Amount("1NodeB", b), 0);
    ASSERT_EQ(a, 100u);
    ASSERT_EQ(b, 200u);

    RawInvestorList("1NodeB", "1Nobody");  // unseen unless B is recomputed
    Invest("1NodeA", "1Inv", "ta2", 50);
    EXPECT_EQ(Amount("1NodeA", a), 0);
    EXPECT_EQ(a, 150u);
    EXPECT_EQ(Amount("1NodeB", b), 0);
    EXPECT_EQ(b, 200u) << "B was not marked, so it is answered from memory";

    // Removing the investment marks the address as well.
    {
        DBReadWriter batch;
        ASSERT_EQ(batch.RemoveBonusAddrInvestAddrUtxoByBonusAddr("1NodeA", "1Inv", "ta1"), DB_SUCCESS);
        ASSERT_EQ(batch.TransactionCommit(), DB_SUCCESS);
    }
    EXPECT_EQ(Amount("1NodeA", a), 0);
    EXPECT_EQ(a, 50u);
}

TEST_F(CacheTest, RolledBackBatchStillCausesOneRecomputation) {
    Invest("1Node", "1Inv", "t1", 100);
    uint64_t amount = 0;
    ASSERT_EQ(Amount("1Node", amount), 0);
    {
        DBReadWriter batch;
        StageInvestment(batch, "1Node", "1Inv", "t2", 1);
    }
    // The rolled-back batch's mark makes the next request read the store
    // (here changed behind the cache's back), and only the next one.
    RawInvestorList("1Node", "1Inv_1Other");
    {
        DBReadWriter batch;
        ASSERT_EQ(batch.WriteData("txhs2txraw_t9", InvestTx("t9", {{"VirtualInvest", 1000}})), DB_SUCCESS);
        ASSERT_EQ(batch.WriteData("invest_nodeaddr2investaddrutxo_1Node_1Other", "t9"), DB_SUCCESS);
        ASSERT_EQ(batch.TransactionCommit(), DB_SUCCESS);
    }
    EXPECT_EQ(Amount("1Node", amount), 0);
    EXPECT_EQ(amount, 1100u);
    RawInvestorList("1Node", "1Inv");
    EXPECT_EQ(Amount("1Node", amount), 0);
    EXPECT_EQ(amount, 1100u);
}

// A request that recomputes while a batch has marked the address but not
// yet committed reads the old committed total; it must not leave the entry
// clean, or the committed change would stay invisible until the next mark.
TEST_F(CacheTest, RecomputationBetweenMarkAndCommitDoesNotHideTheChange) {
    Invest("1Node", "1Inv", "t1", 100);
    uint64_t amount = 0;
    ASSERT_EQ(Amount("1Node", amount), 0);

    DBReadWriter batch;
    StageInvestment(batch, "1Node", "1Inv", "t2", 25);

    EXPECT_EQ(Amount("1Node", amount), 0);
    EXPECT_EQ(amount, 100u) << "the uncommitted investment is not counted";
    EXPECT_EQ(Amount("1Node", amount), 0);
    EXPECT_EQ(amount, 100u);

    ASSERT_EQ(batch.TransactionCommit(), DB_SUCCESS);
    EXPECT_EQ(Amount("1Node", amount), 0);
    EXPECT_EQ(amount, 125u);
}

// A recomputation that read the store before a commit must not overwrite
// the total of a request that started after the commit and leave it
// clean. The first recomputation is stalled inside its first table read.
class CacheRaceTest : public DbTest {
protected:
    void TearDown() override {
        DbTest::TearDown();  // closes the store before its file system goes
        env_.reset();
    }
    std::unique_ptr<rocksdb::Env> env_;
};

TEST_F(CacheRaceTest, SlowRecomputationDoesNotOverwriteALaterTotal) {
    auto fs = std::make_shared<dbtest::FailingFileSystem>(rocksdb::FileSystem::Default());
    env_ = rocksdb::NewCompositeEnv(fs);
    MagicSingleton<RocksDB>::GetInstance()->SetEnv(env_.get());
    ASSERT_TRUE(DBInit(StorePath()));
    {
        DBReadWriter batch;
        StageInvestment(batch, "1Node", "1Inv", "t1", 100);
        ASSERT_EQ(batch.TransactionCommit(), DB_SUCCESS);
    }
    ASSERT_TRUE(MagicSingleton<RocksDB>::GetInstance()->GetDB()->Flush(rocksdb::FlushOptions()).ok());

    // The slow request's read is held until the later total is stored,
    // however long that takes.
    fs->pause_next_read = true;
    uint64_t slow_amount = 0;
    std::thread slow([&] { Amount("1Node", slow_amount); });
    if (!zavtest::WaitUntil([&] { return fs->read_paused.load(); }, std::chrono::milliseconds(1))) {
        fs->release_read = true;
        slow.join();
        FAIL() << "the slow request never read";
    }

    {
        DBReadWriter batch;
        StageInvestment(batch, "1Node", "1Inv2", "t2", 25);
        ASSERT_EQ(batch.TransactionCommit(), DB_SUCCESS);
    }
    uint64_t amount = 0;
    EXPECT_EQ(Amount("1Node", amount), 0);
    EXPECT_EQ(amount, 125u);
    fs->release_read = true;
    slow.join();
    EXPECT_EQ(Amount("1Node", amount), 0);
    EXPECT_EQ(amount, 125u) << "the stale total of the slow request was kept";
}
