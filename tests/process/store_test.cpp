// What a node writes on its first start (keys, genesis records) and how it
// refuses a store or key directory that is not its own.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <rocksdb/db.h>

#include "block.pb.h"
#include "common/global.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/test_chain.h"
#include "utils/accounts/account.h"
#include "utils/text/hex_code.h"

namespace fs = std::filesystem;
namespace zavtest {

namespace {

// Writes a PEM private key file, encrypted with `passphrase` when given.
void WritePem(const std::string& path, EVP_PKEY* key, const char* passphrase) {
    BIO* bio = BIO_new_file(path.c_str(), "wb");
    ASSERT_NE(bio, nullptr);
    if (passphrase == nullptr) {
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), passphrase,
                                      static_cast<int>(strlen(passphrase)), nullptr, nullptr);
    }
    BIO_free(bio);
}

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
    // The genesis account's output of the built-in block, in coins.
    CBlock genesis;
    ASSERT_TRUE(genesis.ParseFromString(Hex2Str(global::ca::kGenesisBlockRaw)));
    const int64_t units = genesis.txs(0).utxo().vout(0).value();
    const std::string balance = std::to_string(units / 100000000) + "." +
                                std::string(std::to_string(100000000 + units % 100000000), 1);
    EXPECT_NE(out.find(std::string(81, '*') + "\nVersion: 1_0.30.0_d\nBase58: " +
                       global::ca::kInitAccountBase58Addr + "\nBalance: " + balance + "\n"
                       "Block top: 0\n" + std::string(81, '*') + "\n"),
              std::string::npos)
        << out;
    node->Write("7\n");
    ASSERT_TRUE(node->WaitForOutput("Block top: 0\n" + std::string(81, '*') + "\n\n\n1.Transaction"));
    Stop(*node);
}

// A key export cut short by a kill leaves its temporary file, which holds
// key material: the next start removes it, and nothing else of that prefix.
TEST_F(Store, StartRemovesExportLeftovers) {
    const std::string dir = MakeTestDir("store");
    WriteFile(dir + "/.account_private_key.txt.Qx7Lm2", "key material");
    WriteFile(dir + "/.account_private_key.txt.other-name", "kept");
    auto node = Start(dir);
    ASSERT_TRUE(node->WaitAddressWritten()) << node->Stdout() << node->Stderr();
    Stop(*node);
    EXPECT_FALSE(fs::exists(dir + "/.account_private_key.txt.Qx7Lm2"));
    EXPECT_TRUE(fs::exists(dir + "/.account_private_key.txt.other-name"));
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

// A key file that does not load is never replaced by a new key: that would
// change the node's identity without a word.
TEST_F(Store, UnloadableKeyFilesAreNamedAndLeftAlone) {
    const Account good, damaged;
    const std::string bad_name = damaged.GetBase58() + ".private";
    auto prepare = [&](bool with_good) {
        std::string dir = MakeTestDir(with_good ? "keys-some" : "keys-none");
        fs::create_directories(dir + "/cert");
        WriteFile(dir + "/cert/" + bad_name, "garbage");
        if (with_good) WritePem(dir + "/cert/" + good.GetBase58() + ".private", good.GetKey(), nullptr);
        return dir;
    };

    // The only key file does not load: start-up fails and names it.
    std::string dir = prepare(false);
    WriteConfig(dir, DefaultConfig());
    RunResult r = RunNode({}, dir);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 5);
    EXPECT_EQ(r.out, "Error:PEM_write_bio_EC_PUBKEY err\nFailed to initialize certification!\n");
    EXPECT_NE(r.err.find("./cert/" + bad_name + ": holds no readable unencrypted PEM private key"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(dir + "/cert/" + bad_name), "garbage");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/cert"), {}), 1);

    // Beside a key that loads: the node runs with that one and warns.
    auto node = Start(prepare(true));
    ASSERT_TRUE(node->WaitAddressWritten()) << node->Stdout() << node->Stderr();
    Stop(*node);
    EXPECT_NE(node->Stderr().find("warning: key file not loaded, the node runs without it: ./cert/" + bad_name),
              std::string::npos)
        << node->Stderr();
    EXPECT_EQ(ReadFile(node->workdir() + "/cert/" + bad_name), "garbage");
    EXPECT_EQ(std::distance(fs::directory_iterator(node->workdir() + "/cert"), {}), 2);
}

// A pass-phrase protected key file is one that does not load: the node
// asks nobody for the phrase, not even on an open standard input.
TEST_F(Store, EncryptedKeyFileIsRefusedWithoutAPrompt) {
    const Account account;
    std::string dir = MakeTestDir("keys-encrypted");
    fs::create_directories(dir + "/cert");
    const std::string path = dir + "/cert/" + account.GetBase58() + ".private";
    WritePem(path, account.GetKey(), "secret");
    const std::string before = ReadFile(path);
    NodeOptions o;
    o.workdir = dir;
    o.config = DefaultConfig();
    NodeProcess node(o);
    ASSERT_TRUE(node.Start());
    node.Write("secret\nsecret\n");
    auto status = node.Wait(20s);
    ASSERT_TRUE(status) << "the node waits for a pass phrase";
    EXPECT_EQ(status->code, 5);
    EXPECT_NE(node.Stderr().find("./cert/" + account.GetBase58() + ".private: "), std::string::npos)
        << node.Stderr();
    EXPECT_EQ(ReadFile(path), before);
}

// The first key could not be written: a default account that lives only in
// memory would be a different one at every start.
TEST_F(Store, NewKeyThatCannotBeWrittenFails) {
    std::string dir = MakeTestDir("keys-readonly");
    fs::create_directories(dir + "/cert");
    WriteConfig(dir, DefaultConfig());
    RunResult r = RunNode({}, dir, "mount --bind cert cert && mount -o remount,bind,ro cert");
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 5);
    EXPECT_EQ(r.out, "Error:pBioFile err \nFailed to initialize certification!\n");
    EXPECT_NE(r.err.find(".private cannot be written: Read-only file system"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir + "/cert"));
}

TEST_F(Store, UnopenableStoreFails) {
    std::string dir = MakeTestDir("nodb");
    WriteFile(dir + "/data.db", "not a store");
    WriteConfig(dir, DefaultConfig());
    RunResult r = RunNode({}, dir);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->code, 5);
    EXPECT_EQ(r.out, "Failed to initialize database!\n");
    EXPECT_EQ(r.err.rfind("./data.db: ", 0), 0u) << r.err;
    EXPECT_EQ(ReadFile(dir + "/data.db"), "not a store");
}

// A store that exists but cannot be opened: the stage text on standard
// output, the engine's own status text on standard error.
TEST_F(Store, UnusableStorePrintsTheEnginesCause) {
    struct Case {
        const char* name;
        std::string setup;  // run in the node's namespaces, in its working directory
        bool hold_open;     // this process keeps the store open meanwhile
        const char* cause;
    };
    const Case cases[] = {
        // Another process holds the store: the start says so, and which.
        {"locked", "", true, "another node holds this directory"},
        {"read-only", "mount --bind data.db data.db && mount -o remount,bind,ro data.db", false,
         "Read-only file system"},
        {"corrupt", "printf garbage > data.db/CURRENT", false, "Corruption: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = MakeTestDir(std::string("store-") + c.name);
        WriteConfig(dir, DefaultConfig());
        ASSERT_TRUE(DBInit(dir + "/data.db"));
        if (!c.hold_open) DBDestory();
        RunResult r = RunNode({}, dir, c.setup);
        if (c.hold_open) DBDestory();
        ASSERT_TRUE(r.status);
        EXPECT_EQ(r.status->code, 5);
        EXPECT_EQ(r.out, "Failed to initialize database!\n");
        if (c.hold_open) {
            EXPECT_EQ(r.err, "another node holds this directory (process " + std::to_string(getpid()) +
                                 "): its store ./data.db is open; stop that node, or start this one in another "
                                 "directory\n");
            continue;
        }
        EXPECT_EQ(r.err.rfind("./data.db: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    }
}

// A top record that is missing beside other records, or cannot be read,
// is damage, not a new store: writing the genesis block there would reset
// the chain's top, balances and circulation under the blocks above it.
TEST_F(Store, DamagedOrMissingTopFailsAndIsNotOverwrittenWithGenesis) {
    auto node = Start();
    ASSERT_TRUE(node->WaitAddressWritten()) << node->Stdout() << node->Stderr();
    Stop(*node);
    const std::string db_path = node->workdir() + "/data.db";
    struct Case {
        const char* name;
        const char* top;  // nullptr: the record is deleted
        const char* cause;
    };
    const Case cases[] = {
        {"unreadable", "12x", "./data.db: the top height record cannot be read"},
        {"missing", nullptr, "./data.db: the store holds records but no top height record; it is left as it is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            rocksdb::DB* db = nullptr;
            ASSERT_TRUE(rocksdb::DB::Open(rocksdb::Options(), db_path, &db).ok());
            if (c.top != nullptr) {
                ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "blktop_", c.top).ok());
            } else {
                ASSERT_TRUE(db->Delete(rocksdb::WriteOptions(), "blktop_").ok());
            }
            ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "M2_", "5").ok());
            delete db;
        }
        RunResult r = RunNode({}, node->workdir());
        ASSERT_TRUE(r.status);
        EXPECT_EQ(r.status->code, 5);
        EXPECT_EQ(r.out, "Failed to initialize database!\n");
        EXPECT_EQ(r.err.rfind(c.cause, 0), 0u) << r.err;
        auto records = ReadRecords(db_path, {"blktop_", "M2_"});
        EXPECT_EQ(records.count("blktop_"), c.top != nullptr ? 1u : 0u);
        if (c.top != nullptr) EXPECT_EQ(records["blktop_"], c.top);
        EXPECT_EQ(records["M2_"], "5");
    }
}

// Every file of a directory, by name.
std::map<std::string, std::string> FilesOf(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = ReadFile(e.path());
    return files;
}

// A store that lost its CURRENT file still holds the chain's table files:
// opening it as a new store would write an empty CURRENT, and the next
// start would delete them and write the genesis block. It is refused,
// untouched, at this start and the next.
TEST_F(Store, StoreWithoutCurrentIsRefusedUntouchedAtEveryStart) {
    auto node = Start();
    ASSERT_TRUE(node->WaitAddressWritten()) << node->Stdout() << node->Stderr();
    Stop(*node);
    const std::string db_path = node->workdir() + "/data.db";
    ASSERT_TRUE(fs::remove(db_path + "/CURRENT"));
    const auto before = FilesOf(db_path);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        RunResult r = RunNode({}, node->workdir());
        ASSERT_TRUE(r.status);
        EXPECT_EQ(r.status->code, 5);
        EXPECT_EQ(r.out, "Failed to initialize database!\n");
        EXPECT_EQ(r.err.rfind("./data.db: Corruption: ./data.db/CURRENT is missing: the directory holds other files", 0),
                  0u)
            << r.err;
        EXPECT_EQ(FilesOf(db_path), before);
    }
}

// What the node said on its standard error, less the start's advice on a
// low open file limit (this machine's), which is no part of a failure.
static std::string FailureLines(const NodeProcess& node) {
    std::string err = node.Stderr();
    if (err.rfind("zavnode: open file limit is ", 0) == 0) err.erase(0, err.find('\n') + 1);
    return err;
}

// The disk fills while the node runs: its next write fails, and the node
// ends naming the store, the cause and the file (the engine's own text).
TEST_F(Store, FullDiskWhileRunningIsSaid) {
#if !defined(ZAV_TEST_GENESIS) || !defined(ZAV_DEV_CONSOLE)
    GTEST_SKIP() << "the chain is paid by the test genesis owner; the rollback is the developer console's";
#endif
    const std::string dir = MakeTestDir("full-disk");
    // Enough blocks that the first batch of their rollback needs more
    // room than the last page of the log holds.
    const Chains chains(25);
    WriteStore(dir, chains.Main());
    NodeOptions o;
    o.workdir = dir;
    o.args = {"-d"};
    o.config = DefaultConfig();
    // The store on a small file system of the node's own.
    o.setup = "cp -a data.db /tmp/store && mount -t tmpfs -o size=16m tmpfs data.db && cp -a /tmp/store/. data.db/";
    NodeProcess node(o);
    ASSERT_TRUE(node.Start());
    ASSERT_TRUE(node.WaitForOutput("please input your choice:")) << node.Stdout() << node.Stderr();
    // Nothing is left of it, then the developer console rolls back to
    // height 1: the node writes to its store.
    node.RunInNode("dd if=/dev/zero of=" + dir + "/data.db/filler bs=1M >/dev/null 2>&1");
    node.Write("1\n7\n1\n1\n");
    auto status = node.Wait(60s);
    ASSERT_TRUE(status) << node.Stdout();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 255);
    const std::string err = FailureLines(node);
    EXPECT_EQ(err.rfind("fatal: store ./data.db: ", 0), 0u) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    EXPECT_NE(err.find("./data.db/"), std::string::npos) << "no file named: " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

uint64_t DiskUse(const std::string& dir) {
    uint64_t bytes = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        struct stat st {};
        if (stat(e.path().c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return bytes;
}

size_t CountFiles(const std::string& dir, const std::string& prefix, const std::string& suffix) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(suffix)) ++n;
    }
    return n;
}

// A node stopped by a signal never closes its store. Restarts must still
// not pile up write-ahead logs (each with its preallocated space) or info
// logs, and a batch committed just before kill -9 must survive.
TEST_F(Store, RestartsKeepTheStoreSmallAndKeepCommittedBatches) {
    auto first = Start();
    ASSERT_TRUE(first->WaitAddressWritten()) << first->Stdout() << first->Stderr();
    Stop(*first);
    const std::string dir = first->workdir();
    const std::string db_path = dir + "/data.db";
    const uint64_t one_start = DiskUse(db_path);

    for (int i = 0; i < 9; ++i) {
        auto node = Start(dir);
        ASSERT_TRUE(node->WaitAddressWritten()) << node->Stdout() << node->Stderr();
        Stop(*node);
    }
    EXPECT_LE(CountFiles(db_path, "", ".log"), 2u);
    EXPECT_LE(CountFiles(db_path, "LOG.old", ""), RocksDB::kKeepInfoLogs);
    EXPECT_LE(DiskUse(db_path), one_start + (8u << 20)) << "one start: " << one_start;

    // A batch committed by a process that is then killed outright.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!DBInit(db_path)) _exit(1);
        DBReadWriter writer;
        if (writer.WriteData("probe_killed", "committed") != DB_SUCCESS ||
            writer.TransactionCommit() != DB_SUCCESS) {
            _exit(1);
        }
        raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // The node recovers it, and kill -9 of the node right after its start
    // loses neither it nor the node's own start-up batch.
    auto node = Start(dir);
    ASSERT_TRUE(node->WaitAddressWritten()) << node->Stdout() << node->Stderr();
    ASSERT_TRUE(node->Signal(SIGKILL));
    ASSERT_TRUE(node->Wait());
    auto records = ReadRecords(db_path, {"probe_killed", "blktop_", "initVer_"});
    EXPECT_EQ(records["probe_killed"], "committed");
    EXPECT_EQ(records["blktop_"], "0");
    EXPECT_EQ(records["initVer_"], "1_0.30.0_d");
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
        EXPECT_EQ(WithoutWarmUpCount(WithoutClockCheck(r.out)),
                  "ThreadNumber:\nThe current version data is inconsistent with the new version !\n");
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
    EXPECT_EQ(WithoutWarmUpCount(WithoutClockCheck(r.out)), "ThreadNumber:\n");  // only the network's start-up line
    auto records = ReadRecords(dir + "/data.db", {"initVer_", "M2_"});
    EXPECT_EQ(records["initVer_"], "1_0.30.0_d");  // the version is still recorded
    EXPECT_EQ(records.count("M2_"), 0u);          // but no genesis written
}

// The file of `dir` with the highest number among those ending in `suffix`
// ("000012.sst"), empty when there is none.
std::string NewestNumbered(const std::string& dir, const std::string& suffix) {
    std::string newest;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (!name.ends_with(suffix) || name.size() <= suffix.size()) continue;
        if (!std::all_of(name.begin(), name.end() - static_cast<long>(suffix.size()), ::isdigit)) continue;
        if (newest.empty() || std::stoull(name) > std::stoull(newest)) newest = name;
    }
    return newest;
}

// Changes four bytes of a file in place, at `offset`.
void FlipBytes(const std::string& path, size_t offset) {
    std::string bytes = ReadFile(path);
    ASSERT_GE(bytes.size(), offset + 4);
    for (size_t i = offset; i < offset + 4; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    WriteFile(path, bytes);
}

// A table block whose bytes changed on disk is damage, not missing data:
// the node that reads it (at start or for a client's request) ends with
// status 255 and one line naming the store, the file and the checksum
// that does not match, and never answers from it.
TEST_F(Store, DamagedTableBlockEndsTheNode) {
    auto first = Start();
    ASSERT_TRUE(first->WaitAddressWritten()) << first->Stdout() << first->Stderr();
    Stop(*first);
    const std::string dir = first->workdir();
    const std::string db_path = dir + "/data.db";
    // Every record of one funded address goes into a table file of its own,
    // whose only data block is then damaged.
    const std::string addr = fs::path(GenesisRecipientKeys().at(3)).stem().string();
    {
        rocksdb::DB* db = nullptr;
        ASSERT_TRUE(rocksdb::DB::Open(rocksdb::Options(), db_path, &db).ok());
        std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
        std::vector<std::pair<std::string, std::string>> records;
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            if (it->key().ToString().find(addr) != std::string::npos)
                records.emplace_back(it->key().ToString(), it->value().ToString());
        }
        it.reset();
        ASSERT_FALSE(records.empty());
        for (const auto& [key, value] : records) ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), key, value).ok());
        ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
        delete db;
    }
    const std::string table = NewestNumbered(db_path, ".sst");
    ASSERT_FALSE(table.empty());
    FlipBytes(db_path + "/" + table, 8);

    NodeOptions o;
    o.workdir = dir;
    o.config = DefaultConfig();
    NodeProcess node(o);
    ASSERT_TRUE(node.Start());
    const std::string url = "http://127.0.0.1:" + std::to_string(o.config["http_port"].get<int>()) + "/get_balance";
    const std::string answer = dir + "/balance.txt";
    for (int i = 0; i < 300 && node.Running(); ++i) {
        node.RunInNode("curl -s -m 5 -H 'Content-Type: application/json' -d '{\"addr\":\"" + addr + "\"}' " + url +
                       " > " + answer + " 2>/dev/null");
        // Whatever it answered before it ended, it never said the address
        // holds nothing or that the search failed.
        const std::string body = ReadFile(answer);
        EXPECT_EQ(body.find("search balance failed"), std::string::npos) << body;
        EXPECT_EQ(body.find("\"balance\":\"0\""), std::string::npos) << body;
        std::this_thread::sleep_for(100ms);
    }
    auto status = node.Wait(30s);
    ASSERT_TRUE(status) << node.Stdout();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 255);
    const std::string err = FailureLines(node);
    EXPECT_EQ(err.rfind("fatal: store ./data.db: ", 0), 0u) << err;
    EXPECT_NE(err.find("Corruption: "), std::string::npos) << err;
    EXPECT_NE(err.find("checksum mismatch"), std::string::npos) << err;
    EXPECT_NE(err.find(table), std::string::npos) << "no file named: " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// Starts a node in `dir` whose store is damaged: the start must end with
// status 5, the database stage and one line on standard error with the
// advice, and leave every file of the store as it was (the engine's own
// info log aside). The line, for the caller's own checks.
std::string StartRefusedAsDamaged(const std::string& dir) {
    const std::string db_path = dir + "/data.db";
    const auto before = FilesOf(db_path);
    RunResult r = RunNode({}, dir);
    EXPECT_TRUE(r.status);
    if (!r.status) return "";
    EXPECT_EQ(r.status->code, 5);
    EXPECT_EQ(r.out, "Failed to initialize database!\n");
    EXPECT_NE(r.err.find("restore data.db from a backup, or move data.db aside to sync the chain again "
                         "from the network\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    auto after = FilesOf(db_path);
    for (const auto& [name, bytes] : before) {
        if (name.starts_with("LOG")) continue;
        EXPECT_TRUE(after.count(name) && after[name] == bytes) << name;
    }
    return r.err;
}

// What a node saved since its store was last opened lives only in the
// write-ahead log. A log that is damaged (its last record included) or gone
// refuses the start with one line saying what is wrong and what to do, and
// the store is left as it is: with the log put back, the node starts on all
// of it. A log whose last record is cut off, as a kill in the middle of a
// write leaves it, starts the node on every record before the cut.
TEST_F(Store, DamagedOrMissingWriteAheadLogIsRefusedAndACutTailIsDropped) {
    auto first = Start();
    ASSERT_TRUE(first->WaitAddressWritten()) << first->Stdout() << first->Stderr();
    Stop(*first);
    const std::string dir = first->workdir();
    const std::string db_path = dir + "/data.db";
    {
        rocksdb::DB* db = nullptr;
        ASSERT_TRUE(rocksdb::DB::Open(rocksdb::Options(), db_path, &db).ok());
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "probe_" + std::to_string(i), std::string(2000, 'p')).ok());
        delete db;  // closed without a flush: the records are in the log only
    }
    const std::string log = NewestNumbered(db_path, ".log");
    ASSERT_FALSE(log.empty());
    const std::string log_path = db_path + "/" + log;
    const std::string saved = ReadFile(log_path);
    ASSERT_GT(saved.size(), 40000u);
    const std::string cut_dir = dir + "-cut";
    fs::copy(dir, cut_dir, fs::copy_options::recursive);

    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string cause;
    };
    const Case cases[] = {
        {"damaged", [&] { FlipBytes(log_path, saved.size() / 2); }, "Corruption: "},
        {"last record damaged", [&] { FlipBytes(log_path, saved.size() - 100); }, "Corruption: "},
        {"deleted", [&] { fs::remove(log_path); }, "Corruption: ./data.db/" + log + " is missing: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        const std::string err = StartRefusedAsDamaged(dir);
        EXPECT_EQ(err.rfind("./data.db: " + c.cause, 0), 0u) << err;
        WriteFile(log_path, saved);
    }
    auto node = Start(dir);
    ASSERT_TRUE(node->WaitAddressWritten()) << node->Stdout() << node->Stderr();
    Stop(*node);
    auto records = ReadRecords(db_path, {"probe_0", "probe_19"});
    EXPECT_EQ(records.size(), 2u);

    // Cut in the middle of a record: the records before the cut are kept,
    // the one cut off and those after it are gone.
    const std::string cut_db = cut_dir + "/data.db";
    fs::resize_file(cut_db + "/" + log, saved.size() / 2 + 5);
    auto cut = Start(cut_dir);
    ASSERT_TRUE(cut->WaitAddressWritten()) << cut->Stdout() << cut->Stderr();
    Stop(*cut);
    records = ReadRecords(cut_db, {"probe_0", "probe_19"});
    EXPECT_EQ(records.count("probe_0"), 1u);
    EXPECT_EQ(records.count("probe_19"), 0u);
}

// A store can hold two live write-ahead logs: a new log begins when the
// memory table is switched, and the older one stays until its records are
// in a table file. A node killed in between leaves both. With the older
// one gone, the start is refused with one line naming it and the advice,
// the store left as it is; with both there, the node starts on every
// record of each.
TEST_F(Store, MissingOlderOfTwoLiveWriteAheadLogsIsRefused) {
    const std::string live = MakeTestDir("two-logs-live");
    const std::string dir = MakeTestDir("two-logs");
    const std::string db_path = dir + "/data.db";
    InDir(live, [&] {
        ASSERT_TRUE(InitRocksDb());
        rocksdb::DB* db = MagicSingleton<RocksDB>::GetInstance()->GetDB();
        ASSERT_NE(db, nullptr);
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "older_" + std::to_string(i), std::string(2000, 'o')).ok());
        // No table file may be written: the switch makes the new log, and
        // the older one stays live.
        ASSERT_TRUE(db->PauseBackgroundWork().ok());
        rocksdb::FlushOptions switch_only;
        switch_only.wait = false;
        switch_only.allow_write_stall = true;
        ASSERT_TRUE(db->Flush(switch_only).ok());
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "newer_" + std::to_string(i), std::string(2000, 'n')).ok());
        ASSERT_TRUE(db->FlushWAL(true).ok());
        // The files as a kill would leave them.
        fs::copy("data.db", db_path, fs::copy_options::recursive);
        ASSERT_TRUE(db->ContinueBackgroundWork().ok());
        DBDestory();
    });
    std::vector<std::string> logs;
    for (const auto& [name, bytes] : FilesOf(db_path)) {
        if (name.ends_with(".log") && !bytes.empty()) logs.push_back(name);
    }
    ASSERT_EQ(logs.size(), 2u) << "the store does not hold two live logs";
    const std::string older = logs.front();  // the names sort by number: same width
    const std::string older_path = db_path + "/" + older;
    const std::string saved = ReadFile(older_path);
    fs::remove(older_path);

    const std::string err = StartRefusedAsDamaged(dir);
    EXPECT_EQ(err.rfind("./data.db: Corruption: ", 0), 0u) << err;
    // The engine's own text names the log by its number.
    EXPECT_NE(err.find("Missing WAL with log number: " + std::to_string(std::stoull(older)) + "."),
              std::string::npos)
        << "the missing log is not named: " << err;

    WriteFile(older_path, saved);
    auto node = Start(dir);
    ASSERT_TRUE(node->WaitAddressWritten()) << node->Stdout() << node->Stderr();
    Stop(*node);
    const auto records = ReadRecords(db_path, {"older_0", "older_19", "newer_0", "newer_19"});
    EXPECT_EQ(records.size(), 4u);
}

// The store keeps a record of how far its saves reached (COMMITTED). A
// write-ahead log that lost saves the record covers (cut anywhere, its
// bytes changed or zeroed, the file gone), or a record missing or damaged,
// refuses the start with status 5 and one line saying what is missing and
// what to do; the store is left exactly as it was. A store as its last
// save left it starts, and so does one whose last batch was torn by a kill
// in the middle of its write: that batch was never saved.
TEST_F(Store, StoreShortOfItsRecordOrWithoutOneIsRefused) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the chain is paid by the test genesis owner";
#endif
    const Chains chains(25);
    const std::string pristine = MakeTestDir("reach-pristine");
    WriteStore(pristine, chains.Main());
    const std::string log = NewestNumbered(pristine + "/data.db", ".log");
    ASSERT_FALSE(log.empty());
    const size_t log_size = fs::file_size(pristine + "/data.db/" + log);
    // Several log blocks of 32 KiB: one cut can fall on a block boundary
    // with whole blocks on both sides.
    ASSERT_GT(log_size, 3u * 32768) << "the blocks' saves fill too little of the log";
    const size_t boundary = (log_size / 2) / 32768 * 32768;

    struct Case {
        const char* name;
        std::function<void(const std::string& db)> damage;
        const char* cause;  // what the line begins with after "./data.db: "; null: the node starts
    };
    const std::string short_of = "Corruption: the store reaches sequence number ";
    const Case cases[] = {
        {"intact", [](const std::string&) {}, nullptr},
        {"last batch torn",
         [&](const std::string& db) {
             // A batch of its own that spans several log blocks, written
             // and then cut in the middle, as a kill leaves it.
             rocksdb::DB* raw = nullptr;
             ASSERT_TRUE(rocksdb::DB::Open(rocksdb::Options(), db, &raw).ok());
             ASSERT_TRUE(raw->Put(rocksdb::WriteOptions(), "torn", std::string(100000, 't')).ok());
             delete raw;
             const std::string newest = db + "/" + NewestNumbered(db, ".log");
             fs::resize_file(newest, fs::file_size(newest) / 2);
         },
         nullptr},
        {"cut in the middle", [&](const std::string& db) { fs::resize_file(db + "/" + log, log_size / 2 + 7); },
         short_of.c_str()},
        {"cut at a block boundary", [&](const std::string& db) { fs::resize_file(db + "/" + log, boundary); },
         short_of.c_str()},
        {"cut to nothing", [&](const std::string& db) { fs::resize_file(db + "/" + log, 0); }, short_of.c_str()},
        {"bytes changed", [&](const std::string& db) { FlipBytes(db + "/" + log, log_size / 2); }, "Corruption: "},
        {"bytes zeroed",
         [&](const std::string& db) {
             std::string bytes = ReadFile(db + "/" + log);
             std::fill(bytes.begin() + boundary, bytes.begin() + boundary + 4096, '\0');
             WriteFile(db + "/" + log, bytes);
         },
         "Corruption: "},
        {"log deleted", [&](const std::string& db) { fs::remove(db + "/" + log); },
         "Corruption: ./data.db/"},
        {"record deleted", [](const std::string& db) { fs::remove(db + "/COMMITTED"); },
         "Corruption: ./data.db/COMMITTED is missing: "},
        {"record damaged",
         [](const std::string& db) {
             std::string bytes = ReadFile(db + "/COMMITTED");
             for (size_t at : {size_t{10}, size_t{4096 + 10}}) bytes[at] = static_cast<char>(bytes[at] ^ 1);
             WriteFile(db + "/COMMITTED", bytes);
         },
         "Corruption: ./data.db/COMMITTED is damaged: "},
        {"record emptied", [](const std::string& db) { fs::resize_file(db + "/COMMITTED", 0); },
         "Corruption: ./data.db/COMMITTED is not a record of this node (0 bytes): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = MakeTestDir("reach");
        CopyStore(pristine, dir);
        c.damage(dir + "/data.db");
        if (c.cause == nullptr) {
            auto node = Start(dir);
            ASSERT_TRUE(node->WaitAddressWritten()) << node->Stdout() << node->Stderr();
            Stop(*node);
            continue;
        }
        const std::string err = StartRefusedAsDamaged(dir);
        EXPECT_EQ(err.rfind(std::string("./data.db: ") + c.cause, 0), 0u) << err;
        // A store short of its record names the heights it lacks.
        if (c.cause == short_of.c_str()) EXPECT_NE(err.find("(top height 25) that the node saved"), std::string::npos) << err;
    }
}

// A start whose store cannot open a file for lack of descriptors ends with
// the status a service manager starts again, as the same shortage does
// while the node runs: it may pass, unlike a setting or a damaged store.
TEST_F(Store, DescriptorShortageAtStartEndsWithARestartableStatus) {
    // The limit holds every share, but all but a few descriptors are taken
    // before the node starts: it gets through its config, log and keys and
    // runs short in the store.
    const std::string setup =
        "ulimit -n 800\n"
        "exec /bin/bash -c 'for ((i = 3; i < 796; ++i)); do eval \"exec $i</dev/null\"; done; exec \"$@\"' "
        "bash \"$@\"";
    RunResult r = RunNode({}, MakeTestDir("start-short"), setup);
    ASSERT_TRUE(r.status);
    EXPECT_TRUE(r.status->exited);
    EXPECT_EQ(r.status->code, kDescriptorShortageStatus) << r.out << r.err;
    EXPECT_EQ(r.out, "Failed to initialize database!\n");
    EXPECT_EQ(r.err.rfind("./data.db: IO error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(": Too many open files\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zavtest
