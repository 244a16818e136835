// The peer port's amplifiers against a real node: bytes that cost little on
// the wire and much once parsed, verified or answered. A registered peer
// hands over transactions nested a million deep, of 20 MB of empty inputs,
// and 2,000 distinct valid ones of 1 MB for parking; a light client that
// never registers asks for the SDK bundle of one address repeated and sends
// ten multi-signature requests carrying one signature thousands of times.
// For each, the node refuses what it must, the peak of its resident memory
// (read from /proc) stays within the bound stated in the table, and a light
// client is still answered afterwards. What the attacks cost in processor
// time is measured by the benchmarks peer_port_bench and peer_flood: a
// figure that depends on how busy the machine is decides no test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/attack/hostile_peers.h"
#include "tests/harness/node_harness.h"

using namespace zavtest;

TEST(PeerPort, AmplifyingInputCostsTheNodeABoundedShare) {
    Network net;
    ASSERT_TRUE(net.ok());
    // Blocks of 4 MiB and more go back to the system when freed, so that
    // each attack's peak is its own and not what an earlier one left to the
    // allocator.
    NodeProcess* node = net.StartNode({}, "export MALLOC_MMAP_THRESHOLD_=4194304");
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(AnswersProbe(net, node->ip())) << node->Stderr();
    ASSERT_TRUE(WaitIdle(node->pid())) << "the node never settled after its start";
    const size_t idle = RssKiB(node->pid());
    ASSERT_GT(idle, 0u);

    // An address of the test chain that holds an output.
    const std::string funded = std::filesystem::path(GenesisRecipientKeys()[0]).stem().string();
    struct Attack {
        std::string mode;
        std::vector<std::string> args;
        size_t peak_mib;     // its resident memory above idle, at most
        std::function<void(const NodeProcess&)> said;
    };
    // The bounds, with what the node took before these checks in brackets.
    const std::vector<Attack> attacks = {
        // Refused by size (1,000,000 deep) and by the bounded JSON reader
        // (990,000 deep, inside a transaction just under a block).
        {"deepjson", {}, 64,
         [](const NodeProcess& p) { EXPECT_EQ(Said(p, "sent").size(), 2u) << p.Stdout(); }},
        // Five 20 MB transactions, above their message's cap, and five of
        // 1,000,000 bytes refused for what their parse would hold [one of
        // 20 MB: 1,677 MiB].
        {"bigtx", {"5"}, 200, [](const NodeProcess&) {}},
        // The 1 MiB request is above the size of a query and gets nothing;
        // the 60 KiB one names more addresses than a bundle takes [1 MiB:
        // 47 s, 1.46 GB].
        {"sdk", {funded}, 64,
         [](const NodeProcess& p) { EXPECT_EQ(Said(p, "answer"), std::vector<std::string>{"-15"}) << p.Stdout(); }},
        // Counted before any signature is verified: -66, less 100 [9.5 s].
        {"multisig", {"10"}, 128,
         [](const NodeProcess& p) {
             EXPECT_EQ(Said(p, "answer"), std::vector<std::string>(10, "-166")) << p.Stdout();
         }},
        // 2 GB: parking holds at most its byte bound, and a message beyond
        // the connection's share is refused before it is checked [1.9 GB
        // held].
        {"park", {"2000"}, 450, [](const NodeProcess&) {}},
    };
    for (const Attack& attack : attacks) {
        ResetPeak(node->pid());
        const size_t before = RssKiB(node->pid());
        const double cpu_before = CpuSeconds(node->pid());
        const auto started = std::chrono::steady_clock::now();
        auto attacker = StartAttacker(net, attack.mode, node->ip(), attack.args);
        ASSERT_TRUE(attacker) << attack.mode;
        ASSERT_TRUE(attacker->Wait(300s)) << attack.mode;
        // What the node still had in hand when the attacker left: the peak
        // is read once it has finished with it, however long that takes on
        // a loaded machine.
        EXPECT_TRUE(WaitIdle(node->pid())) << attack.mode << ": the node is still busy";
        const double cpu = CpuSeconds(node->pid()) - cpu_before;
        const size_t peak = PeakKiB(node->pid());
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << attack.mode << ": node processor " << cpu << " s, peak " << peak / 1024 << " MiB (before "
                  << before / 1024 << " MiB, idle " << idle / 1024 << " MiB), " << seconds << " s" << std::endl;
        ASSERT_TRUE(node->Running()) << attack.mode << Tail(node->Stderr());
        EXPECT_LE(peak, idle + attack.peak_mib * 1024) << attack.mode;
        EXPECT_EQ(Said(*attacker, "answered"), std::vector<std::string>{"1"}) << attack.mode << attacker->Stdout();
        EXPECT_NE(attacker->Stdout().find("done"), std::string::npos) << attack.mode;
        attack.said(*attacker);
    }
}

// A process beside the node that asks to share its peer port (as a second
// listener with SO_REUSEPORT would, taking a share of the peers'
// connections and answering them as someone else) is refused: the node's
// listener does not share its port, and the node keeps every connection.
TEST(PeerPort, NoOtherListenerSharesThePort) {
    NodeOptions o;
    o.workdir = MakeTestDir("port-share");
    o.config = DefaultConfig();
    NodeProcess node(o);
    ASSERT_TRUE(node.Start());
    ASSERT_TRUE(node.WaitAddressWritten()) << node.Stdout() << node.Stderr();
    const std::string port = std::to_string(DefaultConfig()["server_port"].get<int>());
    const auto port_number = static_cast<uint16_t>(std::stoi(port));
    int fd = -1;
    for (int i = 0; i < 300 && (fd = node.ConnectTcp(node.ip(), port_number)) < 0; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(fd, 0);
    close(fd);
    // Status 0 only when the bind with SO_REUSEPORT succeeded.
    const int status = node.RunInNode(
        "python3 -c 'import socket,sys\n"
        "s=socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEPORT,1)\n"
        "try:\n"
        "  s.bind((\"0.0.0.0\"," + port + "))\n"
        "  s.listen()\n"
        "except OSError:\n"
        "  sys.exit(3)\n"
        "sys.exit(0)' </dev/null >/dev/null 2>&1");
    EXPECT_EQ(status, 3);
    EXPECT_TRUE(node.Running());
}
