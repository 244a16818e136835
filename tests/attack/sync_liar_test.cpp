// A hostile peer against block synchronisation, with real node processes on
// one Lan: an honest node holding a chain, a node that stands at the genesis
// block and syncs from it, and an attacker from an address of its own that
// registers with both announcing a height of 10^9 and floods the honest
// node with the heaviest sync requests it answers. The node that was behind
// must still reach the honest top (the lie must neither send it into a
// from-zero sync for sums nobody holds nor hold it there), and a light
// client asking either node for its height must be answered within 2 s the
// whole time.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interface.pb.h"
#include "net.pb.h"
#include "net/net_api.h"
#include "sync_block.pb.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/registration.h"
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
constexpr auto kAnswerLimit = 2000ms;

uint16_t ServerPort() { return DefaultConfig()["server_port"].get<uint16_t>(); }

template <typename T>
std::string Frame(const T& msg, net_com::Priority priority = net_com::kPriority_Chain) {
    return Pack::packag_to_str(net_com::frame_message(msg, net_com::kCompress_True, net_com::kEncrypt_False, priority));
}

bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A TCP connection from inside `from`'s namespaces to the node at ip,
// retried while the node may still be starting; -1 when none was made.
int ConnectFrom(const NodeProcess& from, const std::string& ip) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = from.ConnectTcp(ip, ServerPort());
        if (fd >= 0) return fd;
        std::this_thread::sleep_for(200ms);
    }
    return -1;
}

// A peer of the test's own making on one connection: registers with a
// fresh key announcing `height`, answers the node's heartbeats so that it
// stays a peer, and reads and drops everything else the node sends.
class HostilePeer {
public:
    HostilePeer(int fd, uint32_t height) : fd_(fd) {
        SendFrame(Frame(RegistrationOf(key_, false, "liar", height), net_com::kPriority_Control));
        reader_ = std::thread([this] { Read(); });
    }
    ~HostilePeer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        reader_.join();
        close(fd_);
    }
    std::string id() const { return key_.GetBase58(); }
    bool WaitRegistered(std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!registered_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return registered_;
    }
    bool SendFrame(const std::string& frame) {
        std::lock_guard<std::mutex> lock(send_mutex_);
        return SendAll(fd_, frame);
    }
    uint64_t received() const { return received_; }

private:
    void Read() {
        std::string bytes;
        char buf[1 << 16];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return;
            received_ += static_cast<uint64_t>(n);
            bytes.append(buf, static_cast<size_t>(n));
            const auto envelopes = nettest::TakeEnvelopes(bytes);
            if (!nettest::MessagesOf<RegisterNodeAck>(envelopes).empty()) registered_ = true;
            for (size_t i = 0; i < nettest::MessagesOf<PingReq>(envelopes).size(); ++i) {
                PongReq pong;
                pong.set_id(id());
                SendFrame(Frame(pong, net_com::kPriority_Control));
            }
        }
    }

    int fd_;
    Account key_;
    std::thread reader_;
    std::mutex send_mutex_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> registered_{false};
    std::atomic<uint64_t> received_{0};
};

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
// for the answer; the time it took, or nothing within the limit.
std::optional<std::chrono::milliseconds> AskHeight(int fd) {
    GetHeightReq req;
    req.set_version(global::kVersion);
    const auto start = std::chrono::steady_clock::now();
    if (!SendAll(fd, Frame(req))) return std::nullopt;
    std::string bytes;
    char buf[1 << 16];
    while (std::chrono::steady_clock::now() - start < kAnswerLimit) {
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

// A process holding a namespace of the Lan's probe range: connections
// opened from it come from an address of its own.
std::unique_ptr<NodeProcess> Outsider(Lan& lan) {
    NodeOptions o;
    o.lan = &lan;
    o.probe = true;
    o.program = "/bin/sleep";
    o.args = {"900"};
    auto process = std::make_unique<NodeProcess>(o);
    if (!process->Start()) return nullptr;
    process->CloseStdin();
    return process;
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
    ASSERT_TRUE(liar.WaitRegistered(10s)) << logs();
    ASSERT_TRUE(flooder.WaitRegistered(10s)) << logs();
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

    // Throughout: the light client is answered by both nodes in time.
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
