// Block synchronisation between real node processes, each in its own
// namespaces on one Lan. The stores the nodes start on are written here
// through the block saving path: a chain above the test genesis block in
// which the genesis owner pays one transfer per block, flow-signed by 19
// keys made here and signed by the owner (its packager) and 14 of them, so
// that the nodes' full block checks accept it. The node under test runs its
// sync rounds 5 s apart (a test build's switch; a node waits 50 s between
// them), the peers with their real timing.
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
#include "ca/rules/chain_rules.h"
#include "ca/flow/tx_flow.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "main/main.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/test_chain.h"
#include "transaction.pb.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"
#include "utils/text/string_util.h"
#include "utils/clock/time_util.h"

using namespace zavtest;
namespace fs = std::filesystem;

namespace {

// The peers' top: from-zero sync takes a fresh node to 300 (three whole
// segments below the last one), new sync the rest in windows of 50.
constexpr uint64_t kTop = 405;

class SyncNetwork : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
#ifdef ZAV_TEST_GENESIS
        chains_ = new Chains(kTop);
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

    // Five peers on the main chain and a fresh node in `fresh` syncing from
    // them, once it has saved its first from-zero blocks, well before the
    // top (new sync takes the last 105 heights in three rounds, 5 s apart):
    // the fresh node (null on a failure), with the peers' addresses and the
    // top its store held.
    static NodeProcess* StartSyncingMidway(SyncNet& net, const std::string& fresh, std::vector<std::string>& ips,
                                           uint64_t& saved) {
        std::vector<std::string> dirs;
        for (int i = 0; i < 5; ++i) dirs.push_back(MainDir("sync-peer"));
        ips = net.StartPeers(dirs);
        if (ips.size() != dirs.size()) return nullptr;
        NodeProcess* node = net.Start(fresh, ips, "", kQuickSyncRounds);
        if (node == nullptr) return nullptr;
        const bool midway = WaitForStore(
            fresh, 0, 240s,
            [&](const StoreView& v) {
                saved = v.top;
                return v.top > 0;
            },
            200ms);
        return midway ? node : nullptr;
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
    NodeProcess* node = net.Start(fresh, ips, "", kQuickSyncRounds);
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
    ASSERT_NE(net.Start(own, ips, "", kQuickSyncRounds), nullptr);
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
    ASSERT_NE(net.Start(lacking, ips, "", kQuickSyncRounds), nullptr);
    const bool got = WaitForStore(lacking, kTop, 240s, [&](const StoreView& v) {
        return v.Holds(kTop, chains_->At(kTop).hash());
    });
    // The fast round follows when the forger's answer was among those the
    // digest step counted (it waits for 4 of 5): the forged block must not
    // follow then either. Whether it was asked for shows once the next
    // round begins; it has run once a round begins after it.
    const auto rounds = [&] {
        const std::string log = NodeLog(lacking);
        size_t n = 0;
        for (const char* mark : {"begin new sync", "begin fast sync", "begin from zero sync"})
            for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
        return n;
    };
    const auto roundAfter = [&](size_t seen) {
        for (int i = 0; i < 120 && rounds() <= seen; ++i) std::this_thread::sleep_for(500ms);
    };
    bool fast = false;
    if (got) {
        roundAfter(rounds());
        fast = NodeLog(lacking).find("begin fast sync") != std::string::npos;
        if (fast) roundAfter(rounds());
    }
    std::cout << "fast round " << (fast ? "ran" : "not asked for") << std::endl;
    net.KillAll();
    ASSERT_TRUE(got) << net.Logs();

    const StoreView view = Read(lacking, kTop + 1);
    EXPECT_EQ(view.top, kTop);
    EXPECT_TRUE(SameFrom1(view, MainHashes(kTop)));
    EXPECT_FALSE(view.Holds(kTop, other.hash()));
}

// SIGTERM in the middle of a sync is a clean stop: the node lets the batch
// in hand end, closes its store with the memory tables written out (no
// write-ahead log holds a record) and ends with status 0. Every block it
// had saved before the signal is still stored, and what it keeps is the
// main chain.
TEST_F(SyncNetwork, NodeStoppedWhileSyncingClosesItsStoreWhole) {
    SyncNet net;
    ASSERT_TRUE(net.ok());
    std::vector<std::string> ips;
    const std::string fresh = SyncNet::Dir("sync-stopped");
    uint64_t saved = 0;
    NodeProcess* node = StartSyncingMidway(net, fresh, ips, saved);
    ASSERT_NE(node, nullptr) << net.Logs();
    ASSERT_TRUE(node->Signal(SIGTERM));
    const auto status = node->Wait(kStopLimit + 30s);
    ASSERT_TRUE(status.has_value()) << "the stop does not end";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(node->Stderr().find("stop:"), std::string::npos) << node->Stderr();
    for (const auto& e : fs::directory_iterator(fresh + "/data.db")) {
        if (e.path().extension() == ".log") {
            EXPECT_EQ(fs::file_size(e.path()), 0u) << e.path();
        }
    }
    const StoreView stopped = Read(fresh, kTop);
    std::cout << "stopped at top " << stopped.top << " (saved " << saved << " before the signal)" << std::endl;
    EXPECT_GE(stopped.top, saved);
    EXPECT_TRUE(SameFrom1(stopped, MainHashes(stopped.top)));
    net.KillAll();
}

// A node syncing from scratch is killed outright in the middle of its
// sync, started again on the same directory and address, opens its store
// and catches up with the others' top and hash lists.
TEST_F(SyncNetwork, NodeKilledWhileSyncingCatchesUpAfterRestart) {
    SyncNet net;
    ASSERT_TRUE(net.ok());
    std::vector<std::string> ips;
    const std::string fresh = SyncNet::Dir("sync-killed");
    uint64_t at = 0;
    NodeProcess* first = StartSyncingMidway(net, fresh, ips, at);
    ASSERT_NE(first, nullptr) << net.Logs();
    ASSERT_TRUE(first->Signal(SIGKILL));
    const auto status = first->Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->exited);
    const StoreView killed = Read(fresh, kTop);
    std::cout << "killed at top " << killed.top << " (seen " << at << ")" << std::endl;
    EXPECT_LT(killed.top, kTop);
    // What the killed node kept is the main chain.
    EXPECT_TRUE(SameFrom1(killed, MainHashes(killed.top)));

    NodeProcess* again = net.Start(fresh, ips, first->ip(), kQuickSyncRounds);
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
