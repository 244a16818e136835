// Forged blocks against real nodes. An outsider with keys of its own (a
// packager and 19 flow signers made here) registers with the nodes and hands
// them blocks whose hashes and signatures are all correct but whose
// transactions break the chain rules: a spend of the genesis owner's output
// that carries the owner's public key beside the forger's signatures, a
// transaction without input that pays the forger, a mint of another kind
// than "Tx". No node saves any of them, whatever road they come by, and the
// chain goes on with the honest transactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "block.pb.h"
#include "ca/rules/chain_rules.h"
#include "ca/flow/tx_flow.h"
#include "ca/rules/vrf.h"
#include "ca_protomsg.pb.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "tests/attack/forger.h"
#include "tests/attack/forgery.h"
#include "tests/harness/mesh.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/test_chain.h"
#include "tests/harness/wait.h"
#include "utils/accounts/account.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"
#include "utils/clock/time_util.h"

using namespace zavtest;
namespace fs = std::filesystem;

namespace {

const std::string kMenu = "Please input your choice: \n";

// The genesis block and its owner's public key; the forger holds no key of
// the owner, only what the chain publishes.
struct Genesis {
    CBlock block;
    std::string owner = global::ca::kInitAccountBase58Addr;
    std::string ownerPub;
    uint64_t ownerValue = 0;

    Genesis() {
        EXPECT_TRUE(block.ParseFromString(Hex2Str(global::ca::kGenesisBlockRaw)));
        InDir(GenesisKeyDir(), [&] { ownerPub = Account(owner).GetPubStr(); });
        for (const CTxOutput& out : block.txs(0).utxo().vout())
            if (out.addr() == owner) ownerValue += static_cast<uint64_t>(out.value());
    }
    const std::string& Utxo() const { return block.txs(0).hash(); }
};

// What a forged block's transaction does wrong.
enum class Forgery {
    OwnerKeyForeignSignatures,  // the owner's output, the owner's key, the forger's signatures
    NoInput,                    // pays the forger out of nothing
    NotTx,                      // a mint of kind "Genesis" beside a transfer of kind "Tx"
};

// The outsider: a packager and 19 flow signers of its own.
class Forger {
public:
    Forger() : packager_(kBase58Ver_Normal) {
        for (int i = 0; i < global::ca::kFlowSignNodeCount - 1; ++i) flow_.emplace_back(kBase58Ver_Normal);
    }

    std::vector<std::string> Addresses() const {
        std::vector<std::string> out{packager_.GetBase58()};
        for (const Account& a : flow_) out.push_back(a.GetBase58());
        return out;
    }

    // A block at height on prev, sealed by the forger's packager and 14 of
    // its flow signers, every hash and signature correct.
    CBlock Block(Forgery kind, const Genesis& g, uint64_t height, const std::string& prev, uint64_t time) const {
        std::vector<const Account*> flow;
        for (const Account& a : flow_) flow.push_back(&a);
        const std::string me = packager_.GetBase58();
        const uint64_t amount = 1000000000;
        std::vector<CTransaction> txs;
        if (kind == Forgery::OwnerKeyForeignSignatures)
            txs.push_back(forgery::Transfer(packager_, packager_, g.owner, g.ownerPub, g.Utxo(), g.ownerValue, me,
                                            amount, time - kSecond, flow));
        else
            txs.push_back(forgery::Transfer(packager_, packager_, me, packager_.GetPubStr(), "", 0, me, amount,
                                            time - kSecond, flow));
        if (kind == Forgery::NotTx) txs.push_back(forgery::Mint(me, 1000000000000000LL, time - kSecond));
        std::vector<const Account*> signers{&packager_};
        signers.insert(signers.end(), flow.begin(), flow.begin() + (global::ca::kConsensus - 1));
        return forgery::Block(height, prev, time, txs, signers);
    }

    // The block as its packager broadcasts it, with the packager's VRF over
    // the block hash.
    BuildBlockBroadcastMsg Broadcast(const CBlock& block, const std::vector<std::string>& relays = {}) const {
        return forgery::Broadcast(block, packager_, vrf_, relays);
    }

private:
    Account packager_;
    std::vector<Account> flow_;
    mutable VRF vrf_;
};

// The forger's items that broadcast the blocks.
std::vector<std::string> Items(const std::vector<BuildBlockBroadcastMsg>& msgs) {
    const std::string dir = MakeTestDir("forger");
    std::vector<std::string> items;
    for (size_t i = 0; i < msgs.size(); ++i) items.push_back(ForgerItem(dir, msgs[i], i));
    return items;
}

using forgery::WaitForLog;

// 21 nodes (the fewest that grow a chain: a packager and 20 flow signers)
// and the forger. The forged blocks come before and after the honest block
// of height 1, the last one at that height with an earlier time, spending
// the very output the honest block spends.
TEST(ForgedBlock, NoNodeSavesABroadcastForgeryAndTheHonestChainGoesOn) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
    constexpr int kNodes = 21;
    if (const std::string why = TooFewThreadsFor(kNodes); !why.empty()) GTEST_SKIP() << why;

    const Genesis genesis;
    const Forger forger;
    Mesh mesh("forged");
    ASSERT_TRUE(mesh.ok());
    ASSERT_TRUE(mesh.Start(kNodes));
    const std::vector<std::string>& keys = mesh.keys();
    const std::vector<std::string> ips = mesh.ips();

    // Forgeries on the genesis block, before any honest block.
    const uint64_t t1 = NowUs();
    const std::vector<CBlock> early = {
        forger.Block(Forgery::OwnerKeyForeignSignatures, genesis, 1, genesis.block.hash(), t1),
        forger.Block(Forgery::NoInput, genesis, 1, genesis.block.hash(), t1 + 1000),
        forger.Block(Forgery::NotTx, genesis, 1, genesis.block.hash(), t1 + 2000),
    };
    std::vector<BuildBlockBroadcastMsg> msgs;
    for (const CBlock& b : early) msgs.push_back(forger.Broadcast(b));
    std::string out;
    std::unique_ptr<NodeProcess> sender;
    ASSERT_TRUE(StartedAndSent(mesh.net().lan(), ips, 0, Items(msgs), sender, out)) << out;
    ASSERT_NE(out.find("registered " + std::to_string(kNodes)), std::string::npos) << out;

    // Each node refused every one of them: the spend of the genesis
    // owner's output (whose flow signers need no standing this low) at its
    // full check, the others, flow-signed by no qualified node, before
    // they took any place.
    for (int k = 0; k < kNodes; ++k) {
        for (size_t i = 0; i < early.size(); ++i) {
            const std::string refused = i == 0 ? ":1:" + early[i].hash()
                                               : "block " + early[i].hash() + " at height 1 names flow signers";
            EXPECT_TRUE(WaitForLog(mesh.node(k).workdir(), refused, kPatience))
                << "node " << k << " block " << i << "\n" << Tail(NodeLog(mesh.node(k)), 3000);
        }
        EXPECT_EQ(mesh.ConsoleTop(k), 0) << "node " << k;
    }
    sender.reset();
    mesh.Phase("the early forgeries refused");

    // 1,000 relays of such blocks naming every node a relay: each is
    // refused for its signers' standing before its hash or signatures are
    // verified, and the honest block below still lands.
    std::vector<std::string> relays{genesis.owner};  // node 0's own address
    for (int k = 0; k < kNodes; ++k) relays.push_back(fs::path(keys[k]).stem().string());
    std::vector<BuildBlockBroadcastMsg> flood;
    for (uint64_t i = 0; i < 1000; ++i)
        flood.push_back(forger.Broadcast(forger.Block(Forgery::NoInput, genesis, 1, genesis.block.hash(),
                                                      NowUs() + i),
                                         relays));
    ASSERT_TRUE(StartedAndSent(mesh.net().lan(), ips, 0, Items(flood), sender, out)) << out;
    for (int k = 0; k < kNodes; ++k)
        EXPECT_TRUE(WaitForLog(mesh.node(k).workdir(), "has signers that are no qualified nodes at its height",
                               kPatience))
            << "node " << k << "\n" << Tail(NodeLog(mesh.node(k)), 3000);
    sender.reset();
    mesh.Phase("the relayed forgeries refused");

    // The honest transfer of the genesis owner at node 0 lands on every
    // node.
    const std::string recipient = fs::path(keys[kNodes]).stem().string();
    const uint64_t honestFrom = NowUs();
    {
        NodeProcess& node = mesh.node(0);
        ASSERT_TRUE(node.WaitForOutput(kMenu, 30s));
        ASSERT_TRUE(node.Write("1\n"));
        ASSERT_TRUE(node.WaitForOutput("input FromAddr :\n", 30s)) << node.Stdout();
        ASSERT_TRUE(node.Write(genesis.owner + "\n"));
        ASSERT_TRUE(node.WaitForOutput("input ToAddr :\n", 30s)) << node.Stdout();
        ASSERT_TRUE(node.Write(recipient + "\n"));
        ASSERT_TRUE(node.WaitForOutput("input amount :\n", 30s)) << node.Stdout();
        ASSERT_TRUE(node.Write("1\n"));
    }
    ASSERT_TRUE(mesh.ReachTop(1, 90s));
    mesh.Phase("height 1 on every node");

    // At the honest block's height, earlier than it, spending the same
    // output: it would win the double spend, were it checked less.
    const CBlock late =
        forger.Block(Forgery::OwnerKeyForeignSignatures, genesis, 1, genesis.block.hash(), honestFrom - 5 * kSecond);
    ASSERT_TRUE(StartedAndSent(mesh.net().lan(), ips, 1, Items({forger.Broadcast(late)}), sender, out)) << out;
    for (int k = 0; k < kNodes; ++k) {
        EXPECT_TRUE(WaitForLog(mesh.node(k).workdir(), ":1:" + late.hash(), kPatience))
            << "node " << k << "\n" << Tail(NodeLog(mesh.node(k)), 3000);
        EXPECT_EQ(mesh.ConsoleTop(k), 1) << "node " << k;
    }
    sender.reset();
    mesh.Phase("the late forgery refused");
    mesh.Stop();

    // Every store: the one honest block at height 1, the genesis owner's
    // transfer; nothing of the forger anywhere.
    std::set<std::string> forged;
    for (const CBlock& b : early) forged.insert(b.hash());
    forged.insert(late.hash());
    std::string honest;
    for (int k = 0; k < kNodes; ++k) {
        ASSERT_TRUE(DBInit(mesh.node(k).workdir() + "/data.db")) << "node " << k;
        {
            DBReader reader;
            uint64_t top = 0;
            EXPECT_EQ(reader.GetBlockTop(top), DB_SUCCESS);
            EXPECT_EQ(top, 1u) << "node " << k;
            std::vector<std::string> hashes;
            EXPECT_EQ(reader.GetBlockHashsByBlockHeight(1, hashes), DB_SUCCESS) << "node " << k;
            ASSERT_EQ(hashes.size(), 1u) << "node " << k;
            EXPECT_EQ(forged.count(hashes[0]), 0u) << "node " << k;
            if (honest.empty()) honest = hashes[0];
            EXPECT_EQ(hashes[0], honest) << "node " << k;
            std::string raw;
            CBlock block;
            ASSERT_EQ(reader.GetBlockByBlockHash(hashes[0], raw), DB_SUCCESS);
            ASSERT_TRUE(block.ParseFromString(raw));
            ASSERT_EQ(block.txs_size(), 1);
            EXPECT_EQ(block.txs(0).utxo().owner(0), genesis.owner);
            for (const std::string& addr : forger.Addresses()) {
                int64_t balance = 0;
                EXPECT_EQ(reader.GetBalanceByAddress(addr, balance), DB_NOT_FOUND) << "node " << k << " " << addr;
                std::vector<std::string> utxos;
                EXPECT_EQ(reader.GetUtxoHashsByAddress(addr, utxos), DB_NOT_FOUND) << "node " << k << " " << addr;
            }
        }
        DBDestory();
    }
}

// The chain a fresh node syncs: the genesis owner pays one transfer per
// block, flow-signed by 19 keys made here (below height 500 a transfer of
// the genesis owner needs no qualified flow signers), 5 s apart and ending
// 15 minutes ago. The forged chain is the same up to kForgedAt - 1; there
// the forger spends the owner's change with the owner's key beside its own
// signatures, and the owner's own transfers go on on the forger's block.
class SyncChains {
public:
    static constexpr uint64_t kTop = 205;
    static constexpr uint64_t kForgedAt = 51;

    SyncChains() : forger_(kBase58Ver_Normal) {
        InDir(GenesisKeyDir(), [&] { owner_ = Account(global::ca::kInitAccountBase58Addr); });
        for (int i = 0; i < global::ca::kFlowSignNodeCount - 1; ++i) {
            flow_.emplace_back(kBase58Ver_Normal);
            forgerFlow_.emplace_back(kBase58Ver_Normal);
        }
        const uint64_t start = NowUs() - (kTop * 5 + 900) * kSecond;
        std::string utxo = genesis_.Utxo();
        uint64_t value = genesis_.ownerValue;
        const CBlock* prev = &genesis_.block;
        for (uint64_t h = 1; h <= kTop; ++h) {
            honest_.push_back(Next(*prev, h, start + h * 5 * kSecond, utxo, value, Refs(flow_), owner_, owner_));
            prev = &honest_.back();
        }
        forged_.assign(honest_.begin(), honest_.begin() + (kForgedAt - 1));
        std::tie(utxo, value) = Change(forged_.back());
        forged_.push_back(
            Next(forged_.back(), kForgedAt, start + kForgedAt * 5 * kSecond + 1000, utxo, value, Refs(forgerFlow_),
                 forger_, forger_));
        for (uint64_t h = kForgedAt + 1; h <= kTop; ++h) {
            std::tie(utxo, value) = Change(forged_.back());
            forged_.push_back(Next(forged_.back(), h, start + h * 5 * kSecond + 1000, utxo, value, Refs(flow_),
                                   owner_, owner_));
        }
    }

    const std::vector<CBlock>& Honest() const { return honest_; }
    const std::vector<CBlock>& Forged() const { return forged_; }
    const CBlock& Forgery() const { return forged_.at(kForgedAt - 1); }

private:
    static std::vector<const Account*> Refs(const std::vector<Account>& keys) {
        std::vector<const Account*> out;
        for (const Account& k : keys) out.push_back(&k);
        return out;
    }
    static std::pair<std::string, uint64_t> Change(const CBlock& b) {
        return {b.txs(0).hash(), static_cast<uint64_t>(b.txs(0).utxo().vout(1).value())};
    }
    // The next block: the owner's output (utxo, worth value) pays 1,000 to
    // the first flow key, with the input signed by `signer` and packaged by
    // `packager`; its change stays the owner's.
    CBlock Next(const CBlock& prev, uint64_t height, uint64_t time, std::string& utxo, uint64_t& value,
                const std::vector<const Account*>& flow, const Account& packager, const Account& signer) const {
        const CTransaction tx = forgery::Transfer(packager, signer, owner_.GetBase58(), owner_.GetPubStr(), utxo,
                                                  value, flow[0]->GetBase58(), 1000, time - 1000, flow);
        utxo = tx.hash();
        value = static_cast<uint64_t>(tx.utxo().vout(1).value());
        std::vector<const Account*> signers{&packager};
        signers.insert(signers.end(), flow.begin(), flow.begin() + (global::ca::kConsensus - 1));
        return forgery::Block(height, prev.hash(), time, {tx}, signers);
    }

    Genesis genesis_;
    Account owner_;
    Account forger_;
    std::vector<Account> flow_;
    std::vector<Account> forgerFlow_;
    std::vector<CBlock> honest_;
    std::vector<CBlock> forged_;
};

// A fresh node whose only peers serve a chain with a forged block at height
// 51: it takes the honest blocks below it by from-zero sync and refuses the
// forged one each time it is answered (from zero, then new sync from its
// own top), saving nothing of the forged chain. Honest peers then take the
// place of the forgers, and it syncs the honest chain to the top.
TEST(ForgedBlock, SyncedForgeryIsRefusedAndTheHonestChainIsSynced) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
    const SyncChains chains;
    const std::string honestStore = MakeTestDir("forged-sync-honest");
    const std::string forgedStore = MakeTestDir("forged-sync-forged");
    WriteStore(honestStore, chains.Honest());
    WriteStore(forgedStore, chains.Forged());
    const std::vector<std::string> keys = GenesisRecipientKeys();

    SyncNet net;
    ASSERT_TRUE(net.ok());
    // A node directory holding a copy of `store` (none: only the genesis
    // block) and recipient key `key`.
    auto dir = [&](const std::string& store, int key) {
        const std::string d = SyncNet::Dir("forged-sync");
        if (!store.empty()) CopyStore(store, d);
        InstallKey(d, keys[key]);
        return d;
    };

    std::vector<std::string> forgerDirs;
    for (int i = 0; i < 3; ++i) forgerDirs.push_back(dir(forgedStore, i));
    const std::vector<std::string> forgerIps = net.StartPeers(forgerDirs);
    ASSERT_EQ(forgerIps.size(), forgerDirs.size()) << net.Logs();
    NodeProcess* fresh = net.Start(dir("", 3), forgerIps, "", kQuickSyncRounds);
    ASSERT_NE(fresh, nullptr) << net.Logs();

    // The forgery comes and is refused; the honest blocks below it are
    // taken.
    const std::string refused = ":" + std::to_string(SyncChains::kForgedAt) + ":" + chains.Forgery().hash();
    ASSERT_TRUE(WaitForLog(fresh->workdir(), refused, 240s)) << net.Logs();
    {
        const auto view = Peek(fresh->workdir(), SyncChains::kTop);
        ASSERT_TRUE(view.has_value());
        EXPECT_LT(view->top, SyncChains::kForgedAt);
        for (const auto& [h, list] : view->hashes) {
            if (h > 0) {
                EXPECT_EQ(list, std::vector<std::string>{chains.Honest().at(h - 1).hash()}) << "height " << h;
            }
        }
    }

    // Honest peers in place of the forgers.
    for (int i = 0; i < 3; ++i) ASSERT_NE(net.Start(dir(honestStore, 4 + i), {fresh->ip()}), nullptr) << net.Logs();
    for (size_t i = 0; i < forgerDirs.size(); ++i) {
        net.node(i).Signal(SIGKILL);
        net.node(i).Wait(30s);
    }
    const bool synced =
        WaitForStore(fresh->workdir(), 0, 420s, [](const StoreView& v) { return v.top == SyncChains::kTop; });
    const std::string log = NodeLog(*fresh);
    std::cout << "roads that answered the forgery: from zero " << (log.find("begin from zero sync") != std::string::npos)
              << ", new sync " << (log.find("begin new sync") != std::string::npos) << ", fast sync "
              << (log.find("begin fast sync") != std::string::npos) << std::endl;
    net.KillAll();
    ASSERT_TRUE(synced) << net.Logs();
    const StoreView view = Read(fresh->workdir(), SyncChains::kTop + 1);
    EXPECT_EQ(view.top, SyncChains::kTop);
    for (uint64_t h = 1; h <= SyncChains::kTop + 1; ++h) {
        const auto it = view.hashes.find(h);
        ASSERT_EQ(it != view.hashes.end(), h <= SyncChains::kTop) << "height " << h;
        if (h <= SyncChains::kTop) {
            EXPECT_EQ(it->second, std::vector<std::string>{chains.Honest().at(h - 1).hash()}) << "height " << h;
        }
    }
}

}  // namespace
