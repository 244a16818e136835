// What a light client's block list costs a real node. Light clients on
// several addresses ask for the blocks of a height holding forty blocks of
// 900 KB, four questions at a time on each connection: the node's resident
// memory stays within its bound above idle and another address's height
// queries are answered throughout. Outcomes only: how fast is printed,
// never asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "block.pb.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "main/main.h"
#include "tests/attack/hostile_peers.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/test_chain.h"
#include "tests/harness/wait.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"

using namespace zavtest;

namespace {

// The node's resident memory above idle while attacked, at most.
constexpr size_t kAllowanceKiB = 300 * 1024;

// Forty blocks of 900 KB at height 1, each signed by fifteen keys, stored
// in the store of `workdir` beside the genesis block.
void StoreManyLargeBlocksAtHeightOne(const std::string& workdir) {
    std::vector<Account> signers(15);
    InDir(workdir, [&] {
        ASSERT_TRUE(InitRocksDb());
        DBReadWriter writer;
        std::string genesis;
        std::vector<std::string> at_zero;
        ASSERT_EQ(writer.GetBlockHashsByBlockHeight(0, at_zero), DB_SUCCESS);
        ASSERT_FALSE(at_zero.empty());
        for (int i = 0; i < 40; ++i) {
            CBlock block;
            block.set_version(0);
            block.set_time(NowUs() + static_cast<uint64_t>(i));
            block.set_prevhash(at_zero[0]);
            block.set_height(1);
            block.set_data(std::string(900000, static_cast<char>('a' + i % 26)));
            for (const Account& key : signers) {
                CSign* sign = block.add_sign();
                sign->set_pub(key.GetPubStr());
                sign->set_sign(std::string(64, 's'));
            }
            block.set_hash(getsha256hash(block.SerializeAsString()));
            ASSERT_EQ(writer.SetBlockHeightByBlockHash(block.hash(), 1), DB_SUCCESS);
            ASSERT_EQ(writer.SetBlockHashByBlockHeight(1, block.hash(), true), DB_SUCCESS);
            ASSERT_EQ(writer.SetBlockByBlockHash(block.hash(), block.SerializeAsString()), DB_SUCCESS);
        }
        ASSERT_EQ(writer.SetBlockTop(1), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
        DBDestory();
    });
}

// Samples the node's resident memory until `done` says so.
template <typename Done>
size_t PeakWhile(pid_t pid, Done done) {
    size_t peak = 0;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!done() && std::chrono::steady_clock::now() < guard) {
        peak = std::max(peak, RssKiB(pid));
        std::this_thread::sleep_for(200ms);
    }
    return peak;
}

}  // namespace

TEST(PeerRoom, BlockQuestionsAtAHeightOfManyLargeBlocksStayWithinTheBoundAndOthersAreAnswered) {
    Network net;
    ASSERT_TRUE(net.ok());
    const std::string workdir = MakeTestDir("many-blocks");
    StoreManyLargeBlocksAtHeightOne(workdir);
    NodeOptions o;
    o.workdir = workdir;
    o.lan = &net.lan();
    o.setup = "export MALLOC_MMAP_THRESHOLD_=4194304";
    NodeProcess node(o);
    nlohmann::json config = DefaultConfig();
    config["ip"] = node.ip();
    WriteConfig(workdir, config);
    ASSERT_TRUE(node.Start());
    node.CloseStdin();
    ASSERT_TRUE(AnswersProbe(net, node.ip())) << node.Stderr();
    ASSERT_TRUE(WaitIdle(node.pid())) << "the node never settled";
    const size_t idle = RssKiB(node.pid());

    // Six addresses, four connections each, four questions at a time on
    // each; a light client of its own address asks the height meanwhile.
    std::vector<std::unique_ptr<NodeProcess>> askers;
    for (int i = 0; i < 6; ++i) {
        askers.push_back(StartAttacker(net, "blockq", node.ip(), {"1", "4", "25"}));
        ASSERT_TRUE(askers.back());
    }
    auto client = StartAttacker(net, "query", node.ip(), {"25"});
    ASSERT_TRUE(client);
    const size_t peak = PeakWhile(node.pid(), [&] {
        if (client->Running()) return false;
        for (auto& a : askers)
            if (a->Running()) return false;
        return true;
    });
    for (auto& a : askers) ASSERT_TRUE(a->Wait(kPatience));
    ASSERT_TRUE(client->Wait(kPatience));
    ASSERT_TRUE(node.Running()) << node.Stderr();

    std::cout << "node memory: idle " << idle / 1024 << " MiB, peak " << peak / 1024 << " MiB" << std::endl;
    EXPECT_LE(peak, idle + kAllowanceKiB);
    long long answers = 0;
    for (auto& a : askers) {
        const auto said = Said(*a, "answers");
        ASSERT_EQ(said.size(), 1u) << a->Stdout();
        answers += std::stoll(said[0]);
        // Every block of the height is listed, once the faces read by the
        // first questions are at hand.
        const auto listed = Said(*a, "listed");
        ASSERT_EQ(listed.size(), 1u) << a->Stdout();
        EXPECT_EQ(listed[0], "40") << a->Stdout();
    }
    std::cout << "block answers: " << answers << std::endl;
    EXPECT_GT(answers, 0);
    const int slowest = SlowestAnswer(*client);
    ASSERT_GE(slowest, 0) << client->Stdout();
    std::cout << "light client: " << Said(*client, "latency").size() << " answers, slowest " << slowest << " ms"
              << std::endl;
}
