// A node's resident memory while hostile peers flood it, beside its idle
// memory: one node on a test Lan, then, from twenty addresses of the
// bridge, connections announcing 50 MB frames, stalled partial frames of
// 1 MiB, decompression bombs, bad checksums and random bytes. Prints the
// idle figure, the peak under the flood and the figure after it. Then the
// node's processor time under a flood of height queries from four
// addresses, and how many of an honest peer's 300 KiB frames are answered
// while forty addresses announce frames of the largest length. Needs the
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

    // Height queries as fast as the node takes them, from four addresses on
    // four connections each, for 15 s: the node's processor time and the
    // answers they got.
    {
        WaitIdle(node->pid());
        std::vector<std::unique_ptr<NodeProcess>> flood;
        const double cpu_before = CpuSeconds(node->pid());
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 4; ++i) flood.push_back(StartAttacker(net, "flood", node->ip(), {"4", "15"}));
        long long answered = 0;
        double cpu = 0, seconds = 0;
        for (auto& f : flood) {
            if (!f || !f->Wait(180s)) continue;
            if (cpu == 0) {
                cpu = CpuSeconds(node->pid()) - cpu_before;
                seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            }
            const auto said = Said(*f, "answered");
            if (!said.empty()) answered += std::stoll(said[0]);
        }
        std::cout << "peer_flood: height queries from 4 addresses on 16 connections for 15 s: " << answered
                  << " answers, node processor " << cpu << " s in " << seconds << " s (" << (seconds > 0 ? cpu / seconds : 0)
                  << " processors)" << std::endl;
    }

    // Twenty registered addresses and twenty more on sixteen connections
    // each announce frames of the largest length they may send, trickle a
    // byte now and then and announce again when closed, while an honest
    // registered peer asks forty bandwidth tests of 300 KiB.
    {
        WaitIdle(node->pid());
        std::vector<std::unique_ptr<NodeProcess>> announcers;
        for (int i = 0; i < 40; ++i)
            announcers.push_back(
                StartAttacker(net, "announce", node->ip(), {i < 20 ? "1" : "16", "45", i < 20 ? "1" : "0"}));
        std::this_thread::sleep_for(5s);
        const auto started = std::chrono::steady_clock::now();
        auto honest = StartAttacker(net, "honest", node->ip(), {"40", "300", "500"});
        std::string answered = "?";
        if (honest && honest->Wait(300s)) {
            const auto said = Said(*honest, "answered");
            if (!said.empty()) answered = said[0];
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << "peer_flood: honest 300 KiB frames answered while 40 addresses announce: " << answered
                  << " of 40 in " << seconds << " s" << std::endl;
        for (auto& a : announcers)
            if (a) a->Wait(120s);
    }
    return node->Running() ? 0 : 1;
}
