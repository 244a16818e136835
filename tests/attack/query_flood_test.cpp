// Processor time shared per address: one address floods the peer port with
// cheap height queries on eight connections, as fast as the node takes
// them, while a light client and an HTTP client from addresses of their own
// ask their height. Each of their answers comes before the last of the
// flood's: the node serves addresses in turn, so they never wait for the
// flood to drain. Order only, read from one monotonic clock; how fast is
// printed, never asserted (it depends on how busy the machine is).
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "tests/attack/hostile_peers.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/wait.h"

using namespace zavtest;

TEST(QueryFlood, OtherAddressesAreAnsweredBeforeAFloodIsServed) {
    Network net;
    ASSERT_TRUE(net.ok());
    NodeProcess* node = net.StartNode({});
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(AnswersProbe(net, node->ip())) << node->Stderr();

    constexpr int kFloodSeconds = 25, kClientSeconds = 10;
    auto flood = StartAttacker(net, "flood", node->ip(), {"8", std::to_string(kFloodSeconds)});
    ASSERT_TRUE(flood);
    // The clients start once the flood is being served.
    ASSERT_TRUE(WaitUntil([&] { return flood->Stdout().find("flooding") != std::string::npos || !flood->Running(); }))
        << flood->Stdout();
    ASSERT_TRUE(flood->Running()) << flood->Stdout();
    auto client = StartAttacker(net, "query", node->ip(), {std::to_string(kClientSeconds)});
    auto http = StartAttacker(net, "height", node->ip(),
                              {std::to_string(DefaultConfig()["http_port"].get<int>()),
                               std::to_string(kClientSeconds)});
    ASSERT_TRUE(client && http);
    ASSERT_TRUE(client->Wait(std::chrono::seconds(kClientSeconds) + 2 * kPatience));
    ASSERT_TRUE(http->Wait(std::chrono::seconds(kClientSeconds) + 2 * kPatience));
    ASSERT_TRUE(flood->Wait(std::chrono::seconds(kFloodSeconds) + 2 * kPatience));
    ASSERT_TRUE(node->Running()) << node->Stderr();

    const auto sent = Said(*flood, "sent"), answered = Said(*flood, "answered"), last = Said(*flood, "last");
    ASSERT_EQ(last.size(), 1u) << flood->Stdout();
    std::cout << "flood: sent " << sent.at(0) << ", answered " << answered.at(0) << ", connections closed "
              << Said(*flood, "closed").at(0) << std::endl;
    // A flood the node took in bulk, not a trickle.
    EXPECT_GT(std::stoll(answered.at(0)), 10000) << flood->Stdout();
    const long long flood_last = std::stoll(last.at(0));
    for (const NodeProcess* p : {client.get(), http.get()}) {
        const char* who = p == client.get() ? "light client" : "http client";
        for (const auto& l : Said(*p, "latency")) ASSERT_NE(l, "timeout") << who << ": " << p->Stdout();
        const auto at = Said(*p, "at");
        ASSERT_FALSE(at.empty()) << who << ": " << p->Stdout();
        for (const auto& t : at) EXPECT_LT(std::stoll(t), flood_last) << who << " answered after the flood was served";
        std::cout << who << ": " << at.size() << " answers, latencies";
        for (const auto& l : Said(*p, "latency")) std::cout << " " << l;
        std::cout << " ms" << std::endl;
    }
}
