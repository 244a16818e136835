// The whole node at work on one machine: 48 nodes (25 on fewer than 4
// cores; ZAV_NETWORK_NODES sets another number) on one Lan, each in its own
// namespaces, holding genesis recipient key k, driven only through their
// consoles (`-m`, standard input) with the real timing of the consensus. The
// chain is read beside the running nodes with zav_chainview. Phases, each
// with a deadline:
//   mesh      every peer table holds all other nodes;
//   stake     every node stakes 1,000 coins at once: one block per node at
//             height 1, each with 15 signatures, its stake flow-signed by 20;
//   invest    one idle window later every node invests 10,000 coins in its
//             own address and so qualifies;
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
#include "tests/harness/node_harness.h"
#include "utils/account.h"
#include "utils/hex_code.h"

using namespace zavtest;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kMenu = "Please input your choice: \n";
constexpr uint64_t kUnitsPerCoin = 100000000;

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

// What zav_chainview printed about one store.
struct View {
    int64_t top = -1;
    std::map<uint64_t, std::vector<std::string>> heights;
    struct Block {
        uint64_t height = 0;
        std::string prev;
        int signs = 0;
        std::vector<std::string> signers;
        int valid = 0;  // signatures that verify
    };
    std::map<std::string, Block> blocks;
    struct Tx {
        uint64_t height = 0;
        std::string block;
        std::string hash;
        int txtype = 0;
        std::vector<std::string> owners;
        std::string identity;
        int verifysign = 0;
        std::vector<std::pair<std::string, int64_t>> outs;
    };
    std::vector<Tx> txs;
    struct Account {
        int64_t balance = 0;
        uint64_t stake = 0;
        uint64_t invested = 0;
    };
    std::map<std::string, Account> accounts;
    // (deployer, deploying hash, contract)
    std::vector<std::array<std::string, 3>> contracts;
    std::map<std::string, std::string> storage;  // "contract slot" -> value

    const Tx* FindTx(const std::function<bool(const Tx&)>& match) const {
        for (const Tx& tx : txs)
            if (match(tx)) return &tx;
        return nullptr;
    }
};

std::vector<std::string> SplitComma(const std::string& text) {
    std::vector<std::string> out;
    if (text == "-") return out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

View ChainView(const NodeProcess& node, const std::vector<std::string>& extra = {}, uint64_t from = 1) {
    std::string cmd = std::string(ZAV_BINARY_DIR) + "/zav_chainview " + node.workdir() + "/data.db --from " +
                      std::to_string(from);
    for (const auto& arg : extra) cmd += " " + arg;
    cmd += " 2>/dev/null";
    View view;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return view;
    std::string text;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) text.append(buf, n);
    if (pclose(pipe) != 0) return View{};
    std::istringstream lines(text);
    std::string line;
    std::map<std::string, size_t> txIndex;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "top") {
            in >> view.top;
        } else if (kind == "height") {
            uint64_t h = 0;
            in >> h;
            auto& list = view.heights[h];
            std::string hash;
            while (in >> hash) list.push_back(hash);
        } else if (kind == "block") {
            View::Block b;
            std::string hash, word, signers;
            in >> b.height >> hash >> word >> b.prev >> word >> b.signs >> signers >> word >> b.valid;
            b.signers = SplitComma(signers);
            view.blocks[hash] = b;
        } else if (kind == "tx") {
            View::Tx t;
            std::string word, owners;
            in >> t.height >> t.block >> t.hash >> word >> t.txtype >> word >> owners >> word >> t.identity >> word >>
                t.verifysign;
            t.owners = SplitComma(owners);
            txIndex[t.hash] = view.txs.size();
            view.txs.push_back(t);
        } else if (kind == "out") {
            std::string hash, addr;
            int64_t value = 0;
            in >> hash >> addr >> value;
            if (txIndex.count(hash)) view.txs[txIndex[hash]].outs.emplace_back(addr, value);
        } else if (kind == "addr") {
            std::string addr, word;
            View::Account a;
            in >> addr >> word >> a.balance >> word >> a.stake >> word >> a.invested;
            view.accounts[addr] = a;
        } else if (kind == "contract") {
            std::array<std::string, 3> c;
            in >> c[0] >> c[1] >> c[2];
            view.contracts.push_back(c);
        } else if (kind == "storage") {
            std::string contract, slot, value;
            in >> contract >> slot >> value;
            view.storage[contract + " " + slot] = value;
        }
    }
    return view;
}

// One node's console, answered as an operator answers it: each prompt only
// once it is shown after what was read before.
struct Console {
    NodeProcess* node = nullptr;
    size_t read = 0;

    bool Shown(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        const auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            const std::string out = node->Stdout();
            const size_t at = out.find(text, read);
            if (at != std::string::npos) {
                read = at + text.size();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    bool Answer(const std::string& prompt, const std::string& answer) {
        return Shown(prompt) && node->Write(answer + "\n");
    }
    // The balance line of menu entry 7, in units; -1 when not shown.
    int64_t Balance() {
        if (!Answer(kMenu, "7") || !Shown("Balance: ")) return -1;
        if (!Shown("\n", std::chrono::seconds(10))) return -1;
        const std::string out = node->Stdout();
        const size_t begin = out.rfind("Balance: ", read) + 9;
        std::string coins = out.substr(begin, read - 1 - begin);
        const size_t dot = coins.find('.');
        if (dot == std::string::npos || coins.size() - dot != 9) return -1;
        coins.erase(dot, 1);
        return std::stoll(coins);
    }
};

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

    // A node holding recipient key k, seeded with nodes 0 to 2 (those
    // started before it).
    NodeProcess* StartNode(int k) {
        NodeOptions o;
        o.workdir = MakeTestDir("net");
        o.lan = &net_.lan();
        o.args = {"-m"};
        auto node = std::make_unique<NodeProcess>(o);
        InstallKey(o.workdir, keys_[k]);
        nlohmann::json config = DefaultConfig();
        config["ip"] = node->ip();
        nlohmann::json seeds = nlohmann::json::array();
        for (size_t s = 0; s < std::min<size_t>(3, nodes_list_.size()); ++s) seeds.push_back(nodes_list_[s]->ip());
        config["server"] = seeds;
        config["log"]["level"] = "info";
        WriteConfig(o.workdir, config);
        if (!node->Start()) return nullptr;
        last_start_ = Clock::now();
        nodes_list_.push_back(std::move(node));
        consoles_.push_back(Console{nodes_list_.back().get(), 0});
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
        const auto by = Clock::now() + limit;
        for (int k : Live()) {
            while (true) {
                const View v = ChainView(*nodes_list_[k], {}, height);
                if (v.heights.count(height) && v.heights.at(height).size() >= blocks) break;
                if (Clock::now() > by) {
                    ADD_FAILURE() << "node " << k << " holds " << (v.heights.count(height) ? v.heights.at(height).size() : 0)
                                  << " blocks at height " << height << ", not " << blocks << "\n"
                                  << Report();
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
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

    // Runs the dialogues of several consoles step by step in lockstep: every
    // node gets its first answer, then every node its second... A round's
    // transactions must all be sent before the first of their blocks
    // arrives, or the later ones no longer take the idle road.
    using Dialogue = std::vector<std::pair<std::string, std::string>>;
    bool Lockstep(const std::vector<std::pair<int, Dialogue>>& dialogues) {
        for (size_t step = 0;; ++step) {
            bool any = false;
            for (const auto& [k, dialogue] : dialogues) {
                if (step >= dialogue.size()) continue;
                any = true;
                if (!consoles_[k].Answer(dialogue[step].first, dialogue[step].second)) {
                    ADD_FAILURE() << "node " << k << " does not show \"" << dialogue[step].first << "\"\n"
                                  << consoles_[k].node->Stdout().substr(consoles_[k].read) << "\n"
                                  << Report();
                    return false;
                }
            }
            if (!any) return true;
        }
    }

    int cores_ = 1;
    int nodes_ = kIdleRoadNodes;
    bool nodes_set_ = false;  // by ZAV_NETWORK_NODES
    std::vector<std::string> keys_;
    Network net_;
    std::vector<std::unique_ptr<NodeProcess>> nodes_list_;
    std::vector<Console> consoles_;
    Clock::time_point started_;
    Clock::time_point last_block_seen_;
    Clock::time_point last_start_;
    std::set<int> killed_;
    int syncing_ = -1;  // the late node until it caught up
    std::string phase_;
};

TEST_F(NetworkRun, NodesStakeInvestTransferRunAContractAndALateNodeCatchesUp) {
    ASSERT_GE(nodes_, 21) << "the idle road needs 21 nodes";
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

    // ---- mesh: each node answers before the next starts, then every peer
    // table holds all others.
    ASSERT_GE(PeerCount(nodes_list_[0]->ip()), 0) << Report();
    for (int k = 1; k < nodes_; ++k) {
        ASSERT_NE(StartNode(k), nullptr) << "node " << k;
        ASSERT_TRUE(nodes_list_[k]->WaitAddressWritten(std::chrono::seconds(60)))
            << "node " << k << "\n" << nodes_list_[k]->Stderr();
        ASSERT_GE(PeerCount(nodes_list_[k]->ip()), 0) << "node " << k << " does not answer\n" << Report();
    }
    Phase("mesh");
    {
        // A peer missed under load comes back with the next node-list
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

    // ---- stake round: every node packages its own stake on the idle chain.
    Phase("stake round");
    {
        std::vector<std::pair<int, Dialogue>> stakes;
        for (int k = 0; k < nodes_; ++k)
            stakes.push_back({k, {{kMenu, "2"}, {"Please enter the amount to stake:\n", "1000"}}});
        ASSERT_TRUE(Lockstep(stakes));
    }
    ASSERT_TRUE(WaitBlocks(1, nodes_, std::chrono::seconds(120)));
    {
        std::vector<std::string> addrs;
        for (int k = 0; k < nodes_; ++k) addrs.insert(addrs.end(), {"--addr", Address(k)});
        std::vector<std::string> agreed;
        for (int k = 0; k < nodes_; ++k) {
            const View v = ChainView(*nodes_list_[k], addrs);
            const auto& hashes = v.heights.at(1);
            ASSERT_EQ(hashes.size(), static_cast<size_t>(nodes_)) << "node " << k;
            if (k == 0) agreed = hashes;
            EXPECT_EQ(hashes, agreed) << "node " << k;
            std::set<std::string> stakers;
            for (const auto& hash : hashes) {
                const View::Block& b = v.blocks.at(hash);
                EXPECT_EQ(b.signs, 15) << "node " << k;
                EXPECT_EQ(b.valid, 15) << "node " << k;
                EXPECT_EQ(std::set<std::string>(b.signers.begin(), b.signers.end()).size(), 15u);
                const View::Tx* tx = v.FindTx([&](const View::Tx& t) { return t.block == hash; });
                ASSERT_NE(tx, nullptr);
                EXPECT_EQ(tx->verifysign, 20) << "node " << k;
                ASSERT_EQ(tx->owners.size(), 1u);
                EXPECT_EQ(tx->identity, tx->owners[0]) << "packaged by its issuer";
                stakers.insert(tx->owners[0]);
            }
            EXPECT_EQ(stakers.size(), static_cast<size_t>(nodes_)) << "node " << k;
            for (int j = 0; j < nodes_; ++j)
                EXPECT_EQ(v.accounts.at(Address(j)).stake, 1000 * kUnitsPerCoin) << "node " << k << " of " << j;
        }
    }

    // ---- invest round: each node invests in its own address.
    WaitIdle();
    Phase("invest round");
    {
        std::vector<std::pair<int, Dialogue>> investments;
        for (int k = 0; k < nodes_; ++k)
            investments.push_back({k,
                                   {{kMenu, "4"},
                                    {"Please enter your addr:\n", Address(k)},
                                    {"Please enter the addr you want to delegate to:\n", Address(k)},
                                    {"Please enter the amount to delegate:\n", "10000"}}});
        ASSERT_TRUE(Lockstep(investments));
    }
    ASSERT_TRUE(WaitBlocks(2, nodes_, std::chrono::seconds(120)));
    {
        std::vector<std::string> addrs;
        for (int k = 0; k < nodes_; ++k) addrs.insert(addrs.end(), {"--addr", Address(k)});
        for (int k = 0; k < nodes_; ++k) {
            const View v = ChainView(*nodes_list_[k], addrs, 2);
            EXPECT_EQ(v.heights.at(2).size(), static_cast<size_t>(nodes_)) << "node " << k;
            for (int j = 0; j < nodes_; ++j) {
                EXPECT_EQ(v.accounts.at(Address(j)).stake, 1000 * kUnitsPerCoin) << "node " << k << " of " << j;
                EXPECT_EQ(v.accounts.at(Address(j)).invested, 10000 * kUnitsPerCoin) << "node " << k << " of " << j;
            }
        }
    }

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
            << c.node->Stdout().substr(c.read);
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
    const View before = ChainView(*nodes_list_[0], payAddrs, 3);
    const int64_t consoleBefore = consoles_[4].Balance();
    ASSERT_EQ(consoleBefore, before.accounts.at(Address(4)).balance) << "console balance of node 4";
    {
        std::vector<std::pair<int, Dialogue>> payments;
        for (const auto& t : transfers)
            payments.push_back({t.node,
                                {{kMenu, "1"},
                                 {"input FromAddr :\n", t.from},
                                 {"input ToAddr :\n", t.to},
                                 {"input amount :\n", t.amount}}});
        ASSERT_TRUE(Lockstep(payments));
    }
    ASSERT_TRUE(WaitBlocks(3, transfers.size(), std::chrono::seconds(120)));
    for (int k = 0; k < nodes_; ++k) {
        const View after = ChainView(*nodes_list_[k], payAddrs, 3);
        ASSERT_EQ(after.heights.at(3).size(), transfers.size()) << "node " << k;
        for (const auto& t : transfers) {
            const View::Tx* tx = after.FindTx([&](const View::Tx& x) {
                return x.height == 3 && x.owners.size() == 1 && x.owners[0] == t.from;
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
            return x.height == 1 && x.owners.size() == 1 && x.owners[0] == Address(4);
        });
        ASSERT_NE(stake, nullptr);
        EXPECT_TRUE(c.Shown("utxo: " + stake->hash + " value: 100000000000\n")) << c.node->Stdout().substr(c.read);
        ASSERT_TRUE(c.Answer("utxo:", "none"));
        EXPECT_TRUE(c.Shown("Failed to create unstake transaction! The error code is:"));
    }

    // ---- late node: its first sync round comes 50 s after its start; it
    // catches up while the contract blocks are made.
    Phase("late node start");
    ASSERT_NE(StartNode(nodes_), nullptr);
    syncing_ = nodes_;
    const auto lateStart = Clock::now();

    // ---- contract: node 1 deploys a counter, node 2 calls it twice.
    WaitIdle();
    Phase("contract deploy");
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
            ASSERT_TRUE(c.Answer(prompt, answer)) << prompt << "\n" << c.node->Stdout().substr(c.read);
    }
    ASSERT_TRUE(WaitBlocks(4, 1, std::chrono::seconds(120)));
    const View deployed = ChainView(*nodes_list_[2], {}, 4);
    ASSERT_EQ(deployed.contracts.size(), 1u);
    const std::string deployHash = deployed.contracts[0][1];
    const std::string contract = deployed.contracts[0][2];
    EXPECT_EQ(deployed.contracts[0][0], Address(1));

    for (int call = 0; call < 2; ++call) {
        WaitIdle();
        Phase("contract call " + std::to_string(call + 1));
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
        ASSERT_TRUE(WaitBlocks(5 + call, 1, std::chrono::seconds(120)));
    }
    // The constructor counts 1, each call one more.
    const std::string slot(64, '0');
    for (int k = 0; k < nodes_; ++k) {
        const View v = ChainView(*nodes_list_[k], {"--storage", contract, slot}, 1 << 30);
        EXPECT_EQ(v.storage.count(contract + " " + slot) ? v.storage.at(contract + " " + slot) : "", std::string(63, '0') + "3") << "node " << k;
    }

    Phase("late node");
    {
        const auto by = lateStart + std::chrono::seconds(180);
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

    // ---- VRF burst: the consensus list is first tallied 100 s after a
    // start; 200 s leave a margin.
    const auto settled = last_start_ + std::chrono::seconds(200);
    if (Clock::now() < settled) std::this_thread::sleep_until(settled);
    WaitIdle();
    Phase("VRF burst");
    const uint64_t reference = topOf(0) + 1;
    ASSERT_TRUE(Lockstep({payTo(3, Address(4), "0.01")}));
    // The burst leaves as soon as one node shows the block: waiting for
    // every store to show it would take longer than the 30 s after which
    // a transaction is packaged by its issuer.
    const auto triggerSeen = WaitBlockAt(0, reference, std::chrono::seconds(120));
    ASSERT_TRUE(triggerSeen) << "no block at " << reference << "\n" << Report();
    std::vector<std::pair<int, Dialogue>> burst;
    std::vector<std::string> fresh;
    for (int i = 0; i < 20; ++i) {
        fresh.push_back(Address(nodes_ + 1 + i));
        burst.push_back(payTo(10 + i, fresh.back(), "0.01"));
    }
    ASSERT_TRUE(Lockstep(burst));
    ASSERT_LT(Clock::now(), *triggerSeen + std::chrono::seconds(20)) << "the burst took too long to send";
    {
        const auto by = Clock::now() + std::chrono::seconds(180);
        while (true) {
            const View v = ChainView(*nodes_list_[0], {}, reference);
            size_t landed = 0;
            for (int i = 0; i < 20; ++i)
                if (v.FindTx([&](const View::Tx& t) { return t.owners.size() == 1 && t.owners[0] == Address(10 + i); }))
                    ++landed;
            if (landed == 20) break;
            ASSERT_LT(Clock::now(), by) << landed << " of the 20 burst transfers landed\n" << Report();
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
    }
    last_block_seen_ = Clock::now();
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
        ASSERT_TRUE(Lockstep({payTo(5 + 2 * round, Address(6 + 2 * round), "0.01")}));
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
    ASSERT_TRUE(Lockstep({payTo(9, Address(3), "0.01")}));
    ASSERT_TRUE(WaitBlocks(lastRoundHeight, 1, std::chrono::seconds(120)));
    std::this_thread::sleep_for(std::chrono::seconds(90));
    for (int k : Live()) {
        const View v = ChainView(*nodes_list_[k], {}, before + 1);
        EXPECT_EQ(v.FindTx([&](const View::Tx& t) { return t.owners.size() == 1 && t.owners[0] == Address(9); }),
                  nullptr)
            << "node " << k;
    }
}
