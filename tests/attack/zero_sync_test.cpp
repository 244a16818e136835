// A holder that keeps its segment back against a node syncing from zero,
// with real node processes on one Lan: eleven honest nodes hold the chain,
// and a registered peer of the test's own making, whose address sorts below
// all of theirs, reports the sums they hold and never sends a segment. The
// segment above the node's height goes to the lowest holder first; the
// node still reaches the top.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ca/rules/chain_rules.h"
#include "sync_block.pb.h"
#include "tests/attack/hostile_sync_peer.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/test_chain.h"
#include "utils/accounts/account.h"

using namespace zavtest;
namespace fs = std::filesystem;

namespace {

// Far enough above the genesis block for from-zero sync to fetch heights 1
// to 100 as one segment; new sync brings the rest in three rounds.
constexpr uint64_t kTop = 250;
constexpr int kHonest = 11;
constexpr auto kSyncLimit = 420s;

// The sum hash the chain stores for the segment ending at h.
std::string SegmentSum(const Chains& chains, uint64_t h) {
    std::map<uint64_t, std::vector<std::string>> grouped;
    for (uint64_t height = h - 99; height <= h; ++height) grouped[height] = {chains.At(height).hash()};
    std::string sum;
    ca_algorithm::SumHeightsHash(grouped, sum);
    return sum;
}

}  // namespace

TEST(ZeroSyncAttack, ASilentLowestHolderDoesNotStopANodeSyncingFromZero) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the genesis keys belong to the test genesis";
#endif
    const Chains chains(kTop);
    const std::string store = SyncNet::Dir("zero-store");
    WriteStore(store, chains.Main());
    const std::vector<std::string> keys = GenesisRecipientKeys();
    ASSERT_GT(keys.size(), static_cast<size_t>(kHonest));
    std::vector<std::string> dirs;
    std::string lowest;
    for (int i = 1; i <= kHonest; ++i) {
        dirs.push_back(SyncNet::Dir("zero-honest"));
        CopyStore(store, dirs.back());
        InstallKey(dirs.back(), keys[i]);
        const std::string addr = fs::path(keys[i]).stem().string();
        if (lowest.empty() || addr < lowest) lowest = addr;
    }
    // The silent holder's key: drawn until its address sorts first.
    Account silentKey(kBase58Ver_Normal);
    while (!(silentKey.GetBase58() < lowest)) silentKey = Account(kBase58Ver_Normal);

    SyncNet net;
    ASSERT_TRUE(net.ok());
    const std::vector<std::string> ips = net.StartPeers(dirs);
    ASSERT_EQ(ips.size(), dirs.size()) << net.Logs();
    auto outsider = Outsider(net.lan());
    ASSERT_NE(outsider, nullptr);
    // Rounds 15 s apart: the silent holder is registered before the first.
    const std::string behind_dir = SyncNet::Dir("zero-behind");
    NodeProcess* behind = net.Start(behind_dir, ips, "", "export ZAV_TEST_SYNC_ROUND_MS=15000");
    ASSERT_NE(behind, nullptr);
    const auto logs = [&] { return net.Logs(); };

    std::atomic<int> segments_asked{0};

    const int fd = ConnectFrom(*outsider, behind->ip());
    ASSERT_GE(fd, 0);
    HostilePeer silent(
        fd, static_cast<uint32_t>(kTop),
        [&](HostilePeer& peer, const CommonMsg& envelope) {
            if (auto req = RequestOf<SyncFromZeroGetSumHashReq>(envelope)) {
                SyncFromZeroGetSumHashAck ack;
                ack.set_self_node_id(peer.id());
                ack.set_msg_id(req->msg_id());
                for (uint64_t h : req->heights()) {
                    if (h == 0 || h % 100 != 0 || h > kTop) continue;
                    auto* entry = ack.add_sum_hashes();
                    entry->set_height(h);
                    entry->set_hash(SegmentSum(chains, h));
                }
                ack.set_code(ack.sum_hashes_size() > 0 ? 1 : 0);
                peer.SendFrame(Frame(ack));
            } else if (RequestOf<SyncFromZeroGetBlockReq>(envelope)) {
                ++segments_asked;
            }

        },
        silentKey);
    ASSERT_TRUE(silent.WaitRegistered(kPatience)) << logs();

    const auto started = std::chrono::steady_clock::now();
    const bool synced = WaitForMainChain(behind_dir, chains, kTop, kSyncLimit);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::cout << "the node behind " << (synced ? "reached" : "did not reach") << " the top in " << took.count()
              << " s; the silent holder was asked for " << segments_asked << " segments" << std::endl;
    if (segments_asked == 0) std::cout << "note: the silent holder's sums came too late to be counted" << std::endl;
    net.KillAll();
    EXPECT_TRUE(synced) << logs();
    const std::string log = NodeLog(behind_dir);
    EXPECT_NE(log.find("begin from zero sync"), std::string::npos);
    // No from-zero round ended without its segment: whenever the silent
    // holder was asked, another holder served the segment in that round.
    // (The holder is asked only when its sums come among the answers the
    // sum step counts, which is likely, not certain.)
    EXPECT_EQ(log.find("from zero sync fail ret: -3008"), std::string::npos) << logs();
}
