// The store's life cycle: open, reopen, memory report, release and the
// fatal paths that end the process.
#include <fcntl.h>
#include <sys/resource.h>

#include <fstream>
#include <regex>

#include <rocksdb/db.h>

#include "common/magic_singleton.h"
#include "db/commit_record.h"
#include "tests/db/db_test_util.h"

using dbtest::DbTest;

TEST_F(DbTest, OpenCreatesTheDirectoryAndRefusesASecondOpen) {
    ASSERT_FALSE(std::filesystem::exists(StorePath()));
    OpenStore();
    EXPECT_TRUE(std::filesystem::is_directory(StorePath()));
    EXPECT_TRUE(MagicSingleton<RocksDB>::GetInstance()->IsInitSuccess());

    rocksdb::Status status = rocksdb::Status::Busy();
    EXPECT_FALSE(MagicSingleton<RocksDB>::GetInstance()->InitDB(status));
    EXPECT_TRUE(status.IsBusy()) << "a refused second open leaves the caller's status alone";
    EXPECT_TRUE(MagicSingleton<RocksDB>::GetInstance()->IsInitSuccess());

    EXPECT_FALSE(DBInit(StorePath()));
    EXPECT_NE(LogText().find("rocksdb init fail OK"), std::string::npos);
}

TEST_F(DbTest, OpenFailureIsLoggedAndReported) {
    // A plain file where the directory should be cannot be opened.
    std::ofstream(StorePath()) << "not a directory";
    EXPECT_FALSE(DBInit(StorePath()));
    EXPECT_FALSE(MagicSingleton<RocksDB>::GetInstance()->IsInitSuccess());
    const std::string log = LogText();
    EXPECT_NE(log.find("Open failed code:("), std::string::npos);
    EXPECT_NE(log.find("rocksdb init fail"), std::string::npos);
}

// A new store is made only where no store's files are: a directory that
// holds files but no CURRENT (a store that lost it) is refused before the
// engine touches anything there. The files a creation cut short leaves
// beside its marker are no store: a new one is made over them.
TEST_F(DbTest, OnlyAnEmptyOrUnfinishedDirectoryGetsANewStore) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::vector<std::string> files;
        bool opens;
    };
    const Case cases[] = {
        {"empty", {}, true},
        {"unfinished creation", {".creating", "LOCK", "IDENTITY", "MANIFEST-000001", "000001.dbtmp"}, true},
        {"no CURRENT", {"000012.sst", "MANIFEST-000009", "OPTIONS-000011", "LOCK"}, false},
        {"only an info log", {"LOG"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(StorePath());
        fs::create_directory(StorePath());
        for (const auto& name : c.files) std::ofstream(StorePath() + "/" + name) << "left " << name;
        rocksdb::Status status;
        EXPECT_EQ(DBInit(StorePath(), &status), c.opens) << status.ToString();
        if (c.opens) {
            EXPECT_TRUE(fs::exists(StorePath() + "/CURRENT"));
            EXPECT_FALSE(fs::exists(StorePath() + "/.creating"));
            DBDestory();
            continue;
        }
        EXPECT_TRUE(status.IsCorruption());
        EXPECT_EQ(status.ToString().rfind("Corruption: " + StorePath() + "/CURRENT is missing", 0), 0u)
            << status.ToString();
        size_t left = 0;
        for (const auto& e : fs::directory_iterator(StorePath())) {
            const std::string name = e.path().filename().string();
            EXPECT_NE(std::find(c.files.begin(), c.files.end(), name), c.files.end()) << name;
            std::ifstream in(e.path());
            std::string text((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(text, "left " + name);
            ++left;
        }
        EXPECT_EQ(left, c.files.size());
    }
}

TEST_F(DbTest, CommittedBatchesSurviveReopen) {
    OpenStore();
    {
        DBReadWriter batch;
        ASSERT_EQ(batch.SetBlockTop(42), DB_SUCCESS);
        ASSERT_EQ(batch.SetBlockHashByBlockHeight(42, "h42"), DB_SUCCESS);
        ASSERT_EQ(batch.TransactionCommit(), DB_SUCCESS);
    }
    {
        DBReadWriter uncommitted;
        ASSERT_EQ(uncommitted.SetBlockTop(43), DB_SUCCESS);
    }
    DBDestory();
    EXPECT_FALSE(MagicSingleton<RocksDB>::GetInstance()->IsInitSuccess());
    OpenStore();
    uint64_t top = 0;
    DBReader reader;
    EXPECT_EQ(reader.GetBlockTop(top), DB_SUCCESS);
    EXPECT_EQ(top, 42u);
    std::string hash;
    EXPECT_EQ(reader.GetBlockHashByBlockHeight(42, hash), DB_SUCCESS);
    EXPECT_EQ(hash, "h42");
}

TEST_F(DbTest, MemoryReportListsTheEnginePropertiesInOrder) {
    std::string before = "kept\n";
    MagicSingleton<RocksDB>::GetInstance()->GetDBMemoryUsage(before);
    EXPECT_EQ(before, "kept\n") << "a closed store reports nothing";

    OpenStore();
    std::string report = "kept\n";
    MagicSingleton<RocksDB>::GetInstance()->GetDBMemoryUsage(report);
    ASSERT_EQ(report.rfind("kept\n", 0), 0u) << "the text is appended to, not cleared";
    const std::regex line("(block_cache_usage|estimate_table_readers_mem|cur_size_all_mem_tables|"
                          "block_cache_pinned_usage): [0-9]+\n");
    std::string rest = report.substr(5);
    std::vector<std::string> labels;
    for (std::sregex_iterator it(rest.begin(), rest.end(), line), end; it != end; ++it) {
        labels.push_back((*it)[1]);
    }
    EXPECT_EQ(std::regex_replace(rest, line, ""), "") << report;
    const std::vector<std::string> order = {"block_cache_usage", "estimate_table_readers_mem",
                                            "cur_size_all_mem_tables", "block_cache_pinned_usage"};
    // Every answered property appears once, in the table's order.
    size_t pos = 0;
    for (const auto& label : labels) {
        auto it = std::find(order.begin() + pos, order.end(), label);
        ASSERT_NE(it, order.end()) << report;
        pos = it - order.begin() + 1;
    }
    EXPECT_GE(labels.size(), 3u);
}

TEST_F(DbTest, AfterReleaseEveryNewCallFailsButLiveHoldersKeepTheStore) {
    OpenStore();
    {
        DBReadWriter batch;
        ASSERT_EQ(batch.SetBlockTop(7), DB_SUCCESS);
        ASSERT_EQ(batch.TransactionCommit(), DB_SUCCESS);
    }
    DBReader live;
    DBDestory();

    // A reader created before the release still reads the open store.
    uint64_t top = 0;
    EXPECT_EQ(live.GetBlockTop(top), DB_SUCCESS);
    EXPECT_EQ(top, 7u);

    // New objects get a fresh, unopened instance.
    DBReader reader;
    std::string value = "untouched";
    EXPECT_EQ(reader.ReadData("blktop_", value), DB_ERROR);
    std::vector<std::string> values;
    EXPECT_EQ(reader.MultiReadData({"blktop_"}, values), DB_ERROR);
    DBReadWriter batch;
    EXPECT_EQ(batch.SetBlockTop(8), DB_ERROR);
    EXPECT_EQ(batch.GetBlockTop(top), DB_ERROR);
    EXPECT_EQ(batch.TransactionCommit(), DB_ERROR);
    // Refused arguments are still refused before the store is asked.
    std::string sum;
    EXPECT_EQ(reader.GetSumHashByHeight(150, sum), DB_BAD_ARGUMENT);

    const std::string log = LogText();
    EXPECT_NE(log.find("rocksdb not init"), std::string::npos);
    EXPECT_NE(log.find("transction init error"), std::string::npos);
}

// ---- fatal paths, each run in a forked child

namespace {
// Opens the store over a failing file system with one key flushed to a
// table file, so that the next read of it goes to the disk.
std::shared_ptr<dbtest::FailingFileSystem> OpenOverFailingFs(const std::string& path,
                                                             std::unique_ptr<rocksdb::Env>& env) {
    auto fs = std::make_shared<dbtest::FailingFileSystem>(rocksdb::FileSystem::Default());
    env = rocksdb::NewCompositeEnv(fs);
    MagicSingleton<RocksDB>::GetInstance()->SetEnv(env.get());
    if (!DBInit(path)) std::_Exit(10);
    DBReadWriter batch;
    if (batch.SetBlockTop(5) != DB_SUCCESS) std::_Exit(11);
    if (batch.SetBlockHashByBlockHeight(5, "h5") != DB_SUCCESS) std::_Exit(12);
    if (batch.TransactionCommit() != DB_SUCCESS) std::_Exit(13);
    if (!MagicSingleton<RocksDB>::GetInstance()->GetDB()->Flush(rocksdb::FlushOptions()).ok()) {
        std::_Exit(14);
    }
    return fs;
}
}  // namespace

class DbFatalTest : public DbTest {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "fast");
        DbTest::SetUp();
    }
};

TEST_F(DbFatalTest, ReadIoErrorEndsTheProcessWithMinusOne) {
    struct Case {
        const char* name;
        void (*read)();
    };
    const Case cases[] = {
        {"reader ReadData", [] { uint64_t top; DBReader().GetBlockTop(top); }},
        {"reader MultiReadData",
         [] { std::vector<std::string> h; DBReader().GetBlockHashesByBlockHeight(4, 5, h); }},
        {"batch ReadData", [] { uint64_t top; DBReadWriter().GetBlockTop(top); }},
        {"batch MultiReadData",
         [] { std::vector<std::string> b; DBReadWriter().GetBlocksByBlockHash({"x", "y"}, b); }},
        {"batch ReadForUpdate", [] { DBReadWriter().SetBlockHashByBlockHeight(5, "h6"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                std::unique_ptr<rocksdb::Env> env;
                auto fs = OpenOverFailingFs(StorePath(), env);
                fs->fail_reads = true;
                c.read();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(255), "^fatal: store .*/data.db: a read failed: IO error: [^\n]*\n$");
        std::filesystem::remove_all(StorePath());
    }
    const std::string log = LogText();
    EXPECT_NE(log.find("rocksdb ReadData failed key:blktop_ code:(5)"), std::string::npos);
    EXPECT_NE(log.find("rocksdb ReadForUpdate failed key:blkht2blkhs_5 code:(5)"), std::string::npos);
}

// A store that cannot get a descriptor says so and ends with a status a
// service manager starts again: the shortage may pass, a damaged store
// would not.
TEST_F(DbFatalTest, DescriptorShortageEndsWithARestartableStatus) {
    EXPECT_EXIT(
        {
            OpenStore();
            DBReadWriter batch;
            batch.SetBlockTop(6);
            if (batch.TransactionCommit() != DB_SUCCESS) std::_Exit(11);
            // Every descriptor the limit allows taken: the files of the
            // flush cannot be opened.
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 256;
            setrlimit(RLIMIT_NOFILE, &limit);
            while (open("/dev/null", O_RDONLY) >= 0) {
            }
            MagicSingleton<RocksDB>::GetInstance()->GetDB()->Flush(rocksdb::FlushOptions());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(kDescriptorShortageStatus),
        "^fatal: store .*/data.db: [^\n]*: Too many open files\n$");
}

TEST_F(DbFatalTest, BackgroundErrorEndsTheProcessWithMinusOne) {
    EXPECT_EXIT(
        {
            std::unique_ptr<rocksdb::Env> env;
            auto fs = OpenOverFailingFs(StorePath(), env);
            fs->fail_table_writes = true;
            DBReadWriter batch;
            batch.SetBlockTop(6);
            batch.TransactionCommit();
            MagicSingleton<RocksDB>::GetInstance()->GetDB()->Flush(rocksdb::FlushOptions());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(255),
        "^fatal: store .*/data.db: writing a table file failed: IO error: [^\n]*\n$");
    EXPECT_NE(LogText().find("RocksDB Background Error"), std::string::npos);

    // The committed batches come back from the write-ahead log.
    OpenStore();
    uint64_t top = 0;
    EXPECT_EQ(DBReader().GetBlockTop(top), DB_SUCCESS);
    EXPECT_EQ(top, 6u);
}

// The record of the last save follows the saves and, closed, covers the
// last of them. A write of it torn by a crash spoils one of its two slots
// only: the record before it is read from the other; both spoilt is a
// damaged record.
TEST_F(DbTest, RecordOfTheLastSaveCoversTheSavesAndSurvivesATornSlot) {
    OpenStore();
    {
        DBReadWriter batch;
        ASSERT_EQ(batch.SetBlockTop(5), DB_SUCCESS);
        ASSERT_EQ(batch.TransactionCommit(), DB_SUCCESS);
    }
    const uint64_t saved = MagicSingleton<RocksDB>::GetInstance()->GetDB()->GetLatestSequenceNumber();
    DBDestory();
    CommitRecord record;
    std::string why;
    ASSERT_EQ(ReadCommitRecord(StorePath(), record, why), CommitRecordRead::kRead) << why;
    EXPECT_EQ(record.sequence, saved);
    EXPECT_EQ(record.top, 5u);

    const std::string dir = StorePath() + "-record";
    std::filesystem::create_directories(dir);
    CommitRecordFile file;
    ASSERT_TRUE(file.Create(dir, {10, 1}));
    ASSERT_TRUE(file.Write({20, 2}));
    ASSERT_TRUE(file.Write({30, 3}));
    file.Close();
    auto spoil = [&](size_t at) {
        std::fstream f(CommitRecordPath(dir), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        f.put('\xff');
    };
    ASSERT_EQ(ReadCommitRecord(dir, record, why), CommitRecordRead::kRead);
    EXPECT_EQ(record.sequence, 30u);
    spoil(4096 + 20);  // the newest slot, torn
    ASSERT_EQ(ReadCommitRecord(dir, record, why), CommitRecordRead::kRead);
    EXPECT_EQ(record.sequence, 20u);
    EXPECT_EQ(record.top, 2u);
    // Written on from there, the next save goes to the spoilt slot.
    ASSERT_TRUE(file.Open(dir));
    ASSERT_TRUE(file.Write({40, 4}));
    file.Close();
    ASSERT_EQ(ReadCommitRecord(dir, record, why), CommitRecordRead::kRead);
    EXPECT_EQ(record.sequence, 40u);
    spoil(20);
    spoil(4096 + 20);
    EXPECT_EQ(ReadCommitRecord(dir, record, why), CommitRecordRead::kDamaged);
    EXPECT_EQ(why, "is damaged: neither of its two slots is whole");
}
