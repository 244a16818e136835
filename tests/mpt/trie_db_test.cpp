/*
 * Runs tries against a real on-disk database instead of an in-memory map. A trie is filled and
 * saved, its records are written under contract-prefixed keys, and a second trie is opened from
 * the root hash to read them back. The database is opened and closed around each test by the
 * fixture, so no records pass from one test to the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

#include "db/db_api.h"
#include "db/rocksdb.h"
#include "mpt/trie.h"
#include "tests/mpt/trie_words.h"

namespace {

using mpttest::word;

class TrieDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs from sharing a directory, and anything
        // left under the same name is removed before opening.
        dir_ = std::filesystem::path(ZAV_BINARY_DIR) / "test-data" /
               ("mpt_trie_db_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_.parent_path());
        ASSERT_TRUE(DBInit(dir_.string()));
    }
    void TearDown() override {
        // Goes before the removal, which would otherwise delete files under an open database.
        DBDestory();
        std::filesystem::remove_all(dir_);
    }
    // Writes what a committed trie hands out, as saving its block does.
    static void storeRecords(const std::string& contract, const std::pair<std::string, std::string>& rootEntry,
                             const std::map<std::string, std::string>& others) {
        // One writer takes all the records and commits once at the end. A failed ASSERT returns
        // from this helper only, so the calling test would carry on.
        DBReadWriter writer;
        ASSERT_EQ(writer.SetMptValueByMptKey(contract + "_" + rootEntry.first, rootEntry.second), DB_SUCCESS);
        for (const auto& [hash, record] : others)
            ASSERT_EQ(writer.SetMptValueByMptKey(contract + "_" + hash, record), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    // The two-slot trie (words 1 and 2 under keys 0..01 and 0..02), committed.
    static void commitTwoSlots(const std::string& contract, std::pair<std::string, std::string>& rootEntry,
                               std::map<std::string, std::string>& others) {
        trie t(contract);
        t.Update(word('1'), word('1'));
        t.Update(word('2'), word('2'));
        // Has to precede GetBlockStorage, which hands out the records of the saved trie.
        t.save();
        t.GetBlockStorage(rootEntry, others);
    }
    std::filesystem::path dir_;
};

}  // namespace

TEST_F(TrieDatabase, RecordsRoundTripThroughTheStore) {
    const std::string contract = "1TrieRoundTripContract";
    std::pair<std::string, std::string> rootEntry;
    std::map<std::string, std::string> others;
    commitTwoSlots(contract, rootEntry, others);
    EXPECT_EQ(rootEntry.first, "2b32553f08486962b8c77fc73b08648304d3b6080fdc9db4f5288c1354f2c070");
    storeRecords(contract, rootEntry, others);

    std::string raw;
    // Reads the full key directly, showing that the writer puts "contractmpt_" in front of the key
    // it is given.
    ASSERT_EQ(DBReader().ReadData("contractmpt_" + contract + "_" + rootEntry.first, raw), DB_SUCCESS);
    EXPECT_EQ(raw, rootEntry.second);

    // With no reader passed, the trie loads its records from the open database.
    trie reopened(rootEntry.first, contract);
    EXPECT_EQ(reopened.Get(word('1')), word('1'));
    EXPECT_EQ(reopened.Get(word('2')), word('2'));
    EXPECT_EQ(reopened.Get(word('3')), "");

    // A later run builds on the stored trie and its new records load too.
    reopened.Update(word('3'), word('3'));
    reopened.save();
    std::pair<std::string, std::string> next;
    std::map<std::string, std::string> nextOthers;
    reopened.GetBlockStorage(next, nextOthers);
    storeRecords(contract, next, nextOthers);
    // Words 1 and 2 were not changed by the second run, so their leaves come from the records
    // stored first.
    trie third(next.first, contract);
    for (char c : {'1', '2', '3'}) EXPECT_EQ(third.Get(word(c)), word(c));

    // Another contract's name finds none of these records.
    EXPECT_THROW(trie(rootEntry.first, "1SomeOtherContract"), TrieNodeError);
}

TEST_F(TrieDatabase, MissingInnerRecordFailsTheLookup) {
    const std::string contract = "1TrieMissingContract";
    std::pair<std::string, std::string> rootEntry;
    std::map<std::string, std::string> others;
    commitTwoSlots(contract, rootEntry, others);
    others.clear();  // only the root record reaches the store
    storeRecords(contract, rootEntry, others);

    trie reopened(rootEntry.first, contract);
    // Opening needed only the root record; the lookup fails on stepping to the full node below it.
    // Update takes the same path, because key 3 shares the first 63 digits, and must not treat the
    // absent node as an empty subtree.
    EXPECT_THROW(reopened.Get(word('1')), TrieNodeError);
    EXPECT_THROW(reopened.Update(word('3'), word('3')), TrieNodeError);
}
