// The cache report on a small store: its modes, the count line, what mode 1
// empties and keeps, the file of mode 2, and mode 3's release of the
// services and the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ca/txbuild/double_spend_cache.h"
#include "ca/blocks/block_pool.h"
#include "ca/console/dev_cache.h"
#include "ca/rules/vrf.h"
#include "net/global_data.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "tests/ca/rules/chain_state.h"
#include "utils/accounts/account_manager.h"

namespace {

// Each test fills process-wide caches, calls PrintCache in one mode, and compares what it printed
// with the memory report taken straight from RocksDB. The effect of a mode is read through a
// further mode 0 call, whose count line is parsed into a table.
class DevCache : public chainstate::ChainStateTest {
protected:
    // The singletons and the three wait registries outlive a test, so anything left in them would
    // show up in the next test's counts. The registries are emptied in place under their own lock;
    // the others are dropped. BlockHelper goes only after the base teardown has run.
    void TearDown() override {
        for (auto* waits : {GlobalDataManager::GetGlobalDataManager(), GlobalDataManager::GetGlobalDataManager2(),
                            GlobalDataManager::GetGlobalDataManager3()}) {
            std::lock_guard<std::mutex> lock(waits->mutex_);
            waits->global_data_.clear();
        }
        MagicSingleton<VRF>::DesInstance();
        MagicSingleton<DoubleSpendCache>::DesInstance();
        MagicSingleton<AccountManager>::DesInstance();
        ChainStateTest::TearDown();
        MagicSingleton<BlockHelper>::DesInstance();
    }
    static std::string Report() {
        std::string report;
        MagicSingleton<RocksDB>::GetInstance()->GetDBMemoryUsage(report);
        return report;
    }
    // What PrintCache printed and returned.
    static std::pair<std::string, std::string> Dump(int mode) {
        testing::internal::CaptureStdout();
        const std::string ret = PrintCache(mode);
        return {testing::internal::GetCapturedStdout(), ret};
    }
    // The counts of a count line, 1-based like the table.
    static std::vector<size_t> Counts(const std::string& line) {
        // Slot 0 is a placeholder, so counts[16] is the sixteenth number and a line of 58 counts
        // gives a table of 59.
        std::vector<size_t> counts{0};
        std::istringstream in(line);
        size_t n = 0;
        char comma = 0;
        // A number is kept only if a character follows it, so the last count needs its comma too:
        // "3,0,5," gives {0, 3, 0, 5}, while "3,0,5" would lose the 5.
        while (in >> n >> comma) {
            EXPECT_EQ(comma, ',');
            counts.push_back(n);
        }
        return counts;
    }
    static std::vector<size_t> CountsNow() {
        const auto [out, ret] = Dump(0);
        EXPECT_EQ(ret, "hh");
        // The report is taken after the dump, so the prefix check relies on the memory figures not
        // moving between the two calls.
        const std::string head = Report() + "\n";
        EXPECT_EQ(out.rfind(head, 0), 0u) << out;
        const std::string line = out.substr(head.size());
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find(' '), std::string::npos);
        return Counts(line);
    }
    // Plants one entry in each of five caches; the trailing numbers are their positions in the
    // count line. A failing ASSERT leaves only this function, and the calling test goes on.
    static void Fill() {
        MagicSingleton<DoubleSpendCache>::GetInstance()->AddFromAddr({"a_1", "b_2"});    // 16
        MagicSingleton<VRF>::GetInstance()->addVrfInfo(std::string(64, 'a'), Vrf());     // 23
        MagicSingleton<BlockHelper>::GetInstance()->AddMissingHash(std::string(64, 'b'), 1, false);  // 10
        std::string id;
        ASSERT_TRUE(GlobalDataManager::GetGlobalDataManager()->CreateWait(5, 1, id));  // 33
        ASSERT_TRUE(GlobalDataManager::GetGlobalDataManager3()->CreateWait(5, 1, id));  // 35
    }
};

TEST_F(DevCache, OtherModesPrintOnlyTheMemoryReport) {
    Fill();
    const std::vector<size_t> before = CountsNow();
    for (const int mode : {4, 99, -1}) {
        EXPECT_EQ(Dump(mode), std::make_pair(Report() + "\n", std::string("ddd"))) << mode;
    }
    EXPECT_EQ(CountsNow(), before);
    EXPECT_FALSE(std::filesystem::exists("cache.txt"));
}

TEST_F(DevCache, CountLineHoldsFiftyEightCounts) {
    Fill();
    const std::vector<size_t> counts = CountsNow();
    // Must stop the test on failure, since the lines below index the table up to 55.
    ASSERT_EQ(counts.size(), 59u);
    EXPECT_EQ(counts[10], 1u);
    EXPECT_EQ(counts[16], 1u);
    EXPECT_EQ(counts[23], 1u);
    EXPECT_EQ(counts[33], 1u);
    EXPECT_EQ(counts[35], 1u);
    EXPECT_GE(counts[55], 1u);  // the default account
}

TEST_F(DevCache, ClearingEmptiesTheCachesAndKeepsTheRest) {
    Fill();
    const std::vector<size_t> before = CountsNow();
    // Mode 1 prints and returns the same as an unknown mode, so only the second count line shows
    // that it cleared something.
    EXPECT_EQ(Dump(1), std::make_pair(Report() + "\n", std::string("ddd")));
    const std::vector<size_t> after = CountsNow();
    ASSERT_EQ(after.size(), 59u);
    for (const size_t emptied : {16, 23, 33, 35}) EXPECT_EQ(after[emptied], 0u) << emptied;
    // Slots 4 and 55 are not filled by Fill, so they are compared with their earlier values
    // instead of a fixed number.
    for (const size_t kept : {4, 10, 55}) EXPECT_EQ(after[kept], before[kept]) << kept;
    EXPECT_EQ(after[10], 1u);
}

TEST_F(DevCache, FileModeAppendsOneLinePerCall) {
    // The line written beforehand shows that the mode appends and does not truncate.
    ScratchDir::Write("cache.txt", "older\n");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Dump(2), std::make_pair(Report() + "\n", std::string("k")));
    const std::string file = ScratchDir::Read("cache.txt");
    ASSERT_EQ(file.rfind("older\n", 0), 0u);
    // Skips the six characters of "older\n", leaving just the appended lines.
    std::istringstream lines(file.substr(6));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(Counts(line).size(), 59u) << line;
        ++n;
    }
    EXPECT_EQ(n, 2);
}

TEST_F(DevCache, ReleaseClosesTheStoreAndEmptiesTheRegistries) {
    Fill();
    StoreBlock(0, chainstate::kDay2024);
    // While this pointer keeps the old instance alive, its address cannot be reused, so the
    // inequality check further down really proves a new instance.
    auto vrf = MagicSingleton<VRF>::GetInstance();  // a holder of the old instance
    // Taken before the release, because mode 3 prints its report while the store is still open.
    const std::string report = Report();
    const auto [out, ret] = Dump(3);
    EXPECT_EQ(ret, "ddd");
    EXPECT_EQ(out, report + "\nstart DesInstance\nend DesInstance\n");
    for (auto* waits : {GlobalDataManager::GetGlobalDataManager(), GlobalDataManager::GetGlobalDataManager2(),
                        GlobalDataManager::GetGlobalDataManager3()}) {
        std::lock_guard<std::mutex> lock(waits->mutex_);
        EXPECT_TRUE(waits->global_data_.empty());
    }
    // The old instance lives on for its holder; the next user gets a new one.
    EXPECT_NE(MagicSingleton<VRF>::GetInstance(), vrf);
    // An arbitrary start value: a failed read must leave it untouched.
    uint64_t top = 7;
    EXPECT_NE(DBReader().GetBlockTop(top), DB_SUCCESS);
    EXPECT_EQ(top, 7u);
    EXPECT_NE(LogText().find("rocksdb not init"), std::string::npos);
    // A later report finds no open store: an empty memory report.
    EXPECT_EQ(Dump(4).first, "\n");
}

}  // namespace
