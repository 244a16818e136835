/*
 * Keeps the table of known peers by base58 id, this node's own record, and the threads that fill
 * the table through the configured servers. Table and own record have separate mutexes, and
 * lookups hand out copies that do not follow later changes. A record is tied to its connection by
 * descriptor and by ip and port, the pair that also keys the buffers. Deleting a peer therefore
 * has to deal with buffer, epoll event, socket and record together, in an order that never uses
 * something already released.
 */
#include "net/peer_node.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>

#include "common/config.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net/epoll_mode.h"
#include "net/ip_port.h"
#include "net/net_api.h"
#include "net/net_tcp.h"
#include "net/socket_buf.h"
#include "net/unregister_node.h"
#include "utils/accounts/base58.h"

int Config::verify(const Node& node) { return VerifyPeerInfo(node.name, node.logo, node.public_ip); }

std::string Node::info_str() const {
    std::ostringstream oss;
    oss << "  ip(" << IpPort::ipsz(public_ip) << ")";
    oss << "  port(" << public_port << ")";
    oss << "  ip_l(" << IpPort::ipsz(local_ip) << ")";
    oss << "  port_l(" << local_port << ")";
    oss << "  kind(" << static_cast<unsigned>(conn_kind) << ")";
    oss << "  fd(" << fd << ")";
    oss << "  base58(" << base58address << ")";
    oss << "  heart_probes(" << heart_probes << ")";
    oss << "  height( " << height << " )";
    oss << "  name(" << name << ")";
    oss << "  version(" << version << ")";
    oss << std::endl;
    return oss.str();
}

void Node::print() const { std::cout << info_str() << std::endl; }

// A missing buffer is logged and nothing more, so the caller's teardown carries on. by_id changes
// just one space in the log text.
void PeerNode::DropBuffer(uint32_t ip, uint32_t port, bool by_id) {
    if (MagicSingleton<BufferCrol>::GetInstance()->delete_buffer(ip, static_cast<uint16_t>(port))) return;
    const std::string dotted = IpPort::ipsz(ip);
    if (by_id)
        ERRORLOG("\033[31mdelete_buffer ERROR ip:({}), port:({}) \033[0m", dotted, port);
    else
        ERRORLOG("\033[31mdelete_buffer ERROR ip:({}), port:({})\033[0m", dotted, port);
}

namespace {

void CloseSocket(int fd) {
    // The event goes before the close: once closed, the descriptor number may be given to a new
    // connection, and a later removal would hit that one.
    MagicSingleton<EpollMode>::GetInstance()->delete_epoll_event(fd);
    close(fd);
}

}  // namespace

bool PeerNode::add(const Node& node) {
    std::unique_lock<std::shared_mutex> lock(node_mutex_);
    if (node.base58address.empty() || Config::verify(node) != 0) return false;
    // emplace leaves an existing record alone, so a duplicate id returns false and the first
    // record stays.
    return node_map_.emplace(node.base58address, node).second;
}

bool PeerNode::update(const Node& node) {
    std::unique_lock<std::shared_mutex> lock(node_mutex_);
    auto it = node_map_.find(node.base58address);
    if (it == node_map_.end()) return false;
    // Replaces the whole record, descriptor and heart count included; fields the caller did not
    // fill in are lost.
    it->second = node;
    return true;
}

bool PeerNode::update_height(const std::string& base58addr, uint32_t height) {
    std::unique_lock<std::shared_mutex> lock(node_mutex_);
    auto it = node_map_.find(base58addr);
    if (it == node_map_.end()) return false;
    it->second.set_height(height);
    return true;
}

bool PeerNode::add_or_update(Node node) {
    std::unique_lock<std::shared_mutex> lock(node_mutex_);
    // std::move is only a cast here: the id is read for the key before the assignment empties
    // node.
    node_map_[node.base58address] = std::move(node);
    return true;
}

void PeerNode::delete_node(std::string base58addr) {
    // Held exclusively to the end, and not recursive: nothing called below may come back to this
    // table on the same thread.
    std::unique_lock<std::shared_mutex> lock(node_mutex_);
    auto it = node_map_.find(base58addr);
    if (it == node_map_.end()) {
        DEBUGLOG("Not found base58 {} in node_map_", base58addr);
        return;
    }
    const Node& node = it->second;
    if (node.fd > 0) CloseSocket(node.fd);
    DropBuffer(node.public_ip, node.public_port, true);
    MagicSingleton<UnregisterNode>::GetInstance()->deleteConsensusNode(base58addr);
    // Erased last, because node above refers into this entry.
    node_map_.erase(it);
}

// Finds the record by scanning for the descriptor, then ends in one of three ways: the record
// moves to another connection of the same peer, the record is erased, or no record matched and
// just the buffer is dropped. The socket is closed in each case when fd is above 0.
void PeerNode::delete_by_fd(int fd) {
    std::unique_lock<std::shared_mutex> lock(node_mutex_);
    auto it = node_map_.begin();
    while (it != node_map_.end() && it->second.fd != fd) ++it;
    if (it != node_map_.end()) {
        auto buffers = MagicSingleton<BufferCrol>::GetInstance();
        // Built from the record's present address, before the move below can overwrite it.
        const uint64_t key =
            net_data::pack_port_and_ip(static_cast<uint16_t>(it->second.public_port), it->second.public_ip);
        DropBuffer(it->second.public_ip, it->second.public_port, false);
        if (auto other = buffers->authenticated_elsewhere(it->first, key)) {
            // The peer still speaks on another authenticated connection
            // (both sides registered at once): the record moves to it.
            auto [port, ip] = net_data::apack_port_and_ip_to_int(other->first);
            // Only descriptor and address change. Id, height and heart count stay, and the peer is
            // not taken out of the consensus nodes.
            it->second.fd = other->second;
            it->second.public_ip = ip;
            it->second.public_port = port;
        } else {
            // Comes before the erase, since it reads the id from the entry.
            MagicSingleton<UnregisterNode>::GetInstance()->deleteConsensusNode(it->first);
            node_map_.erase(it);
        }
    } else if (!MagicSingleton<BufferCrol>::GetInstance()->delete_buffer(fd)) {
        // No record names the connection: show the socket's own peer.
        const std::string dotted = IpPort::ipsz(IpPort::get_peer_nip(fd));
        ERRORLOG("\033[31mdelete_buffer ERROR ip:({}), port:({})\033[0m", dotted, IpPort::get_peer_port(fd));
    }
    // Closes the parameter, not the record's fd, which may by now name the connection the record
    // moved to. It comes last because the log above still asks the open socket for its address.
    if (fd > 0) CloseSocket(fd);
}

void PeerNode::delete_connection(uint64_t port_and_ip, int fd) {
    // The system reuses descriptor numbers, so fd alone could mean a newer connection. Address and
    // descriptor must still belong together before anything is torn down.
    if (MagicSingleton<BufferCrol>::GetInstance()->holds(port_and_ip, fd)) delete_by_fd(fd);
}

bool PeerNode::lower_heart_probes(const std::string& base58addr, int32_t& left) {
    std::unique_lock<std::shared_mutex> lock(node_mutex_);
    auto it = node_map_.find(base58addr);
    if (it == node_map_.end()) return false;
    // Lowered and read in one exclusive hold, so two callers never get the same count: 3 is stored
    // and returned as 2. Reaching zero removes nothing here; that is left to the caller. When the
    // id is unknown, left is not written.
    left = --it->second.heart_probes;
    return true;
}

bool PeerNode::reset_heart(const std::string& base58addr) {
    std::unique_lock<std::shared_mutex> lock(node_mutex_);
    auto it = node_map_.find(base58addr);
    if (it == node_map_.end()) return false;
    it->second.ResetHeart();
    return true;
}

bool PeerNode::nodelist_refresh_thread_init() {
    // The thread is detached and so never joined; hold lives in the lambda for as long as the
    // function runs on this object.
    refresh_thread_ = std::thread([this, hold = MagicSingleton<PeerNode>::Hold(this)] { nodelist_refresh_thread_fun(); });
    refresh_thread_.detach();
    return true;
}

bool PeerNode::nodelist_switch_thread() {
    switch_thread_ = std::thread([this, hold = MagicSingleton<PeerNode>::Hold(this)] { nodelist_switch_thread_fun(); });
    switch_thread_.detach();
    return true;
}

void PeerNode::nodelist_refresh_thread_fun() {
    // Held for the whole pass: seed passes of the two threads never overlap.
    std::unique_lock<std::mutex> lock(global::mutex_listen_thread);
    // The wait gives up the mutex while it sleeps and has it again on return. It returns at once
    // if listening has already begun, and the condition guards against stray wake-ups.
    global::cond_listen_thread.wait(lock, [] { return global::listen_thread_inited; });
    auto config = MagicSingleton<Config>::GetInstance();
    std::map<std::string, int> servers;
    // Keyed by address, so a server listed twice is contacted once; all share the one configured
    // port.
    for (const auto& address : config->GetServer()) servers[address] = static_cast<int>(config->GetServerPort());
    MagicSingleton<UnregisterNode>::GetInstance()->StartRegisterNode(servers);
}

void PeerNode::nodelist_switch_thread_fun() {
    while (true) {
        // Sleeping comes first, so the first pass is one period after the start, and a stop is
        // noticed only when the current sleep ends.
        std::this_thread::sleep_for(std::chrono::seconds(global::nodelist_period_s()));
        if (!swap_running_) return;
        // With no peers left there is nobody to sync with, so the servers are asked again,
        // directly on this thread. Otherwise the peers already known are used.
        if (get_nodelist(kNodeTypeAll, false).empty()) {
            nodelist_refresh_thread_fun();
        } else {
            MagicSingleton<UnregisterNode>::GetInstance()->StartSyncNode();
        }
    }
}

bool PeerNode::find_node(const std::string& base58addr, Node& x) {
    std::shared_lock<std::shared_mutex> lock(node_mutex_);
    auto it = node_map_.find(base58addr);
    if (it == node_map_.end()) return false;
    x = it->second;
    return true;
}

bool PeerNode::find_node_by_fd(int fd, Node& node_) {
    std::shared_lock<std::shared_mutex> lock(node_mutex_);
    for (const auto& [id, node] : node_map_) {
        if (node.fd == fd) {
            node_ = node;
            return true;
        }
    }
    return false;
}

std::vector<Node> PeerNode::get_nodelist(NodeType, bool must_alive) {
    std::shared_lock<std::shared_mutex> lock(node_mutex_);
    std::vector<Node> list;
    list.reserve(node_map_.size());
    for (const auto& [id, node] : node_map_)
        if (!must_alive || node.is_connected()) list.push_back(node);
    return list;
}

void PeerNode::get_nodelist(std::map<std::string, bool>& node_addrs, NodeType, bool must_alive) {
    std::shared_lock<std::shared_mutex> lock(node_mutex_);
    // Writes false for each listed peer, also over a value the caller's map already held; its
    // other entries stay.
    for (const auto& [id, node] : node_map_)
        if (!must_alive || node.is_connected()) node_addrs[id] = false;
}

uint64_t PeerNode::get_nodelist_size() {
    std::shared_lock<std::shared_mutex> lock(node_mutex_);
    return node_map_.size();
}

int PeerNode::connect_node(Node& node, int timeout_ms) {
    // A positive fd means the record already has a connection, and opening a second would lose
    // track of the first.
    if (node.fd > 0) return -1;
    net_com::parse_conn_kind(node);
    INFOLOG("node.conn_kind: {}", static_cast<unsigned>(node.conn_kind));
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    // Both this limit and the room check below come before the connect, so a refusal opens no
    // socket.
    if (buffers->count_by_ip(node.public_ip) >= net_com::kMaxConnectionsPerIp) {
        DEBUGLOG("{} already holds {} connections", std::string(IpPort::ipsz(node.public_ip)),
                 net_com::kMaxConnectionsPerIp);
        return -2;
    }
    // Connections this node opens share the peers' descriptors with the
    // ones it accepts.
    if (!MagicSingleton<EpollMode>::GetInstance()->make_room(std::string(IpPort::ipsz(node.public_ip)))) return -2;
    uint16_t local_port = 0;
    int fd = net_com::connect_init(node.public_ip, static_cast<uint16_t>(node.local_port), local_port, timeout_ms);
    if (fd < 1) return -2;
    DEBUGLOG("||||connect_node: ip:({}) port:({}) ", std::string(IpPort::ipsz(node.public_ip)), local_port);
    node.fd = fd;
    // Takes the port connect_init reported, the one the buffer is keyed by on the next line. A
    // later teardown from this record could not find the buffer under another port.
    node.public_port = local_port;
    // The buffer exists before the descriptor is watched, so the first event already finds it.
    buffers->add_buffer(node.public_ip, local_port, fd);
    MagicSingleton<EpollMode>::GetInstance()->add_epoll_event(fd, EpollMode::kEvents);
    return 0;
}

int PeerNode::disconnect_node(Node& node) {
    return disconnect_node(node.public_ip, static_cast<uint16_t>(node.public_port), node.fd);
}

// Releases socket and buffer but leaves the table alone: a record naming this connection stays
// until a delete method removes it.
int PeerNode::disconnect_node(uint32_t ip, uint16_t port, int fd) {
    if (fd < 1) return -1;
    CloseSocket(fd);
    DropBuffer(ip, port, false);
    return 0;
}

int PeerNode::update_base58Addr(const std::string& oldpub, const std::string& newpub) {
    if (oldpub.empty() || newpub.empty()) return -1;
    const std::string old_id = GetBase58Addr(oldpub, Base58Ver::kBase58Ver_Normal);
    const std::string new_id = GetBase58Addr(newpub, Base58Ver::kBase58Ver_Normal);
    // Checked and moved under one hold, so the record keeps its connection
    // and a refused move leaves everything as it was.
    std::unique_lock<std::shared_mutex> lock(node_mutex_);
    auto it = node_map_.find(old_id);
    if (it == node_map_.end()) return -2;
    // A copy, because a map key cannot be changed in place and the checks need the new identity
    // while the old entry still stands.
    Node moved = it->second;
    moved.base58address = new_id;
    moved.identity = newpub;
    // An id already in the table is refused, which also covers equal old and new keys: both give
    // the same id, and the result is -3.
    if (new_id.empty() || node_map_.count(new_id) != 0 || Config::verify(moved) != 0) return -3;
    node_map_.erase(it);
    MagicSingleton<UnregisterNode>::GetInstance()->deleteConsensusNode(old_id);
    // The connection now speaks for the new id.
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    const uint64_t key = net_data::pack_port_and_ip(static_cast<uint16_t>(moved.public_port), moved.public_ip);
    // Moves the authentication only if the connection still carries the old id; one authenticated
    // as something else is left alone.
    if (buffers->get_authenticated_id(key) == old_id) buffers->set_authenticated_id(key, new_id);
    node_map_.emplace(new_id, std::move(moved));
    return 0;
}

std::string PeerNode::nodelist_info(const std::vector<Node>& nodelist) {
    const std::string dashes(108, '-');
    std::ostringstream oss;
    oss << std::endl << dashes << std::endl;
    for (const auto& node : nodelist) oss << node.info_str();
    oss << dashes << std::endl;
    oss << "PeerNode size is: " << nodelist.size() << std::endl;
    return oss.str();
}

// Node::print adds a line end to the one info_str already has, so peers are separated by a blank
// line here but not in nodelist_info.
void PeerNode::print(const std::vector<Node>& nodelist) {
    const std::string dashes(108, '-');
    std::cout << std::endl << dashes << std::endl;
    for (const auto& node : nodelist) node.print();
    std::cout << dashes << std::endl;
    std::cout << "PeerNode size is: " << nodelist.size() << std::endl;
}

std::string PeerNode::get_self_id() {
    std::lock_guard<std::mutex> lock(self_mutex_);
    return self_node_.base58address;
}

std::string PeerNode::get_base58addr() { return get_self_id(); }

Node PeerNode::get_self_node() {
    std::lock_guard<std::mutex> lock(self_mutex_);
    return self_node_;
}

// Each setter locks for a single field, so a reader can see the state between two setter calls.
#define SELF_SETTER(fn, type, field)            \
    void PeerNode::fn(type value) {             \
        std::lock_guard<std::mutex> lock(self_mutex_); \
        self_node_.field = value;               \
    }
SELF_SETTER(set_self_id, const std::string&, base58address)
SELF_SETTER(set_self_identity, const std::string&, identity)
SELF_SETTER(set_self_name, const std::string&, name)
SELF_SETTER(set_self_logo, const std::string&, logo)
SELF_SETTER(set_self_ver, const std::string&, version)
SELF_SETTER(set_self_ip_l, uint32_t, local_ip)
SELF_SETTER(set_self_ip_p, uint32_t, public_ip)
SELF_SETTER(set_self_port_l, uint16_t, local_port)
SELF_SETTER(set_self_port_p, uint16_t, public_port)
#undef SELF_SETTER

void PeerNode::set_self_id_and_identity(const std::string& base58addr, const std::string& identity) {
    // Both fields change in one hold, so get_self_node never returns a new id with the old
    // identity.
    std::lock_guard<std::mutex> lock(self_mutex_);
    self_node_.base58address = base58addr;
    self_node_.identity = identity;
}

void PeerNode::set_self_height(uint32_t height) {
    std::lock_guard<std::mutex> lock(self_mutex_);
    self_node_.set_height(height);
}

void PeerNode::set_self_height() {
    if (!net_callback::chain_height_callback) {
        INFOLOG("Set self chain height: callback empty!!!");
        return;
    }
    unsigned height = 0;
    // The callback runs without self_mutex_, so a slow one does not block readers. A negative
    // result keeps the old height and announces nothing.
    if (net_callback::chain_height_callback(height) < 0) return;
    set_self_height(height);
    // Sent after the new height is stored and its lock released, on each successful call, even
    // when the height is the same as before.
    net_com::SendNodeHeightChanged();
}

uint32_t PeerNode::get_self_chain_height_newest() {
    // Asking for the height therefore also announces it to others. If the callback is unset or
    // fails, the last stored height is returned.
    set_self_height();
    std::lock_guard<std::mutex> lock(self_mutex_);
    return self_node_.height;
}
