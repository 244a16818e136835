// A node's resident memory while hostile peers flood it, beside its idle
// memory: one node on a test Lan, then, from twenty addresses of the
// bridge, connections announcing 50 MB frames, stalled partial frames of
// 1 MiB, decompression bombs, bad checksums and random bytes. Prints the
// idle figure, the peak under the flood and the figure after it. Needs the
// rights the test harness needs (network namespaces) and zavnode and
// zav_peer_attacker beside it.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/attack/hostile_peers.h"
#include "tests/harness/node_harness.h"

using namespace zavtest;

int main() {
    Network net;
    if (!net.ok()) {
        std::cerr << "peer_flood: no test Lan (namespaces need root)" << std::endl;
        return 1;
    }
    NodeProcess* node = net.StartNode({});
    if (node == nullptr) return 1;
    // Up and listening once a light client is answered.
    auto client = StartAttacker(net, "query", node->ip(), {"3"});
    if (!client || !client->Wait(60s) || Said(*client, "latency").empty()) {
        std::cerr << "peer_flood: the node does not answer" << std::endl;
        return 1;
    }
    std::this_thread::sleep_for(5s);
    const size_t idle = RssKiB(node->pid());

    std::vector<std::unique_ptr<NodeProcess>> attackers;
    for (int i = 0; i < 8; ++i) attackers.push_back(StartAttacker(net, "stall", node->ip(), {"30", "20"}));
    for (int i = 0; i < 6; ++i) attackers.push_back(StartAttacker(net, "partial", node->ip(), {"16", "20"}));
    for (int i = 0; i < 3; ++i) attackers.push_back(StartAttacker(net, "inflate", node->ip(), {"9"}));
    attackers.push_back(StartAttacker(net, "badsum", node->ip(), {"3000"}));
    attackers.push_back(StartAttacker(net, "random", node->ip(), {"100"}));
    attackers.push_back(StartAttacker(net, "alltypes", node->ip()));
    size_t peak = idle;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        peak = std::max(peak, RssKiB(node->pid()));
        std::this_thread::sleep_for(100ms);
    }
    for (auto& a : attackers)
        if (a) a->Wait(60s);
    const size_t after = RssKiB(node->pid());
    std::cout << "peer_flood: idle " << idle / 1024 << " MiB, peak under flood " << peak / 1024 << " MiB, after "
              << after / 1024 << " MiB (" << attackers.size() << " attacking addresses)" << std::endl;
    return node->Running() ? 0 : 1;
}
