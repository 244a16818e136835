/*
 * Finds peers by asking known nodes whom they know, and counts per node id how many peers report
 * it. The three passes share one shape: open a wait, send requests that carry its id, then block
 * until answers arrive or time runs out. Both node-list passes turn the answers into candidates
 * and votes and hand them to Register, which dials from several threads. The sync pass also stores
 * its counts under consensus_mutex_, and the consensus list is later worked out from them by
 * cutting off low outliers.
 */
#include "net/unregister_node.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <set>
#include <thread>

#include "common/config.h"
#include "net/global_data.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net.pb.h"
#include "net/global.h"
#include "net/handle_event.h"
#include "net/ip_port.h"
#include "net/net_api.h"
#include "net/socket_buf.h"
#include "proto/parsed_size.h"
#include "utils/clock/time_util.h"

namespace {

// A candidate: the own local address and the common port (what
// connect_node dials) with the listed node's public address.
Node CandidateBase() {
    const Node self = MagicSingleton<PeerNode>::GetInstance()->get_self_node();
    Node base;
    base.local_ip = self.local_ip;
    base.local_port = MagicSingleton<Config>::GetInstance()->GetServerPort();
    return base;
}

// Opens a wait for one answer from each address asked; false (logged) when
// none could be opened.
bool OpenWait(GlobalDataManager* registry, const std::set<std::string>& asked, std::string& id) {
    if (registry->CreateWait(UnregisterNode::kWaitSeconds, static_cast<uint32_t>(asked.size()), asked, id))
        return true;
    ERRORLOG("cannot open an answer wait");
    return false;
}

// Waits for a pass's answers, filed parsed by their handler: false (logged)
// when none came at all. The answers stay charged to their connections
// while `filed` holds them.
template <typename T>
bool AwaitAnswers(GlobalDataManager* registry, const std::string& id, size_t expected, const char* pass,
                  WaitAnswers& filed, std::vector<std::shared_ptr<const T>>& answers) {
    const bool all = registry->WaitData(id, filed);
    for (const auto& message : filed.messages) {
        // The cast shares ownership with `filed` and yields null for a message of another type,
        // which is left out.
        if (auto answer = std::dynamic_pointer_cast<const T>(message)) answers.push_back(std::move(answer));
    }
    // A complete wait returns true even when no message was of type T, so callers must cope with
    // an empty `answers`. A partial result is good enough to go on with.
    if (all || !answers.empty()) return true;
    ERRORLOG("wait {} time out send:{} recv:{}", pass, expected, answers.size());
    return false;
}

}  // namespace

bool UnregisterNode::StartRegisterNode(std::map<std::string, int>& server_list) {
    auto registry = GlobalDataManager::GetGlobalDataManager2();
    // One answer from each seed address asked (handleRegisterNodeAck files
    // it under the address it came from).
    std::set<std::string> asked;
    // Converting to a number and back gives each address the one spelling ipsz produces, and the
    // set folds repeated seeds into one expected answer.
    for (const auto& [address, port] : server_list) {
        if (address != global::local_ip) asked.insert(IpPort::ipsz(IpPort::ipnum(address)));
    }
    std::string msg_id;
    // The wait is opened before the first request leaves, because the requests carry its id and an
    // answer may come back at once.
    if (!OpenWait(registry, asked, msg_id)) return false;
    const Node base = CandidateBase();
    for (const auto& [address, port] : server_list) {
        Node seed = base;
        seed.public_ip = IpPort::ipnum(address);
        if (address == global::local_ip) continue;
        // A failed send does not end the pass. That seed stays among the addresses asked, and
        // AwaitAnswers lets the pass go on with whatever the others return.
        if (const int ret = net_com::SendRegisterNodeReq(seed, msg_id, true); ret != 0) {
            ERRORLOG("StartRegisterNode error ret : {}", ret);
        }
    }

    WaitAnswers filed;
    std::vector<std::shared_ptr<const RegisterNodeAck>> answers;
    if (!AwaitAnswers(registry, msg_id, asked.size(), "StartRegisterNode", filed, answers)) return false;

    const std::string self_id = MagicSingleton<PeerNode>::GetInstance()->get_self_id();
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    Candidates candidates;
    Votes votes;
    for (const auto& answer : answers) {
        const RegisterNodeAck& ack = *answer;
        uint32_t from_ip = ack.from_ip();
        uint32_t from_port = ack.from_port();
        size_t taken = 0;
        for (int i = 0; i < ack.nodes_size(); ++i) {
            const NodeInfo& entry = ack.nodes(i);
            if (entry.base58addr() == self_id) continue;
            // The first entry of a seed's answer describes the seed itself, so it is verified
            // against the connection it came over and never becomes a candidate. If that
            // connection is gone, only this entry is skipped and the rest of the list is still
            // read.
            if (i == 0) {
                if (!buffers->is_exists(from_ip, static_cast<uint16_t>(from_port))) continue;
                DEBUGLOG("handleRegisterNodeAck--TRUE from.ip: {}", std::string(IpPort::ipsz(from_ip)));
                if (const int ret = VerifyRegisterNode(entry, from_ip, from_port); ret < 0) {
                    DEBUGLOG("VerifyRegisterNode error ret:{}", ret);
                    MagicSingleton<PeerNode>::GetInstance()->disconnect_node(
                        from_ip, static_cast<uint16_t>(from_port), static_cast<int>(ack.fd()));
                }
                continue;
            }
            // The own id and the first entry are passed over before this count. The test reads the
            // value before the increment, so 256 entries are taken and the next one ends the loop.
            if (taken++ == kMaxNodesPerAnswer) break;
            Node candidate = base;
            candidate.public_ip = entry.public_ip();
            DEBUGLOG("Add NodeList--TRUE ip: {}", std::string(IpPort::ipsz(candidate.public_ip)));
            candidates.emplace(candidate.public_ip, candidate);
            ++votes[candidate.public_ip];
        }
    }
    // The answers' bytes go back to their connections before the dials.
    answers.clear();
    // Both containers own the same messages, so emptying `answers` alone would release nothing.
    filed = WaitAnswers();
    // The result is dropped on purpose of the return value's meaning: true says that a seed
    // answered, not that any of the candidates did.
    Register(candidates, votes);
    return true;
}

std::vector<uint32_t> UnregisterNode::DialOrder(const Candidates& node_map, const Votes& votes,
                                                const std::vector<Node>& peers) {
    std::vector<std::pair<size_t, uint32_t>> ranked;
    for (const auto& [ip, candidate] : node_map) {
        // One peer per IPv4 address: an address with a record is not dialled.
        const bool known = std::any_of(peers.begin(), peers.end(),
                                       [ip = ip](const Node& peer) { return peer.public_ip == ip; });
        if (known) continue;
        auto it = votes.find(ip);
        // An address without votes ranks as 0, so with the default empty votes the order is plain
        // address order. For addresses 10, 20 and 30 with votes 1, 3 and 1 the result is 20, 10,
        // 30.
        ranked.emplace_back(it == votes.end() ? 0 : it->second, ip);
    }
    // Most reported first (address order among equals): one peer's list
    // cannot take every dial of a pass.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // Of 40 ranked candidates the last 8 are dropped here and not kept anywhere, so they are
    // dialled only if a later pass reports them again.
    if (ranked.size() > kMaxDialsPerPass) ranked.resize(kMaxDialsPerPass);
    std::vector<uint32_t> order;
    for (const auto& entry : ranked) order.push_back(entry.second);
    return order;
}

bool UnregisterNode::Register(Candidates node_map, const Votes& votes) {
    auto registry = GlobalDataManager::GetGlobalDataManager2();
    // The peer table is read once, before dialling. The same list then decides the addresses
    // asked, the threads started and the requests sent, so these cannot drift apart.
    const std::vector<uint32_t> dial = DialOrder(node_map, votes, MagicSingleton<PeerNode>::GetInstance()->get_nodelist());
    std::set<std::string> asked;
    for (const uint32_t ip : dial) asked.insert(IpPort::ipsz(ip));
    std::string msg_id;
    if (!OpenWait(registry, asked, msg_id)) return false;
    // Dialled in parallel with a short wait each: a pass lasts about
    // kMaxDialsPerPass / kDialThreads connect waits at most.
    std::atomic<size_t> next{0};
    auto dialer = [&] {
        // The atomic increment gives each index to exactly one thread, so no address is dialled
        // twice. A thread that draws an index past the end stops.
        for (size_t i = next++; i < dial.size(); i = next++) {
            // The threads only read the map, which needs no lock, and `dial` was built from its
            // keys, so at() cannot throw here. An exception leaving a thread would end the
            // process.
            Node candidate = node_map.at(dial[i]);
            if (const int ret = net_com::SendRegisterNodeReq(candidate, msg_id, false, kDialTimeoutMs); ret != 0) {
                ERRORLOG("SendRegisterNodeReq fail ret = {}", ret);
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::min(dial.size(), kDialThreads); ++i) threads.emplace_back(dialer);
    // The threads use this function's locals by reference, so all must finish before it goes on or
    // returns. Destroying a thread that was not joined would also terminate the process.
    for (auto& t : threads) t.join();

    WaitAnswers filed;
    std::vector<std::shared_ptr<const RegisterNodeAck>> answers;
    if (!AwaitAnswers(registry, msg_id, dial.size(), "Register", filed, answers)) return false;
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    for (const auto& answer : answers) {
        const RegisterNodeAck& ack = *answer;
        uint32_t from_ip = ack.from_ip();
        uint32_t from_port = ack.from_port();
        std::cout << "registerNodeAck.nodes_size(): " << ack.nodes_size() << std::endl;
        // A dialled peer is expected to answer with its own entry alone, unlike a seed, whose list
        // follows its entry. An answer with none or several is ignored, as is one whose connection
        // has gone.
        if (ack.nodes_size() != 1 || !buffers->is_exists(from_ip, static_cast<uint16_t>(from_port))) continue;
        DEBUGLOG("handleRegisterNodeAck--FALSE from.ip: {}", std::string(IpPort::ipsz(from_ip)));
        if (const int ret = VerifyRegisterNode(ack.nodes(0), from_ip, from_port); ret < 0) {
            DEBUGLOG("VerifyRegisterNode error ret:{}", ret);
        }
    }
    return true;
}

bool UnregisterNode::StartSyncNode() {
    auto peer_table = MagicSingleton<PeerNode>::GetInstance();
    const std::vector<Node> peers = peer_table->get_nodelist();
    auto registry = GlobalDataManager::GetGlobalDataManager3();
    // One voice per remote address: the wait takes one answer from each
    // address asked (handleSyncNodeAck files it under its address).
    std::set<std::string> asked;
    for (const Node& peer : peers) asked.insert(IpPort::ipsz(peer.public_ip));
    std::string msg_id;
    if (!registry->CreateWait(kWaitSeconds, static_cast<uint32_t>(asked.size()), asked, msg_id)) {
        ERRORLOG("cannot open an answer wait");
        return false;
    }
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    for (const Node& peer : peers) {
        // A peer without a live connection gets no request but remains among the addresses asked,
        // so the pass then relies on the partial answers that AwaitAnswers accepts.
        if (buffers->is_exists(peer.public_ip, static_cast<uint16_t>(peer.public_port))) {
            net_com::SendSyncNodeReq(peer, msg_id);
        } else {
            DEBUGLOG("SendSyncNodeReq error id:{} ip:{} port:{}", peer.base58address,
                     std::string(IpPort::ipsz(peer.public_ip)), peer.public_port);
        }
    }

    WaitAnswers filed;
    std::vector<std::shared_ptr<const SyncNodeAck>> answers;
    // Leaving here keeps the stored tallies untouched, so a pass nobody answers does not wipe out
    // the previous consensus list.
    if (!AwaitAnswers(registry, msg_id, peers.size(), "StartSyncNode", filed, answers)) return false;
    Candidates candidates;
    Votes votes;
    Tally tally = TallyAnswers(answers, peer_table->get_self_id(), CandidateBase(), candidates, &votes);
    // The answers' bytes go back to their connections before the dials.
    answers.clear();
    filed = WaitAnswers();
    // The new tally goes in before the old one is dropped. Readers use the oldest, so between the
    // two steps they still get the previous tally rather than nothing, and afterwards the new one.
    AddConsensusNode(std::move(tally));
    bool two_held = false;
    {
        // The lock covers only the size check. ClearConsensusNodeList takes the same mutex
        // exclusively, and calling it with this lock held would deadlock.
        std::shared_lock<std::shared_mutex> lock(consensus_mutex_);
        two_held = consensus_tallies_.size() >= 2;
    }
    if (two_held) ClearConsensusNodeList();
    Register(candidates, votes);
    return true;
}

NodeInfo UnregisterNode::LargestEntry() {
    NodeInfo entry;
    entry.set_sign(std::string(64, 's'));
    entry.set_identity(std::string(64, 'k'));
    entry.set_base58addr(std::string(35, 'a'));
    entry.set_public_base58addr(std::string(35, 'a'));
    entry.set_name(std::string(45, 'n'));
    entry.set_logo(std::string(512, 'l'));
    entry.set_listen_ip(UINT32_MAX);
    entry.set_listen_port(UINT32_MAX);
    entry.set_public_ip(UINT32_MAX);
    entry.set_public_port(UINT32_MAX);
    entry.set_height(UINT32_MAX);
    entry.set_time_stamp(UINT64_MAX);
    // The version takes what is left (behind its tag and length).
    entry.set_version(std::string(kMaxNodeEntryBytes - entry.ByteSizeLong() - 3, 'v'));
    return entry;
}

uint64_t UnregisterNode::MaxNodeListParsed() {
    // The estimate of the largest registration answer an honest node sends
    // (a node list holds one entry fewer, and fewer fields in each).
    static const uint64_t cap = [] {
        // Runs once, on the first call, and the result is kept for the life of the process. This
        // includes the 0 returned when the estimate fails.
        RegisterNodeAck ack;
        const NodeInfo entry = LargestEntry();
        // The bound is inclusive, which gives 257 entries: a full list of 256 plus the answering
        // node's own.
        for (size_t i = 0; i <= kMaxNodesPerAnswer; ++i) *ack.add_nodes() = entry;
        ack.set_msg_id(std::string(64, 'f'));
        ack.set_from_ip(UINT32_MAX);
        ack.set_from_port(UINT32_MAX);
        ack.set_fd(UINT32_MAX);
        uint64_t estimate = 0;
        if (!parsed_size::Estimate(RegisterNodeAck::descriptor(), ack.SerializeAsString(), estimate)) return uint64_t{0};
        return estimate;
    }();
    return cap;
}

// Counts reporters per node id. If peer A lists X twice and peer B lists X once, X ends at 2,
// because the repeat inside A's answer is skipped.
UnregisterNode::Tally UnregisterNode::TallyAnswers(const std::vector<std::shared_ptr<const SyncNodeAck>>& answers,
                                                   const std::string& self_id, const Node& base,
                                                   Candidates& candidates, Votes* votes) {
    Tally tally;
    std::set<std::string> answered;
    for (const auto& answer : answers) {
        if (!answer) continue;
        const SyncNodeAck& ack = *answer;
        // ids names the peer whose connection carried the answer: a peer
        // that answers twice is heard once.
        if (!answered.insert(ack.ids()).second) continue;
        std::set<std::string> reported;
        for (const NodeInfo& entry : ack.nodes()) {
            if (entry.base58addr() == self_id) continue;
            if (!reported.insert(entry.base58addr()).second) continue;
            // The id is already inserted at this point, so the 257th distinct id ends the answer.
            // Repeated ids and the own id do not use up the allowance.
            if (reported.size() > kMaxNodesPerAnswer) break;
            Node candidate = base;
            candidate.base58address = entry.base58addr();
            candidate.public_ip = entry.public_ip();
            candidate.height = entry.height();
            candidate.time_stamp = entry.time_stamp();
            // Candidates are keyed by address and the tally by id, so two ids behind one address
            // are counted separately but give a single address to dial.
            candidates.emplace(candidate.public_ip, candidate);
            if (votes != nullptr) ++(*votes)[candidate.public_ip];
            // A node already in the tally keeps the address, height and time of its first report,
            // and only its count rises.
            ++tally.emplace(candidate, 0).first->second;
        }
    }
    return tally;
}

void UnregisterNode::AddConsensusNode(Tally tally) {
    const uint64_t now = MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp();
    std::unique_lock<std::shared_mutex> lock(consensus_mutex_);
    // Keys are storage times, so begin() is the oldest tally. Dropping, forgetting and reading the
    // consensus nodes all rely on that order.
    consensus_tallies_[now] = std::move(tally);
}

void UnregisterNode::ClearConsensusNodeList() {
    std::unique_lock<std::shared_mutex> lock(consensus_mutex_);
    if (!consensus_tallies_.empty()) consensus_tallies_.erase(consensus_tallies_.begin());
}

void UnregisterNode::deleteConsensusNode(const std::string& base58addr) {
    std::unique_lock<std::shared_mutex> lock(consensus_mutex_);
    if (consensus_tallies_.empty() || consensus_tallies_.begin()->second.empty()) {
        // Every peer that goes before the first tally lands here: routine.
        DEBUGLOG("consensus_node_list is empty");
        return;
    }
    for (auto& [time, tally] : consensus_tallies_) {
        // The map compares ids only, so a Node built from nothing but the id finds the entry.
        if (tally.erase(Node(base58addr)) != 0) return;
    }
}

std::vector<Node> UnregisterNode::GetConsensusNodeList() {
    Tally tally;
    {
        std::shared_lock<std::shared_mutex> lock(consensus_mutex_);
        if (consensus_tallies_.empty()) return {};
        // Working on a copy lets the lock go before the peer table is asked for heights below, as
        // the lock order requires.
        tally = consensus_tallies_.begin()->second;
    }
    if (tally.empty()) return {};

    std::vector<uint64_t> counts;
    std::map<uint64_t, size_t> frequency;
    for (const auto& [node, count] : tally) {
        counts.push_back(static_cast<uint64_t>(count));
        ++frequency[static_cast<uint64_t>(count)];
    }
    // Ascending counts: a tie keeps the smaller one.
    uint64_t mode = 0;
    size_t mode_nodes = 0;
    for (const auto& [count, nodes] : frequency) {
        if (nodes > mode_nodes) {
            mode = count;
            mode_nodes = nodes;
        }
    }
    DEBUGLOG("GetConsensusNodeList : max_cnt = {} , item->second.size = {}, max_elem = {}", mode_nodes,
             tally.size(), mode);
    // The most common count is taken out so that the quartiles describe the spread of the
    // remaining counts.
    counts.erase(std::remove(counts.begin(), counts.end(), mode), counts.end());

    std::vector<Node> result;
    // One count or none is left, too few for quartiles, so only nodes with the common count stay.
    // Counts 5, 5 and 7 keep the two nodes with 5.
    if (counts.size() <= 1) {
        for (const auto& [node, count] : tally)
            if (static_cast<uint64_t>(count) == mode) result.push_back(node);
    } else {
        const double n = static_cast<double>(counts.size());
        const auto q = static_cast<size_t>(n * 0.25);
        const auto t = static_cast<size_t>(n * 0.75);
        std::sort(counts.begin(), counts.end());
        const double q1 = static_cast<double>(counts[q]);
        const double q3 = static_cast<double>(counts[t]);
        // Lower outlier limit: the first quartile less 1.5 times the quartile range, cut to a
        // whole number. Counts 3, 8, 9, 9, 10, 10, 10 have the mode 10, leaving 3, 8, 9, 9. The
        // indexes are 1 and 3, the quartiles 8 and 9, and 6.5 becomes 6, so only the node with 3
        // falls out.
        auto fence = static_cast<int64_t>(q1 - (q3 - q1) * 1.5);
        // The most common count must never be cut off. With counts 1, 1, 1, 8, 9 the limit comes
        // to 6 and is lowered to 1, which keeps all five nodes.
        if (static_cast<int64_t>(mode) < fence) {
            DEBUGLOG("Modify the value of the number of exceptions : {} , slower_limit_value: {}", mode, fence);
            fence = static_cast<int64_t>(mode);
        }
        if (fence < 0) return {};
        for (const auto& [node, count] : tally) {
            if (count >= fence) {
                result.push_back(node);
            } else {
                DEBUGLOG("slower_limit_value : {}, iter->second", fence);
            }
        }
    }

    // Heights move on after the tally; the peer table knows the latest.
    std::map<std::string, uint32_t> heights;
    for (const Node& peer : MagicSingleton<PeerNode>::GetInstance()->get_nodelist())
        heights[peer.base58address] = peer.height;
    for (Node& node : result) {
        // A node without a record in the peer table keeps the height from its first report.
        if (auto it = heights.find(node.base58address); it != heights.end()) node.height = it->second;
    }
    return result;
}

void UnregisterNode::getIpMap(std::map<uint64_t, Tally>& out) {
    std::shared_lock<std::shared_mutex> lock(consensus_mutex_);
    // Replaces whatever `out` held. The caller gets its own copy and can read it without the lock.
    out = consensus_tallies_;
}
