#include "net/handle_event.h"

#include <mutex>

#include "net/global_data.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net/ip_port.h"
#include "net/net_api.h"
#include "net/net_tcp.h"
#include "net/peer_auth.h"
#include "net/socket_buf.h"
#include "net/unregister_node.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/hash.h"
#include "utils/text/util.h"

namespace {

// Held from the identity checks of a registration to its answer, so one
// registration at a time changes the table.
std::mutex g_register_mutex;

enum class Proof { kOk, kBadAddress, kNotTheKey, kNoKey, kKeyRefused, kBadSign };

// Checks that `sign` is the signature of the key `identity` over its own
// address `id`.
Proof CheckProof(const std::string& id, const std::string& identity, const std::string& sign) {
    if (!CheckBase58Addr(id, Base58Ver::kBase58Ver_Normal)) return Proof::kBadAddress;
    if (GetBase58Addr(identity, Base58Ver::kBase58Ver_Normal) != id) return Proof::kNotTheKey;
    if (identity.empty()) return Proof::kNoKey;
    Account key;
    if (!MagicSingleton<AccountManager>::GetInstance()->GetAccountPubByBytes(identity, key)) {
        ERRORLOG("\033[31mGet public key from bytes failed!\033[0m");
        return Proof::kKeyRefused;
    }
    if (!key.Verify(getsha256hash(id), sign)) {
        ERRORLOG("\033[31mPublic key verify sign failed!\033[0m");
        return Proof::kBadSign;
    }
    return Proof::kOk;
}

// A peer record from a registering node's or an answering node's entry;
// the address comes from the connection, the dialling address and port
// are the own ones (every node listens on the same port).
Node RecordFrom(const NodeInfo& info, const Node& self, uint32_t ip, uint32_t port) {
    Node node;
    node.base58address = info.base58addr();
    node.pub = info.pub();
    node.sign = info.sign();
    node.identity = info.identity();
    node.name = info.name();
    node.logo = info.logo();
    node.version = info.version();
    node.local_ip = self.local_ip;
    node.local_port = self.local_port;
    node.public_ip = ip;
    node.public_port = port;
    node.height = info.height();
    node.time_stamp = info.time_stamp();
    return node;
}

// Authenticates the connection as id; false when id is authenticated on a
// connection from another address.
bool Authenticate(uint32_t ip, uint32_t port, const std::string& id) {
    return MagicSingleton<BufferCrol>::GetInstance()->authenticate(
        net_data::pack_port_and_ip(static_cast<uint16_t>(port), ip), id);
}

void Unauthenticate(uint32_t ip, uint32_t port) {
    MagicSingleton<BufferCrol>::GetInstance()->set_authenticated_id(
        net_data::pack_port_and_ip(static_cast<uint16_t>(port), ip), "");
}

}  // namespace

int SignOwnId(const std::string& self_id, std::string& identity, std::string& sign) {
    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account) != 0) return -1;
    if (account.GetBase58() != self_id) return -2;
    std::string signature;
    if (!account.Sign(getsha256hash(account.GetBase58()), signature)) return -3;
    identity = account.GetPubStr();
    sign = signature;
    return 0;
}

NodeInfo RegisterEntry(const Node& node) {
    NodeInfo info;
    info.set_base58addr(node.base58address);
    info.set_sign(node.sign);
    info.set_public_base58addr(node.public_base58addr);
    info.set_identity(node.identity);
    info.set_name(node.name);
    info.set_logo(node.logo);
    info.set_version(node.version);
    info.set_listen_ip(node.local_ip);
    info.set_listen_port(node.local_port);
    info.set_public_ip(node.public_ip);
    info.set_public_port(node.public_port);
    info.set_height(node.height);
    info.set_time_stamp(node.time_stamp);
    return info;
}

std::string AuthenticatedPeer(const msg_data& from) {
    return MagicSingleton<BufferCrol>::GetInstance()->get_authenticated_id(
        net_data::pack_port_and_ip(from.port, from.ip));
}

int handleRegisterNodeReq(const std::shared_ptr<RegisterNodeReq>& msg, const msg_data& from) {
    DEBUGLOG("handleRegisterNodeReq");
    DEBUGLOG("handleRegisterNodeReq from.ip:{} from.port:{} from.fd:{}", std::string(IpPort::ipsz(from.ip)),
             from.port, from.fd);
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    // One peer per IPv4 address.
    for (const Node& peer : peers->get_nodelist()) {
        if (peer.public_ip == from.ip) return -1;
    }

    Node self = peers->get_self_node();
    std::lock_guard<std::mutex> lock(g_register_mutex);
    const NodeInfo& info = msg->mynode();
    Node node = RecordFrom(info, self, from.ip, from.port);
    node.public_base58addr.clear();
    node.fd = from.fd;

    if (Util::IsVersionCompatible(info.version()) != 0) {
        ERRORLOG("Incompatible version!");
        return -3;
    }
    if (info.base58addr() == MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr()) {
        ERRORLOG("Don't register yourself ");
        return -4;
    }

    auto fail = [&](int ret) {
        DEBUGLOG("register node failed and disconnect. ret:{}", ret);
        peers->disconnect_node(node);
        return ret;
    };
    switch (CheckProof(info.base58addr(), info.identity(), info.sign())) {
        case Proof::kOk: break;
        case Proof::kBadAddress: ERRORLOG("base58address invalid !!"); return fail(-5);
        case Proof::kNotTheKey: ERRORLOG("base58address error !!"); return fail(-6);
        case Proof::kNoKey: ERRORLOG("public key is empty"); return fail(-7);
        case Proof::kKeyRefused: return fail(-8);
        case Proof::kBadSign: return fail(-9);
    }
    // The connection speaks for the id only once the record is bound to
    // it: a refused registration leaves it unauthenticated.
    Node existing;
    const bool known = peers->find_node(node.base58address, existing);
    node.conn_kind = known && existing.conn_kind != kConnNone ? existing.conn_kind : kConnInbound;
    if (known && MagicSingleton<BufferCrol>::GetInstance()->is_exists(existing.public_ip,
                                                                       static_cast<uint16_t>(existing.public_port))) {
        // The peer already talks to us on a live connection; a second
        // registration (both sides registering at once, or a replay of its
        // proof) must not cut it.
        DEBUGLOG("{} already registered on fd {}", node.base58address, existing.fd);
        return kRegisterLiveConnection;
    }
    if (!Authenticate(from.ip, from.port, node.base58address)) {
        DEBUGLOG("{} is authenticated from another address", node.base58address);
        return kRegisterIdentityElsewhere;
    }
    // An unknown id is added (refused when the name or logo fails the
    // checks: the requester then gets no answer); a stale record gives way.
    if (!(known ? peers->update(node) : peers->add(node))) {
        Unauthenticate(from.ip, from.port);
        return 0;
    }

    self.public_ip = from.ip;
    self.public_port = from.port;
    if (const int ret = SignOwnId(self.base58address, self.identity, self.sign); ret != 0) {
        return fail(-9 + ret);
    }

    RegisterNodeAck ack;
    ack.set_msg_id(msg->msg_id());
    *ack.add_nodes() = RegisterEntry(self);
    if (msg->is_get_nodelist()) {
        // As many entries as the asker reads, each within the size it takes:
        // the answer stays within what a node accepts.
        size_t listed = 0;
        for (const Node& peer : peers->get_nodelist()) {
            if (listed == UnregisterNode::kMaxNodesPerAnswer) break;
            if (peer.fd < 0 && peer.base58address != self.base58address) {
                ERRORLOG("node base58 addr is same of self node base58 addr");
                continue;
            }
            NodeInfo entry = RegisterEntry(peer);
            if (!UnregisterNode::Listable(entry)) continue;
            *ack.add_nodes() = std::move(entry);
            ++listed;
        }
    }
    // Only the connection that asked gets the answer.
    net_com::send_message(from, ack, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Control);
    return 0;
}

int handleRegisterNodeAck(const std::shared_ptr<RegisterNodeAck>& msg, const msg_data& from) {
    DEBUGLOG("from.ip:{}", std::string(IpPort::ipsz(from.ip)));
    // The message this handler alone holds is filed as it is, with the
    // connection it came on, and stays charged to that connection while
    // filed; one from an address the pass did not ask is dropped.
    msg->set_from_ip(from.ip);
    msg->set_from_port(from.port);
    msg->set_fd(static_cast<uint32_t>(from.fd));
    if (!GlobalDataManager::GetGlobalDataManager2()->AddWaitMessage(msg->msg_id(), net_com::remote_address(from), msg,
                                                                    from.intake)) {
        DEBUGLOG("RegisterNodeAck from {} dropped: not asked, answered already or late",
                 std::string(IpPort::ipsz(from.ip)));
    }
    return 0;
}

int VerifyRegisterNode(const NodeInfo& nodeinfo, uint32_t& from_ip, uint32_t& from_port) {
    DEBUGLOG("handleRegisterNodeAck");
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    Node node = RecordFrom(nodeinfo, peers->get_self_node(), from_ip, from_port);
    if (Util::IsVersionCompatible(nodeinfo.version()) != 0) {
        ERRORLOG("Incompatible version!");
        return -9;
    }
    switch (CheckProof(nodeinfo.base58addr(), nodeinfo.identity(), nodeinfo.sign())) {
        case Proof::kOk: break;
        case Proof::kBadAddress: return -2;
        case Proof::kNotTheKey:
        case Proof::kNoKey: return -3;
        case Proof::kKeyRefused: return -4;
        case Proof::kBadSign: return -5;
    }
    if (node.base58address == peers->get_self_id()) return -6;
    // Verified on this connection: it speaks for that id, also when the
    // id already has a record (both sides registered at once), unless the
    // id speaks from another address already.
    auto buffer = MagicSingleton<BufferCrol>::GetInstance()->get_socket_buf(from_ip, static_cast<uint16_t>(from_port));
    if (buffer && !Authenticate(from_ip, from_port, node.base58address)) return kVerifyIdentityElsewhere;
    Node existing;
    if (peers->find_node(node.base58address, existing)) return -7;

    DEBUGLOG("handleRegisterNodeAck node.id: {}", node.base58address);
    DEBUGLOG("from ip : {}, from port: {}", std::string(IpPort::ipsz(from_ip)), from_port);
    if (!buffer) return -8;
    node.fd = buffer->fd;
    net_com::parse_conn_kind(node);
    peers->add(node);
    return 0;
}

int handleSyncNodeReq(const std::shared_ptr<SyncNodeReq>& msg, const msg_data& from) {
    DEBUGLOG("handleSyncNodeReq from.ip:{}", std::string(IpPort::ipsz(from.ip)));
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    const std::string self_id = peers->get_self_id();
    const std::vector<Node> nodes = peers->get_nodelist();
    if (nodes.empty()) {
        ERRORLOG("nodelist size is 0");
        return 0;
    }
    SyncNodeAck ack;
    ack.set_ids(self_id);
    ack.set_msg_id(msg->msg_id());
    // As many entries as the asker reads, each within the size it takes.
    for (const Node& node : nodes) {
        if (ack.nodes_size() == static_cast<int>(UnregisterNode::kMaxNodesPerAnswer)) break;
        if (node.fd < 0) {
            ERRORLOG("node fd < 0");
            continue;
        }
        // A list entry carries no proof and no operator texts.
        NodeInfo entry = RegisterEntry(node);
        entry.clear_sign();
        entry.clear_name();
        entry.clear_logo();
        entry.clear_time_stamp();
        if (UnregisterNode::Listable(entry)) *ack.add_nodes() = std::move(entry);
    }
    net_com::send_message(from, ack, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Control);
    return 0;
}

int handleSyncNodeAck(const std::shared_ptr<SyncNodeAck>& msg, const msg_data& from) {
    DEBUGLOG("handleSyncNodeAck from.ip:{}", std::string(IpPort::ipsz(from.ip)));
    // The tally counts answering peers by the connection, never by what an
    // answer says about itself, and one voice per remote address: the
    // answer is filed under the address it came from, which the pass asked.
    const std::string peer = AuthenticatedPeer(from);
    if (peer.empty()) {
        DEBUGLOG("SyncNodeAck from an unregistered connection dropped");
        return 0;
    }
    // Filed as received (this handler alone holds the message), charged to
    // its connection while filed.
    msg->set_ids(peer);
    if (!GlobalDataManager::GetGlobalDataManager3()->AddWaitMessage(msg->msg_id(), net_com::remote_address(from), msg,
                                                                    from.intake)) {
        DEBUGLOG("SyncNodeAck from {} dropped: not asked, answered already or late", peer);
    }
    return 0;
}

namespace {

// The peer a heartbeat message names, when it arrived on a connection
// authenticated as that peer.
bool HeartbeatPeer(const std::string& id, const msg_data& from, Node& node) {
    if (id.empty() || AuthenticatedPeer(from) != id) {
        DEBUGLOG("heartbeat for {} on a connection not authenticated as it", id);
        return false;
    }
    return MagicSingleton<PeerNode>::GetInstance()->find_node(id, node);
}

}  // namespace

int handlePingReq(const std::shared_ptr<PingReq>& msg, const msg_data& from) {
    Node node;
    if (!HeartbeatPeer(msg->id(), from, node)) return 0;
    if (!MagicSingleton<PeerNode>::GetInstance()->reset_heart(node.base58address)) return 0;
    net_com::SendPongReq(node);
    return 0;
}

int handlePongReq(const std::shared_ptr<PongReq>& msg, const msg_data& from) {
    Node node;
    if (HeartbeatPeer(msg->id(), from, node)) MagicSingleton<PeerNode>::GetInstance()->reset_heart(node.base58address);
    return 0;
}
