/*
 * Converts IPv4 addresses between text and number, classifies them by pattern, and reads the
 * endpoints of connected sockets. The checks build on each other: the private-range test first
 * demands a canonical address, and the numeric overload and the interface scan both go through it.
 * The socket getters share one helper and turn its failure into 0.
 */
#include "net/ip_port.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

#include "include/logging.h"

uint32_t IpPort::ipnum(const char* sz_ip) { return inet_addr(sz_ip); }

uint32_t IpPort::ipnum(const std::string& sz_ip) { return inet_addr(sz_ip.c_str()); }

const char* IpPort::ipsz(uint32_t u32_ip) {
    in_addr addr{};
    addr.s_addr = u32_ip;
    return inet_ntoa(addr);
}

bool IpPort::is_valid_ip(const std::string& str_ip) {
    static const std::regex pattern(
        "^(1\\d{2}|2[0-4]\\d|25[0-5]|[1-9]\\d|[1-9])\\."
        "(1\\d{2}|2[0-4]\\d|25[0-5]|[1-9]\\d|\\d)\\."
        "(1\\d{2}|2[0-4]\\d|25[0-5]|[1-9]\\d|\\d)\\."
        "(1\\d{2}|2[0-4]\\d|25[0-5]|[1-9]\\d|\\d)$");
    return std::regex_match(str_ip, pattern);
}

bool IpPort::is_local_ip(const std::string& str_ip) {
    if (!is_valid_ip(str_ip)) return false;
    static const std::regex pattern(
        "^127\\.0\\.0\\.1$"
        "|^10(\\.\\d{1,3}){3}$"
        "|^172\\.(1[6-9]|2\\d|3[01])(\\.\\d{1,3}){2}$"
        "|^192\\.168(\\.\\d{1,3}){2}$");
    return std::regex_match(str_ip, pattern);
}

bool IpPort::is_local_ip(uint32_t u32_ip) { return is_local_ip(std::string(ipsz(u32_ip))); }

bool IpPort::get_localhost_ip(std::string& localhost_ip) {
    ifaddrs* list = nullptr;
    // After a failure the list is not to be relied on; null skips both the loop and the free.
    if (getifaddrs(&list) != 0) list = nullptr;
    bool found = false;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // An interface may carry no address, and the cast below holds only for AF_INET.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof(text));
        INFOLOG("Get local ip");
        INFOLOG("==========={}==============", text);
        const uint32_t num = ipnum(text);
        if (num != ipnum("127.0.0.1") && num != 0xFFFFFFFFu && is_local_ip(std::string(text))) {
            INFOLOG("==========={}==============", text);
            INFOLOG("Belong local IP");
            localhost_ip = text;
            found = true;
            break;
        }
    }
    if (list != nullptr) freeifaddrs(list);
    return found;
}

bool IpPort::isLAN(const std::string&) { return false; }

namespace {

// The peer's (or with `own`, the socket's own) IPv4 address; false when
// the call fails.
bool SocketAddress(int fd, bool own, sockaddr_in& sa) {
    // In and out: must hold the buffer's size before the call.
    socklen_t len = sizeof(sa);
    auto* addr = reinterpret_cast<sockaddr*>(&sa);
    return (own ? getsockname(fd, addr, &len) : getpeername(fd, addr, &len)) == 0;
}

}  // namespace

uint32_t IpPort::get_peer_nip(int sockconn) {
    sockaddr_in sa{};
    // Stays in network order, unlike the ports, which ntohs converts.
    if (SocketAddress(sockconn, false, sa)) return sa.sin_addr.s_addr;
    DEBUGLOG("get_peer_nip getpeername fail.");
    return 0;
}

uint16_t IpPort::get_peer_port(int sockconn) {
    sockaddr_in sa{};
    if (SocketAddress(sockconn, false, sa)) return ntohs(sa.sin_port);
    DEBUGLOG("get_peer_port getpeername fail.");
    return 0;
}

uint16_t IpPort::get_connect_port(int confd) {
    sockaddr_in sa{};
    if (SocketAddress(confd, true, sa)) return ntohs(sa.sin_port);
    DEBUGLOG("get_connect_port getsockname fail.");
    return 0;
}
