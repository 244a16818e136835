// Block synchronisation between real node processes, each in its own
// namespaces on one Lan. The stores the nodes start on are written here
// through the block saving path: a chain above the test genesis block in
// which the genesis owner pays one transfer per block, flow-signed by 19
// keys made here and signed by the owner (its packager) and 14 of them, so
// that the nodes' full block checks accept it. The sync rounds run with
// their real timing: the first one 50 s after the start, the next ones 50 s
// after the previous one ended.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include "block.pb.h"
#include "ca/ca_algorithm.h"
#include "ca/ca_transaction.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "main/main.h"
#include "tests/harness/node_harness.h"
#include "transaction.pb.h"
#include "utils/account.h"
#include "utils/hash.h"
#include "utils/string_util.h"
#include "utils/time_util.h"

using namespace zavtest;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSecond = 1000000ULL;
// The peers' top: from-zero sync takes a fresh node to 300 (three whole
// segments below the last one), new sync the rest in windows of 50.
constexpr uint64_t kTop = 405;

template <typename F>
void InDir(const std::string& dir, F f) {
    const auto old = fs::current_path();
    fs::current_path(dir);
    f();
    fs::current_path(old);
}

std::string Sign(const Account& who, const std::string& message) {
    std::string sig;
    EXPECT_TRUE(who.Sign(message, sig));
    return sig;
}

uint64_t NowUs() { return MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp(); }

// The keys and the chains of every test: the genesis owner pays, the
// others flow-sign.
class Chains {
public:
    Chains() {
        InDir(GenesisKeyDir(), [&] { owner_ = Account(global::ca::kInitAccountBase58Addr); });
        for (int i = 0; i < global::ca::kFlowSignNodeCount - 1; ++i) flow_.emplace_back(kBase58Ver_Normal);
        // The owner's output in the genesis block, read from a new store.
        const std::string dir = MakeTestDir("sync-genesis");
        InDir(dir, [&] {
            ASSERT_TRUE(InitRocksDb());
            DBReader reader;
            uint64_t top = 1;
            ASSERT_EQ(reader.GetBlockTop(top), DB_SUCCESS);
            ASSERT_EQ(top, 0u);
            std::string hash;
            ASSERT_EQ(reader.GetBlockHashByBlockHeight(0, hash), DB_SUCCESS);
            std::string raw;
            ASSERT_EQ(reader.GetBlockByBlockHash(hash, raw), DB_SUCCESS);
            ASSERT_TRUE(genesis_.ParseFromString(raw));
            std::vector<std::string> utxos;
            ASSERT_EQ(reader.GetUtxoHashsByAddress(owner_.GetBase58(), utxos), DB_SUCCESS);
            ASSERT_FALSE(utxos.empty());
            genesis_utxo_ = utxos.front();
            std::string text;
            ASSERT_EQ(reader.GetUtxoValueByUtxoHashs(genesis_utxo_, owner_.GetBase58(), text), DB_SUCCESS);
            std::vector<std::string> parts;
            StringUtil::SplitString(text, "_", parts);
            for (const auto& part : parts) genesis_value_ += std::stoull(part);
            DBDestory();
        });
        // Blocks 5 s apart, the newest one well over 100 s old but within
        // the time the block checks allow.
        start_ = NowUs() - (kTop * 5 + 900) * kSecond;
        main_ = Extend(genesis_, genesis_utxo_, genesis_value_, kTop, 0);
    }

    const std::vector<CBlock>& Main() const { return main_; }
    // Block h of the main chain.
    const CBlock& At(uint64_t h) const { return main_.at(h - 1); }

    // `count` blocks on `prev` (spending the owner's change `utxo` worth
    // `value`); `variant` changes what each block pays, so that blocks of
    // different variants at one height differ.
    std::vector<CBlock> Extend(const CBlock& prev, std::string utxo, uint64_t value, uint64_t count,
                               int variant) const {
        std::vector<CBlock> out;
        const CBlock* top = &prev;
        CBlock last;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t height = static_cast<uint64_t>(top->height()) + 1;
            const uint64_t time = start_ + height * 5 * kSecond + static_cast<uint64_t>(variant) * 1000;
            const CTransaction tx =
                Transfer(utxo, value, flow_[variant % 3].GetBase58(), 1000 + variant, time - 1000);
            out.push_back(MakeBlock(height, top->hash(), time, tx));
            utxo = tx.hash();
            value = static_cast<uint64_t>(tx.utxo().vout(1).value());
            top = &out.back();
        }
        return out;
    }
    // The owner's change from block h of the main chain, and its value.
    std::pair<std::string, uint64_t> ChangeOf(uint64_t h) const {
        const CTransaction& tx = At(h).txs(0);
        return {tx.hash(), static_cast<uint64_t>(tx.utxo().vout(1).value())};
    }

    // A block at height on prev without transactions, signed by 15 keys:
    // it passes for a block of the node that holds it.
    CBlock Empty(uint64_t height, const std::string& prev, uint64_t time) const {
        CBlock block;
        block.set_version(0);
        block.set_height(height);
        block.set_prevhash(prev);
        block.set_time(time);
        Seal(block);
        return block;
    }

private:
    CTransaction Transfer(const std::string& prev, uint64_t in_value, const std::string& to, uint64_t amount,
                          uint64_t time) const {
        CTransaction tx;
        tx.set_time(time);
        tx.set_identity(owner_.GetBase58());
        tx.set_type(global::ca::kTransactionType);
        tx.set_consensus(global::ca::kConsensus);
        tx.set_txtype(global::ca::kTxTypeTx);
        CTxUtxo* utxo = tx.mutable_utxo();
        utxo->add_owner(owner_.GetBase58());
        CTxInput* vin = utxo->add_vin();
        vin->set_sequence(0);
        vin->add_prevout()->set_hash(prev);
        vin->mutable_vinsign()->set_pub(owner_.GetPubStr());
        for (const std::string& addr : {to, owner_.GetBase58(), std::string(global::ca::kVirtualBurnGasAddr)})
            utxo->add_vout()->set_addr(addr);
        uint64_t gas = 0;
        CalculateGas(tx, gas);
        utxo->mutable_vout(0)->set_value(static_cast<int64_t>(amount));
        utxo->mutable_vout(1)->set_value(static_cast<int64_t>(in_value - amount - gas));
        utxo->mutable_vout(2)->set_value(static_cast<int64_t>(gas));
        CTxInput bare = *vin;
        bare.clear_vinsign();
        vin->mutable_vinsign()->set_sign(Sign(owner_, getsha256hash(bare.SerializeAsString())));
        CTxUtxo bareUtxo = *utxo;
        bareUtxo.clear_multisign();
        CSign* multi = utxo->add_multisign();
        multi->set_pub(owner_.GetPubStr());
        multi->set_sign(Sign(owner_, getsha256hash(bareUtxo.SerializeAsString())));
        tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
        CSign* own = tx.add_verifysign();
        own->set_pub(owner_.GetPubStr());
        own->set_sign(Sign(owner_, tx.hash()));
        for (const Account& signer : flow_) {
            CSign* sign = tx.add_verifysign();
            sign->set_pub(signer.GetPubStr());
            sign->set_sign(Sign(signer, tx.hash()));
        }
        return tx;
    }

    CBlock MakeBlock(uint64_t height, const std::string& prev, uint64_t time, const CTransaction& tx) const {
        CBlock block;
        block.set_version(0);
        block.set_height(height);
        block.set_prevhash(prev);
        block.set_time(time);
        *block.add_txs() = tx;
        Seal(block);
        return block;
    }

    void Seal(CBlock& block) const {
        block.clear_sign();
        block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
        block.set_hash(ca_algorithm::CalcBlockHash(block));
        const std::string payload = ca_algorithm::CalcBlockSignPayload(block);
        std::vector<const Account*> signers{&owner_};
        for (int i = 0; i < global::ca::kConsensus - 1; ++i) signers.push_back(&flow_[i]);
        for (const Account* signer : signers) {
            CSign* sign = block.add_sign();
            sign->set_pub(signer->GetPubStr());
            sign->set_sign(Sign(*signer, payload));
        }
    }

    Account owner_;
    std::vector<Account> flow_;
    CBlock genesis_;
    std::string genesis_utxo_;
    uint64_t genesis_value_ = 0;
    uint64_t start_ = 0;
    std::vector<CBlock> main_;
};

// Saves the blocks, in order, into the store of `workdir` (made with the
// genesis block), one committed batch per block; `edit` then changes the
// records directly.
void WriteStore(const std::string& workdir, const std::vector<CBlock>& blocks,
                const std::function<void(DBReadWriter&)>& edit = {}) {
    InDir(workdir, [&] {
        ASSERT_TRUE(InitRocksDb());
        for (const CBlock& block : blocks) {
            DBReadWriter writer;
            ASSERT_EQ(ca_algorithm::SaveBlock(writer, block, global::ca::SaveType::SyncFromZero,
                                              global::ca::BlockObtainMean::Normal),
                      0)
                << "height " << block.height();
            ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
        }
        if (edit) {
            DBReadWriter writer;
            edit(writer);
            ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
        }
        DBDestory();
    });
}

void CopyStore(const std::string& from, const std::string& to) {
    fs::copy(from + "/data.db", to + "/data.db", fs::copy_options::recursive);
}

// What a store holds: its top and the sorted hash list of every height.
struct StoreView {
    uint64_t top = 0;
    std::map<uint64_t, std::vector<std::string>> hashes;
    bool Holds(uint64_t h, const std::string& hash) const {
        auto it = hashes.find(h);
        return it != hashes.end() && std::count(it->second.begin(), it->second.end(), hash) > 0;
    }
};

std::vector<std::string> SortedList(const std::string& text) {
    std::vector<std::string> items;
    StringUtil::SplitString(text, "_", items);
    items.erase(std::remove(items.begin(), items.end(), std::string()), items.end());
    std::sort(items.begin(), items.end());
    return items;
}

// The store of a running node, read through a secondary instance (the node
// holds the store's lock); nullopt when it cannot be read yet.
std::optional<StoreView> Peek(const std::string& workdir, uint64_t upto) {
    rocksdb::Options options;
    options.max_open_files = -1;
    rocksdb::DB* raw = nullptr;
    const std::string secondary = workdir + ".secondary";
    fs::create_directories(secondary);
    if (!rocksdb::DB::OpenAsSecondary(options, workdir + "/data.db", secondary, &raw).ok()) return std::nullopt;
    std::unique_ptr<rocksdb::DB> db(raw);
    StoreView view;
    std::string value;
    if (!db->Get(rocksdb::ReadOptions(), "blktop_", &value).ok()) return std::nullopt;
    view.top = std::stoull(value);
    for (uint64_t h = 0; h <= upto; ++h) {
        if (db->Get(rocksdb::ReadOptions(), "blkht2blkhs_" + std::to_string(h), &value).ok())
            view.hashes[h] = SortedList(value);
    }
    return view;
}

// The store of a node that ended, opened the way the node opens it.
StoreView Read(const std::string& workdir, uint64_t upto) {
    StoreView view;
    InDir(workdir, [&] {
        ASSERT_TRUE(InitRocksDb()) << workdir;
        DBReader reader;
        EXPECT_EQ(reader.GetBlockTop(view.top), DB_SUCCESS);
        for (uint64_t h = 0; h <= upto; ++h) {
            std::vector<std::string> list;
            if (reader.GetBlockHashsByBlockHeight(h, list) != DB_SUCCESS) continue;
            std::sort(list.begin(), list.end());
            // Every listed block is stored whole.
            for (const auto& hash : list) {
                std::string blob;
                CBlock block;
                EXPECT_EQ(reader.GetBlockByBlockHash(hash, blob), DB_SUCCESS) << "height " << h;
                EXPECT_TRUE(block.ParseFromString(blob) && block.hash() == hash &&
                            ca_algorithm::CalcBlockHash(block) == hash)
                    << "height " << h;
            }
            view.hashes[h] = list;
        }
        DBDestory();
    });
    return view;
}


// Nodes on one Lan. A node's working directory is prepared (its store
// written) before it starts.
class SyncNet {
public:
    SyncNet() = default;
    bool ok() const { return lan_.ok(); }

    // A working directory for the next node.
    static std::string Dir(const std::string& name) { return MakeTestDir(name); }

    // Starts a node in `workdir` with the given seeds; at `ip` when given.
    NodeProcess* Start(const std::string& workdir, const std::vector<std::string>& seeds, const std::string& ip = "") {
        NodeOptions o;
        o.workdir = workdir;
        o.lan = &lan_;
        if (!ip.empty()) {
            o.ip = ip;
            o.keep_ip = true;
        }
        auto node = std::make_unique<NodeProcess>(o);
        nlohmann::json config = DefaultConfig();
        config["ip"] = node->ip();
        config["server"] = seeds;
        config["log"]["level"] = "debug";
        WriteConfig(workdir, config);
        if (!node->Start()) return nullptr;
        node->CloseStdin();
        nodes_.push_back(std::move(node));
        return nodes_.back().get();
    }

    // Starts the peers on their prepared directories, each seeded with the
    // ones before it; their addresses.
    std::vector<std::string> StartPeers(const std::vector<std::string>& dirs) {
        std::vector<std::string> ips;
        for (const auto& dir : dirs) {
            NodeProcess* node = Start(dir, ips);
            EXPECT_NE(node, nullptr);
            if (node == nullptr) break;
            EXPECT_TRUE(node->WaitAddressWritten(60s)) << node->Stderr();
            ips.push_back(node->ip());
        }
        return ips;
    }

    // Kills every node still running (the stores are read afterwards).
    void KillAll() {
        for (auto& node : nodes_) {
            if (node->Running()) node->Signal(SIGKILL);
            node->Wait(30s);
        }
    }

    std::string Logs() const {
        std::string text;
        for (const auto& node : nodes_)
            text += "---- " + node->workdir() + "\n" + Tail(NodeLog(node->workdir()), 3000) + "\n" +
                    Tail(node->Stdout(), 1000) + Tail(node->Stderr(), 1000);
        return text;
    }

private:
    Lan lan_;
    std::vector<std::unique_ptr<NodeProcess>> nodes_;
};

// Waits until the store of the running node in `workdir` satisfies `done`.
bool WaitForStore(const std::string& workdir, uint64_t upto, std::chrono::seconds timeout,
                  const std::function<bool(const StoreView&)>& done) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const auto view = Peek(workdir, upto);
        if (view && done(*view)) return true;
        std::this_thread::sleep_for(2s);
    }
    return false;
}

class SyncNetwork : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
#ifdef ZAV_TEST_GENESIS
        chains_ = new Chains();
        // One store of the whole main chain, copied for every node that
        // starts on it.
        main_store_ = new std::string(MakeTestDir("sync-main-store"));
        WriteStore(*main_store_, chains_->Main());
#endif
    }
    static void TearDownTestSuite() {
        delete chains_;
        delete main_store_;
        chains_ = nullptr;
        main_store_ = nullptr;
    }
    void SetUp() override {
#ifndef ZAV_TEST_GENESIS
        GTEST_SKIP() << "the default genesis key is not in the repository";
#endif
        ASSERT_NE(chains_, nullptr);
    }

    // A node directory holding the main chain.
    static std::string MainDir(const std::string& name) {
        const std::string dir = SyncNet::Dir(name);
        CopyStore(*main_store_, dir);
        return dir;
    }
    // The main chain's hash lists through height `upto`.
    static std::map<uint64_t, std::vector<std::string>> MainHashes(uint64_t upto) {
        std::map<uint64_t, std::vector<std::string>> out;
        for (uint64_t h = 1; h <= upto; ++h) out[h] = {chains_->At(h).hash()};
        return out;
    }
    static bool SameFrom1(const StoreView& view, const std::map<uint64_t, std::vector<std::string>>& want) {
        for (const auto& [h, list] : want) {
            auto it = view.hashes.find(h);
            if (it == view.hashes.end() || it->second != list) return false;
        }
        return true;
    }

    static inline Chains* chains_ = nullptr;
    static inline std::string* main_store_ = nullptr;
};

// A fresh node with five peers reaches their top and their hash list at
// every height: from-zero sync, then new sync. One of the peers holds a
// block record whose content was altered (its hash unchanged) in each
// segment, and a fork of its own over the last 20 heights; it is asked for
// a segment, and neither its segment nor its fork reaches the fresh node.
TEST_F(SyncNetwork, FreshNodeReachesThePeersTopPastAForgingPeer) {
    SyncNet net;
    ASSERT_TRUE(net.ok());
    std::vector<std::string> dirs;
    for (int i = 0; i < 4; ++i) dirs.push_back(MainDir("sync-peer"));

    // The forging peer: the main chain to kTop - 20, then its own fork.
    const uint64_t forkFrom = kTop - 19;
    const auto [utxo, value] = chains_->ChangeOf(forkFrom - 1);
    const std::vector<CBlock> fork = chains_->Extend(chains_->At(forkFrom - 1), utxo, value, 20, 1);
    std::vector<CBlock> forged(chains_->Main().begin(), chains_->Main().begin() + (forkFrom - 1));
    forged.insert(forged.end(), fork.begin(), fork.end());
    // One altered record in each segment that from-zero sync fetches, so
    // that whichever segment the forger is asked for, it serves a forgery.
    const std::string forger = SyncNet::Dir("sync-forger");
    WriteStore(forger, forged, [&](DBReadWriter& db) {
        for (uint64_t h : {50, 150, 250}) {
            const CBlock& victim = chains_->At(h);
            CBlock altered = victim;
            altered.mutable_txs(0)->mutable_utxo()->mutable_vout(0)->set_value(victim.txs(0).utxo().vout(0).value() +
                                                                               1);
            ASSERT_EQ(db.SetBlockByBlockHash(victim.hash(), altered.SerializeAsString()), DB_SUCCESS);
        }
    });
    dirs.insert(dirs.begin() + 2, forger);
    // Segments go to the agreeing peers in the order of their ids: the
    // forger gets the lowest one, so that it is asked for the first.
    const std::vector<std::string> keys = GenesisRecipientKeys();
    InstallKey(forger, keys[0]);
    for (size_t i = 0, k = 1; i < dirs.size(); ++i)
        if (dirs[i] != forger) InstallKey(dirs[i], keys[k++]);

    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::string> ips = net.StartPeers(dirs);
    ASSERT_EQ(ips.size(), dirs.size()) << net.Logs();
    const std::string fresh = SyncNet::Dir("sync-fresh");
    NodeProcess* node = net.Start(fresh, ips);
    ASSERT_NE(node, nullptr);

    const auto want = MainHashes(kTop);
    const bool synced = WaitForStore(fresh, kTop + 1, 540s, [&](const StoreView& v) {
        return v.top == kTop && SameFrom1(v, want);
    });
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::cout << "synced in " << took.count() << " s" << std::endl;
    net.KillAll();
    ASSERT_TRUE(synced) << net.Logs();

    const StoreView view = Read(fresh, kTop + 1);
    EXPECT_EQ(view.top, kTop);
    EXPECT_EQ(view.hashes.size(), kTop + 1);  // the genesis block and the main chain, nothing above
    EXPECT_TRUE(SameFrom1(view, want));
    for (const CBlock& b : fork) EXPECT_FALSE(view.Holds(b.height(), b.hash())) << "fork block " << b.height();
    const std::string log = NodeLog(fresh);
    EXPECT_NE(log.find("begin from zero sync"), std::string::npos);
    EXPECT_NE(log.find("begin new sync"), std::string::npos);
    // Segments go to the lowest agreeing ids among the answers that came in
    // time: when the forger's answer came late it was asked for nothing, and
    // this run showed only the sync itself (the refused-segment rules have
    // their own deterministic tests).
    if (NodeLog(forger).find("response sum hash blocks at height") == std::string::npos)
        std::cout << "note: the forger answered too late to be asked for a segment in this run" << std::endl;
}

// A node holding a block of its own 20 below the top that no peer holds,
// 120 s old, has it rolled back by a new sync round that asked every peer;
// the main chain stays.
TEST_F(SyncNetwork, OwnBlockNoPeerHoldsIsRolledBack) {
    SyncNet net;
    ASSERT_TRUE(net.ok());
    std::vector<std::string> dirs;
    for (int i = 0; i < 5; ++i) dirs.push_back(MainDir("sync-peer"));
    const std::string own = MainDir("sync-own");
    const uint64_t h = kTop - 20;
    const CBlock extra = chains_->Empty(h, chains_->At(h - 1).hash(), NowUs() - 120 * kSecond);
    WriteStore(own, {extra});
    {
        const StoreView before = Read(own, kTop);
        ASSERT_TRUE(before.Holds(h, extra.hash()));
        ASSERT_TRUE(before.Holds(h, chains_->At(h).hash()));
    }

    const std::vector<std::string> ips = net.StartPeers(dirs);
    ASSERT_EQ(ips.size(), dirs.size()) << net.Logs();
    ASSERT_NE(net.Start(own, ips), nullptr);
    const bool gone = WaitForStore(own, kTop, 240s, [&](const StoreView& v) { return !v.Holds(h, extra.hash()); });
    net.KillAll();
    ASSERT_TRUE(gone) << net.Logs();

    const StoreView view = Read(own, kTop + 1);
    EXPECT_EQ(view.top, kTop);
    EXPECT_TRUE(SameFrom1(view, MainHashes(kTop)));
}

// A node lacking the top block that four peers hold gets it; the fifth peer
// lists a block of its own at that height, which the node never takes. The
// new-sync round that fetches the block also finds that height disputed
// above the own top and asks for a fast round at it, which runs next: the
// forged hash changes nothing there either.
TEST_F(SyncNetwork, MissingBlockComesFromTheMajority) {
    SyncNet net;
    ASSERT_TRUE(net.ok());
    std::vector<std::string> dirs;
    for (int i = 0; i < 4; ++i) dirs.push_back(MainDir("sync-peer"));
    const auto [utxo, value] = chains_->ChangeOf(kTop - 1);
    const CBlock other = chains_->Extend(chains_->At(kTop - 1), utxo, value, 1, 2).front();
    std::vector<CBlock> forged(chains_->Main().begin(), chains_->Main().end() - 1);
    forged.push_back(other);
    const std::string forger = SyncNet::Dir("sync-forger");
    WriteStore(forger, forged);
    dirs.insert(dirs.begin() + 1, forger);

    const std::string lacking = SyncNet::Dir("sync-lacking");
    WriteStore(lacking, std::vector<CBlock>(chains_->Main().begin(), chains_->Main().end() - 1));

    const std::vector<std::string> ips = net.StartPeers(dirs);
    ASSERT_EQ(ips.size(), dirs.size()) << net.Logs();
    ASSERT_NE(net.Start(lacking, ips), nullptr);
    const bool got = WaitForStore(lacking, kTop, 240s, [&](const StoreView& v) {
        return v.Holds(kTop, chains_->At(kTop).hash());
    });
    // The fast round follows when the forger's answer was among those the
    // digest step counted (it waits for 4 of 5): the forged block must not
    // follow then either.
    bool fast = false;
    for (int i = 0; got && i < 45 && !fast; ++i) {
        fast = NodeLog(lacking).find("begin fast sync") != std::string::npos;
        if (!fast) std::this_thread::sleep_for(2s);
    }
    if (fast) std::this_thread::sleep_for(20s);
    std::cout << "fast round " << (fast ? "ran" : "not asked for") << std::endl;
    net.KillAll();
    ASSERT_TRUE(got) << net.Logs();

    const StoreView view = Read(lacking, kTop + 1);
    EXPECT_EQ(view.top, kTop);
    EXPECT_TRUE(SameFrom1(view, MainHashes(kTop)));
    EXPECT_FALSE(view.Holds(kTop, other.hash()));
}

// A node syncing from scratch is killed outright in the middle of its
// sync, started again on the same directory and address, opens its store
// and catches up with the others' top and hash lists.
TEST_F(SyncNetwork, NodeKilledWhileSyncingCatchesUpAfterRestart) {
    SyncNet net;
    ASSERT_TRUE(net.ok());
    std::vector<std::string> dirs;
    for (int i = 0; i < 5; ++i) dirs.push_back(MainDir("sync-peer"));
    const std::vector<std::string> ips = net.StartPeers(dirs);
    ASSERT_EQ(ips.size(), dirs.size()) << net.Logs();

    const std::string fresh = SyncNet::Dir("sync-killed");
    NodeProcess* first = net.Start(fresh, ips);
    ASSERT_NE(first, nullptr);
    // Killed once the from-zero blocks are being saved, before the top.
    uint64_t at = 0;
    const bool midway = WaitForStore(fresh, 0, 240s, [&](const StoreView& v) {
        at = v.top;
        return v.top > 0;
    });
    ASSERT_TRUE(midway) << net.Logs();
    ASSERT_TRUE(first->Signal(SIGKILL));
    const auto status = first->Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->exited);
    const StoreView killed = Read(fresh, kTop);
    std::cout << "killed at top " << killed.top << " (seen " << at << ")" << std::endl;
    EXPECT_LT(killed.top, kTop);
    // What the killed node kept is the main chain.
    EXPECT_TRUE(SameFrom1(killed, MainHashes(killed.top)));

    NodeProcess* again = net.Start(fresh, ips, first->ip());
    ASSERT_NE(again, nullptr);
    const auto want = MainHashes(kTop);
    const bool synced = WaitForStore(fresh, kTop + 1, 540s, [&](const StoreView& v) {
        return v.top == kTop && SameFrom1(v, want);
    });
    net.KillAll();
    ASSERT_TRUE(synced) << net.Logs();
    const StoreView view = Read(fresh, kTop + 1);
    EXPECT_EQ(view.top, kTop);
    EXPECT_TRUE(SameFrom1(view, want));
}

}  // namespace
