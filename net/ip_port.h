// IpPort: IPv4 helpers of the network. Addresses in numeric form are the
// four octets in network byte order, as inet_addr gives them; ports are
// host-order numbers. Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <string>

class IpPort {
public:
    // inet_addr of the text: 4294967295 for a text that is no address.
    static uint32_t ipnum(const char* sz_ip);
    static uint32_t ipnum(const std::string& sz_ip);
    // inet_ntoa of the address: a per-thread buffer that the next call on
    // the same thread overwrites.
    static const char* ipsz(uint32_t u32_ip);

    // A whole dotted IPv4 text in canonical form (no leading zeros, first
    // octet 1 to 255).
    static bool is_valid_ip(const std::string& str_ip);
    // A valid address that is 127.0.0.1 or in 10/8, 172.16/12, 192.168/16.
    static bool is_local_ip(const std::string& str_ip);
    static bool is_local_ip(uint32_t u32_ip);
    // This machine's first private-range IPv4 interface address; false, the
    // output unchanged, when it has none.
    static bool get_localhost_ip(std::string& localhost_ip);
    // No address is treated as a LAN node.
    static bool isLAN(const std::string& ipString);

    // The connected peer's address and port, and the socket's own local
    // port; 0 on failure.
    static uint32_t get_peer_nip(int sockconn);
    static uint16_t get_peer_port(int sockconn);
    static uint16_t get_connect_port(int confd);
};
