/*
 * Sends this node's chain height to its peers and applies the signed height and address changes
 * that peers announce. Both handlers derive an id from the public key, check the signatures,
 * require a connection authenticated as the peer concerned, and only then touch its PeerNode
 * record. A message refused on the way returns a negative code and leaves the record as it was.
 */
#include "net/net_announce.h"

#include <iostream>

#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net/net_api.h"
#include "net/net_tcp.h"
#include "net/peer_auth.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/hash.h"

namespace {

// Loads a verify-only key and checks its signature over the SHA-256 hex of
// text: 0, 1 the key does not load, 2 the signature does not verify.
int check_signature(const std::string& pub, const std::string& text, const std::string& signature) {
    Account account;
    if (!MagicSingleton<AccountManager>::GetInstance()->GetAccountPubByBytes(pub, account)) {
        ERRORLOG("\033[31mGet public key from bytes failed!\033[0m");
        return 1;
    }
    // The signature covers the text getsha256hash returns, not the message itself, so signer and
    // checker must both hash first.
    if (!account.Verify(getsha256hash(text), signature)) {
        ERRORLOG("\033[31mPublic key verify sign failed!\033[0m");
        return 2;
    }
    return 0;
}

}  // namespace

std::string node_height_message(const std::string& id, uint32_t height) {
    // Id "1abc" at height 120 gives "1abc_120". Sender and handler both build the signed text
    // here; nodes that format it differently reject each other's heights.
    return id + "_" + std::to_string(height);
}

void net_com::SendNodeHeightChanged() {
    auto peers = MagicSingleton<PeerNode>::GetInstance();
    NodeHeightChangedReq req;
    req.set_id(peers->get_self_id());
    unsigned height = 0;
    // With no callback registered, or when it reports failure, nothing is sent, so peers do not
    // get the initial 0 as a height.
    if (!net_callback::chain_height_callback || net_callback::chain_height_callback(height) < 0) return;
    req.set_height(height);

    Account account;
    MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account);
    std::string signature;
    if (!account.Sign(getsha256hash(node_height_message(req.id(), height)), signature)) {
        std::cout << "tx sign fail !" << std::endl;
        signature.clear();
    }
    req.mutable_sign()->set_sign(signature);
    req.mutable_sign()->set_pub(account.GetPubStr());

    // Framed once, since the same signed bytes go to each peer.
    const net_pack pack = frame_message(req, kCompress_False, kEncrypt_False, kPriority_Control);
    for (const Node& node : peers->get_nodelist(kNodeTypeAll, false)) send_one_message(node, pack);
}

void net_send_node_height_changed() { net_com::SendNodeHeightChanged(); }

int handleNodeHeightChangedReq(const std::shared_ptr<NodeHeightChangedReq>& msg, const msg_data& from) {
    const std::string& id = msg->id();
    // A signature proves only possession of the key in the message; this ties that key to the id
    // whose height is to change.
    if (GetBase58Addr(msg->sign().pub(), kBase58Ver_Normal) != id) {
        ERRORLOG("base58address error !!");
        return -1;
    }
    if (const int ret = check_signature(msg->sign().pub(), node_height_message(id, msg->height()), msg->sign().sign());
        ret != 0) {
        // Shifts the helper's codes past the -1 used above: 1 becomes -2 and 2 becomes -3.
        return -1 - ret;
    }
    // Only the peer itself may move its height.
    if (!net_com::authenticated_as(from, id)) {
        ERRORLOG("height of {} refused: the connection is not authenticated as it", id);
        return -4;
    }
    // In place: a record deleted meanwhile stays deleted, and changes to its
    // other fields survive.
    if (!MagicSingleton<PeerNode>::GetInstance()->update_height(id, msg->height())) return 0;
    DEBUGLOG("success update {}  to height {}", id, msg->height());
    return 0;
}

int handleNodeBase58AddrChangedReq(const std::shared_ptr<NodeBase58AddrChangedReq>& msg, const msg_data& from) {
    INFOLOG("handleNodeBase58AddrChangedReq");
    const std::string& old_pub = msg->oldsign().pub();
    const std::string& new_pub = msg->newsign().pub();
    const std::string old_id = GetBase58Addr(old_pub, kBase58Ver_Normal);
    const std::string new_id = GetBase58Addr(new_pub, kBase58Ver_Normal);
    // The keys sign crosswise, the old key the new address and the new key the old one, so both
    // agree to the move. Codes 1 and 2 become -1 and -2 here, and -3 and -4 on the next line.
    if (const int ret = check_signature(old_pub, new_id, msg->oldsign().sign()); ret != 0) return -ret;
    if (const int ret = check_signature(new_pub, old_id, msg->newsign().sign()); ret != 0) return -2 - ret;
    if (!net_com::authenticated_as(from, old_id)) {
        ERRORLOG("address change of {} refused: the connection is not authenticated as it", old_id);
        return -5;
    }
    const int ret = MagicSingleton<PeerNode>::GetInstance()->update_base58Addr(old_pub, new_pub);
    if (ret == 0) {
        // The connection it came on now speaks for the new id as well, when
        // it is not the one the record names.
        MagicSingleton<BufferCrol>::GetInstance()->set_authenticated_id(
            net_data::pack_port_and_ip(from.port, from.ip), new_id);
    }
    return ret;
}
