#include "net/net_api.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <csignal>
#include <iostream>

#include "common/config.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "utils/account_manager.h"

namespace net_com {

std::string DetectPrivateIPv4() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* it = list; it != nullptr && found.empty(); it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        const bool is_private = (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) ||
                                (a >> 16) == ((192u << 8) | 168);
        if (!is_private) continue;
        char buf[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, buf, sizeof(buf));
        found = buf;
    }
    freeifaddrs(list);
    return found;
}

bool net_init() {
    signal(SIGPIPE, SIG_IGN);
    auto config = MagicSingleton<Config>::GetInstance();
    std::string own_ip = config->GetIP();
    if (own_ip.empty()) {
        own_ip = DetectPrivateIPv4();
        if (own_ip.empty()) {
            DEBUGLOG("Failed to obtain the local Intranet IP address.");
            std::cerr << "network: config.json leaves \"ip\" empty and no local interface has a "
                         "private IPv4 address"
                      << std::endl;
            return false;
        }
        // Not fatal: the node runs on with the detected address, which is
        // only detected again at the next start.
        if (const int ret = config->SetIP(own_ip); ret != 0) {
            WARNLOG("cannot write the detected address {} into config.json (SetIP {})", own_ip, ret);
        }
    }
    if (own_ip.empty()) {
        DEBUGLOG("IP address is empty.");
        std::cerr << "network: the node's own IPv4 address is empty" << std::endl;
        return false;
    }
    // The own node record is built from the default account.
    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account) != 0) {
        std::cerr << "network: no default account to build the node's record from" << std::endl;
        return false;
    }
    return true;
}

}  // namespace net_com
