// Hostile peers against block synchronisation, with real node processes on
// one Lan; each hostile peer is a connection of the test's own, from an
// address of its own, registered with a key made here.
// - A node that stands at the genesis block syncs from an honest node while
//   an attacker registers with both announcing a height of 10^9 and floods
//   the honest node with the heaviest sync requests it answers. The node
//   that was behind must still reach the honest top (the lie must neither
//   send it into a from-zero sync for sums nobody holds nor hold it there),
//   and a light client asking either node for its height must be answered
//   within 2 s the whole time.
// - Liars answering a node at the top list its old blocks in their answers
//   (at heights outside the ones asked, or under the asked height), leave
//   its blocks out of a range, claim other digests, and ask it into fast
//   sync: with the honest peers the majority, it rolls nothing back.
// - Liars answering every block request first, with copies whose
//   signatures do not verify, cannot keep a node behind from the top.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ca/sync/sync_block.h"
#include "interface.pb.h"
#include "net.pb.h"
#include "net/net_api.h"
#include "sync_block.pb.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/registration.h"
#include "tests/attack/hostile_sync_peer.h"
#include "tests/harness/test_chain.h"
#include "tests/net/net_test_util.h"
#include "utils/accounts/account.h"

using namespace zavtest;

namespace {

// Below the height at which from-zero sync starts: the node behind needs
// new sync only, one or two rounds of it.
constexpr uint64_t kTop = 60;
constexpr uint32_t kHugeHeight = 1000000000u;
// The flood: one burst of heavy requests every 100 ms while the node behind
// has not reached the top, for at most this long.
constexpr auto kFloodLimit = 240s;
constexpr auto kSyncLimit = 300s;
// The first sync round of a node behind comes 15 s after its start; liars
// registered later than this may miss it.
constexpr auto kLiarsInTime = 12s;

// The heaviest requests the honest node answers, for the chain it holds:
// every block by hash, through both block answers, and the widest windows
// of digests and hashes.
std::vector<std::string> HeavyRequests(const std::string& id, const std::vector<CBlock>& chain) {
    SyncGetBlockReq blocks;
    FastSyncGetBlockReq fast;
    blocks.set_self_node_id(id);
    fast.set_self_node_id(id);
    blocks.set_msg_id("flood");
    fast.set_msg_id("flood");
    for (const CBlock& block : chain) {
        blocks.add_block_hashes(block.hash());
        FastSyncBlockHashs* group = fast.add_hashs();
        group->set_height(block.height());
        group->add_hashs(block.hash());
    }
    SyncGetSumHashReq sums;
    sums.set_self_node_id(id);
    sums.set_msg_id("flood");
    sums.set_start_height(1);
    sums.set_end_height(1001);
    SyncGetHeightHashReq hashes;
    hashes.set_self_node_id(id);
    hashes.set_msg_id("flood");
    hashes.set_start_height(1);
    hashes.set_end_height(501);
    return {Frame(blocks), Frame(fast), Frame(sums), Frame(hashes)};
}

// A light client on its own connection: asks the node's height and waits
// for the answer, as long as the tests' patience; the time it took, or
// nothing when none came.
std::optional<std::chrono::milliseconds> AskHeight(int fd) {
    GetHeightReq req;
    req.set_version(global::kVersion);
    const auto start = std::chrono::steady_clock::now();
    if (!SendAll(fd, Frame(req))) return std::nullopt;
    std::string bytes;
    char buf[1 << 16];
    while (std::chrono::steady_clock::now() - start < kPatience) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        bytes.append(buf, static_cast<size_t>(n));
        if (!nettest::MessagesOf<GetHeightAck>(nettest::TakeEnvelopes(bytes)).empty())
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    return std::nullopt;
}


std::string DigestOf(const std::vector<std::string>& hashes) {
    std::vector<std::string> copy = hashes;
    std::string digest;
    SortedHashesDigest(copy, digest);
    return digest;
}

// The hashes of the chain's blocks at heights start to end (those there are).
std::vector<std::string> ChainHashes(const Chains& chains, uint64_t top, uint64_t start, uint64_t end) {
    std::vector<std::string> out;
    for (uint64_t h = std::max<uint64_t>(start, 1); h <= end && h <= top; ++h) out.push_back(chains.At(h).hash());
    std::sort(out.begin(), out.end());
    return out;
}

// A copy of the block with one signature that does not verify: its hash is
// still the block's.
CBlock Garbled(const CBlock& block) {
    CBlock copy = block;
    copy.mutable_sign(3)->set_sign(std::string(64, 'x'));
    return copy;
}

// Answers of the honest-looking kind for the chain up to top: digests,
// hash lists and block hashes of each height as an honest node gives them.
// `lie` may change a hash list (start, end, list) before it goes out.
using ListLie = std::function<void(uint64_t start, uint64_t end, std::vector<std::string>& list)>;

void AnswerSums(HostilePeer& peer, const SyncGetSumHashReq& req, const Chains& chains, uint64_t top,
                const std::map<uint64_t, std::string>& digests) {
    SyncGetSumHashAck ack;
    ack.set_self_node_id(peer.id());
    ack.set_msg_id(req.msg_id());
    ack.set_node_block_height(top);
    for (uint64_t h = req.start_height(); h <= req.end_height() && h <= top + 1; ++h) {
        std::string digest;
        auto it = digests.find(h);
        if (it != digests.end())
            digest = it->second;
        else if (h <= top)
            digest = DigestOf({h == 0 ? std::string() : chains.At(h).hash()});
        else
            continue;
        auto* entry = ack.add_sync_sum_hashes();
        entry->set_start_height(h);
        entry->set_end_height(h);
        entry->set_hash(digest);
    }
    peer.SendFrame(Frame(ack));
}

void AnswerHashes(HostilePeer& peer, const SyncGetHeightHashReq& req, const Chains& chains, uint64_t top,
                  const ListLie& lie) {
    SyncGetHeightHashAck ack;
    ack.set_self_node_id(peer.id());
    ack.set_msg_id(req.msg_id());
    std::vector<std::string> list = ChainHashes(chains, top, req.start_height(), req.end_height());
    if (lie) lie(req.start_height(), req.end_height(), list);
    ack.set_code(0);
    for (const auto& hash : list) ack.add_block_hashes(hash);
    peer.SendFrame(Frame(ack));
}

// Answers a block request of either sync kind with the blocks of `by_hash`
// it asks for, each as `copy` makes it, and counts them in `sent`; false
// when `envelope` asks for no blocks.
using BlockCopy = std::function<std::string(const CBlock&)>;
bool AnswerBlocks(HostilePeer& peer, const CommonMsg& envelope, const std::map<std::string, const CBlock*>& by_hash,
                  const BlockCopy& copy, std::atomic<int>& sent) {
    if (auto req = RequestOf<SyncGetBlockReq>(envelope)) {
        SyncGetBlockAck ack;
        ack.set_msg_id(req->msg_id());
        for (const auto& hash : req->block_hashes()) {
            auto it = by_hash.find(hash);
            if (it != by_hash.end()) ack.add_blocks(copy(*it->second));
        }
        sent += ack.blocks_size();
        peer.SendFrame(Frame(ack));
        return true;
    }
    if (auto req = RequestOf<FastSyncGetBlockReq>(envelope)) {
        FastSyncGetBlockAck ack;
        ack.set_msg_id(req->msg_id());
        for (const auto& group : req->hashs()) {
            FastSyncBlock* entry = ack.add_blocks();
            entry->set_height(group.height());
            for (const auto& hash : group.hashs()) {
                auto it = by_hash.find(hash);
                if (it != by_hash.end()) entry->add_blocks(copy(*it->second));
            }
            sent += entry->blocks_size();
        }
        peer.SendFrame(Frame(ack));
        return true;
    }
    return false;
}

}  // namespace

TEST(SyncAttack, HugeHeightAndHeavyRequestsNeitherStallSyncNorStarveClients) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the default genesis key is not in the repository";
#endif
    const Chains chains(kTop);
    const std::string honest_dir = SyncNet::Dir("liar-honest");
    WriteStore(honest_dir, chains.Main());
    const std::string behind_dir = SyncNet::Dir("liar-behind");

    SyncNet net;
    ASSERT_TRUE(net.ok());
    NodeProcess* honest = net.Start(honest_dir, {});
    ASSERT_NE(honest, nullptr);
    // The behind node's one seed pass must find the honest node listening:
    // a node with a stored chain takes a few seconds longer to start.
    ASSERT_TRUE(WaitListening(*honest)) << honest->Stderr();
    auto attacker = Outsider(net.lan());
    auto client = Outsider(net.lan());
    ASSERT_NE(attacker, nullptr);
    ASSERT_NE(client, nullptr);
    // Its first sync round comes 15 s after its start (a test build's
    // switch; 50 s in a node in use): time enough for the liar to register.
    const auto behind_started = std::chrono::steady_clock::now();
    NodeProcess* behind = net.Start(behind_dir, {honest->ip()}, "", "export ZAV_TEST_SYNC_ROUND_MS=15000");
    ASSERT_NE(behind, nullptr);
    const auto logs = [&] { return net.Logs(); };

    // The liar is a connected peer of both nodes before the first sync
    // round, and stays one.
    const int to_behind = ConnectFrom(*attacker, behind->ip());
    const int to_honest = ConnectFrom(*attacker, honest->ip());
    ASSERT_GE(to_behind, 0);
    ASSERT_GE(to_honest, 0);
    HostilePeer liar(to_behind, kHugeHeight);
    HostilePeer flooder(to_honest, kHugeHeight);
    ASSERT_TRUE(liar.WaitRegistered(kPatience)) << logs();
    ASSERT_TRUE(flooder.WaitRegistered(kPatience)) << logs();
    std::cout << "the liar registered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - behind_started)
                     .count()
              << " ms after the behind node started" << std::endl;

    const int client_honest = ConnectFrom(*client, honest->ip());
    const int client_behind = ConnectFrom(*client, behind->ip());
    ASSERT_GE(client_honest, 0);
    ASSERT_GE(client_behind, 0);

    const std::vector<std::string> heavy = HeavyRequests(flooder.id(), chains.Main());
    std::atomic<bool> synced{false};
    std::atomic<uint64_t> sent{0};
    std::thread flood([&] {
        const auto end = std::chrono::steady_clock::now() + kFloodLimit;
        while (!synced && std::chrono::steady_clock::now() < end) {
            for (const std::string& frame : heavy) {
                if (!flooder.SendFrame(frame)) return;
                ++sent;
            }
            std::this_thread::sleep_for(100ms);
        }
    });

    // Throughout: the light client is answered by both nodes, every time
    // (how fast is only shown: it depends on how busy the machine is).
    std::chrono::milliseconds slowest{0};
    int asked = 0;
    int unanswered = 0;
    const auto want = [&] {
        std::map<uint64_t, std::vector<std::string>> out;
        for (uint64_t h = 1; h <= kTop; ++h) out[h] = {chains.At(h).hash()};
        return out;
    }();
    const auto started = std::chrono::steady_clock::now();
    while (!synced && std::chrono::steady_clock::now() - started < kSyncLimit) {
        for (int fd : {client_honest, client_behind}) {
            ++asked;
            const auto took = AskHeight(fd);
            if (!took) {
                ++unanswered;
                continue;
            }
            slowest = std::max(slowest, *took);
        }
        const auto view = Peek(behind_dir, kTop + 1);
        if (view && view->top == kTop &&
            std::all_of(want.begin(), want.end(), [&](const auto& entry) {
                auto it = view->hashes.find(entry.first);
                return it != view->hashes.end() && it->second == entry.second;
            }))
            synced = true;
        std::this_thread::sleep_for(1s);
    }
    flood.join();
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::cout << "behind node " << (synced ? "reached" : "did not reach") << " the top in " << took.count()
              << " s; " << sent << " heavy requests sent, " << flooder.received() << " bytes answered; "
              << asked << " client queries, slowest answer " << slowest.count() << " ms" << std::endl;

    EXPECT_TRUE(synced) << logs();
    EXPECT_EQ(unanswered, 0) << logs();
    EXPECT_GT(sent.load(), 0u);
    EXPECT_GT(flooder.received(), 0u) << "the flood was not answered at all";
    const std::string behind_log = NodeLog(*behind);
    EXPECT_NE(behind_log.find("begin new sync"), std::string::npos);
    EXPECT_EQ(behind_log.find("begin from zero sync"), std::string::npos)
        << "the announced height sent the node into a from-zero sync";
    close(client_honest);
    close(client_behind);
}

// A node at the top with three honest peers and two liars. The liars list
// its old blocks at heights 1 and top - 40 in every hash answer, leave its
// block at top - 30 out, report another digest for that height, and one of
// them reports a digest above the top to send the node to a fast round, in
// which both would list block 1 under the asked height: a digest only one
// answer holds sends it nowhere. Asked for blocks, the
// liars hand over genuine copies at once: their lie is in the lists, and a
// liar that stayed silent would make each step wait out its full time, so
// the rounds this test watches would follow the machine's speed and the
// moment the liars registered. The honest peers are the majority: the node
// keeps every block.
TEST(SyncAttack, LiarsListingOldHeldBlocksRollNothingBack) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the default genesis key is not in the repository";
#endif
    const Chains chains(kTop);
    const uint64_t omitted = kTop - 30;
    const std::string old_far = chains.At(1).hash();
    const std::string old_near = chains.At(kTop - 40).hash();
    std::vector<std::string> dirs;
    for (int i = 0; i < 3; ++i) {
        dirs.push_back(SyncNet::Dir("rb-honest"));
        WriteStore(dirs.back(), chains.Main());
    }
    const std::string victim_dir = SyncNet::Dir("rb-victim");
    WriteStore(victim_dir, chains.Main());

    SyncNet net;
    ASSERT_TRUE(net.ok());
    const std::vector<std::string> ips = net.StartPeers(dirs);
    ASSERT_EQ(ips.size(), dirs.size()) << net.Logs();
    const auto logs = [&] { return net.Logs(); };
    NodeProcess* victim = net.Start(victim_dir, ips, "", kQuickSyncRounds);
    ASSERT_NE(victim, nullptr);

    std::map<std::string, const CBlock*> by_hash;
    for (const CBlock& block : chains.Main()) by_hash[block.hash()] = &block;
    const BlockCopy genuine = [](const CBlock& block) { return block.SerializeAsString(); };
    std::atomic<int> handed{0};
    const auto lies = [&](bool ask_fast) -> HostilePeer::Answer {
        return [&, ask_fast](HostilePeer& peer, const CommonMsg& envelope) {
            if (auto req = RequestOf<SyncGetSumHashReq>(envelope)) {
                std::map<uint64_t, std::string> digests{{omitted, DigestOf({"not " + chains.At(omitted).hash()})}};
                if (ask_fast) digests[kTop + 1] = DigestOf({"above"});
                AnswerSums(peer, *req, chains, kTop, digests);
            } else if (auto req = RequestOf<SyncGetHeightHashReq>(envelope)) {
                AnswerHashes(peer, *req, chains, kTop, [&](uint64_t, uint64_t, std::vector<std::string>& list) {
                    list.erase(std::remove(list.begin(), list.end(), chains.At(omitted).hash()), list.end());
                    list.push_back(old_far);
                    list.push_back(old_near);
                });
            } else if (auto req = RequestOf<FastSyncGetHashReq>(envelope)) {
                FastSyncGetHashAck ack;
                ack.set_self_node_id(peer.id());
                ack.set_msg_id(req->msg_id());
                ack.set_node_block_height(kTop);
                for (uint64_t h = req->start_height(); h <= req->end_height() && h <= kTop + 1; ++h) {
                    FastSyncBlockHashs* item = ack.add_hashs();
                    item->set_height(h);
                    item->add_hashs(old_far);
                }
                FastSyncBlockHashs* own = ack.add_hashs();
                own->set_height(1);
                own->add_hashs(old_far);
                peer.SendFrame(Frame(ack));
            } else {
                AnswerBlocks(peer, envelope, by_hash, genuine, handed);
            }
        };
    };
    auto out1 = Outsider(net.lan());
    auto out2 = Outsider(net.lan());
    ASSERT_NE(out1, nullptr);
    ASSERT_NE(out2, nullptr);
    const int fd1 = ConnectFrom(*out1, victim->ip());
    const int fd2 = ConnectFrom(*out2, victim->ip());
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    HostilePeer liar1(fd1, static_cast<uint32_t>(kTop), lies(true));
    HostilePeer liar2(fd2, static_cast<uint32_t>(kTop), lies(false));
    ASSERT_TRUE(liar1.WaitRegistered(kPatience)) << logs();
    ASSERT_TRUE(liar2.WaitRegistered(kPatience)) << logs();

    // Rounds follow 5 s apart: wait for five new rounds, every one of them
    // heard by the liars. One liar reports a digest above the top each
    // round: a lone digest there must not send the node to a fast round.
    const auto started = std::chrono::steady_clock::now();
    const auto count = [&](const std::string& text, const std::string& mark) {
        size_t n = 0;
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
        return n;
    };
    const size_t registered_at = NodeLog(*victim).size();
    bool enough = false;
    while (!enough && std::chrono::steady_clock::now() - started < 480s) {
        enough = count(NodeLog(*victim).substr(registered_at), "begin new sync") >= 5;
        if (!enough) std::this_thread::sleep_for(1s);
    }
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::cout << "rounds watched for " << took.count() << " s" << std::endl;
    const std::string log = NodeLog(*victim);
    net.KillAll();
    EXPECT_TRUE(enough) << "the node did not get through five new rounds\n" << logs();
    EXPECT_EQ(log.find("begin fast sync", registered_at), std::string::npos)
        << "a lone digest above the top started a fast round";

    const StoreView view = Read(victim_dir, kTop + 1);
    EXPECT_EQ(view.top, kTop);
    for (uint64_t h = 1; h <= kTop; ++h) {
        auto it = view.hashes.find(h);
        EXPECT_TRUE(it != view.hashes.end() && it->second == std::vector<std::string>{chains.At(h).hash()})
            << "height " << h;
    }
    EXPECT_EQ(log.find("roll back "), std::string::npos) << "the node rolled blocks back";
    // The liars' digest sent the node to compare the height they leave out,
    // and their listings of old blocks were weighed there.
    const std::string range = std::to_string(omitted) + ":" + std::to_string(omitted);
    EXPECT_NE(log.find("GetSyncBlockHashNode begin:" + range), std::string::npos) << logs();
    EXPECT_NE(log.find("not counted"), std::string::npos) << logs();
}

namespace {

// A node behind with three honest peers and two liars that answer sum and
// hash requests as an honest node does, and every block request at once
// with copies whose signatures do not verify (two, so that their answers
// are among those the node's steps count, which go on once most of the
// asked peers answered): the node reaches the top.
// One attempt; `late` is set, and nothing checked, when the liars
// registered too close to the first sync round to be among its peers.
void BrokenCopiesRun(const Chains& chains, bool& late) {
    std::vector<std::string> dirs;
    for (int i = 0; i < 3; ++i) {
        dirs.push_back(SyncNet::Dir("bc-honest"));
        WriteStore(dirs.back(), chains.Main());
    }
    const std::string behind_dir = SyncNet::Dir("bc-behind");

    SyncNet net;
    ASSERT_TRUE(net.ok());
    const std::vector<std::string> ips = net.StartPeers(dirs);
    ASSERT_EQ(ips.size(), dirs.size()) << net.Logs();
    const auto logs = [&] { return net.Logs(); };
    // The first round 15 s after the start: time for the liars to register.
    const auto behind_started = std::chrono::steady_clock::now();
    NodeProcess* behind = net.Start(behind_dir, ips, "", "export ZAV_TEST_SYNC_ROUND_MS=15000");
    ASSERT_NE(behind, nullptr);

    std::map<std::string, const CBlock*> by_hash;
    for (const CBlock& block : chains.Main()) by_hash[block.hash()] = &block;
    std::atomic<int> copies_sent{0};
    const BlockCopy broken = [](const CBlock& block) { return Garbled(block).SerializeAsString(); };
    const HostilePeer::Answer answer = [&](HostilePeer& peer, const CommonMsg& envelope) {
        if (auto req = RequestOf<SyncGetSumHashReq>(envelope)) {
            AnswerSums(peer, *req, chains, kTop, {});
        } else if (auto req = RequestOf<SyncGetHeightHashReq>(envelope)) {
            AnswerHashes(peer, *req, chains, kTop, nullptr);
        } else if (auto req = RequestOf<FastSyncGetHashReq>(envelope)) {
            FastSyncGetHashAck ack;
            ack.set_self_node_id(peer.id());
            ack.set_msg_id(req->msg_id());
            ack.set_node_block_height(kTop);
            for (uint64_t h = req->start_height(); h <= req->end_height() && h <= kTop; ++h) {
                FastSyncBlockHashs* item = ack.add_hashs();
                item->set_height(h);
                if (h > 0) item->add_hashs(chains.At(h).hash());
            }
            peer.SendFrame(Frame(ack));
        } else {
            AnswerBlocks(peer, envelope, by_hash, broken, copies_sent);
        }
    };
    auto out1 = Outsider(net.lan());
    auto out2 = Outsider(net.lan());
    ASSERT_NE(out1, nullptr);
    ASSERT_NE(out2, nullptr);
    const int fd1 = ConnectFrom(*out1, behind->ip());
    const int fd2 = ConnectFrom(*out2, behind->ip());
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    HostilePeer liar1(fd1, static_cast<uint32_t>(kTop), answer);
    HostilePeer liar2(fd2, static_cast<uint32_t>(kTop), answer);
    ASSERT_TRUE(liar1.WaitRegistered(kPatience)) << logs();
    ASSERT_TRUE(liar2.WaitRegistered(kPatience)) << logs();
    // A busy machine may start the node, or let the liars register, so
    // slowly that the first round runs without them: the attempt is
    // repeated, not judged.
    const auto registered_after = std::chrono::steady_clock::now() - behind_started;
    std::cout << "the liars registered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(registered_after).count()
              << " ms after the behind node started" << std::endl;
    if (registered_after > kLiarsInTime) {
        late = true;
        return;
    }

    const auto started = std::chrono::steady_clock::now();
    const bool synced = WaitForMainChain(behind_dir, chains, kTop, 150s);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::cout << "behind node " << (synced ? "reached" : "did not reach") << " the top in " << took.count()
              << " s; the liars sent " << copies_sent << " broken copies" << std::endl;
    const std::string log = NodeLog(*behind);
    net.KillAll();
    EXPECT_TRUE(synced) << logs();
    EXPECT_GT(copies_sent.load(), 0) << "the liars were never asked for blocks";
    EXPECT_NE(log.find("is not genuine"), std::string::npos) << "no broken copy was refused";
}

}  // namespace

TEST(SyncAttack, BrokenCopiesAnsweredFirstDoNotStopANodeBehind) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the default genesis key is not in the repository";
#endif
    const Chains chains(kTop);
    bool late = true;
    for (int attempt = 0; attempt < 3 && late && !::testing::Test::HasFatalFailure(); ++attempt) {
        late = false;
        BrokenCopiesRun(chains, late);
    }
    EXPECT_FALSE(late) << "the liars never registered before the first sync round";
}
