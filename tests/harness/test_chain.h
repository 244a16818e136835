// Chains for whole-process tests: blocks above the test genesis block that
// the nodes' full block checks accept (the genesis owner pays one transfer
// per block, flow-signed by 19 keys made here and signed by the owner, its
// packager, and 14 of them), written into a node's store through the block
// saving path before the node starts, and read back from a running or an
// ended node; and a Lan of nodes started on stores prepared so. Needs a
// ZAV_TEST_GENESIS build.
#pragma once

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include "block.pb.h"
#include "ca/rules/chain_rules.h"
#include "ca/flow/tx_flow.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "main/main.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/owner_signs.h"
#include "tests/harness/time_units.h"
#include "transaction.pb.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"
#include "utils/text/string_util.h"
#include "utils/clock/time_util.h"

namespace zavtest {

using namespace std::chrono_literals;

template <typename F>
inline void InDir(const std::string& dir, F f) {
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    f();
    std::filesystem::current_path(old);
}

inline std::string Sign(const Account& who, const std::string& message) {
    std::string sig;
    EXPECT_TRUE(who.Sign(message, sig));
    return sig;
}

inline uint64_t NowUs() { return MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp(); }

// The keys and the chains of every test: the genesis owner pays, the
// others flow-sign.
class Chains {
public:
    // A main chain of `top` blocks.
    explicit Chains(uint64_t top) {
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
        start_ = NowUs() - (top * 5 + 900) * kSecond;
        main_ = Extend(genesis_, genesis_utxo_, genesis_value_, top, 0);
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

    // A block at height h (h > 1) that spends what block h of the main chain
    // spends, paying another payee, 1 ms earlier: it wins the double spend
    // against that block, which a node then rolls back (with the blocks
    // built on it) before it saves this one.
    CBlock Rival(uint64_t h) const {
        const auto [utxo, value] = ChangeOf(h - 1);
        const uint64_t time = At(h).time() - 1000;
        return MakeBlock(h, At(h - 1).hash(), time,
                         Transfer(utxo, value, flow_[1].GetBase58(), 2000, time - 2000));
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
        SignWhole(tx, owner_);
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
inline void WriteStore(const std::string& workdir, const std::vector<CBlock>& blocks,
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

inline void CopyStore(const std::string& from, const std::string& to) {
    std::filesystem::copy(from + "/data.db", to + "/data.db", std::filesystem::copy_options::recursive);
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

inline std::vector<std::string> SortedList(const std::string& text) {
    std::vector<std::string> items;
    StringUtil::SplitString(text, "_", items);
    items.erase(std::remove(items.begin(), items.end(), std::string()), items.end());
    std::sort(items.begin(), items.end());
    return items;
}

// The store of a running node, read through a secondary instance (the node
// holds the store's lock); nullopt when it cannot be read yet.
inline std::optional<StoreView> Peek(const std::string& workdir, uint64_t upto) {
    rocksdb::Options options;
    options.max_open_files = -1;
    rocksdb::DB* raw = nullptr;
    const std::string secondary = workdir + ".secondary";
    std::filesystem::create_directories(secondary);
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
inline StoreView Read(const std::string& workdir, uint64_t upto) {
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


// Waits until the store of the running node in `workdir` satisfies `done`,
// looking every `every`.
inline bool WaitForStore(const std::string& workdir, uint64_t upto, std::chrono::seconds timeout,
                         const std::function<bool(const StoreView&)>& done,
                         std::chrono::milliseconds every = 1s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const auto view = Peek(workdir, upto);
        if (view && done(*view)) return true;
        std::this_thread::sleep_for(every);
    }
    return false;
}

// Waits until the running node in `workdir` stands at `top` holding the
// main chain's block, and it alone, at every height 1 .. top.
inline bool WaitForMainChain(const std::string& workdir, const Chains& chains, uint64_t top,
                             std::chrono::seconds timeout) {
    return WaitForStore(workdir, top + 1, timeout, [&](const StoreView& v) {
        if (v.top != top) return false;
        for (uint64_t h = 1; h <= top; ++h) {
            const auto it = v.hashes.find(h);
            if (it == v.hashes.end() || it->second != std::vector<std::string>{chains.At(h).hash()}) return false;
        }
        return true;
    });
}

// The setup (NodeOptions::setup) of a node whose sync rounds follow each
// other 5 s apart instead of 50 s: a test build's switch, for the node a
// test watches syncing; the rounds themselves are the node's own.
inline const std::string kQuickSyncRounds = "export ZAV_TEST_SYNC_ROUND_MS=5000";

// Nodes on one Lan. A node's working directory is prepared (its store
// written) before it starts.
class SyncNet {
public:
    SyncNet() = default;
    bool ok() const { return lan_.ok(); }
    Lan& lan() { return lan_; }
    // The i-th node started.
    NodeProcess& node(size_t i) { return *nodes_.at(i); }

    // A working directory for the next node.
    static std::string Dir(const std::string& name) { return MakeTestDir(name); }

    // Starts a node in `workdir` with the given seeds; at `ip` when given;
    // `setup` runs in its namespaces first (as in NodeOptions).
    NodeProcess* Start(const std::string& workdir, const std::vector<std::string>& seeds, const std::string& ip = "",
                       const std::string& setup = "") {
        NodeOptions o;
        o.workdir = workdir;
        o.lan = &lan_;
        o.setup = setup;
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
    // ones before it and started once those listen: a node finding none of
    // its seeds listening yet would otherwise stay alone, since nothing
    // seeds anyone with it. `setup` runs in each one's namespaces first.
    // Their addresses once every one of them listens.
    std::vector<std::string> StartPeers(const std::vector<std::string>& dirs, const std::string& setup = "") {
        std::vector<std::string> ips;
        for (const auto& dir : dirs) {
            NodeProcess* node = Start(dir, ips, "", setup);
            EXPECT_NE(node, nullptr);
            if (node == nullptr) return {};
            const bool listening = WaitListening(*node, 60s);
            EXPECT_TRUE(listening) << node->workdir() << "\n" << node->Stderr();
            if (!listening) return {};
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

}  // namespace zavtest
