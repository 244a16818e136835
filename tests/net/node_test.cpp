// The network of a whole node process, each in its own namespaces.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/net_tcp.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/wait.h"

namespace zavtest {

namespace {

uint16_t ServerPort() { return DefaultConfig()["server_port"].get<uint16_t>(); }

// What the node did with a connection within `wait`: closed it (true) or
// left it open (false).
bool ClosedByNode(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

class NodeNet : public ::testing::Test {
protected:
    // Starts a node with an empty "ip" and waits until it accepts
    // connections; the first connection is kept in probe_.
    void StartListening() {
        NodeOptions o;
        o.workdir = MakeTestDir("net");
        o.config = DefaultConfig();
        node_ = std::make_unique<NodeProcess>(o);
        ASSERT_TRUE(node_->Start());
        ASSERT_TRUE(node_->WaitAddressWritten()) << node_->Stdout() << node_->Stderr();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while ((probe_ = node_->ConnectTcp(node_->ip(), ServerPort())) < 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << node_->Stderr();
            std::this_thread::sleep_for(50ms);
        }
    }
    void TearDown() override {
        if (probe_ >= 0) close(probe_);
    }

    std::unique_ptr<NodeProcess> node_;
    int probe_ = -1;
};

}  // namespace

TEST_F(NodeNet, DetectedAddressIsWrittenBackAndTheNodeListens) {
    StartListening();
    // WaitAddressWritten saw the veth address in config.json; the listener
    // answers on it.
    EXPECT_FALSE(ClosedByNode(probe_, 500ms));
    ASSERT_TRUE(node_->Signal(SIGTERM));
    auto status = node_->Wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

TEST(NodeNetStart, PortTakenEndsStartWithStatusFive) {
    const std::string port = std::to_string(ServerPort());
    // A listener without SO_REUSEPORT holds the port inside the namespace.
    const std::string setup =
        "python3 -c 'import socket,time\n"
        "s=socket.socket()\n"
        "s.bind((\"0.0.0.0\"," + port + "))\n"
        "s.listen()\n"
        "open(\"/tmp/bound\",\"w\").close()\n"
        "time.sleep(60)' </dev/null >/dev/null 2>&1 &\n"
        "for i in $(seq 300); do [ -e /tmp/bound ] && break; sleep 0.1; done";
    RunResult r = RunNode({}, MakeTestDir("port-taken"), setup);
    ASSERT_TRUE(r.status) << r.err;
    EXPECT_TRUE(r.status->exited);
    EXPECT_EQ(r.status->code, 5) << r.out << r.err;
    EXPECT_NE(r.err.find("network: cannot listen on port " + port +
                         " (\"server_port\" in config.json): Address already in use\n"),
              std::string::npos)
        << r.err;
}

// A second node on the same network, with a /tmp of its own (so the pid
// file does not stop it) and its own HTTP port, is refused the peer port
// the first node holds: it ends with status 5 and one line naming the port,
// and the first node runs on and still answers there.
TEST_F(NodeNet, SecondNodeOnTheTakenPeerPortIsRefused) {
    StartListening();
    const std::string port = std::to_string(ServerPort());
    const std::string second = MakeTestDir("net-second");
    auto config = DefaultConfig();
    config["http_port"] = config["http_port"].get<int>() + 1;
    WriteConfig(second, config);
    const int status = node_->RunInNode(
        "cd " + second + " && timeout -s KILL 60 unshare --mount /bin/sh -c 'mount -t tmpfs tmpfs /tmp && exec " +
        NodeBinary() + "' </dev/null >out.txt 2>err.txt");
    const std::string err = ReadFile(second + "/err.txt");
    EXPECT_EQ(status, 5) << ReadFile(second + "/out.txt") << err;
    EXPECT_NE(err.find("network: cannot listen on port " + port +
                       " (\"server_port\" in config.json): Address already in use\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(node_->Running());
    EXPECT_FALSE(ClosedByNode(probe_, 200ms));
    const int again = node_->ConnectTcp(node_->ip(), ServerPort());
    EXPECT_GE(again, 0);
    if (again >= 0) close(again);
}

TEST_F(NodeNet, ConnectionsAboveThePerAddressLimitAreClosed) {
    StartListening();
    std::vector<int> fds{probe_};
    probe_ = -1;
    for (size_t i = 1; i < net_com::kMaxConnectionsPerIp + 3; ++i) {
        int fd = node_->ConnectTcp(node_->ip(), ServerPort());
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    for (size_t i = net_com::kMaxConnectionsPerIp; i < fds.size(); ++i)
        EXPECT_TRUE(ClosedByNode(fds[i], kPatience)) << i;
    for (size_t i = 0; i < net_com::kMaxConnectionsPerIp; ++i) EXPECT_FALSE(ClosedByNode(fds[i], 0ms)) << i;
    // A place that frees up can be taken again, once the node has seen it
    // freed: a new connection is tried until one stays.
    close(fds[0]);
    EXPECT_TRUE(WaitUntil(
        [&] {
            const int again = node_->ConnectTcp(node_->ip(), ServerPort());
            if (again < 0) return false;
            const bool kept = !ClosedByNode(again, 1500ms);
            close(again);
            return kept;
        },
        200ms));
    for (size_t i = 1; i < fds.size(); ++i) close(fds[i]);
}

TEST_F(NodeNet, FrameLeftHalfSentIsDroppedWithItsConnection) {
    StartListening();
    int idle = node_->ConnectTcp(node_->ip(), ServerPort());
    ASSERT_GE(idle, 0);
    // A length field promising 100 bytes, and only 10 of them.
    std::string half(14, 'h');
    const uint32_t len = 100;
    half.replace(0, 4, reinterpret_cast<const char*>(&len), 4);
    ASSERT_EQ(send(probe_, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
    // Still open well inside the time-out of a connection that has not
    // registered (10 s), closed soon after it.
    EXPECT_FALSE(ClosedByNode(probe_, 5s));
    EXPECT_TRUE(ClosedByNode(probe_, 30s));
    // A connection with nothing half sent stays.
    EXPECT_FALSE(ClosedByNode(idle, 0ms));
    close(idle);
}

}  // namespace zavtest
