// A mesh of nodes that grow a chain, for whole-process tests: nodes on one
// Lan, node k holding the test genesis recipient key k (node 0 also the
// genesis owner's key), all seeded with node 0, their consoles open ("-m")
// and their logs at debug level; started and waited for until every node
// lists all the others. Then the chain top each console shows, waited for
// on every node. Needs a ZAV_TEST_GENESIS build.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/node_harness.h"

namespace zavtest {

// Why the machine's thread and process limits leave no room for `nodes`
// nodes (a node runs about 460 threads); empty when they do.
std::string TooFewThreadsFor(int nodes);

class Mesh {
public:
    // `name` starts the nodes' working directory names.
    explicit Mesh(std::string name);
    Mesh(const Mesh&) = delete;
    Mesh& operator=(const Mesh&) = delete;

    bool ok() const { return net_.ok(); }
    Network& net() { return net_; }

    // Before Start: node k also holds the account of `key_file` (beside
    // its own, which stays its default).
    void AddKey(size_t k, std::string key_file) { extra_keys_.emplace_back(k, std::move(key_file)); }
    // Before Start: node k also runs the shell line `setup` before it
    // starts (for example an export).
    void AddSetup(size_t k, std::string setup) { extra_setup_.emplace_back(k, std::move(setup)); }

    // Starts `count` nodes: node 0 first, the others once it listens, all
    // at once. Each registers with node 0 and, through its list, with the
    // nodes registered before it; the node-list exchange (every 5 s here)
    // brings together those that came in together. Succeeds once every
    // node lists the other count - 1 within `limit`.
    ::testing::AssertionResult Start(int count, std::chrono::seconds limit = std::chrono::seconds(300));

    size_t size() const { return nodes_.size(); }
    NodeProcess& node(size_t k) { return *nodes_.at(k); }
    std::vector<std::string> ips() const;
    // The test genesis recipients' key files (node k holds entry k).
    const std::vector<std::string>& keys() const { return keys_; }

    // The number of peers node k lists to a fresh probe, the probe left
    // out; -1 without an answer.
    int PeerCount(size_t k);
    // The chain top node k's console shows (menu entry 7); -1 when it does
    // not show one in time.
    int64_t ConsoleTop(size_t k);
    // Succeeds once every node's console shows `height` within `limit`
    // (a node above it fails at once).
    ::testing::AssertionResult ReachTop(int64_t height, std::chrono::seconds limit);

    // Prints `what` with the seconds since the mesh was made.
    void Phase(const std::string& what) const;
    // Every node's log tail, for a failure message.
    std::string Report() const;
    // Kills every node; each must have been running until then.
    void Stop();

private:
    std::string name_;
    std::chrono::steady_clock::time_point made_;
    Network net_;
    std::vector<std::string> keys_;
    std::vector<std::pair<size_t, std::string>> extra_keys_;
    std::vector<std::pair<size_t, std::string>> extra_setup_;
    std::vector<std::unique_ptr<NodeProcess>> nodes_;
};

}  // namespace zavtest
