/*
 * Builds the four status pages in two layers: text functions that format the blocks or copies
 * handed to them, and routes that gather those from the node's singletons. The info and pub pages
 * share the balance and peer blocks, and the ip and normal pages share the copied tallies. Queues,
 * counters, balances and peers are read one after another, so a page is not a snapshot of a single
 * moment. The counter map is locked only while it is copied, and the formatting then works on the
 * copy.
 */
#include "api/node_status.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net/dispatcher.h"
#include "net/global.h"
#include "utils/clock/time_util.h"

#include "ca/flow/tx_flow.h"
#include "net/peer_node.h"
#include "utils/accounts/account_manager.h"
#include "net/ip_port.h"
#include "net/unregister_node.h"

std::string QueueCountText() {
    std::ostringstream text;
    text << "queue_read:" << global::queue_read.size() << "\n"
         << "queue_work:" << global::queue_work.size() << "\n"
         << "queue_write:" << global::queue_write.size() << "\n";
    return text.str();
}

std::string MegabytesText(uint64_t bytes) {
    std::ostringstream text;
    // Three significant digits also mean scientific notation from about a thousand upward:
    // 1073741824 bytes is 1024 MiB and prints as "1.02e+03".
    text.precision(3);
    text << static_cast<double>(bytes) / 1024 / 1024;
    return text.str();
}

std::string ReceivedMessagesText(const std::map<std::string, std::pair<uint32_t, uint64_t>>& counts) {
    const std::string rule(42, '-');
    std::string text = rule + "\n";
    uint64_t messages = 0, bytes = 0;
    for (const auto& [type, entry] : counts) {
        text += type + ": " + std::to_string(entry.first) + " size: " + MegabytesText(entry.second) + " MB\n";
        // The sums are 64 bits wide, so adding many 32-bit counts does not wrap. The total is
        // formatted from the byte sum, so it can differ slightly from adding up the rounded lines.
        messages += entry.first;
        bytes += entry.second;
    }
    text += rule + "\n";
    text += "Count: " + std::to_string(messages) + "   Total: " + MegabytesText(bytes) + " MB\n\n\n";
    return text;
}

std::optional<std::string> ProcessCommandLine(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(255, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer makes the read fail after delivering its bytes, so gcount,
    // not the stream state, tells how much is valid. The bytes "zav", NUL, "-m", NUL become "zav
    // -m " with a trailing blank.
    text.resize(static_cast<size_t>(in.gcount()));
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text.substr(0, text.find('\n'));
}

std::string InfoText(const std::string& balance_block, const std::string& peer_block) {
    return "queue:\n" + QueueCountText() + "\n\n" + balance_block + "\n\n" + peer_block + "\n\n";
}

std::string PubText(const std::string& balance_block, const std::string& peer_block,
                    const std::string& cmdline_path) {
    std::ostringstream text;
    // A command line that cannot be read only costs the page its heading; the rest is still built.
    if (const auto cmdline = ProcessCommandLine(cmdline_path)) {
        text << "file_name:" << *cmdline << "\n" << std::string(34, '=') << "\n";
    } else {
        DEBUGLOG("Failed to obtain main information ");
    }
    MagicSingleton<ProtobufDispatcher>::GetInstance()->task_info(text);
    text << QueueCountText() << "\n\n";
    std::map<std::string, std::pair<uint32_t, uint64_t>> counts;
    {
        // The lock ends with this block, before the text is put together, so threads updating the
        // counters wait only for the copy.
        std::lock_guard<std::mutex> lock(global::g_mutex_req_cnt_map);
        counts = global::reqCntMap;
    }
    text << ReceivedMessagesText(counts) << balance_block << "\n\n" << peer_block;
    return text.str();
}

// Counts 10, 10, 10, 1, 8, 8, 9, 9 have mode 10 and the rest 1, 8, 8, 9, 9. Positions 1 and 3 give
// Q1 = 8 and Q3 = 9, so the limit is 8 - 1.5 = 6.5, cut to 6, and the node named once falls below
// it.
int64_t NormalLowerLimit(const std::vector<int>& counts) {
    // Needed before the mode is set: reading the first entry of an empty frequency map would be
    // undefined.
    if (counts.empty()) return 0;
    std::map<int, size_t> frequency;
    for (const int c : counts) ++frequency[c];
    int mode = frequency.begin()->first;
    size_t best = 0;
    for (const auto& [value, times] : frequency) {
        // Ascending values: a tie keeps the smaller one.
        if (times > best) {
            best = times;
            mode = value;
        }
    }
    std::vector<int> rest;
    for (const int c : counts) {
        if (c != mode) rest.push_back(c);
    }
    // With too few other counts for quartiles, the mode itself is the limit: 5, 5, 3 gives 5, so
    // the 3 falls below it. From three values on, both positions below are less than the size.
    if (rest.size() < 3) return mode;
    std::sort(rest.begin(), rest.end());
    const auto n = static_cast<double>(rest.size());
    const double q1 = rest[static_cast<size_t>(n * 0.25)];
    const double q3 = rest[static_cast<size_t>(n * 0.75)];
    return static_cast<int64_t>(q1 - 1.5 * (q3 - q1));
}

namespace {

const std::string kExchangeRule(85, '-');

std::string ExchangeHead(uint64_t time) {
    return kExchangeRule + "\n" + MagicSingleton<TimeUtil>::GetInstance()->formatUTCTimestamp(time) + "\n";
}

std::string NodeLine(const TalliedNode& node) {
    return "IP: " + node.ip + "  Count: " + std::to_string(node.count) + "\n";
}

}  // namespace

std::string IpTallyText(const NodeTallies& tallies) {
    std::string text = "size: " + std::to_string(tallies.size()) + "\n";
    for (const auto& [time, nodes] : tallies) {
        text += ExchangeHead(time);
        for (const auto& node : nodes) text += NodeLine(node);
    }
    return text;
}

// The limit is worked out afresh for each exchange, so counts of one exchange do not affect
// another. It bounds from below only: a node with an unusually high count stays in the list.
std::string NormalTallyText(const NodeTallies& tallies) {
    std::string text = "Remove the IP address of the abnormal number of times : \n";
    for (const auto& [time, nodes] : tallies) {
        text += ExchangeHead(time);
        std::vector<int> counts;
        for (const auto& node : nodes) counts.push_back(node.count);
        const int64_t limit = NormalLowerLimit(counts);
        for (const auto& node : nodes) {
            if (node.count >= limit) text += NodeLine(node);
        }
    }
    return text;
}

namespace {

std::string BalanceBlock() {
    std::vector<std::string> addresses;
    MagicSingleton<AccountManager>::GetInstance()->GetAccountList(addresses);
    std::string text = "amount:\n";
    for (const auto& address : addresses) {
        // An unreadable balance shows what was summed before the failure.
        uint64_t balance = 0;
        (void)GetBalanceByUtxo(address, balance);
        text += address + ":" + std::to_string(balance) + "\n";
    }
    return text;
}

std::string PeerBlock() {
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    std::vector<Node> nodes = peers->get_nodelist(static_cast<NodeType>(0), false);
    // The size and the table come from the same local list, so a peer joining in between cannot
    // make them disagree.
    return "Public PeerNode size is: " + std::to_string(nodes.size()) + "\n" + peers->nodelist_info(nodes);
}

}  // namespace

void api_info(const HttpRequest&, HttpResponse& res) {
    res.set_content(InfoText(BalanceBlock(), PeerBlock()), "text/plain");
}

void api_pub(const HttpRequest&, HttpResponse& res) {
    // Both blocks are finished before PubText starts, so the queue and message counts are read
    // after the balances. C++ does not fix which of the two blocks is built first, so neither may
    // depend on the other.
    res.set_content(PubText(BalanceBlock(), PeerBlock()), "text/plain");
}

namespace {

NodeTallies CopyTallies() {
    std::map<uint64_t, std::map<Node, int, UnregisterNode::NodeCompare>> held;
    MagicSingleton<UnregisterNode>::GetInstance()->getIpMap(held);
    NodeTallies tallies;
    for (const auto& [time, nodes] : held) {
        // Indexing creates the entry even when the exchange has no nodes, so its time heading
        // still appears on the pages.
        auto& list = tallies[time];
        // The address is copied into a string of its own, so the tallies stay valid after the held
        // map is gone. The nodes keep the order of that map.
        for (const auto& [node, count] : nodes) list.push_back({std::string(IpPort::ipsz(node.public_ip)), count});
    }
    return tallies;
}

}  // namespace

void api_ip(const HttpRequest&, HttpResponse& res) {
    res.set_content(IpTallyText(CopyTallies()), "text/plain");
}

void api_normal(const HttpRequest&, HttpResponse& res) {
    res.set_content(NormalTallyText(CopyTallies()), "text/plain");
}
