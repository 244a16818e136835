// zav_block_forger [--as ADDRESS] [--raw] [--commands] HEIGHT HOLD_SECONDS IPS PORT ITEM...
//
// An outsider that joins nodes as a node of its own (reporting chain height
// HEIGHT) and hands them blocks and transactions: it registers with every
// node of the comma-separated list IPS on PORT, then sends each ITEM to
// every node over its connection, in order. An ITEM is a file holding a
// serialized BuildBlockBroadcastMsg (as a packager sends its block straight
// to its peers), "tx:FILE" for a serialized TxMsgReq (as an issuer hands a
// transaction to its packager), or "pause:MS" to wait MS milliseconds
// before the next one. Prints "address A" (its own), "registered N" (the
// nodes that answered), then "sent", and keeps the connections open for
// HOLD_SECONDS. Run inside a namespace on a test Lan, never on the host's
// network.
//
// --as ADDRESS  registers with the key ./cert/ADDRESS.private of its working
//               directory instead of a fresh one (a packager's, so that the
//               nodes answer its proposals on its connection).
// --raw         sends every frame uncompressed.
// --commands    then takes lines from standard input until "quit" (or its
//               end) in place of the hold: "send FILE" sends a
//               BuildBlockBroadcastMsg, "propose FILE" a BlockMsg, "tx
//               FILE" a TxMsgReq, each answered "sent FILE". What the nodes send back meanwhile is
//               printed: "reply HEX" for a BlockMsg (the hex of its block),
//               "status HASH CODE" for a BlockStatus, then "named HASH
//               TXHASH CODE" for each transaction it names, and "block
//               HASH" for a block broadcast sent on to it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "block.pb.h"
#include "ca_protomsg.pb.h"
#include "common/global.h"
#include "net.pb.h"
#include "net/net_api.h"
#include "net/pack.h"
#include "tests/harness/registration.h"
#include "tests/net/net_test_util.h"
#include "utils/accounts/account.h"
#include "utils/text/hex_code.h"

namespace {

using namespace std::chrono_literals;

// One ITEM of the command line.
struct Item {
    std::chrono::milliseconds pause{0};
    bool tx = false;
    BuildBlockBroadcastMsg block;
    TxMsgReq txMsg;
};

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <typename T>
bool Send(int fd, T& msg, bool raw, net_com::Priority priority = net_com::kPriority_Low)
{
    if (!raw) return zavtest::SendFramed(fd, msg, priority);
    const std::string frame =
        Pack::packag_to_str(net_com::frame_message(msg, net_com::kCompress_False, net_com::kEncrypt_False, priority));
    size_t at = 0;
    while (at < frame.size())
    {
        const ssize_t n = send(fd, frame.data() + at, frame.size() - at, 0);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Prints what came back on the connections: signed copies of proposals and
// failure reports.
void Drain(const std::vector<int>& fds, std::map<int, std::string>& pending)
{
    for (int fd : fds)
    {
        char buf[65536];
        for (;;)
        {
            const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) break;
            pending[fd].append(buf, static_cast<size_t>(n));
        }
        const std::vector<CommonMsg> envelopes = nettest::TakeEnvelopes(pending[fd]);
        for (const BlockMsg& msg : nettest::MessagesOf<BlockMsg>(envelopes))
            std::cout << "reply " << Str2Hex(msg.block()) << std::endl;
        for (const BuildBlockBroadcastMsg& msg : nettest::MessagesOf<BuildBlockBroadcastMsg>(envelopes))
        {
            CBlock block;
            if (block.ParseFromString(msg.blockraw())) std::cout << "block " << block.hash() << std::endl;
        }
        for (const BlockStatus& status : nettest::MessagesOf<BlockStatus>(envelopes))
        {
            std::cout << "status " << status.blockhash() << " " << status.status() << std::endl;
            for (const TxStatus& tx : status.txstatus())
                std::cout << "named " << status.blockhash() << " " << tx.txhash() << " " << tx.status() << std::endl;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string as;
    bool raw = false;
    bool commands = false;
    int first = 1;
    for (; first < argc; ++first)
    {
        const std::string arg = argv[first];
        if (arg == "--as" && first + 1 < argc)
            as = argv[++first];
        else if (arg == "--raw")
            raw = true;
        else if (arg == "--commands")
            commands = true;
        else
            break;
    }
    if (argc - first < 4)
    {
        std::cerr << "usage: zav_block_forger [--as ADDRESS] [--raw] [--commands] HEIGHT HOLD_SECONDS IPS PORT "
                     "ITEM..."
                  << std::endl;
        return 2;
    }
    const auto height = static_cast<uint32_t>(std::stoul(argv[first]));
    const auto hold = std::chrono::seconds(std::stoul(argv[first + 1]));
    const auto port = static_cast<uint16_t>(std::stoi(argv[first + 3]));
    std::vector<Item> items;
    for (int i = first + 4; i < argc; ++i)
    {
        const std::string arg = argv[i];
        Item& item = items.emplace_back();
        if (arg.rfind("pause:", 0) == 0)
        {
            item.pause = std::chrono::milliseconds(std::stoul(arg.substr(6)));
            continue;
        }
        item.tx = arg.rfind("tx:", 0) == 0;
        const std::string bytes = ReadAll(item.tx ? arg.substr(3) : arg);
        if (!(item.tx ? item.txMsg.ParseFromString(bytes) : item.block.ParseFromString(bytes)))
        {
            std::cout << "badmessage " << arg << std::endl;
            return 1;
        }
    }

    const Account me = as.empty() ? Account() : Account(as);
    std::vector<int> fds;
    std::istringstream ips(argv[first + 2]);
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
    std::cout << "address " << me.GetBase58() << std::endl;
    std::cout << "registered " << fds.size() << std::endl;
    for (Item& item : items)
    {
        if (item.pause.count() > 0)
        {
            std::this_thread::sleep_for(item.pause);
            continue;
        }
        for (int fd : fds)
        {
            if (item.tx)
                Send(fd, item.txMsg, raw, net_com::kPriority_Chain);
            else
                Send(fd, item.block, raw);
        }
    }
    std::cout << "sent" << std::endl;
    if (!commands)
    {
        std::this_thread::sleep_for(hold);
        for (int fd : fds) close(fd);
        return 0;
    }

    std::map<int, std::string> pending;
    std::string line;
    std::string input;
    for (bool done = false; !done;)
    {
        pollfd in{0, POLLIN, 0};
        if (poll(&in, 1, 50) > 0)
        {
            char buf[4096];
            const ssize_t n = read(0, buf, sizeof(buf));
            if (n <= 0) done = true;
            if (n > 0) input.append(buf, static_cast<size_t>(n));
        }
        for (size_t end; (end = input.find('\n')) != std::string::npos;)
        {
            line = input.substr(0, end);
            input.erase(0, end + 1);
            std::istringstream words(line);
            std::string verb, file;
            words >> verb >> file;
            if (verb == "quit")
            {
                done = true;
                break;
            }
            bool ok = false;
            if (verb == "send")
            {
                BuildBlockBroadcastMsg msg;
                ok = msg.ParseFromString(ReadAll(file));
                for (int fd : fds) ok = ok && Send(fd, msg, raw);
            }
            else if (verb == "propose")
            {
                BlockMsg msg;
                ok = msg.ParseFromString(ReadAll(file));
                for (int fd : fds) ok = ok && Send(fd, msg, raw);
            }
            else if (verb == "tx")
            {
                TxMsgReq msg;
                ok = msg.ParseFromString(ReadAll(file));
                for (int fd : fds) ok = ok && Send(fd, msg, raw, net_com::kPriority_Chain);
            }
            std::cout << (ok ? "sent " : "failed ") << file << std::endl;
        }
        Drain(fds, pending);
    }
    for (int fd : fds) close(fd);
    return 0;
}
