// The engine layer: guards, reads inside and outside a transaction, lock
// waits, merge lists and the transaction's life cycle.
#include <chrono>

#include "common/magic_singleton.h"
#include "tests/db/db_test_util.h"

using dbtest::DbTest;
using dbtest::RawGet;

namespace {
std::shared_ptr<RocksDB> Store() { return MagicSingleton<RocksDB>::GetInstance(); }
}  // namespace

// The base fixture makes a new directory for each test, so every test starts on an empty store and
// can reuse key names.
class LayerTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        OpenStore();
    }
};

TEST_F(LayerTest, MergeListWalkThroughStoresExactlyTheListedValues) {
    RocksDBReadWriter txn(Store(), "");
    ASSERT_TRUE(txn.TransactionInit());
    rocksdb::Status st;
    const std::string key = "list_key";
    // Reads through the open transaction, as nothing is committed yet. It uses a status of its own
    // so that st keeps the result of the last merge or remove, which is checked after the loop.
    auto stored = [&] {
        std::string value;
        rocksdb::Status s;
        return txn.ReadData(key, value, s) ? value : std::string("<absent>");
    };
    struct Step {
        bool merge;
        const char* item;
        bool front;
        const char* expected;
    };
    // The steps build on each other. The first item is stored bare as "a"; adding "b" switches to
    // the list form "a_b_", where each item is followed by an underscore. Merging "b" again
    // changes nothing, and "c" with front set goes before the others. Removing the absent "x"
    // leaves the list alone, and removing the last item removes the key itself.
    const Step steps[] = {
        {true, "a", false, "a"},         {true, "b", false, "a_b_"},
        {true, "b", false, "a_b_"},      {true, "c", true, "c_a_b_"},
        {false, "a", false, "c_b_"},     {false, "x", false, "c_b_"},
        {false, "c", false, "b_"},       {false, "b", false, "<absent>"},
        {false, "b", false, "<absent>"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.merge ? "merge " : "remove ") + step.item);
        bool ok = step.merge ? txn.MergeValue(key, step.item, st, step.front)
                             : txn.RemoveMergeValue(key, step.item, st);
        EXPECT_TRUE(ok);
        EXPECT_EQ(stored(), step.expected);
    }
    // The last remove found nothing: true with a NotFound status.
    EXPECT_TRUE(st.IsNotFound());

    // A bare single item is rewritten in the list form by a merge of the
    // same item and by a remove of an absent one.
    ASSERT_TRUE(txn.MergeValue("bare1", "a", st));
    ASSERT_TRUE(txn.MergeValue("bare1", "a", st));
    ASSERT_TRUE(txn.MergeValue("bare2", "a", st));
    ASSERT_TRUE(txn.RemoveMergeValue("bare2", "x", st));
    // RawGet goes past the transaction and sees committed data only, so the commit has to come
    // first.
    ASSERT_TRUE(txn.TransactionCommit(st));
    std::string value;
    EXPECT_TRUE(RawGet("bare1", value));
    EXPECT_EQ(value, "a_");
    EXPECT_TRUE(RawGet("bare2", value));
    EXPECT_EQ(value, "a_");
    EXPECT_FALSE(RawGet(key, value)) << "an emptied list deletes its key";
}

TEST_F(LayerTest, GuardsRefuseWithAbortedBeforeTheEngine) {
    RocksDBReadWriter txn(Store(), "");
    rocksdb::Status st;
    std::string value;
    EXPECT_FALSE(txn.WriteData("k", "v", st));
    EXPECT_TRUE(st.IsAborted()) << "no transaction is open yet";

    ASSERT_TRUE(txn.TransactionInit());
    EXPECT_FALSE(txn.ReadData("", value, st));
    EXPECT_TRUE(st.IsAborted());
    EXPECT_FALSE(txn.ReadForUpdate("", value, st));
    EXPECT_FALSE(txn.DeleteData("", st));
    EXPECT_FALSE(txn.WriteData("k", "", st));
    EXPECT_TRUE(st.IsAborted());
    EXPECT_FALSE(txn.MergeValue("k", "", st));
    EXPECT_FALSE(txn.RemoveMergeValue("k", "", st));
    std::vector<std::string> values;
    std::vector<rocksdb::Status> statuses;
    // With no keys there is no key to attach a status to, so the refusal is reported as one single
    // Aborted entry.
    EXPECT_FALSE(txn.MultiReadData({}, values, statuses));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(statuses[0].IsAborted());

    RocksDBReader reader(Store());
    EXPECT_FALSE(reader.ReadData("", value, st));
    EXPECT_TRUE(st.IsAborted());
    // Cleared so that the size check below does not count the entry left by the transaction's
    // call.
    statuses.clear();
    EXPECT_FALSE(reader.MultiReadData({}, values, statuses));
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(statuses[0].IsAborted());

    // Missing keys: NotFound, logged at trace level only.
    EXPECT_FALSE(reader.ReadData("missing", value, st));
    EXPECT_TRUE(st.IsNotFound());

    ASSERT_TRUE(txn.TransactionCommit(st));
    // The commit ended the transaction, so a write is refused just as it was before
    // TransactionInit, and a second commit fails too.
    EXPECT_FALSE(txn.WriteData("k", "v", st));
    EXPECT_TRUE(st.IsAborted());
    EXPECT_FALSE(txn.TransactionCommit(st));

    const std::string log = LogText();
    for (const char* msg : {"transaction is null", "key is empty", "value is empty"}) {
        EXPECT_NE(log.find(std::string("[error]:") + msg), std::string::npos) << msg;
    }
    // Code 1 is the engine's NotFound. A missing key is an ordinary answer, hence trace level and
    // not error.
    EXPECT_NE(log.find("[trace]:rocksdb ReadData failed key:missing code:(1)"), std::string::npos);
}

TEST_F(LayerTest, TransactionSeesItsOwnWritesOthersOnlyAfterCommit) {
    RocksDBReadWriter txn(Store(), "");
    ASSERT_TRUE(txn.TransactionInit());
    rocksdb::Status st;
    ASSERT_TRUE(txn.WriteData("k1", "v1", st));
    ASSERT_TRUE(txn.WriteData("k2", "v2", st));
    std::string value;
    EXPECT_TRUE(txn.ReadData("k1", value, st));
    EXPECT_EQ(value, "v1");

    // The reader works outside the transaction and so sees only what is committed.
    RocksDBReader reader(Store());
    EXPECT_FALSE(reader.ReadData("k1", value, st));
    EXPECT_TRUE(st.IsNotFound());

    // Filled beforehand to show that old contents are replaced, also at the position of the
    // missing key.
    std::vector<std::string> values{"stale", "stale", "stale"};
    std::vector<rocksdb::Status> statuses;
    // One missing key makes the whole call return false, yet the values that were found are still
    // delivered at the positions of their keys.
    EXPECT_FALSE(txn.MultiReadData({"k1", "nope", "k2"}, values, statuses));
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0], "v1");
    EXPECT_EQ(values[1], "") << "a missing key leaves an empty value";
    EXPECT_EQ(values[2], "v2");
    EXPECT_TRUE(statuses[1].IsNotFound());

    ASSERT_TRUE(txn.TransactionCommit(st));
    values.clear();
    // The keys are asked for in reverse order to show that the results follow the request and not
    // the key order of the store.
    EXPECT_TRUE(reader.MultiReadData({"k2", "k1"}, values, statuses));
    EXPECT_EQ(values, (std::vector<std::string>{"v2", "v1"}));
    // The same object can start a new transaction once the previous one has ended.
    EXPECT_TRUE(txn.TransactionInit());
    EXPECT_TRUE(txn.DeleteData("absent", st)) << "deleting an absent key succeeds";
    EXPECT_TRUE(txn.TransactionRollBack(st));
}

TEST_F(LayerTest, LockedKeyTimesOutAfterAboutOneSecond) {
    RocksDBReadWriter first(Store(), "");
    // The name given here is put in front of this transaction's log messages, which the log check
    // below relies on.
    RocksDBReadWriter second(Store(), "second");
    ASSERT_TRUE(first.TransactionInit());
    ASSERT_TRUE(second.TransactionInit());
    rocksdb::Status st;
    std::string value;
    // The merge locks the key at once and holds it until the first transaction ends.
    ASSERT_TRUE(first.MergeValue("locked", "a", st));

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(second.ReadForUpdate("locked", value, st));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(st.IsTimedOut()) << st.ToString();
    // The bound is a little under one second to allow for timer inaccuracy. There is no upper
    // bound, since a busy machine may take longer.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    // Plain reads take no lock and do not wait.
    EXPECT_FALSE(second.ReadData("locked", value, st));
    // NotFound and not "a", because the first transaction's merge is still uncommitted.
    EXPECT_TRUE(st.IsNotFound());

    // Code 9 is the engine's TimedOut.
    EXPECT_NE(LogText().find("[error]:second rocksdb ReadForUpdate failed key:locked code:(9)"),
              std::string::npos);
    // The first transaction is unharmed and, once it ends, the key is free.
    ASSERT_TRUE(first.TransactionCommit(st));
    // The timeout did not end the second transaction. Its merge now finds the committed "a" and
    // makes "a_b_" of it.
    EXPECT_TRUE(second.MergeValue("locked", "b", st));
    EXPECT_TRUE(second.TransactionCommit(st));
    ASSERT_TRUE(RawGet("locked", value));
    EXPECT_EQ(value, "a_b_");
}

TEST_F(LayerTest, AnAbandonedTransactionReleasesItsLocks) {
    rocksdb::Status st;
    {
        // Leaves the scope with neither commit nor rollback, so its destructor has to end the
        // transaction.
        RocksDBReadWriter abandoned(Store(), "");
        ASSERT_TRUE(abandoned.TransactionInit());
        ASSERT_TRUE(abandoned.WriteData("k", "lost", st));
    }
    RocksDBReadWriter next(Store(), "");
    ASSERT_TRUE(next.TransactionInit());
    std::string value;
    // A lock left behind would show as TimedOut here, and a write that got through would make the
    // read succeed.
    EXPECT_FALSE(next.ReadForUpdate("k", value, st));
    EXPECT_TRUE(st.IsNotFound()) << "neither locked nor written: " << st.ToString();
}

// A batch hands the engine each key once, as its last value, whatever the
// batch did to it; the engine's sequence number counts one per record.
TEST_F(LayerTest, EachKeyReachesTheEngineOnceAtItsLastValue) {
    rocksdb::Status st;
    {
        RocksDBReadWriter seed(Store(), "");
        ASSERT_TRUE(seed.TransactionInit());
        ASSERT_TRUE(seed.WriteData("listed", "x_y_", st));
        ASSERT_TRUE(seed.WriteData("doomed", "old", st));
        ASSERT_TRUE(seed.TransactionCommit(st));
    }
    auto* engine = Store()->GetDB();
    // Taken after the seed commit, so the seed's own records are not counted.
    const auto before = engine->GetLatestSequenceNumber();

    RocksDBReadWriter txn(Store(), "");
    ASSERT_TRUE(txn.TransactionInit());
    for (const char* value : {"1", "2", "3"}) ASSERT_TRUE(txn.WriteData("counter", value, st));
    // The list grows to "a_b_c_", the second "b" adds nothing, and removing "a" leaves "b_c_".
    for (const char* item : {"a", "b", "c", "b"}) ASSERT_TRUE(txn.MergeValue("fresh", item, st));
    ASSERT_TRUE(txn.RemoveMergeValue("fresh", "a", st));
    // "x_y_" becomes "z_x_y_" with the item put in front, then "z_x_" after the remove.
    ASSERT_TRUE(txn.MergeValue("listed", "z", st, true));
    ASSERT_TRUE(txn.RemoveMergeValue("listed", "y", st));
    ASSERT_TRUE(txn.WriteData("doomed", "new", st));
    ASSERT_TRUE(txn.DeleteData("doomed", st));
    // This key was never in the store, but its last state is a delete, which still goes to the
    // engine as one record.
    ASSERT_TRUE(txn.WriteData("gone", "soon", st));
    ASSERT_TRUE(txn.DeleteData("gone", st));
    // Nothing was there to remove, so this key adds no record to the batch.
    ASSERT_TRUE(txn.RemoveMergeValue("never", "a", st));
    EXPECT_TRUE(st.IsNotFound());

    // The batch reads its own last values, one key at a time and many at once.
    std::string value;
    ASSERT_TRUE(txn.ReadData("counter", value, st));
    EXPECT_EQ(value, "3");
    // The store still holds "old" at this point; the batch's own delete hides it.
    EXPECT_FALSE(txn.ReadForUpdate("doomed", value, st));
    EXPECT_TRUE(st.IsNotFound());
    std::vector<std::string> values;
    std::vector<rocksdb::Status> statuses;
    // False because "doomed" and "unknown" have no value; the other two are filled in all the
    // same.
    EXPECT_FALSE(txn.MultiReadData({"fresh", "doomed", "listed", "unknown"}, values, statuses));
    EXPECT_EQ(values, (std::vector<std::string>{"b_c_", "", "z_x_", ""}));
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_TRUE(statuses[0].ok());
    EXPECT_TRUE(statuses[1].IsNotFound());
    EXPECT_TRUE(statuses[3].IsNotFound());
    EXPECT_EQ(engine->GetLatestSequenceNumber(), before) << "nothing reaches the engine before the commit";

    // Fourteen calls touched the five keys that are written here, for instance three for "counter"
    // and five for "fresh".
    ASSERT_TRUE(txn.TransactionCommit(st));
    // counter, fresh, listed, doomed, gone: five records.
    EXPECT_EQ(engine->GetLatestSequenceNumber(), before + 5);
    EXPECT_TRUE(RawGet("counter", value));
    EXPECT_EQ(value, "3");
    EXPECT_TRUE(RawGet("fresh", value));
    EXPECT_EQ(value, "b_c_");
    EXPECT_TRUE(RawGet("listed", value));
    EXPECT_EQ(value, "z_x_");
    EXPECT_FALSE(RawGet("doomed", value));
    EXPECT_FALSE(RawGet("gone", value));
    EXPECT_FALSE(RawGet("never", value));
}

// Every kind of write locks its key when it is made, not at the commit.
TEST_F(LayerTest, EveryWriteLocksItsKeyUntilTheBatchEnds) {
    rocksdb::Status st;
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        bool (*write)(RocksDBReadWriter&, rocksdb::Status&);
    };
    // In the remove case the key does not exist, so nothing changes, and still the key must be
    // locked.
    const Case cases[] = {
        {"put", [](RocksDBReadWriter& t, rocksdb::Status& s) { return t.WriteData("held", "v", s); }},
        {"delete", [](RocksDBReadWriter& t, rocksdb::Status& s) { return t.DeleteData("held", s); }},
        {"remove", [](RocksDBReadWriter& t, rocksdb::Status& s) { return t.RemoveMergeValue("held", "x", s); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RocksDBReadWriter first(Store(), "");
        RocksDBReadWriter second(Store(), "");
        ASSERT_TRUE(first.TransactionInit());
        ASSERT_TRUE(second.TransactionInit());
        ASSERT_TRUE(c.write(first, st));
        std::string value;
        // Waits for the full lock timeout, so each case adds about a second to the test.
        EXPECT_FALSE(second.WriteData("held", "other", st));
        EXPECT_TRUE(st.IsTimedOut()) << st.ToString();
        ASSERT_TRUE(first.TransactionRollBack(st));
        EXPECT_TRUE(second.WriteData("held", "other", st)) << "free once the first batch ended";
        // Rolled back as well, so "held" is absent again when the next case starts.
        ASSERT_TRUE(second.TransactionRollBack(st));
    }
    // Both transactions have an empty name, which leaves just the space in front of "rocksdb".
    EXPECT_NE(LogText().find(" rocksdb WriteData failed key:held code:(9)"), std::string::npos);
}
