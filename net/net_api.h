// The node's peer-to-peer network: start-up entry.
#pragma once

#include <string>

namespace net_com {

// Starts the network as the last step of start-up; false ends the start.
bool net_init();

// The first IPv4 address of a local interface in a private range
// (10/8, 172.16/12, 192.168/16), or an empty text.
std::string DetectPrivateIPv4();

}  // namespace net_com
