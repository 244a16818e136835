// zav_tx_issuer IP PORT HEIGHT MSGFILE
//
// An issuing node that hands one transaction over to its packager: it
// registers with the node at IP:PORT as a node of its own (a fresh key,
// reporting chain height HEIGHT), waits for the answer, then sends the
// serialized TxMsgReq read from MSGFILE over that connection as a node
// does (compressed, priority 14). Prints "registered" and "sent", and keeps
// the connection open for ten seconds so that the packager keeps it as a
// connected peer. Run inside a namespace on a test Lan, never on the host's
// network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "ca_protomsg.pb.h"
#include "common/global.h"
#include "net.pb.h"
#include "net/net_api.h"
#include "tests/harness/registration.h"
#include "tests/net/net_test_util.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"

namespace {

using namespace std::chrono_literals;

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5)
    {
        std::cerr << "usage: zav_tx_issuer IP PORT HEIGHT MSGFILE" << std::endl;
        return 2;
    }
    std::ifstream in(argv[4], std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TxMsgReq msg;
    if (!msg.ParseFromString(raw))
    {
        std::cout << "badmessage" << std::endl;
        return 1;
    }
    const int fd = nettest::ConnectRetrying(argv[1], static_cast<uint16_t>(std::stoi(argv[2])));
    if (fd < 0)
    {
        std::cout << "noconnect" << std::endl;
        return 1;
    }

    RegisterNodeReq req =
        zavtest::RegistrationOf(Account(), false, "issuer", static_cast<uint32_t>(std::stoul(argv[3])));
    if (!zavtest::SendFramed(fd, req, net_com::kPriority_Control) || !zavtest::AwaitRegistration(fd))
    {
        std::cout << "noregistration" << std::endl;
        close(fd);
        return 1;
    }
    std::cout << "registered" << std::endl;
    if (!zavtest::SendFramed(fd, msg, net_com::kPriority_Chain))
    {
        std::cout << "notsent" << std::endl;
        close(fd);
        return 1;
    }
    std::cout << "sent" << std::endl;
    std::this_thread::sleep_for(10s);
    close(fd);
    return 0;
}
