// zav_block_forger HEIGHT HOLD_SECONDS IPS PORT MSGFILE...
//
// An outsider that joins nodes as a node of its own (a fresh key,
// reporting chain height HEIGHT) and hands them blocks: it registers with
// every node of the comma-separated list IPS on PORT, then sends each
// serialized BuildBlockBroadcastMsg read from the MSGFILEs to every node
// over its connection, as a packager sends its block straight to its
// peers. Prints "registered N" (the nodes that answered), then "sent", and
// keeps the connections open for HOLD_SECONDS. Run inside a namespace on a
// test Lan, never on the host's network.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ca_protomsg.pb.h"
#include "common/global.h"
#include "net.pb.h"
#include "net/net_api.h"
#include "tests/harness/registration.h"
#include "tests/net/net_test_util.h"
#include "utils/accounts/account.h"

namespace {

using namespace std::chrono_literals;

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 6)
    {
        std::cerr << "usage: zav_block_forger HEIGHT HOLD_SECONDS IPS PORT MSGFILE..." << std::endl;
        return 2;
    }
    const auto height = static_cast<uint32_t>(std::stoul(argv[1]));
    const auto hold = std::chrono::seconds(std::stoul(argv[2]));
    const auto port = static_cast<uint16_t>(std::stoi(argv[4]));
    std::vector<BuildBlockBroadcastMsg> msgs;
    for (int i = 5; i < argc; ++i)
    {
        std::ifstream in(argv[i], std::ios::binary);
        const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!msgs.emplace_back().ParseFromString(raw))
        {
            std::cout << "badmessage " << argv[i] << std::endl;
            return 1;
        }
    }

    const Account me;
    std::vector<int> fds;
    std::istringstream ips(argv[3]);
    for (std::string ip; std::getline(ips, ip, ',');)
    {
        const int fd = nettest::ConnectRetrying(ip, port);
        if (fd < 0) continue;
        RegisterNodeReq req = zavtest::RegistrationOf(me, false, "forger", height);
        if (!zavtest::SendFramed(fd, req, net_com::kPriority_Control) || !zavtest::AwaitRegistration(fd))
        {
            close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    std::cout << "registered " << fds.size() << std::endl;
    for (BuildBlockBroadcastMsg& msg : msgs)
    {
        for (int fd : fds) zavtest::SendFramed(fd, msg, net_com::kPriority_Low);
    }
    std::cout << "sent" << std::endl;
    std::this_thread::sleep_for(hold);
    for (int fd : fds) close(fd);
    return 0;
}
