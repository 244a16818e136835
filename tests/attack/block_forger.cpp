// zav_block_forger HEIGHT HOLD_SECONDS IPS PORT ITEM...
//
// An outsider that joins nodes as a node of its own (a fresh key,
// reporting chain height HEIGHT) and hands them blocks and transactions: it
// registers with every node of the comma-separated list IPS on PORT, then
// sends each ITEM to every node over its connection, in order. An ITEM is a
// file holding a serialized BuildBlockBroadcastMsg (as a packager sends its
// block straight to its peers), "tx:FILE" for a serialized TxMsgReq (as an
// issuer hands a transaction to its packager), or "pause:MS" to wait MS
// milliseconds before the next one. Prints "registered N" (the nodes that
// answered), then "sent", and keeps the connections open for HOLD_SECONDS.
// Run inside a namespace on a test Lan, never on the host's network.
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

// One ITEM of the command line.
struct Item {
    std::chrono::milliseconds pause{0};
    bool tx = false;
    BuildBlockBroadcastMsg block;
    TxMsgReq txMsg;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 6)
    {
        std::cerr << "usage: zav_block_forger HEIGHT HOLD_SECONDS IPS PORT ITEM..." << std::endl;
        return 2;
    }
    const auto height = static_cast<uint32_t>(std::stoul(argv[1]));
    const auto hold = std::chrono::seconds(std::stoul(argv[2]));
    const auto port = static_cast<uint16_t>(std::stoi(argv[4]));
    std::vector<Item> items;
    for (int i = 5; i < argc; ++i)
    {
        const std::string arg = argv[i];
        Item& item = items.emplace_back();
        if (arg.rfind("pause:", 0) == 0)
        {
            item.pause = std::chrono::milliseconds(std::stoul(arg.substr(6)));
            continue;
        }
        const bool tx = arg.rfind("tx:", 0) == 0;
        std::ifstream in(tx ? arg.substr(3) : arg, std::ios::binary);
        const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        item.tx = tx;
        if (!(tx ? item.txMsg.ParseFromString(raw) : item.block.ParseFromString(raw)))
        {
            std::cout << "badmessage " << arg << std::endl;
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
    for (Item& item : items)
    {
        std::this_thread::sleep_for(item.pause);
        for (int fd : fds)
        {
            if (item.pause.count() > 0) continue;
            if (item.tx)
                zavtest::SendFramed(fd, item.txMsg, net_com::kPriority_Chain);
            else
                zavtest::SendFramed(fd, item.block, net_com::kPriority_Low);
        }
    }
    std::cout << "sent" << std::endl;
    std::this_thread::sleep_for(hold);
    for (int fd : fds) close(fd);
    return 0;
}
