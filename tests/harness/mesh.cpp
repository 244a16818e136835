/*
 * Starts several node processes on one test network, waits until each of them lists all the
 * others, and reads their chain tops from their consoles. Start prepares a node's directory, keys
 * and configuration before running it, then waits for the nodes to listen and after that for their
 * peer lists to fill. It collects the running nodes in nodes_, in order of their number, and the
 * other methods work on that list.
 */
#include "tests/harness/mesh.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/global.h"
#include "tests/harness/wait.h"

namespace zavtest {
namespace {

// Gives 0 when the file cannot be read, which TooFewThreadsFor then reports as too few threads.
uint64_t ProcValue(const char* path) {
    std::ifstream in(path);
    uint64_t value = 0;
    in >> value;
    return value;
}

}  // namespace

std::string TooFewThreadsFor(int nodes) {
    const uint64_t threadsMax = ProcValue("/proc/sys/kernel/threads-max");
    const uint64_t pidMax = ProcValue("/proc/sys/kernel/pid_max");
    // Allows 600 threads a node and counts on 80 % of the smaller limit: 10 nodes need 6000, so
    // both limits must be at least 7500.
    if (std::min(threadsMax, pidMax) * 8 / 10 >= static_cast<uint64_t>(nodes) * 600u) return "";
    return "too few threads for " + std::to_string(nodes) + " nodes: threads-max " + std::to_string(threadsMax) +
           ", pid_max " + std::to_string(pidMax);
}

Mesh::Mesh(std::string name)
    : name_(std::move(name)), made_(std::chrono::steady_clock::now()), keys_(GenesisRecipientKeys()) {}

::testing::AssertionResult Mesh::Start(int count, std::chrono::seconds limit) {
    if (keys_.size() < static_cast<size_t>(count))
        return ::testing::AssertionFailure() << "only " << keys_.size() << " recipient keys";
    // The waits for nodes 1 and up and for the peer lists share this deadline, so time spent on
    // one is gone for the next.
    const auto by = std::chrono::steady_clock::now() + limit;
    for (int k = 0; k < count; ++k) {
        NodeOptions o;
        o.workdir = MakeTestDir(name_);
        o.lan = &net_.lan();
        o.args = {"-m"};
        // Nodes that registered with node 0 at the same moment learn of
        // each other at the next node-list exchange.
        o.setup = "export ZAV_TEST_NODELIST_SECONDS=5";
        // Entries for the same node are all appended, each on a line of its own, in the order
        // AddSetup was called.
        for (const auto& [node, setup] : extra_setup_)
            if (node == static_cast<size_t>(k)) o.setup += "\n" + setup;
        // The object is made before the process runs because its address goes into the config
        // below. Keys and config must be in the working directory before node->Start.
        auto node = std::make_unique<NodeProcess>(o);
        InstallKey(o.workdir, keys_[k]);
        if (k == 0) InstallKey(o.workdir, GenesisKeyDir() + "/cert/" + global::ca::kInitAccountBase58Addr + ".private");
        for (const auto& [node, key] : extra_keys_)
            if (node == static_cast<size_t>(k)) InstallKey(o.workdir, key);
        nlohmann::json config = DefaultConfig();
        config["ip"] = node->ip();
        // Node 0 has nobody to register with; the others name it as their server, and it is
        // already in nodes_ when they are set up.
        config["server"] = k == 0 ? nlohmann::json::array() : nlohmann::json::array({nodes_[0]->ip()});
        config["log"]["level"] = "debug";
        WriteConfig(o.workdir, config);
        if (!node->Start()) return ::testing::AssertionFailure() << "node " << k << " did not start";
        // Stored after a successful start, so Report and Stop deal with started nodes. Node 0 must
        // also listen before the loop goes on, since the others register with it.
        nodes_.push_back(std::move(node));
        if (k == 0 && !WaitListening(*nodes_[0], std::chrono::duration_cast<std::chrono::milliseconds>(limit)))
            return ::testing::AssertionFailure() << "node 0 does not listen\n" << nodes_[0]->Stderr();
    }
    for (int k = 1; k < count; ++k) {
        // The rest is negative once the deadline has passed, hence the clamp to zero.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - std::chrono::steady_clock::now());
        if (!WaitListening(*nodes_[k], std::max(left, std::chrono::milliseconds(0))))
            return ::testing::AssertionFailure() << "node " << k << " does not listen\n" << nodes_[k]->Stderr();
    }
    Phase("all nodes listen");

    // Every node probed at once, again and again, until each one lists all
    // the others.
    std::vector<int> peers(nodes_.size(), -1);
    for (bool first = true;; first = false) {
        if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::vector<std::thread> probes;
        // A node that has listed all its peers is not probed again. Each thread writes its own
        // element of peers, which needs no lock as long as all are joined before the vector is
        // read.
        for (size_t k = 0; k < nodes_.size(); ++k)
            if (peers[k] != count - 1) probes.emplace_back([this, &peers, k] { peers[k] = PeerCount(k); });
        for (auto& t : probes) t.join();
        const auto lacking = std::find_if(peers.begin(), peers.end(), [&](int p) { return p != count - 1; });
        if (lacking == peers.end()) break;
        // Checked after a round of probes, so at least one round is made even if the waits above
        // used up the time.
        if (std::chrono::steady_clock::now() >= by)
            return ::testing::AssertionFailure() << "node " << (lacking - peers.begin()) << " lists " << *lacking
                                                 << " peers, not " << count - 1 << "\n"
                                                 << Report();
    }
    Phase("mesh formed");
    return ::testing::AssertionSuccess();
}

std::vector<std::string> Mesh::ips() const {
    std::vector<std::string> out;
    for (const auto& node : nodes_) out.push_back(node->ip());
    return out;
}

int Mesh::PeerCount(size_t k) {
    const auto answers = net_.Probe(nodes_.at(k)->ip());
    // -1 keeps a missing answer apart from an answer that lists no peers.
    if (answers.empty() || !answers[0].answered || answers[0].nodes.empty()) return -1;
    // Entries with the address of the answer's first entry are left out of the count, which Start
    // compares with count - 1.
    const std::string probe = answers[0].nodes[0].second;
    const auto list = answers[0].PeerAddresses();
    return static_cast<int>(std::count_if(list.begin(), list.end(), [&](const std::string& a) { return a != probe; }));
}

int64_t Mesh::ConsoleTop(size_t k) {
    NodeProcess& node = *nodes_.at(k);
    // The search starts where the output ended before the question, so the top from an earlier
    // call is not taken for the new answer.
    const size_t from = node.Stdout().size();
    if (!node.Write("7\n")) return -1;
    const auto end = std::chrono::steady_clock::now() + kPatience;
    const std::string label = "Block top: ";
    while (std::chrono::steady_clock::now() < end) {
        const std::string out = node.Stdout();
        const size_t at = out.find(label, from);
        // The number is read once its line end is there; otherwise the first part of "123" could
        // be parsed as 12.
        const size_t eol = at == std::string::npos ? at : out.find('\n', at);
        if (eol != std::string::npos) return std::stoll(out.substr(at + label.size(), eol - at - label.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

::testing::AssertionResult Mesh::ReachTop(int64_t height, std::chrono::seconds limit) {
    const auto by = std::chrono::steady_clock::now() + limit;
    for (size_t k = 0; k < nodes_.size(); ++k) {
        int64_t top = ConsoleTop(k);
        // A top of -1 counts as too low and is asked for again. A top above the height ends the
        // loop and fails the comparison below.
        while (top < height && std::chrono::steady_clock::now() < by) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            top = ConsoleTop(k);
        }
        if (top != height)
            return ::testing::AssertionFailure() << "node " << k << " shows top " << top << ", not " << height << "\n"
                                                 << Report();
    }
    return ::testing::AssertionSuccess();
}

void Mesh::Phase(const std::string& what) const {
    const auto spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - made_);
    std::cout << "[" << spent.count() << " s] " << what << std::endl;
}

std::string Mesh::Report() const {
    std::string text;
    for (size_t k = 0; k < nodes_.size(); ++k)
        text += "---- node " + std::to_string(k) + " log tail:\n" + Tail(NodeLog(*nodes_[k]), 1500);
    return text;
}

void Mesh::Stop() {
    for (size_t k = 0; k < nodes_.size(); ++k) {
        // Checked before the kill, so a node that died during the test is reported with its
        // stderr. EXPECT lets the loop go on and kill the remaining nodes.
        EXPECT_TRUE(nodes_[k]->Running()) << "node " << k << "\n" << nodes_[k]->Stderr();
        nodes_[k]->Signal(SIGKILL);
        nodes_[k]->Wait(std::chrono::seconds(30));
    }
}

}  // namespace zavtest
