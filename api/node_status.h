// The node status pages for an operator: "/info" (message queues, balances
// of the node's accounts, the peer table), "/pub" (the same with the
// process's command line, the worker pools and the received-message
// counters), "/ip" (the nodes the peers named in the last node-list
// exchange, with how many peers named each) and "/normal" (those of them
// whose count reaches the exchange's lower limit). Plain text; nothing
// changes. The page texts are built here from the parts the node supplies;
// the routes gather those parts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http_message.h"

#include "api/http_api.h"

// "/info" and "/pub": the node's own record, its peers and its counters.
void api_info(const HttpRequest& req, HttpResponse& res);
void api_pub(const HttpRequest& req, HttpResponse& res);

// "/ip" and "/normal": the tallies of the node-list exchanges.
void api_ip(const HttpRequest& req, HttpResponse& res);
void api_normal(const HttpRequest& req, HttpResponse& res);

// "queue_read:N", "queue_work:N", "queue_write:N", each on a line.
std::string QueueCountText();
// A byte total in MiB, three significant digits in the stream's default
// notation (1048576 gives "1", 1500000 "1.43").
std::string MegabytesText(uint64_t bytes);
// The received-message block of "/pub" from a copy of the counters.
std::string ReceivedMessagesText(const std::map<std::string, std::pair<uint32_t, uint64_t>>& counts);
// The process's command line: at most 255 bytes of the file, NULs as
// blanks, cut at the first line break; nothing when it does not open.
std::optional<std::string> ProcessCommandLine(const std::string& path = "/proc/self/cmdline");

// The pages around their balance block ("amount:" and one line per
// account) and peer block ("Public PeerNode size is: ..." and the peer
// frame).
std::string InfoText(const std::string& balance_block, const std::string& peer_block);
std::string PubText(const std::string& balance_block, const std::string& peer_block,
                    const std::string& cmdline_path = "/proc/self/cmdline");

// The lower limit of one exchange's counts: the mode (most frequent count,
// the smallest on a tie); with at least three counts other than the mode,
// Q1 - 1.5 x (Q3 - Q1) of those, cut toward zero (it may be negative).
int64_t NormalLowerLimit(const std::vector<int>& counts);

// One node of an exchange: its public address in dotted form and the
// number of peers that named it.
struct TalliedNode {
    std::string ip;
    int count = 0;
};
// Exchange time (UTC microseconds) to its nodes in ascending node id.
using NodeTallies = std::map<uint64_t, std::vector<TalliedNode>>;

std::string IpTallyText(const NodeTallies& tallies);
std::string NormalTallyText(const NodeTallies& tallies);
