/*
 * Starts the node's networking and gives the rest of the program its calls for sending messages
 * and asking about peers. net_init comes first: it registers the handlers, fills the own record
 * and starts the threads the other functions depend on. A send frames a message and passes the
 * bytes to queue_send with the target's address, port and socket, without learning whether they
 * arrive. A timer runs DealHeart to ping peers and delete silent ones, while broadcasts travel
 * inside a BroadcastMsgReq that the receiver unwraps and dispatches. Peer queries work on copies
 * of the table, so an answer may be outdated once returned.
 */
#include "net/net_api.h"

#include <csignal>
#include <cstring>
#include <iostream>

#include "common/config.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net/dispatcher.h"
#include "net/envelope.h"
#include "net/epoll_mode.h"
#include "net/global.h"
#include "net/handle_event.h"
#include "net/ip_port.h"
#include "net/net_tcp.h"
#include "net/socket_buf.h"
#include "net/work_thread.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/clock/time_util.h"

namespace net_com {

// Looks the connection up by port and address, not by socket; an empty id means no peer has been
// authenticated on it.
bool connection_registered(const msg_data& data) {
    const uint64_t key = net_data::pack_port_and_ip(data.port, data.ip);
    return !MagicSingleton<BufferCrol>::GetInstance()->get_authenticated_id(key).empty();
}

// The order matters: handlers and the own record must be in place before the threads start,
// because a frame may be dispatched as soon as they run. Each false return ends the start-up at
// that step, and steps already done are not undone here.
bool net_init() {
    struct sigaction action {};
    action.sa_handler = handle_pipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGPIPE, &action, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    // Threads created later inherit this mask, so it has to be set before the workers and the
    // epoll thread start.
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    // With the signal ignored, writing to a connection the peer has closed fails with EPIPE
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
    dispatcher->registerAll();
    // Gives the dispatcher its test for registered connections before the first frame can come in.
    dispatcher->set_registration_check(connection_registered);

    auto config = MagicSingleton<Config>::GetInstance();
    std::string own_ip = config->GetIP();
    // A configured address is used as it stands; detection runs only when the setting is empty.
    if (own_ip.empty()) {
        if (!IpPort::get_localhost_ip(own_ip)) {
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
    global::local_ip = own_ip;
    if (global::local_ip.empty()) {
        DEBUGLOG("IP address is empty.");
        std::cerr << "network: the node's own IPv4 address is empty" << std::endl;
        return false;
    }
    INFOLOG("The Intranet ip is not empty");

    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account) != 0) {
        std::cerr << "network: no default account to build the node's record from" << std::endl;
        return false;
    }

    auto peers = MagicSingleton<PeerNode>::GetInstance();
    // The id and public key come from the default account, and SendRegisterNodeReq later refuses
    // to run when this id is not a valid address.
    peers->set_self_id(account.GetBase58());
    peers->set_self_identity(account.GetPubStr());
    peers->set_self_height();
    const uint32_t ip = IpPort::ipnum(global::local_ip);
    // Both address setters start with the same value, as do both port setters below.
    peers->set_self_ip_l(ip);
    peers->set_self_ip_p(ip);
    const auto port = static_cast<uint16_t>(config->GetServerPort());
    peers->set_self_port_l(port);
    peers->set_self_port_p(port);
    Config::Info info;
    config->GetInfo(info);
    peers->set_self_name(info.name);
    peers->set_self_logo(info.logo);
    peers->set_self_ver(global::kVersion);

    MagicSingleton<WorkThreads>::GetInstance()->start();
    auto epoll = MagicSingleton<EpollMode>::GetInstance();
    epoll->start();
    // Waits for the outcome of opening the listening socket, so that a port failure ends the
    // start-up here.
    if (!epoll->wait_listen()) {
        // A node that cannot accept connections must not run deaf.
        // One line, like the HTTP port's: the port, the key that sets it and
        // the system's reason (a port another node holds is "Address
        // already in use").
        const int err = epoll->listen_error();
        std::cerr << "network: cannot listen on port " << port << " (\"server_port\" in config.json)"
                  << (err != 0 ? std::string(": ") + strerror(err) : std::string()) << std::endl;
        return false;
    }
    // The peer threads and the heartbeat start only once the node can accept connections.
    peers->nodelist_refresh_thread_init();
    peers->nodelist_switch_thread();
    global::heart_timer.AsyncLoop(global::heart_period_ms(), DealHeart);
    return true;
}

// Builds and signs the whole request before connecting, so a bad id or a failed signature opens no
// connection. A result of 0 means the request was queued, not that the peer accepted the
// registration.
int SendRegisterNodeReq(Node& dest, std::string& msg_id, bool is_get_nodelist, int connect_timeout_ms) {
    INFOLOG("SendRegisterNodeReq");
    RegisterNodeReq req;
    req.set_is_get_nodelist(is_get_nodelist);
    req.set_msg_id(msg_id);
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    const Node self = peers->get_self_node();
    if (dest.fd > 0) return -1;
    if (!CheckBase58Addr(self.base58address, Base58Ver::kBase58Ver_Normal)) {
        ERRORLOG(" SendRegisterNodeReq selfNode.base58address {} error", self.base58address);
        return -3;
    }
    NodeInfo* mynode = req.mutable_mynode();
    mynode->set_base58addr(self.base58address);
    mynode->set_name(self.name);
    mynode->set_listen_ip(self.local_ip);
    mynode->set_logo(self.logo);
    mynode->set_listen_port(self.local_port);
    mynode->set_time_stamp(MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp());
    mynode->set_height(peers->get_self_chain_height_newest());
    mynode->set_version(global::kVersion);
    std::string identity, sign;
    // Moves SignOwnId's codes into this function's range: -1, -2 and -3 become -4, -5 and -6.
    if (const int ret = SignOwnId(self.base58address, identity, sign); ret != 0) return -3 + ret;
    mynode->set_identity(identity);
    mynode->set_sign(sign);
    // Must come before the send: bytes for an address without a connection are dropped at the send
    // cache.
    if (peers->connect_node(dest, connect_timeout_ms) != 0) {
        ERRORLOG(" connect_node error ip:{}", std::string(IpPort::ipsz(dest.public_ip)));
        return -7;
    }
    send_message(dest, req, kCompress_True, kEncrypt_False, kPriority_Control);
    return 0;
}

int SendSyncNodeReq(const Node& dest, std::string& msg_id) {
    DEBUGLOG("SendSyncNodeReq from.ip:{}", std::string(IpPort::ipsz(dest.public_ip)));
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    const Node self = peers->get_self_node();
    // With no peers in the table nothing is sent, and the caller sees 0 instead of 1.
    if (peers->get_nodelist_size() == 0) return 0;
    SyncNodeReq req;
    req.set_ids(self.base58address);
    req.set_msg_id(msg_id);
    return send_message(dest, req, kCompress_True, kEncrypt_False, kPriority_Control) ? 1 : 0;
}

// A peer whose counter stands at 3 is pinged at 2 and at 1 and deleted on the third pass, unless
// the counter is raised in between. The loop walks a copy of the table, so deleting a record does
// not disturb it.
void DealHeart() {
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    const std::string self_id = peers->get_self_id();
    for (const Node& node : peers->get_nodelist(kNodeTypeAll, false)) {
        // The own id is skipped, so this node neither pings nor deletes itself.
        if (node.base58address == self_id) continue;
        // A peer whose frame waits here for room, or is being read in its
        // turn, is silent by this node's doing: its pongs wait behind that
        // frame. Its probes wait too, until its frame is in.
        if (auto buf = MagicSingleton<BufferCrol>::GetInstance()->get_socket_buf(node.public_ip,
                                                                                   static_cast<uint16_t>(node.public_port));
            buf && (buf->parked() || buf->reservation()))
            continue;
        int32_t left = 0;
        // The record may have gone since the list was copied; on false there is no count to act
        // on, so the peer is skipped.
        if (!peers->lower_heart_probes(node.base58address, left)) continue;
        if (left > 0) {
            SendPingReq(node);
        } else {
            DEBUGLOG("DealHeart delete node: {}", node.base58address);
            peers->delete_node(node.base58address);
        }
    }
}

bool SendPingReq(const Node& dest) {
    PingReq req;
    req.set_id(MagicSingleton<PeerNode>::GetInstance()->get_self_id());
    return send_message(dest, req, kCompress_True, kEncrypt_False, kPriority_Control);
}

bool SendPongReq(const Node& dest) {
    PongReq req;
    req.set_id(MagicSingleton<PeerNode>::GetInstance()->get_self_id());
    return send_message(dest, req, kCompress_True, kEncrypt_False, kPriority_Control);
}

// Expects a finished frame. The priority already sits in the frame's flag, so the parameter is not
// read.
bool send_one_message(const Node& to, const std::string& bytes, signed char /*priority*/) {
    // A record without a socket buffer drops the bytes here, by design: the
    // caller learns nothing of the connection.
    queue_send(to.public_ip, static_cast<uint16_t>(to.public_port), to.fd, bytes);
    return true;
}

bool send_one_message(const Node& to, const net_pack& pack) {
    // The low four bits of the flag hold the priority: a flag of 0x0F gives 15, kPriority_Control.
    return send_one_message(to, Pack::packag_to_str(pack), static_cast<signed char>(pack.flag & 0xF));
}

// Takes address, port and socket from the received message, so an answer can go out even when no
// peer record holds that connection.
bool send_one_message(const msg_data& to, const net_pack& pack) {
    queue_send(to.ip, to.port, to.fd, Pack::packag_to_str(pack));
    return true;
}

// The priority is stored in the wrapper because the outer frame goes out as kPriority_Low; the
// receiver uses the stored value when it dispatches the contents.
BroadcastMsgReq broadcast_wrapper(const std::string& envelope, Priority priority) {
    BroadcastMsgReq wrapper;
    const Node self = MagicSingleton<PeerNode>::GetInstance()->get_self_node();
    wrapper.mutable_from()->set_pub(self.pub);
    wrapper.mutable_from()->set_base58addr(self.base58address);
    wrapper.set_data(envelope);
    wrapper.set_priority(priority);
    return wrapper;
}

// Exactly a quarter still passes: 1 unconnected record of 4 gives 0.25 and is allowed, while 2 of
// 7 gives about 0.29 and is refused. The empty check also keeps the division below from having a
// zero divisor.
bool broadcast_allowed(const std::vector<Node>& peers) {
    INFOLOG("Total number of public nodelists: {}", peers.size());
    if (peers.empty()) {
        ERRORLOG("publicNodeList is empty!");
        return false;
    }
    size_t unconnected = 0;
    for (const Node& node : peers) {
        if (node.fd == -1) ++unconnected;
    }
    const double share = static_cast<double>(unconnected) / static_cast<double>(peers.size());
    if (share > 0.25) {
        ERRORLOG("Unconnected nodes are {},accounting for {}%", unconnected, 100.0 * share);
        return false;
    }
    INFOLOG("Verification passed, start broadcasting!");
    return true;
}

// The gate and the loop use the same copy of the table, so the peers counted are the peers sent
// to. True means the frames were handed over for sending.
bool broadcast_wrapped(BroadcastMsgReq& wrapper) {
    const std::vector<Node> peers = MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, false);
    if (!broadcast_allowed(peers)) return false;
    for (const Node& node : peers) {
        if (node.base58address == wrapper.from().base58addr()) continue;
        send_message(node, wrapper, kCompress_True, kEncrypt_False, kPriority_Low);
    }
    return true;
}

}  // namespace net_com

int handleBroadcastMsgReq(const std::shared_ptr<BroadcastMsgReq>& msg, const msg_data& from) {
    // A wrapper inside a wrapper would let one frame fan out again on the
    // receiver; broadcasts reach direct peers only. The carried envelope is
    // read in place here and decoded once, by the dispatcher, charged to
    // the connection it came in on.
    EnvelopeView inner;
    // Only a readable envelope of this type is refused here; one that does not scan goes on to the
    // dispatcher, whose code is then returned. The name compared is the message's short name,
    // without a package.
    if (ScanEnvelope(msg->data(), ProtobufDispatcher::kMaxInflatedSize, inner) == EnvelopeScan::ok &&
        inner.type == BroadcastMsgReq::descriptor()->name()) {
        ERRORLOG("nested BroadcastMsgReq refused");
        return ProtobufDispatcher::kNestedBroadcast;
    }
    // The copy keeps the sender's address, port and socket, so the contents are handled as coming
    // from the same connection; only the frame flag is replaced.
    msg_data copy = from;
    copy.frame.flag = ProtobufDispatcher::served_flag(msg->data(), static_cast<uint32_t>(msg->priority()));
    return MagicSingleton<ProtobufDispatcher>::GetInstance()->handle(copy, msg->data());
}

std::string net_get_self_node_id() { return MagicSingleton<PeerNode>::GetInstance()->get_self_id(); }

Node net_get_self_node() { return MagicSingleton<PeerNode>::GetInstance()->get_self_node(); }

std::vector<std::string> net_get_node_ids() {
    std::vector<std::string> ids;
    for (const auto& node : MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, false))
        ids.push_back(node.base58address);
    return ids;
}

// Returns a fraction from 0 to 1 despite the name: 3 open sockets among 4 records give 0.75.
double net_get_connected_percent() {
    const auto nodes = MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, false);
    if (nodes.empty()) return 0;
    size_t connected = 0;
    for (const auto& node : nodes)
        if (node.fd > 0) ++connected;
    return static_cast<double>(connected) / static_cast<double>(nodes.size());
}

std::vector<Node> net_get_public_node() {
    std::vector<Node> out;
    // The list is this call's own copy, so moving nodes out of it leaves the peer table intact.
    for (auto& node : MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypePublic, false))
        if (node.fd > 0) out.push_back(std::move(node));
    return out;
}

// Also returns public peers without an open socket, which net_get_public_node leaves out.
std::vector<Node> net_get_all_public_node() {
    return MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypePublic, false);
}

// Key and value are the same id, so the map is a sorted set of ids in another shape.
std::map<std::string, std::string> net_get_node_ids_and_base58address() {
    std::map<std::string, std::string> ids;
    for (const auto& node : MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, false))
        ids[node.base58address] = node.base58address;
    return ids;
}

std::string net_get_ID_by_ip(std::string ip) {
    for (const auto& node : MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, false))
        if (ip == IpPort::ipsz(node.public_ip)) return node.base58address;
    return {};
}
