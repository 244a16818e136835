// The whole node at work on one machine: 48 nodes (25 on fewer than 4
// cores; ZAV_NETWORK_NODES sets another number) on one Lan, each in its own
// namespaces, holding genesis recipient key k, driven only through their
// consoles (`-m`, standard input) with the real timing of the consensus. The
// chain is read beside the running nodes with zav_chainview. The nodes
// exchange their node lists every 10 s instead of every 100 s (a switch of
// test builds): the nodes after the first start at once and meet through
// that exchange, and the consensus list, a tally of those lists, follows a
// start within seconds. Phases, each with a deadline:
//   mesh      every peer table holds all other nodes;
//   stake     every node stakes 1,000 coins at once: one block per node at
//             height 1, each with 15 signatures, its stake flow-signed by 20;
//   invest    one idle window later every node invests 10,000 coins in its
//             own address and so qualifies;
//             both rounds run through RunRound (tests/harness/net_rounds.h),
//             as scripts/devnet.sh does: a transaction that did not land is
//             sent again in the next idle window, and the run says so;
//   transfer  node-to-node transfers and one from the genesis account
//             (whose key node 0 imports) to a fresh address: the sender
//             pays amount plus gas, the receiver gets the amount, its
//             console shows exactly that; the console lists the stake;
//   late      a node started last (before the contract phase, so that
//             the burst's wait after its start overlaps that phase) holds
//             the same chain within 3 minutes;
//   contract  node 1 deploys a counter from its console, node 2 calls it
//             twice from its console; every node reads the same count.
// Below 46 qualified nodes transactions sent soon after a block have too few
// VRF signers, so the burst and kill phases run only with 46 nodes or more.
// 48 nodes keep the real timing only with 4 cores or more: with fewer the
// run takes 25 nodes and says that it leaves out the burst and the kills.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/global.h"
#include "tests/harness/net_rounds.h"
#include "tests/harness/node_harness.h"
#include "utils/accounts/account.h"
#include "utils/text/hex_code.h"

namespace zavtest {

namespace {

const std::string& kMenu = kMenuPrompt;

uint64_t ProcValue(const char* path) {
    std::ifstream in(path);
    uint64_t value = 0;
    in >> value;
    return value;
}


std::string AddressOfKey(const std::string& keyFile) { return std::filesystem::path(keyFile).stem().string(); }

// The cores this process (and the nodes it starts) may run on: its affinity
// mask, which hardware_concurrency does not heed.
int AllowedCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return CPU_COUNT(&set);
}
constexpr int kCoresForVrfRoad = 4;
// The node-list exchange period of every node of the run, in seconds.
constexpr int kNodeListSeconds = 10;
constexpr int kVrfRoadNodes = 48;
constexpr int kIdleRoadNodes = 25;

// The account of a key file: its address and its raw private key in hex, as
// the console's key import takes it.
struct KeyFileAccount {
    std::string address;
    std::string hex;
};
KeyFileAccount ReadKeyFile(const std::string& path) {
    KeyFileAccount out;
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return out;
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (key == nullptr) return out;
    const Account account(key, kBase58Ver_Normal);
    out.address = account.GetBase58();
    out.hex = Str2Hex(account.GetPriStr());
    return out;
}

// zav_chainview on a node's store.
View ChainView(const NodeProcess& node, const std::vector<std::string>& extra = {}, uint64_t from = 1) {
    return zavtest::ChainView(node.workdir() + "/data.db", extra, from);
}

struct Resources {
    uint64_t threads_per_node = 0;
    uint64_t limit = 0;
    uint64_t free_disk = 0;
};

}  // namespace

class NetworkRun : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef ZAV_TEST_GENESIS
        GTEST_SKIP() << "the genesis recipients' keys belong to the test genesis";
#endif
        cores_ = AllowedCores();
        nodes_ = cores_ >= kCoresForVrfRoad ? kVrfRoadNodes : kIdleRoadNodes;
        if (const char* env = std::getenv("ZAV_NETWORK_NODES")) {
            nodes_ = std::atoi(env);
            nodes_set_ = true;
        }
        keys_ = GenesisRecipientKeys();
        started_ = Clock::now();
    }

    void Phase(const std::string& what) {
        phase_ = what;
        const auto spent = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_);
        std::cout << "[" << spent.count() << " s] " << what << std::endl;
    }

    // What a failing phase shows: the phase, every node's top and log tail.
    std::string Report() {
        std::ostringstream out;
        out << "phase: " << phase_ << "\n";
        for (size_t k = 0; k < nodes_list_.size(); ++k) {
            NodeProcess& node = *nodes_list_[k];
            out << "---- node " << k << " " << node.ip() << (node.Running() ? "" : " (ended)") << " top "
                << ChainView(node, {}, 1 << 30).top << "\n";
        }
        for (size_t k = 0; k < nodes_list_.size(); ++k)
            out << "---- node " << k << " log tail:\n" << Tail(NodeLog(*nodes_list_[k]), 1500) << "\n---- node " << k
                << " console tail:\n" << Tail(nodes_list_[k]->Stdout(), 600) << "\n";
        return out.str();
    }

    // A node holding recipient key k, seeded with the first `seedCount`
    // nodes started before it.
    NodeProcess* StartNode(int k, size_t seedCount = 3) {
        NodeOptions o;
        o.workdir = MakeTestDir("net");
        o.lan = &net_.lan();
        o.args = {"-m"};
        o.setup = "export ZAV_TEST_NODELIST_SECONDS=" + std::to_string(kNodeListSeconds);
        auto node = std::make_unique<NodeProcess>(o);
        InstallKey(o.workdir, keys_[k]);
        nlohmann::json config = DefaultConfig();
        config["ip"] = node->ip();
        nlohmann::json seeds = nlohmann::json::array();
        for (size_t s = 0; s < std::min(seedCount, nodes_list_.size()); ++s) seeds.push_back(nodes_list_[s]->ip());
        config["server"] = seeds;
        config["log"]["level"] = "info";
        WriteConfig(o.workdir, config);
        if (!node->Start()) return nullptr;
        last_start_ = Clock::now();
        nodes_list_.push_back(std::move(node));
        NodeProcess* started = nodes_list_.back().get();
        consoles_.push_back(Console{{[started](const std::string& text) { return started->Write(text); },
                                     [started] { return started->Stdout(); }}});
        return nodes_list_.back().get();
    }

    // The number of peers the node at ip lists to a fresh probe, the probe
    // left out; -1 without an answer.
    int PeerCount(const std::string& ip) {
        const auto answers = net_.Probe(ip);
        if (answers.empty() || !answers[0].answered || answers[0].nodes.empty()) return -1;
        const std::string probe = answers[0].nodes[0].second;
        const auto peers = answers[0].PeerAddresses();
        return static_cast<int>(
            std::count_if(peers.begin(), peers.end(), [&](const std::string& a) { return a != probe; }));
    }

    // The nodes started and not killed, the late one included once it
    // caught up.
    std::vector<int> Live() const {
        std::vector<int> live;
        for (int k = 0; k < static_cast<int>(nodes_list_.size()); ++k)
            if (!killed_.count(k) && k != syncing_) live.push_back(k);
        return live;
    }

    // Waits until node k holds a block at `height`; the time it was first
    // seen there (a block reaches every node within a second or so, while
    // reading every store takes many seconds).
    std::optional<Clock::time_point> WaitBlockAt(int k, uint64_t height, std::chrono::seconds limit) {
        const auto by = Clock::now() + limit;
        while (Clock::now() < by) {
            const View v = ChainView(*nodes_list_[k], {}, height);
            if (v.heights.count(height)) return Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return std::nullopt;
    }

    // Waits until every live node holds `blocks` blocks at `height`; notes
    // the time they were all seen.
    bool WaitBlocks(uint64_t height, size_t blocks, std::chrono::seconds limit) {
        const std::vector<int> live = Live();
        std::vector<std::string> dbs;
        for (int k : live) dbs.push_back(nodes_list_[k]->workdir() + "/data.db");
        const std::vector<size_t> behind = WaitStores(
            dbs, {}, height, [&](const View& v) { return v.BlocksAt(height) >= blocks; }, limit);
        if (!behind.empty()) {
            const int k = live[behind[0]];
            ADD_FAILURE() << "node " << k << " holds " << ChainView(*nodes_list_[k], {}, height).BlocksAt(height)
                          << " blocks at height " << height << ", not " << blocks << "\n"
                          << Report();
            return false;
        }
        last_block_seen_ = Clock::now();
        return true;
    }

    // A transaction sent now takes the idle road: the newest block is more
    // than 30 s old (it was saved before it was last seen).
    void WaitIdle() {
        const auto idle = last_block_seen_ + std::chrono::seconds(32);
        if (Clock::now() < idle) std::this_thread::sleep_until(idle);
    }

    std::string Address(int k) const { return AddressOfKey(keys_[k]); }
    void BurstAndKills();

    // Runs the dialogues of several consoles at the same time. A round's
    // transactions must all be sent before the first of their blocks
    // arrives, or the later ones no longer take the idle road.
    bool AllAtOnce(const std::vector<std::pair<int, Dialogue>>& dialogues) {
        std::vector<std::pair<Console*, Dialogue>> all;
        for (const auto& [k, dialogue] : dialogues) all.emplace_back(&consoles_[k], dialogue);
        const std::vector<std::string> errors = SendAll(all);
        for (size_t i = 0; i < dialogues.size(); ++i) {
            if (errors[i].empty()) continue;
            const int k = dialogues[i].first;
            ADD_FAILURE() << "node " << k << " " << errors[i] << "\n" << consoles_[k].Unread() << "\n" << Report();
            return false;
        }
        return true;
    }

    // Every node sends one transaction of the round; the missing ones go
    // again in the next idle windows (RunRound). Fails naming the nodes
    // whose transaction never landed.
    bool Round(const zavtest::Round& round, RoundOutcome& outcome) {
        std::vector<RoundMember> members;
        for (int k = 0; k < nodes_; ++k) members.push_back({&consoles_[k], Address(k), "node " + std::to_string(k)});
        return Round(round, members, outcome);
    }
    // The same for the given members only.
    bool Round(const zavtest::Round& round, const std::vector<RoundMember>& members, RoundOutcome& outcome) {
        if (!watch_) watch_ = std::make_unique<ChainWatch>(nodes_list_[0]->workdir() + "/data.db");
        outcome = RunRound(*watch_, members, round, std::cout);
        if (outcome.ok()) return true;
        std::ostringstream names;
        for (size_t i : outcome.missing) names << " " << i;
        ADD_FAILURE() << round.name << " round: nothing landed from node" << names.str() << "; " << outcome.error << "\n"
                      << Report();
        return false;
    }

    int cores_ = 1;
    int nodes_ = kIdleRoadNodes;
    bool nodes_set_ = false;  // by ZAV_NETWORK_NODES
    std::vector<std::string> keys_;
    Network net_;
    std::vector<std::unique_ptr<NodeProcess>> nodes_list_;
    std::deque<Console> consoles_;  // RunRound keeps pointers to them
    std::unique_ptr<ChainWatch> watch_;  // node 0's store, for the rounds
    Clock::time_point started_;
    Clock::time_point last_block_seen_;
    Clock::time_point last_start_;
    std::set<int> killed_;
    int syncing_ = -1;  // the late node until it caught up
    std::string phase_;
};

TEST_F(NetworkRun, NodesStakeInvestTransferRunAContractAndALateNodeCatchesUp) {
    // 20 flow signers besides the sender and a payee that is a node.
    ASSERT_GE(nodes_, 22) << "the transfers between nodes need 22 nodes";
    // Keys past the nodes' are the burst's fresh payees.
    ASSERT_LE(nodes_ + 1 + 20, static_cast<int>(keys_.size()));
    ASSERT_TRUE(net_.ok());
    const int total = nodes_ + 1;  // the late node included

    // ---- resources: the first node's threads tell what the whole run takes.
    Phase("start");
    ASSERT_NE(StartNode(0), nullptr);
    ASSERT_TRUE(nodes_list_[0]->WaitAddressWritten(std::chrono::seconds(60))) << nodes_list_[0]->Stderr();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    {
        const uint64_t threads = std::distance(
            std::filesystem::directory_iterator("/proc/" + std::to_string(nodes_list_[0]->pid()) + "/task"),
            std::filesystem::directory_iterator{});
        const uint64_t limit = std::min(ProcValue("/proc/sys/kernel/pid_max"), ProcValue("/proc/sys/kernel/threads-max"));
        struct statvfs fs {};
        statvfs(ZAV_BINARY_DIR, &fs);
        const uint64_t freeDisk = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        std::cout << "nodes " << total << " (late one included), threads per node " << threads
                  << ", thread limit " << limit << ", free disk " << freeDisk / (1 << 20) << " MiB" << std::endl;
        if (total * threads > limit * 8 / 10)
            GTEST_SKIP() << total << " nodes x " << threads << " threads exceed 80 % of the thread limit " << limit;
        if (freeDisk < static_cast<uint64_t>(total) * 200 * (1 << 20))
            GTEST_SKIP() << "free disk " << freeDisk / (1 << 20) << " MiB is below " << total << " x 200 MiB";
    }
    std::cout << cores_ << " cores, " << nodes_ << " nodes"
              << (nodes_set_ ? " (ZAV_NETWORK_NODES)" : "") << std::endl;
    if (nodes_ < 46) {
        std::cout << "VRF burst and kill phases SKIPPED: " << nodes_
                  << " nodes, they need 46 qualified nodes or more";
        if (!nodes_set_ && cores_ < kCoresForVrfRoad)
            std::cout << "; " << kVrfRoadNodes << " nodes run only on " << kCoresForVrfRoad
                      << " cores or more, this run may use " << cores_;
        std::cout << std::endl;
    } else if (cores_ < kCoresForVrfRoad) {
        std::cout << "WARNING: " << nodes_ << " nodes on " << cores_ << " cores (fewer than " << kCoresForVrfRoad
                  << "): the real timing of the consensus may not hold" << std::endl;
    }

    // ---- mesh: the other nodes start at once, each seeded with node 0,
    // and answer; then every peer table holds all others (nodes that
    // registered with node 0 together meet at the next node-list exchange).
    ASSERT_GE(PeerCount(nodes_list_[0]->ip()), 0) << Report();
    for (int k = 1; k < nodes_; ++k) ASSERT_NE(StartNode(k, 1), nullptr) << "node " << k;
    for (int k = 1; k < nodes_; ++k) {
        ASSERT_TRUE(nodes_list_[k]->WaitAddressWritten(std::chrono::seconds(120)))
            << "node " << k << "\n" << nodes_list_[k]->Stderr();
        const auto by = Clock::now() + std::chrono::seconds(60);
        int peers = PeerCount(nodes_list_[k]->ip());
        while (peers < 0 && Clock::now() < by) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            peers = PeerCount(nodes_list_[k]->ip());
        }
        ASSERT_GE(peers, 0) << "node " << k << " does not answer\n" << Report();
    }
    Phase("mesh");
    {
        // A peer missed under load comes back with a later node-list
        // exchange; four minutes leave room for a slow host.
        const auto by = Clock::now() + std::chrono::seconds(240);
        for (int k = 0; k < nodes_; ++k) {
            int peers = PeerCount(nodes_list_[k]->ip());
            while (peers != nodes_ - 1 && Clock::now() < by) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                peers = PeerCount(nodes_list_[k]->ip());
            }
            ASSERT_EQ(peers, nodes_ - 1) << "node " << k << " is not in the mesh\n" << Report();
        }
    }

    // ---- stake round: every node packages its own stake on the idle chain
    // (one block per node at height 1 when none has to be sent again).
    Phase("stake round");
    constexpr uint64_t kStake = 1000 * kUnitsPerCoin, kInvest = 10000 * kUnitsPerCoin;
    std::vector<std::string> addrs;
    for (int k = 0; k < nodes_; ++k) addrs.insert(addrs.end(), {"--addr", Address(k)});
    // Every live store shows the stake (and investment) of every node.
    const auto holdAll = [&](bool invested) {
        std::vector<std::string> dbs;
        for (int k : Live()) dbs.push_back(nodes_list_[k]->workdir() + "/data.db");
        const auto behind = WaitStores(
            dbs, addrs, uint64_t{1} << 40,
            [&](const View& v) {
                for (int j = 0; j < nodes_; ++j) {
                    const auto it = v.accounts.find(Address(j));
                    if (it == v.accounts.end() || it->second.stake < kStake || (invested && it->second.invested < kInvest))
                        return false;
                }
                return true;
            },
            std::chrono::seconds(120));
        EXPECT_TRUE(behind.empty()) << "the store of node " << behind[0] << " lacks a stake or investment\n" << Report();
        last_block_seen_ = Clock::now();
        return behind.empty();
    };
    RoundOutcome staked;
    ASSERT_TRUE(Round({"stake", [](const RoundMember&) { return StakeDialogue("1000"); },
                       [&](const RoundMember&, const View::Account& a) { return a.stake >= kStake; }},
                      staked));
    ASSERT_TRUE(holdAll(false));
    const int64_t stakeTop = ChainView(*nodes_list_[0], {}, 1 << 30).top;
    {
        std::vector<std::string> agreed;
        for (int k = 0; k < nodes_; ++k) {
            const View v = ChainView(*nodes_list_[k], addrs);
            if (staked.resent == 0) {
                // One block per stake above the genesis block; a node whose
                // console took its stake after the first block had arrived
                // packages it one height higher.
                size_t above = 0;
                for (const auto& [h, list] : v.heights)
                    if (h > 0 && static_cast<int64_t>(h) <= stakeTop) above += list.size();
                EXPECT_EQ(above, static_cast<size_t>(nodes_)) << "node " << k;
            }
            std::vector<std::string> hashes;
            for (const auto& [h, list] : v.heights)
                if (static_cast<int64_t>(h) <= stakeTop) hashes.insert(hashes.end(), list.begin(), list.end());
            if (k == 0) agreed = hashes;
            EXPECT_EQ(hashes, agreed) << "node " << k;
            std::set<std::string> stakers;
            for (int j = 0; j < nodes_; ++j) {
                // A node's first transaction is its stake.
                const View::Tx* tx = v.FindTx([&](const View::Tx& t) {
                    return t.owners.size() == 1 && t.owners[0] == Address(j);
                });
                ASSERT_NE(tx, nullptr) << "node " << k << " of " << j;
                const View::Block& b = v.blocks.at(tx->block);
                EXPECT_EQ(b.signs, 15) << "node " << k;
                EXPECT_EQ(b.valid, 15) << "node " << k;
                EXPECT_EQ(std::set<std::string>(b.signers.begin(), b.signers.end()).size(), 15u);
                EXPECT_EQ(tx->verifysign, 20) << "node " << k;
                EXPECT_EQ(tx->identity, tx->owners[0]) << "packaged by its issuer";
                stakers.insert(tx->owners[0]);
                EXPECT_EQ(v.accounts.at(Address(j)).stake, kStake) << "node " << k << " of " << j;
            }
            EXPECT_EQ(stakers.size(), static_cast<size_t>(nodes_)) << "node " << k;
        }
    }

    // ---- invest round: each node invests in its own address, one idle
    // window later (one block per node above the stakes when none has to be
    // sent again).
    Phase("invest round");
    RoundOutcome invested;
    ASSERT_TRUE(Round({"invest",
                       [](const RoundMember& m) { return InvestDialogue(m.address, m.address, "10000"); },
                       [&](const RoundMember&, const View::Account& a) { return a.invested >= kInvest; }},
                      invested));
    ASSERT_TRUE(holdAll(true));
    for (int k = 0; k < nodes_; ++k) {
        const View v = ChainView(*nodes_list_[k], addrs, stakeTop + 1);
        if (invested.resent == 0) {
            // Every block above the stakes holds one node's investment; a
            // node whose console took its transaction after the first of
            // them had arrived packages it one height higher.
            size_t above = 0;
            for (const auto& [h, list] : v.heights)
                if (static_cast<int64_t>(h) > stakeTop) above += list.size();
            EXPECT_EQ(above, static_cast<size_t>(nodes_)) << "node " << k;
        }
        for (int j = 0; j < nodes_; ++j) {
            EXPECT_EQ(v.accounts.at(Address(j)).stake, kStake) << "node " << k << " of " << j;
            EXPECT_EQ(v.accounts.at(Address(j)).invested, kInvest) << "node " << k << " of " << j;
        }
    }
    // The transfers, the deployment and the calls each make the next height.
    const uint64_t transferHeight = ChainView(*nodes_list_[0], {}, 1 << 30).top + 1;

    // ---- transfers: eight node-to-node payments (a node holds less than a
    // coin after its stake and investment) and one from the genesis
    // account to a fresh address, all in one idle window. Node 0 takes the
    // genesis key in through its console's key import: a node started with
    // it would make the genesis account its own.
    const KeyFileAccount genesis = ReadKeyFile(GenesisKeyDir() + "/cert/" + global::ca::kInitAccountBase58Addr + ".private");
    ASSERT_EQ(genesis.address, global::ca::kInitAccountBase58Addr);
    {
        Console& c = consoles_[0];
        ASSERT_TRUE(c.Answer(kMenu, "10"));
        ASSERT_TRUE(c.Answer(kMenu, "4"));  // the account menu asks the same way
        ASSERT_TRUE(c.Answer("Please input private key :\n", genesis.hex));
        ASSERT_TRUE(c.Answer(kMenu, "0"));
        ASSERT_TRUE(std::filesystem::exists(nodes_list_[0]->workdir() + "/cert/" + genesis.address + ".private"))
            << c.Unread();
    }
    const std::string freshAddress = Account(kBase58Ver_Normal).GetBase58();
    WaitIdle();
    Phase("transfer round");
    struct Transfer {
        int node;  // whose console sends it, and so packages it
        std::string from, to;
        std::string amount;
        int64_t units;
    };
    std::vector<Transfer> transfers;
    for (const auto& [from, to, amount, units] : std::vector<std::tuple<int, int, std::string, int64_t>>{
             {3, 4, "0.5", 50000000},
             {5, 6, "0.12345678", 12345678},
             {7, 8, "0.00000001", 1},
             {9, 10, "0.3", 30000000},
             {11, 12, "0.4", 40000000},
             {13, 14, "0.0000001", 10},
             {15, 16, "0.0777", 7770000},
             {17, 18, "0.25", 25000000}})
        transfers.push_back({from, Address(from), Address(to), amount, units});
    transfers.push_back({0, genesis.address, freshAddress, "2.5", 250000000});
    std::vector<std::string> payAddrs;
    for (const auto& t : transfers) payAddrs.insert(payAddrs.end(), {"--addr", t.from, "--addr", t.to});
    const View before = ChainView(*nodes_list_[0], payAddrs, transferHeight);
    const int64_t consoleBefore = consoles_[4].Balance();
    ASSERT_EQ(consoleBefore, before.accounts.at(Address(4)).balance) << "console balance of node 4";
    // Sent as a round: a console slow to take its payment misses the idle
    // window, and its payment goes again in the next one.
    RoundOutcome paid;
    {
        std::vector<RoundMember> payers;
        for (const auto& t : transfers)
            payers.push_back({&consoles_[t.node], t.from, "node " + std::to_string(t.node)});
        const auto transferOf = [&](const std::string& from) -> const Transfer& {
            return *std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.from == from; });
        };
        ASSERT_TRUE(Round({"transfer",
                           [&](const RoundMember& m) {
                               const Transfer& t = transferOf(m.address);
                               return Dialogue{{kMenu, "1"},
                                               {"input FromAddr :\n", t.from},
                                               {"input ToAddr :\n", t.to},
                                               {"input amount :\n", t.amount}};
                           },
                           [&](const RoundMember& m, const View::Account& a) {
                               // The payer's balance is down by the amount and the gas.
                               const Transfer& t = transferOf(m.address);
                               return before.accounts.at(t.from).balance - a.balance > t.units;
                           }},
                          payers, paid));
    }
    {
        std::vector<std::string> dbs;
        for (int k : Live()) dbs.push_back(nodes_list_[k]->workdir() + "/data.db");
        const auto behind = WaitStores(
            dbs, payAddrs, transferHeight,
            [&](const View& v) {
                for (const auto& t : transfers) {
                    const auto it = v.accounts.find(t.to);
                    if (it == v.accounts.end() || it->second.balance - before.accounts.at(t.to).balance < t.units)
                        return false;
                }
                return true;
            },
            std::chrono::seconds(120));
        ASSERT_TRUE(behind.empty()) << "the store of node " << behind[0] << " lacks a transfer\n" << Report();
        last_block_seen_ = Clock::now();
    }
    for (int k = 0; k < nodes_; ++k) {
        const View after = ChainView(*nodes_list_[k], payAddrs, transferHeight);
        if (paid.resent == 0) {
            // One block per payment, at the transfer height or (a console
            // that took its payment after the first block had arrived) one
            // higher.
            size_t blocks = 0;
            for (const auto& [h, list] : after.heights)
                if (h >= transferHeight) blocks += list.size();
            EXPECT_EQ(blocks, transfers.size()) << "node " << k;
        }
        for (const auto& t : transfers) {
            const View::Tx* tx = after.FindTx([&](const View::Tx& x) {
                return x.height >= transferHeight && x.owners.size() == 1 && x.owners[0] == t.from;
            });
            ASSERT_NE(tx, nullptr) << "node " << k << " transfer from " << t.from;
            EXPECT_EQ(tx->identity, Address(t.node)) << "packaged by its issuer";
            EXPECT_EQ(after.blocks.at(tx->block).signs, 15);
            int64_t gas = 0;
            for (const auto& [addr, value] : tx->outs)
                if (addr == global::ca::kVirtualBurnGasAddr) gas += value;
            EXPECT_GT(gas, 0);
            EXPECT_EQ(after.accounts.at(t.to).balance - before.accounts.at(t.to).balance, t.units)
                << "node " << k << " receiver " << t.to;
            EXPECT_EQ(before.accounts.at(t.from).balance - after.accounts.at(t.from).balance, t.units + gas)
                << "node " << k << " sender " << t.from;
        }
    }
    EXPECT_EQ(consoles_[4].Balance() - consoleBefore, transfers[0].units) << "console balance of the receiver";
    EXPECT_EQ(before.accounts.at(freshAddress).balance, 0);
    EXPECT_EQ(ChainView(*nodes_list_[0], {"--addr", freshAddress}, 1 << 30).accounts.at(freshAddress).balance,
              transfers.back().units)
        << "the fresh address holds what the genesis account paid";
    // The stake of node 4 is listed by the unstake entry; an answer that
    // is no stake of it returns nothing.
    {
        Console& c = consoles_[4];
        ASSERT_TRUE(c.Answer(kMenu, "3"));
        ASSERT_TRUE(c.Answer("Please enter unstake addr:\n", Address(4)));
        const View v = ChainView(*nodes_list_[4], {}, 1);
        const View::Tx* stake = v.FindTx([&](const View::Tx& x) {
            return static_cast<int64_t>(x.height) <= stakeTop && x.owners.size() == 1 && x.owners[0] == Address(4);
        });
        ASSERT_NE(stake, nullptr);
        EXPECT_TRUE(c.Shown("utxo: " + stake->hash + " value: 100000000000\n")) << c.Unread();
        ASSERT_TRUE(c.Answer("utxo:", "none"));
        EXPECT_TRUE(c.Shown("Failed to create unstake transaction! The error code is:"));
    }

    // ---- late node: its first sync round comes 50 s after its start; it
    // catches up while the contract blocks are made.
    Phase("late node start");
    ASSERT_NE(StartNode(nodes_), nullptr);
    syncing_ = nodes_;

    // ---- contract: node 1 deploys a counter, node 2 calls it twice, each
    // on the top the transfers left.
    WaitIdle();
    Phase("contract deploy");
    const uint64_t deployHeight = ChainView(*nodes_list_[0], {}, 1 << 30).top + 1;
    std::string code = ReadFile(std::string(ZAV_SOURCE_DIR) + "/tests/ca/fixtures/Counter.bin");
    while (!code.empty() && (code.back() == '\n' || code.back() == ' ')) code.pop_back();
    {
        const std::string dir = nodes_list_[1]->workdir() + "/contract";
        std::filesystem::create_directories(dir);
        WriteFile(dir + "/contract", code);
        WriteFile(dir + "/abi.json", R"([{"name":"inc","type":"function"}])");
        Console& c = consoles_[1];
        const std::vector<std::pair<std::string, std::string>> dialogue = {
            {kMenu, "8"},
            {"Please enter your addr:\n", Address(1)},
            {"Please enter contract type: (0: EVM) \n", "0"},
            {"Please enter contract name: \n", "Counter"},
            {"Please enter contract language: (0: Solidity) \n", "0"},
            {"e.g. 0.5.0\n", "0.8.28"},
            {"e.g. ERC-20 \n", "0"},
            {"Please enter contract logo url: (0 to skip) \n", "0"},
            {"./contract/source.sol) \n", "0"},
            {"./contract/abi.json) \n", "0"},
            {"./contract/userdoc.json) \n", "0"},
            {"./contract/devdoc.json)  \n", "0"},
            {"Please enter compiler Version: (0 to skip) \n", "0"},
            {"./contract/compiler_options.json) \n", "0"},
            {"./contract/srcmap.txt) \n", "0"},
            {"./contract/srcmap_runtime.txt) \n", "0"},
            {"./contract/metadata.json) \n", "0"},
            {"./contract/otherdata.json) \n", "0"},
            {"./contract/contract) \n", "0"},
            {"Please enter input data (enter 0 to skip):\n", "0"},
        };
        for (const auto& [prompt, answer] : dialogue)
            ASSERT_TRUE(c.Answer(prompt, answer)) << prompt << "\n" << c.Unread();
    }
    ASSERT_TRUE(WaitBlocks(deployHeight, 1, std::chrono::seconds(120)));
    const View deployed = ChainView(*nodes_list_[2], {}, deployHeight);
    ASSERT_EQ(deployed.contracts.size(), 1u);
    const std::string deployHash = deployed.contracts[0][1];
    const std::string contract = deployed.contracts[0][2];
    EXPECT_EQ(deployed.contracts[0][0], Address(1));

    for (int call = 0; call < 2; ++call) {
        WaitIdle();
        Phase("contract call " + std::to_string(call + 1));
        const uint64_t callHeight = ChainView(*nodes_list_[0], {}, 1 << 30).top + 1;
        Console& c = consoles_[2];
        ASSERT_TRUE(c.Answer(kMenu, "9"));
        ASSERT_TRUE(c.Answer("Please enter your addr:\n", Address(2)));
        EXPECT_TRUE(c.Shown("deployer: " + Address(1) + "\n"));
        ASSERT_TRUE(c.Answer("Please enter to addr:\n", Address(1)));
        EXPECT_TRUE(c.Shown("deployed utxo: " + deployHash + "\n"));
        ASSERT_TRUE(c.Answer("Please enter tx hash:\n", deployHash));
        ASSERT_TRUE(c.Answer("Please enter args:\n", "0x371303c0"));  // inc()
        ASSERT_TRUE(c.Answer("input contract tip amount :\n", "0"));
        ASSERT_TRUE(c.Answer("input contract transfer amount :\n", "0"));
        ASSERT_TRUE(WaitBlocks(callHeight, 1, std::chrono::seconds(120)));
    }
    // The constructor counts 1, each call one more.
    const std::string slot(64, '0');
    for (int k = 0; k < nodes_; ++k) {
        const View v = ChainView(*nodes_list_[k], {"--storage", contract, slot}, 1 << 30);
        EXPECT_EQ(v.storage.count(contract + " " + slot) ? v.storage.at(contract + " " + slot) : "", std::string(63, '0') + "3") << "node " << k;
    }

    Phase("late node");
    {
        // Counted from now, not from its start: on a busy machine the
        // rounds above may have taken much of that.
        const auto by = Clock::now() + std::chrono::seconds(300);
        while (true) {
            const View ref = ChainView(*nodes_list_[0]);
            const View late = ChainView(*nodes_list_[nodes_]);
            if (ref.top > 0 && late.top == ref.top && late.heights == ref.heights) break;
            ASSERT_LT(Clock::now(), by) << "the late node holds top " << late.top << ", the others " << ref.top << "\n"
                                        << Report();
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
    }
    Phase("late node caught up");
    syncing_ = -1;
    if (nodes_ >= 46) {
        ASSERT_NO_FATAL_FAILURE(BurstAndKills());
    }

    for (int k : Live()) EXPECT_TRUE(nodes_list_[k]->Running()) << "node " << k << " ended\n" << nodes_list_[k]->Stderr();
    // Every live node, the late one included, holds the same chain.
    const View ref = ChainView(*nodes_list_[0]);
    for (int k : Live()) {
        const View v = ChainView(*nodes_list_[k]);
        EXPECT_EQ(v.top, ref.top) << "node " << k;
        EXPECT_TRUE(v.heights == ref.heights) << "node " << k;
    }
}

// With 46 qualified nodes or more: transactions sent soon after a block
// take the VRF road; a third of the nodes killed leaves the idle road.
void NetworkRun::BurstAndKills() {
    const auto payTo = [&](int from, const std::string& to, const std::string& amount) {
        return std::make_pair(from, Dialogue{{kMenu, "1"},
                                             {"input FromAddr :\n", Address(from)},
                                             {"input ToAddr :\n", to},
                                             {"input amount :\n", amount}});
    };
    const auto topOf = [&](int k) { return static_cast<uint64_t>(ChainView(*nodes_list_[k], {}, 1 << 30).top); };

    // ---- VRF burst: a node's consensus list is the older of its last two
    // tallies of the node lists, so it holds a newly started node two
    // exchanges after its start; six leave a margin.
    const auto settled = last_start_ + std::chrono::seconds(6 * kNodeListSeconds);
    if (Clock::now() < settled) std::this_thread::sleep_until(settled);
    // The burst proves the VRF road only when it has left within 20 s of
    // its trigger block (its transfers are packaged by their issuers 30 s
    // after a block). A burst that a loaded machine sent later proves
    // nothing: its transfers land by the idle road, and the burst is
    // repeated after an idle window, by the same senders to the same payees.
    uint64_t reference = 0;
    std::vector<std::string> fresh;
    for (int i = 0; i < 20; ++i) fresh.push_back(Address(nodes_ + 1 + i));
    for (int attempt = 1;; ++attempt) {
        ASSERT_LE(attempt, 5) << "no burst left within 20 s of its trigger block";
        WaitIdle();
        Phase(attempt == 1 ? "VRF burst" : "VRF burst, attempt " + std::to_string(attempt));
        reference = topOf(0) + 1;
        ASSERT_TRUE(AllAtOnce({payTo(3, Address(4), "0.01")}));
        // The burst leaves as soon as one node shows the block: waiting for
        // every store to show it would take longer than the 30 s after which
        // a transaction is packaged by its issuer.
        const auto triggerSeen = WaitBlockAt(0, reference, std::chrono::seconds(120));
        ASSERT_TRUE(triggerSeen) << "no block at " << reference << "\n" << Report();
        std::vector<std::pair<int, Dialogue>> burst;
        for (int i = 0; i < 20; ++i) burst.push_back(payTo(10 + i, fresh[i], "0.01"));
        ASSERT_TRUE(AllAtOnce(burst));
        const bool inTime = Clock::now() < *triggerSeen + std::chrono::seconds(20);
        const auto by = Clock::now() + std::chrono::seconds(180);
        while (true) {
            const View v = ChainView(*nodes_list_[0], {}, reference);
            size_t landed = 0;
            for (int i = 0; i < 20; ++i)
                if (v.FindTx([&](const View::Tx& t) {
                        return t.height > reference && t.owners.size() == 1 && t.owners[0] == Address(10 + i);
                    }))
                    ++landed;
            if (landed == 20) break;
            ASSERT_LT(Clock::now(), by) << landed << " of the 20 burst transfers landed\n" << Report();
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        last_block_seen_ = Clock::now();
        if (inTime) break;
        std::cout << "the burst left more than 20 s after its trigger block: repeated" << std::endl;
    }
    for (int k : Live()) {
        const View v = ChainView(*nodes_list_[k], {}, reference);
        for (int i = 0; i < 20; ++i) {
            const View::Tx* tx = v.FindTx([&](const View::Tx& t) {
                return t.height > reference && t.owners.size() == 1 && t.owners[0] == Address(10 + i);
            });
            ASSERT_NE(tx, nullptr) << "node " << k << " burst transfer of node " << 10 + i;
            EXPECT_NE(tx->identity, Address(10 + i)) << "node " << k;
            // The packager signed the block the sender stood on at one of
            // positions 2 to 6 (counted from 0): the trigger's block or,
            // for a sender that saw one already, a burst block below.
            std::set<std::string> signers;
            for (uint64_t h = reference; h < tx->height; ++h) {
                for (const auto& hash : v.heights.at(h)) {
                    const auto& list = v.blocks.at(hash).signers;
                    for (size_t j = 2; j < std::min<size_t>(7, list.size()); ++j) signers.insert(list[j]);
                }
            }
            EXPECT_TRUE(signers.count(tx->identity)) << "node " << k << " packager " << tx->identity;
            EXPECT_EQ(v.blocks.at(tx->block).signs, 15) << "node " << k;
            EXPECT_EQ(v.blocks.at(tx->block).valid, 15) << "node " << k;
            bool paid = false;
            for (const auto& [addr, value] : tx->outs) paid |= addr == fresh[i] && value == 1000000;
            EXPECT_TRUE(paid) << "node " << k;
        }
    }

    // ---- kills: 16 nodes (not the seeds) end at once.
    Phase("kill");
    std::set<std::string> killedIps;
    for (int k = nodes_ - 16; k < nodes_; ++k) {
        nodes_list_[k]->Signal(SIGKILL);
        nodes_list_[k]->Wait(std::chrono::seconds(30));
        killed_.insert(k);
        killedIps.insert(nodes_list_[k]->ip());
    }
    {
        const auto by = Clock::now() + std::chrono::seconds(300);
        for (int k : Live()) {
            while (true) {
                const auto answers = net_.Probe(nodes_list_[k]->ip());
                bool clean = !answers.empty() && answers[0].answered;
                if (clean)
                    for (const auto& ip : answers[0].PeerAddresses()) clean &= !killedIps.count(ip);
                if (clean) break;
                ASSERT_LT(Clock::now(), by) << "node " << k << " still lists killed nodes\n" << Report();
                std::this_thread::sleep_for(std::chrono::seconds(2));
            }
        }
    }
    // Two idle rounds from the survivors.
    Clock::time_point lastRoundSeen;
    uint64_t lastRoundHeight = 0;
    for (int round = 0; round < 2; ++round) {
        WaitIdle();
        Phase("idle round " + std::to_string(round + 1) + " after the kills");
        const uint64_t height = topOf(0) + 1;
        ASSERT_TRUE(AllAtOnce({payTo(5 + 2 * round, Address(6 + 2 * round), "0.01")}));
        const auto seen = WaitBlockAt(0, height, std::chrono::seconds(120));
        ASSERT_TRUE(seen) << "no block at " << height << "\n" << Report();
        lastRoundSeen = *seen;
        lastRoundHeight = height;
        // The second round's block is read from every store after the
        // transfer that follows it 10 s later.
        if (round == 0) ASSERT_TRUE(WaitBlocks(height, 1, std::chrono::seconds(120)));
    }
    // A transfer 10 s after a block has too few VRF signers left: lost.
    Phase("transfer 10 s after a block");
    std::this_thread::sleep_until(lastRoundSeen + std::chrono::seconds(10));
    const uint64_t before = topOf(0);
    ASSERT_TRUE(AllAtOnce({payTo(9, Address(3), "0.01")}));
    ASSERT_TRUE(WaitBlocks(lastRoundHeight, 1, std::chrono::seconds(120)));
    std::this_thread::sleep_for(std::chrono::seconds(90));
    for (int k : Live()) {
        const View v = ChainView(*nodes_list_[k], {}, before + 1);
        EXPECT_EQ(v.FindTx([&](const View::Tx& t) { return t.owners.size() == 1 && t.owners[0] == Address(9); }),
                  nullptr)
            << "node " << k;
    }
}

}  // namespace zavtest
