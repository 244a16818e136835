/*
 * Checks the parsing, classing and conversion of IPv4 addresses on literal values, and the lookup
 * of the machine's own address on real interfaces. The lookup runs in a forked child with its own
 * network namespace, so the host's network stays untouched, and the result returns through a pipe
 * as text. Those cases need the `ip` tool and the right to create a namespace.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "net/ip_port.h"

TEST(IpPort, ValidAddressesAreWholeCanonicalDottedQuads) {
    for (const char* ip : {"1.0.0.0", "255.255.255.255", "10.0.0.1", "192.168.0.5", "9.99.199.249"})
        EXPECT_TRUE(IpPort::is_valid_ip(ip)) << ip;
    // A first part of zero and leading zeros are refused, as are blanks, signs and names.
    for (const char* ip : {"0.1.2.3", "01.2.3.4", "1.02.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.256",
                           "1.2.3.4 ", " 1.2.3.4", "+1.2.3.4", "localhost", ""})
        EXPECT_FALSE(IpPort::is_valid_ip(ip)) << '"' << ip << '"';
}

TEST(IpPort, LocalMeansLoopbackOneOrAPrivateRange) {
    for (const char* ip : {"10.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.1", "127.0.0.1"}) {
        EXPECT_TRUE(IpPort::is_local_ip(std::string(ip))) << ip;
        EXPECT_TRUE(IpPort::is_local_ip(inet_addr(ip))) << ip;
    }
    for (const char* ip : {"172.15.0.1", "172.32.0.1", "192.169.0.1", "127.0.0.2", "127.0.0.10", "110.1.2.3",
                           "210.0.0.1", "203.0.113.5", "010.0.0.1", "10.0.0"}) {
        EXPECT_FALSE(IpPort::is_local_ip(std::string(ip))) << ip;
    }
    EXPECT_FALSE(IpPort::is_local_ip(inet_addr("172.32.0.1")));
    EXPECT_FALSE(IpPort::isLAN("192.168.1.1"));
}

TEST(IpPort, NumericAndDottedFormsConvert) {
    EXPECT_EQ(IpPort::ipnum("garbage"), 4294967295u);
    EXPECT_EQ(IpPort::ipnum(std::string("255.255.255.255")), 4294967295u);
    const uint32_t ip = IpPort::ipnum("127.0.0.1");
    const auto* bytes = reinterpret_cast<const unsigned char*>(&ip);
    // The number is in network byte order: the first part of the address lies first in memory.
    EXPECT_EQ(bytes[0], 127);
    EXPECT_EQ(bytes[3], 1);
    EXPECT_STREQ(IpPort::ipsz(ip), "127.0.0.1");
}

TEST(IpPort, UnconnectedSocketHasNoPeer) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(IpPort::get_peer_nip(fd), 0u);
    EXPECT_EQ(IpPort::get_peer_port(fd), 0);
    EXPECT_EQ(IpPort::get_peer_nip(-1), 0u);
    close(fd);
}

namespace {

// Runs get_localhost_ip in a child inside a fresh network namespace whose
// interfaces are set up by `commands`; the child writes what it found.
std::string LocalhostIpIn(const std::string& commands) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (unshare(CLONE_NEWNET) != 0) _exit(2);
        if (std::system(("ip link set lo up && " + commands).c_str()) != 0) _exit(3);
        // Shows whether a failed lookup left its argument alone.
        std::string found = "unchanged";
        const std::string answer = IpPort::get_localhost_ip(found) ? found : "false:" + found;
        if (write(fds[1], answer.data(), answer.size()) < 0) _exit(4);
        // _exit skips the exit handlers and buffered output inherited from the test process.
        _exit(0);
    }
    // Without this the parent would hold a write end itself, and the read loop would never see the
    // end of the pipe.
    close(fds[1]);
    std::string out;
    char buf[128];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The number is the raw wait status: a refused unshare, exit code 2, shows as 512.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed " + std::to_string(status);
    return out;
}

}  // namespace

TEST(IpPort, OwnAddressIsTheFirstPrivateInterfaceAddress) {
    EXPECT_EQ(LocalhostIpIn("ip link add d0 type veth peer name d0p && ip link set d0 up && "
                            "ip addr add 192.168.0.5/24 dev d0 && ip link add d1 type veth peer name d1p && "
                            "ip link set d1 up && ip addr add 10.0.0.7/8 dev d1"),
              "192.168.0.5");
    // Loopback and a public address only: nothing is taken.
    EXPECT_EQ(LocalhostIpIn("ip link add d0 type veth peer name d0p && ip link set d0 up && ip addr add 203.0.113.5/24 dev d0"),
              "false:unchanged");
    // An address of 127/8 other than 127.0.0.1 is not private either.
    EXPECT_EQ(LocalhostIpIn("ip addr add 127.0.0.2/8 dev lo"), "false:unchanged");
}
