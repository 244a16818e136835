// zav_net_probe IP PORT NODELIST [REGISTRATIONS]
//
// Registers with the node at IP:PORT as a node of its own (a fresh key),
// asking for the node list when NODELIST is 1, and prints what the answer
// lists: "answer", then "node <id> <dotted public ip>" per entry (the
// answering node's own entry first), or "noanswer" when none came. The
// first registration waits for its answer as long as the tests' patience
// (a busy machine may be slow to answer); one more (REGISTRATIONS 2: the
// first connection kept open, a second block printed) is one the tests
// expect unanswered, and waits three seconds.
// Run inside a namespace on a test Lan, never on the host's network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/global.h"
#include "net.pb.h"
#include "net/net_api.h"
#include "tests/harness/registration.h"
#include "tests/harness/wait.h"
#include "tests/net/net_test_util.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"

namespace {

using namespace std::chrono_literals;

// One registration over a new connection; the connection stays open.
int Register(const std::string& ip, uint16_t port, bool nodelist, std::chrono::milliseconds wait) {
    const int fd = nettest::ConnectRetrying(ip, port);
    if (fd < 0) {
        std::cout << "noconnect" << std::endl;
        return -1;
    }
    RegisterNodeReq req = zavtest::RegistrationOf(Account(), nodelist, "probe");
    const std::string frame = Pack::packag_to_str(net_com::frame_message(
        req, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Control));
    if (send(fd, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size())) return fd;

    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        for (const auto& ack : nettest::MessagesOf<RegisterNodeAck>(nettest::TakeEnvelopes(bytes))) {
            std::cout << "answer" << std::endl;
            for (const auto& node : ack.nodes()) {
                in_addr a{};
                a.s_addr = node.public_ip();
                std::cout << "node " << node.base58addr() << " " << inet_ntoa(a) << std::endl;
            }
            return fd;
        }
    }
    std::cout << "noanswer" << std::endl;
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: zav_net_probe IP PORT NODELIST [REGISTRATIONS]" << std::endl;
        return 2;
    }
    const std::string ip = argv[1];
    const auto port = static_cast<uint16_t>(std::stoi(argv[2]));
    const bool nodelist = std::string(argv[3]) == "1";
    const int registrations = argc > 4 ? std::stoi(argv[4]) : 1;
    std::vector<int> open;
    for (int i = 0; i < registrations; ++i)
        open.push_back(Register(ip, port, nodelist, i == 0 ? std::chrono::milliseconds(zavtest::kPatience) : 3000ms));
    for (int fd : open)
        if (fd >= 0) close(fd);
    return 0;
}
