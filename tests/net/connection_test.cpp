// Outbound connects, the socket writer and the read and write paths of the
// network threads, on real sockets the tests open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/cpu_binding.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "net/epoll_mode.h"
#include "net/net_tcp.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"
#include "net/work_thread.h"
#include "net_test_util.h"
#include "tests/harness/wait.h"

using nettest::Listener;

namespace {

size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

using nettest::IsOpen;

int ConnectNonBlocking(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    a.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

const uint32_t kPeerIp = inet_addr("10.8.0.1");

}  // namespace

TEST(ConnectInit, ClosedPortFailsWithoutLeavingADescriptor) {
    const uint16_t port = Listener(1).port;  // closed again at once
    const size_t before = OpenDescriptors();
    uint16_t local_port = 0;
    const int r = net_com::connect_init(inet_addr("127.0.0.1"), port, local_port);
    EXPECT_TRUE(r == -6 || r == -7) << r;
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ConnectInit, ConnectStillPendingAfterTheWaitFails) {
    // Backlog 0 and nobody accepting: once the accept queue is full the
    // listener drops further handshakes, which then stay pending.
    Listener listener(0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) fillers.push_back(ConnectNonBlocking(listener.port));
    // Waits until the accept queue is full (a listening socket's TCP_INFO
    // gives the queue's length and its limit), however slowly the fillers'
    // handshakes ran.
    const auto queueFull = [&] {
        tcp_info info{};
        socklen_t len = sizeof(info);
        return getsockopt(listener.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_unacked > info.tcpi_sacked;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!queueFull() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(queueFull());
    const size_t before = OpenDescriptors();
    uint16_t local_port = 0;
    const auto start = std::chrono::steady_clock::now();
    const int r = net_com::connect_init(inet_addr("127.0.0.1"), listener.port, local_port);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r, -4);
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_NE(local_port, 0);
    EXPECT_EQ(OpenDescriptors(), before);
    for (int fd : fillers) close(fd);
}

TEST(ConnectInit, ListeningPortTakenWithoutReusePortCannotBeOpened) {
    Listener taken(4);
    EXPECT_EQ(net_tcp::listen_server_init(taken.port, 10), -1);
    const int fd = net_tcp::listen_server_init(0, 10);  // any free port
    EXPECT_GT(fd, 0);
    close(fd);
}

TEST(SocketWriter, FullReceiverGivesThePartCountAndABrokenOneDropsThePeer) {
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(net_tcp::Send(-1, "x", 1, 0), -1);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    const std::string big(8 << 20, 'z');
    const ssize_t n = net_tcp::Send(pair[0], big.data(), big.size(), 0);
    EXPECT_GT(n, 0);
    EXPECT_LT(static_cast<size_t>(n), big.size());
    EXPECT_EQ(net_tcp::Send(pair[0], big.data(), big.size(), 0), 0);  // nothing fits: 0, peer kept
    EXPECT_TRUE(IsOpen(pair[0]));

    auto peers = MagicSingleton<PeerNode>::GetInstance();
    Node rec("broken");
    rec.fd = pair[0];
    peers->add(rec);
    close(pair[1]);
    EXPECT_EQ(net_tcp::Send(pair[0], "abc", 3, 0), -1);
    Node found;
    EXPECT_FALSE(peers->find_node("broken", found));
    EXPECT_FALSE(IsOpen(pair[0]));
}

class ReadPath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(MagicSingleton<EpollMode>::GetInstance()->init_epoll());
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair_), 0);
        int size = 1 << 20;
        setsockopt(pair_[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        ASSERT_TRUE(MagicSingleton<BufferCrol>::GetInstance()->add_buffer(kPeerIp, port_, pair_[0]));
        data_.type = 0;
        data_.fd = pair_[0];
        data_.ip = kPeerIp;
        data_.port = port_;
    }
    void TearDown() override {
        MagicSingleton<BufferCrol>::GetInstance()->delete_buffer(kPeerIp, port_);
        MagicSingleton<EpollMode>::GetInstance()->delete_epoll_event(pair_[0]);
        close(pair_[0]);
        close(pair_[1]);
    }
    // Bytes of an unfinished frame (a length field promising more), so the
    // read cache keeps everything it gets.
    void Offer(size_t count) {
        std::string bytes(count, 'q');
        const uint32_t len = 1000000;
        bytes.replace(0, 4, reinterpret_cast<const char*>(&len), 4);
        ASSERT_EQ(write(pair_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(count));
    }
    size_t Cached() { return MagicSingleton<BufferCrol>::GetInstance()->get_socket_buf(kPeerIp, port_)->cache.size(); }
    // Registered again: adding it a second time is refused as present.
    bool Registered() {
        epoll_event ev{};
        ev.events = EPOLLIN;
        const int epfd = MagicSingleton<EpollMode>::GetInstance()->epoll_fd;
        return epoll_ctl(epfd, EPOLL_CTL_ADD, pair_[0], &ev) == -1 && errno == EEXIST;
    }

    int pair_[2] = {-1, -1};
    uint16_t port_ = 7001;
    msg_data data_;
};

TEST_F(ReadPath, ReadsEverythingWaitingInChunksThenRegistersAgain) {
    for (size_t count : {size_t{25000}, size_t{WorkThreads::kReadChunk}, size_t{7}}) {
        const size_t cached = Cached();
        Offer(count);
        EXPECT_EQ(WorkThreads::handle_net_read(data_), 0) << count;
        EXPECT_EQ(Cached(), cached + count) << count;
        EXPECT_TRUE(Registered()) << count;
        char c;
        EXPECT_EQ(read(pair_[0], &c, 1), -1);  // drained
        MagicSingleton<EpollMode>::GetInstance()->delete_epoll_event(pair_[0]);
    }
    // Nothing waiting at all (a spurious event): registered again as well.
    EXPECT_EQ(WorkThreads::handle_net_read(data_), 0);
    EXPECT_TRUE(Registered());
}

TEST_F(ReadPath, PeerThatClosesIsDroppedAndNotRegistered) {
    Offer(100);
    close(pair_[1]);
    pair_[1] = -1;
    // The short read ends the pass; the close shows on the next one.
    EXPECT_EQ(WorkThreads::handle_net_read(data_), 0);
    MagicSingleton<EpollMode>::GetInstance()->delete_epoll_event(pair_[0]);
    errno = EAGAIN;  // a stale error number must not hide the close
    EXPECT_EQ(WorkThreads::handle_net_read(data_), -1);
    EXPECT_FALSE(MagicSingleton<BufferCrol>::GetInstance()->is_exists(kPeerIp, port_));
    EXPECT_FALSE(IsOpen(pair_[0]));
    pair_[0] = -1;
}

TEST_F(ReadPath, ATurnOfTinyFramesEndsOnceItCutItsShareAndTheRestWaitsForTheNextTurn) {
    // A flood of the smallest frames: each one is a queue push, so a turn
    // counts frames as well as bytes and leaves the thread to others.
    const std::string one = nettest::WireFrame("h", 14);
    constexpr uint64_t kFrames = 4 * WorkThreads::kTurnFrames;
    std::string flood;
    for (uint64_t i = 0; i < kFrames; ++i) flood += one;
    ASSERT_LT(flood.size(), WorkThreads::kReadChunk * WorkThreads::kReadPieces);
    ASSERT_EQ(write(pair_[1], flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));

    const auto buffer = MagicSingleton<BufferCrol>::GetInstance()->get_socket_buf(kPeerIp, port_);
    ASSERT_TRUE(buffer);
    const uint64_t before = buffer->frames_queued();
    auto unread = [&] {
        int n = 0;
        return ioctl(pair_[0], FIONREAD, &n) == 0 ? n : -1;
    };
    uint64_t turns = 0;
    while (unread() > 0) {
        const uint64_t at = buffer->frames_queued();
        EXPECT_EQ(WorkThreads::handle_net_read(data_), 0);
        EXPECT_TRUE(Registered());
        MagicSingleton<EpollMode>::GetInstance()->delete_epoll_event(pair_[0]);
        const uint64_t cut = buffer->frames_queued() - at;
        ASSERT_GT(cut, 0u) << "turn " << turns;
        // One piece past the share at most, though bytes for many more
        // were waiting.
        EXPECT_LT(cut, WorkThreads::kTurnFrames + WorkThreads::kReadChunk / one.size() + 1) << "turn " << turns;
        ++turns;
    }
    EXPECT_GT(turns, 1u);
    EXPECT_EQ(Cached(), 0u);
    // Their records leave the work queue with the test.
    EXPECT_EQ(nettest::DrainWork().size(), buffer->frames_queued() - before);
}

TEST(WritePath, PartialWriteKeepsExactlyTheUnwrittenTail) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    const uint16_t port = 7002;
    ASSERT_TRUE(buffers->add_buffer(kPeerIp, port, p[1]));
    std::string pending;
    for (int i = 0; i < 10000; ++i) pending.push_back(static_cast<char>('a' + i % 26));
    ASSERT_TRUE(buffers->add_write_pack(kPeerIp, port, pending));
    msg_data data;
    data.type = 2;
    data.fd = p[1];
    data.ip = kPeerIp;
    data.port = port;

    EXPECT_TRUE(WorkThreads::handle_net_write(data));
    const uint64_t key = net_data::pack_port_and_ip(port, kPeerIp);
    EXPECT_EQ(buffers->get_write_buffer_queue(key), pending.substr(4096));
    std::string out(4096, '\0');
    ASSERT_EQ(read(p[0], out.data(), out.size()), 4096);
    EXPECT_EQ(out, pending.substr(0, 4096));

    // Pipe drained: the rest goes out; an empty cache is a success too.
    EXPECT_TRUE(WorkThreads::handle_net_write(data));
    EXPECT_EQ(buffers->get_write_buffer_queue(key), pending.substr(8192));
    ASSERT_EQ(read(p[0], out.data(), out.size()), 4096);
    EXPECT_TRUE(WorkThreads::handle_net_write(data));
    EXPECT_TRUE(buffers->get_write_buffer_queue(key).empty());
    ASSERT_EQ(read(p[0], out.data(), out.size()), 10000 - 8192);
    EXPECT_TRUE(WorkThreads::handle_net_write(data));

    // A full pipe takes nothing: false, the cache unchanged.
    std::string fill(4096, 'f');
    ASSERT_EQ(write(p[1], fill.data(), fill.size()), 4096);
    ASSERT_TRUE(buffers->add_write_pack(kPeerIp, port, "tail"));
    EXPECT_FALSE(WorkThreads::handle_net_write(data));
    EXPECT_EQ(buffers->get_write_buffer_queue(key), "tail");

    buffers->delete_buffer(kPeerIp, port);
    data.port = 7003;  // no socket buffer
    EXPECT_FALSE(WorkThreads::handle_net_write(data));
    close(p[0]);
    close(p[1]);
}

namespace {

// The processors the calling thread may run on after bind_cpu.
std::vector<int> PinnedBy(void (*bind)()) {
    std::vector<int> cpus;
    std::thread t([&] {
        bind();
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof(set), &set);
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &set)) cpus.push_back(i);
    });
    t.join();
    return cpus;
}

}  // namespace

TEST(CpuBinding, PinsOnlyFromFourProcessorsOnAndRotates) {
    const int saved = global::cpu_nums;
    cpu_set_t own;
    CPU_ZERO(&own);
    sched_getaffinity(0, sizeof(own), &own);
    if (CPU_COUNT(&own) < 4) GTEST_SKIP() << "needs 4 usable processors";

    global::cpu_nums = 3;
    EXPECT_EQ(PinnedBy(bind_cpu).size(), static_cast<size_t>(CPU_COUNT(&own)));

    global::cpu_nums = 4;
    while (get_cpu_index() != 1) {
    }
    EXPECT_EQ(PinnedBy(bind_cpu), std::vector<int>{2});
    EXPECT_EQ(PinnedBy(bind_cpu), std::vector<int>{3});
    EXPECT_EQ(PinnedBy(bind_cpu), std::vector<int>{0});
    EXPECT_EQ(PinnedBy(bind_cpu), std::vector<int>{1});
    global::cpu_nums = saved;
    EXPECT_GT(sys_get_tid(), 0);
}

TEST(SendQueue, QueuesAWriteEventAndDropsAPeerWhoseCacheOverflows) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    const uint16_t port = 7004;
    ASSERT_TRUE(buffers->add_buffer(kPeerIp, port, pair[0]));
    Node rec("slow-reader");
    rec.fd = pair[0];
    rec.public_ip = kPeerIp;
    rec.public_port = port;
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    ASSERT_TRUE(peers->add(rec));

    EXPECT_FALSE(net_com::queue_send(kPeerIp, 7005, pair[0], "abc"));  // unknown connection: nothing else happens
    ASSERT_TRUE(net_com::queue_send(kPeerIp, port, pair[0], "abc"));
    msg_data event;
    global::queue_write.try_wait_pop(event);
    EXPECT_EQ(event.type, 2);
    EXPECT_EQ(event.fd, pair[0]);
    EXPECT_EQ(event.ip, kPeerIp);
    EXPECT_EQ(event.port, port);
    EXPECT_TRUE(IsOpen(pair[0]));

    const std::string too_much(BufferLimits{}.send_cache_cap, 'x');
    EXPECT_FALSE(net_com::queue_send(kPeerIp, port, pair[0], too_much));
    EXPECT_FALSE(buffers->is_exists(kPeerIp, port));
    EXPECT_FALSE(IsOpen(pair[0]));
    Node found;
    EXPECT_FALSE(peers->find_node("slow-reader", found));
    EXPECT_TRUE(global::queue_write.IsEmpty());
    close(pair[1]);
}

namespace {

// Waits for a record on the queue, as long as the tests' patience.
bool PopWithin(MsgQueue& queue, msg_data& out) {
    return zavtest::WaitUntil([&] { return !queue.IsEmpty(); }) && queue.try_wait_pop(out);
}

}  // namespace

TEST(EpollLoop, QueuesReadableAndPendingSocketsAndDropsFailedOnes) {
    // A TCP connection over loopback: the client end and the accepted end.
    Listener listener(4);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    a.sin_port = htons(listener.port);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    int served = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK);
    ASSERT_GT(served, 0);
    sockaddr_in c{};
    socklen_t len = sizeof(c);
    getsockname(client, reinterpret_cast<sockaddr*>(&c), &len);
    const uint16_t client_port = ntohs(c.sin_port);
    const uint32_t loopback = inet_addr("127.0.0.1");
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    ASSERT_TRUE(buffers->add_buffer(loopback, client_port, served));

    EpollMode loop;
    ASSERT_TRUE(loop.init_epoll());
    std::thread runner([&] { loop.epoll_loop(); });
    // Registration reports the socket writable at once, but its send cache
    // is empty: no write record.
    ASSERT_TRUE(loop.add_epoll_event(served, EpollMode::kEvents));
    msg_data record;
    ASSERT_EQ(write(client, "hi", 2), 2);
    ASSERT_TRUE(PopWithin(global::queue_read, record));
    EXPECT_EQ(record.type, 0);
    EXPECT_EQ(record.fd, served);
    EXPECT_EQ(record.ip, loopback);
    EXPECT_EQ(record.port, client_port);
    EXPECT_TRUE(global::queue_write.IsEmpty());

    // Registered again with output waiting: a write record.
    ASSERT_TRUE(buffers->add_write_pack(loopback, client_port, "out"));
    ASSERT_TRUE(loop.add_epoll_event(served, EpollMode::kEvents));
    ASSERT_TRUE(PopWithin(global::queue_write, record));
    EXPECT_EQ(record.type, 2);
    EXPECT_EQ(record.port, client_port);
    PopWithin(global::queue_read, record);  // the unread "hi" is reported again

    // The client resets the connection; on its next registration (as after
    // a read) the error drops the socket, ahead of the readable bit.
    linger hard{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(client);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(loop.add_epoll_event(served, EpollMode::kEvents));
    EXPECT_TRUE(zavtest::WaitUntil([&] { return !buffers->is_exists(loopback, client_port); }));
    EXPECT_FALSE(IsOpen(served));
    EXPECT_TRUE(global::queue_read.IsEmpty());  // no read record for it

    // The loop ends after its current wait.
    loop.stop();
    runner.join();
    while (!global::queue_read.IsEmpty()) global::queue_read.try_wait_pop(record);
    close(loop.epoll_fd);
}
