// What a node writes on its first start (keys, genesis records) and how it
// refuses a store or key directory that is not its own.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include "block.pb.h"
#include "common/global.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "tests/harness/node_harness.h"
#include "utils/hex_code.h"

namespace fs = std::filesystem;
using namespace zavtest;

namespace {

// Reads raw records of a stopped node's store.
std::map<std::string, std::string> ReadRecords(const std::string& db_path,
                                               const std::vector<std::string>& keys) {
    rocksdb::DB* db = nullptr;
    rocksdb::Options options;
    std::map<std::string, std::string> out;
    if (!rocksdb::DB::OpenForReadOnly(options, db_path, &db).ok()) return out;
    for (const auto& key : keys) {
        std::string value;
        if (db->Get(rocksdb::ReadOptions(), key, &value).ok()) out[key] = value;
    }
    delete db;
    return out;
}

class Store : public ::testing::Test {
protected:
    // Starts a node in `dir` (fresh when empty) and waits until its start-up
    // has finished (the own address is written back last).
    std::unique_ptr<NodeProcess> Start(std::string dir = "", std::vector<std::string> args = {}) {
        NodeOptions o;
        o.workdir = dir.empty() ? MakeTestDir("store") : dir;
        o.args = std::move(args);
        // An empty "ip" makes the node write its address back as the last
        // step of start-up, which WaitAddressWritten watches for.
        o.config = DefaultConfig();
        auto node = std::make_unique<NodeProcess>(o);
        EXPECT_TRUE(node->Start());
        return node;
    }
    static void Stop(NodeProcess& node) {
        ASSERT_TRUE(node.Signal(SIGTERM));
        auto status = node.Wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0);
    }
};

TEST_F(Store, FirstStartCreatesKeyAndGenesisRecords) {
    auto node = Start();
    ASSERT_TRUE(node->WaitAddressWritten()) << node->Stdout() << node->Stderr();
    Stop(*node);

    const std::string dir = node->workdir();
    std::vector<fs::path> keys(fs::directory_iterator(dir + "/cert"), {});
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].extension(), ".private");
    struct stat st {};
    ASSERT_EQ(stat((dir + "/cert").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    CBlock genesis;
    ASSERT_TRUE(genesis.ParseFromString(Hex2Str(global::ca::kGenesisBlockRaw)));
    const std::string& tx_hash = genesis.txs(0).hash();
    const std::string& owner = global::ca::kInitAccountBase58Addr;
    auto records = ReadRecords(dir + "/data.db",
                               {"blktop_", "M2_", "initVer_", "blkhs2blkraw_" + genesis.hash(),
                                "addr2bal_" + owner, owner + "_" + tx_hash});
    EXPECT_EQ(records["blktop_"], "0");
    EXPECT_EQ(records["M2_"], "7000000000000000");
    EXPECT_EQ(records["initVer_"], "1_0.30.0_d");
    EXPECT_EQ(records["blkhs2blkraw_" + genesis.hash()], genesis.SerializeAsString());
    EXPECT_EQ(records["addr2bal_" + owner], std::to_string(genesis.txs(0).utxo().vout(0).value()));
    EXPECT_EQ(records[owner + "_" + tx_hash], std::to_string(genesis.txs(0).utxo().vout(0).value()));

    // A second start keeps the store and the key.
    auto again = Start(dir);
    ASSERT_TRUE(again->WaitAddressWritten()) << again->Stdout();
    Stop(*again);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir + "/cert"), {}), keys);
}

TEST_F(Store, GenesisKeyMakesTheFundedDefaultAccount) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the default genesis key is not in the repository";
#endif
    std::string dir = MakeTestDir("funded");
    InstallKey(dir, GenesisKeyDir() + "/cert/" + global::ca::kInitAccountBase58Addr + ".private");
    auto node = Start(dir, {"-m"});
    ASSERT_TRUE(node->WaitForOutput("Please input your choice: \n")) << node->Stdout();
    std::string out = node->Stdout();
    EXPECT_NE(out.find(std::string(81, '*') + "\nVersion: 1_0.30.0_d\nBase58: " +
                       global::ca::kInitAccountBase58Addr + "\nBalance: 69500000.00000000\n"
                       "Block top: 0\n" + std::string(81, '*') + "\n"),
              std::string::npos)
        << out;
    node->Write("7\n");
    ASSERT_TRUE(node->WaitForOutput("Block top: 0\n" + std::string(81, '*') + "\n\n\n1.Transaction"));
    Stop(*node);
}

TEST_F(Store, KeyDirectoryWithoutUsableKeyFails) {
    std::string dir = MakeTestDir("nokey");
    fs::create_directory(dir + "/cert");
    WriteFile(dir + "/cert/not-an-address.private", "x");
    WriteConfig(dir, DefaultConfig());
    RunResult r = RunNode({}, dir);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 5);
    EXPECT_EQ(r.out, "Failed to initialize certification!\n");
}

TEST_F(Store, UnopenableStoreFails) {
    std::string dir = MakeTestDir("nodb");
    WriteFile(dir + "/data.db", "not a store");
    WriteConfig(dir, DefaultConfig());
    RunResult r = RunNode({}, dir);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 5);
    EXPECT_EQ(r.out, "Failed to initialize database!\n");
    EXPECT_EQ(ReadFile(dir + "/data.db"), "not a store");
}

// Rewrites the height-0 entry of a stopped node's store so that it names
// `block` (stored under its own hash).
void ReplaceHeightZero(const std::string& db_path, const CBlock& block) {
    ASSERT_TRUE(DBInit(db_path));
    {
        DBReadWriter writer;
        std::string old;
        ASSERT_EQ(writer.GetBlockHashByBlockHeight(0, old), DB_SUCCESS);
        ASSERT_EQ(writer.RemoveBlockHashByBlockHeight(0, old), DB_SUCCESS);
        ASSERT_EQ(writer.SetBlockHashByBlockHeight(0, block.hash(), true), DB_SUCCESS);
        ASSERT_EQ(writer.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    DBDestory();
}

TEST_F(Store, ForeignGenesisEndsWithStatusSix) {
    CBlock genesis;
    ASSERT_TRUE(genesis.ParseFromString(Hex2Str(global::ca::kGenesisBlockRaw)));
    CBlock other_time = genesis;
    other_time.set_time(genesis.time() + 1);
    other_time.set_hash(std::string(64, 'a'));
    CBlock other_hash = genesis;  // right time, another hash
    other_hash.set_hash(std::string(64, 'b'));

    for (const CBlock* block : {&other_time, &other_hash}) {
        auto node = Start();
        ASSERT_TRUE(node->WaitAddressWritten());
        Stop(*node);
        ReplaceHeightZero(node->workdir() + "/data.db", *block);
        RunResult r = RunNode({}, node->workdir());
        ASSERT_TRUE(r.status);
        EXPECT_EQ(r.status->code, 6);
        // The network's start reports the worker threads it prepared first.
        EXPECT_EQ(r.out, "ThreadNumber:265\nThe current version data is inconsistent with the new version !\n");
    }
}

TEST_F(Store, MissingHeightZeroEndsWithStatusSixSilently) {
    std::string dir = MakeTestDir("noheight0");
    WriteConfig(dir, DefaultConfig());
    // A store with a top but no block at height 0.
    ASSERT_TRUE(DBInit(dir + "/data.db"));
    {
        DBReadWriter writer;
        ASSERT_EQ(writer.SetBlockTop(5), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    DBDestory();
    RunResult r = RunNode({}, dir);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 6);
    EXPECT_EQ(r.out, "ThreadNumber:265\n");  // only the network's start-up line
    auto records = ReadRecords(dir + "/data.db", {"initVer_", "M2_"});
    EXPECT_EQ(records["initVer_"], "1_0.30.0_d");  // the version is still recorded
    EXPECT_EQ(records.count("M2_"), 0u);          // but no genesis written
}

}  // namespace
