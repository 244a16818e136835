#include "net/peer_auth.h"

#include "net/global_data.h"
#include "common/magic_singleton.h"
#include "net/ip_port.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"

namespace net_com {

std::string authenticated_peer(const msg_data& from) {
    return MagicSingleton<BufferCrol>::GetInstance()->get_authenticated_id(
        net_data::pack_port_and_ip(from.port, from.ip));
}

bool authenticated_as(const msg_data& from, const std::string& id) {
    return !id.empty() && authenticated_peer(from) == id;
}

std::string registered_peer(const msg_data& from) {
    std::string id = authenticated_peer(from);
    Node node;
    if (id.empty() || !MagicSingleton<PeerNode>::GetInstance()->find_node(id, node)) return {};
    return id;
}

std::string remote_address(const msg_data& from) { return IpPort::ipsz(from.ip); }

bool add_peer_answer(GlobalDataManager* registry, const msg_data& from, const std::string& wait_id,
                     const google::protobuf::Message& answer) {
    const std::string peer = registered_peer(from);
    if (peer.empty() || !registry->Awaits(wait_id, peer)) return false;
    // The serialized copy lives beside the parsed message until the
    // handler is done: charged before it is made. Once filed it stays
    // charged to its connection, as the message's charge, until the
    // waiting step drops it: answers of up to a frame's size each may wait
    // there.
    const HeldExtra copy(from.intake, answer.ByteSizeLong());
    if (!copy.ok()) return false;
    return registry->AddWaitData(wait_id, peer, answer.SerializeAsString(), from.intake);
}

}  // namespace net_com
