// Height and address announcements: what a receiver applies, and what the
// sender signs.
#include <gtest/gtest.h>

#include "net/net_announce.h"
#include "net/net_api.h"
#include "net/net_tcp.h"
#include "peer_util.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"

using Announce = nettest::PeerTest;

namespace {

// The message carries `height` while the signature covers `signed_height`, so a test can make the
// two disagree: Height(key, id, 300, 299) announces 300 but signs the text ending in "_299". `id`
// is not derived from `key` either, which lets one account sign for another's address.
std::shared_ptr<NodeHeightChangedReq> Height(const Account& key, const std::string& id, uint32_t height,
                                             uint32_t signed_height) {
    auto req = std::make_shared<NodeHeightChangedReq>();
    req->set_id(id);
    req->set_height(height);
    std::string signature;
    EXPECT_TRUE(key.Sign(getsha256hash(node_height_message(id, signed_height)), signature));
    req->mutable_sign()->set_sign(signature);
    req->mutable_sign()->set_pub(key.GetPubStr());
    return req;
}

// Each key signs whatever text the caller passes. The accepted pairing is crosswise: the old key
// signs the new address and the new key signs the old address.
std::shared_ptr<NodeBase58AddrChangedReq> AddrChange(const Account& old_key, const std::string& old_signs,
                                                     const Account& new_key, const std::string& new_signs) {
    auto req = std::make_shared<NodeBase58AddrChangedReq>();
    // Messages with this version are accepted below, so the version is no condition for an address
    // change.
    req->set_version("anything at all");
    std::string signature;
    EXPECT_TRUE(old_key.Sign(getsha256hash(old_signs), signature));
    req->mutable_oldsign()->set_sign(signature);
    req->mutable_oldsign()->set_pub(old_key.GetPubStr());
    EXPECT_TRUE(new_key.Sign(getsha256hash(new_signs), signature));
    req->mutable_newsign()->set_sign(signature);
    req->mutable_newsign()->set_pub(new_key.GetPubStr());
    return req;
}

// A missing record fails the test here but does not stop it; the height returned is then that of
// an untouched Node.
uint32_t StoredHeight(const std::string& id) {
    Node n;
    EXPECT_TRUE(MagicSingleton<PeerNode>::GetInstance()->find_node(id, n));
    return n.height;
}

}  // namespace

TEST(HeightText, IdUnderscoreDecimalHeight) {
    EXPECT_EQ(node_height_message("X", 0), "X_0");
    EXPECT_EQ(node_height_message("X", 120), "X_120");
    // The largest uint32_t: the height must be printed as unsigned, or this would read "X_-1".
    EXPECT_EQ(node_height_message("X", 4294967295u), "X_4294967295");
}

TEST_F(Announce, HeightAnnouncementsAppliedOnlyWhenSignedByThePeerOnItsOwnConnection) {
    const Account key, other;
    const std::string id = key.GetBase58();
    Node peer = AddPeer(id, 1);
    const Node bystander = AddPeer(other.GetBase58(), 2);
    const Node unauthenticated = AddPeer("zz-unauthenticated", 3, true, false);

    struct Case {
        const char* name;
        std::shared_ptr<NodeHeightChangedReq> req;
        msg_data from;
        int code;
        uint32_t height_after;
    };
    auto foreign_key = Height(other, id, 90, 90);  // signed well, but by another address's key
    // The id is the address of the junk key itself, so the message gets past the check that key
    // and address belong together (-1) and fails only at loading the key (-2).
    auto bad_key = Height(key, GetBase58Addr("not a key"), 90, 90);
    bad_key->mutable_sign()->set_pub("not a key");
    // The cases share one record and run in this order: 120 is stored, then 7, and each refusal
    // must leave that 7. Moving or adding an accepted case changes `height_after` of the ones
    // behind it. The last two are correctly signed, so only the connection they arrive on can
    // refuse them.
    const std::vector<Case> cases = {
        {"applied", Height(key, id, 120, 120), From(peer), 0, 120},
        {"a lower height is applied too", Height(key, id, 7, 7), From(peer), 0, 7},
        {"key of another address", foreign_key, From(peer), -1, 7},
        {"key that does not load", bad_key, From(peer), -2, 7},
        {"signed over another height", Height(key, id, 300, 299), From(peer), -3, 7},
        {"over another peer's connection", Height(key, id, 300, 300), From(bystander), -4, 7},
        {"over a connection not authenticated", Height(key, id, 300, 300), From(unauthenticated), -4, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handleNodeHeightChangedReq(c.req, c.from), c.code);
        EXPECT_EQ(StoredHeight(id), c.height_after);
    }

    // Only the height changes: a field another thread changed in between
    // survives.
    peer.heart_probes = 1;
    ASSERT_TRUE(MagicSingleton<PeerNode>::GetInstance()->update(peer));
    EXPECT_EQ(handleNodeHeightChangedReq(Height(key, id, 8, 8), From(peer)), 0);
    Node now;
    ASSERT_TRUE(MagicSingleton<PeerNode>::GetInstance()->find_node(id, now));
    EXPECT_EQ(now.height, 8u);
    EXPECT_EQ(now.heart_probes, 1);

    // A peer without a record (say, deleted meanwhile) is not brought back,
    // even over a connection authenticated as it.
    const Account gone;
    const Node ghost = ConnectionWithoutRecord(gone.GetBase58(), 99);
    // The result is 0 although nothing is stored, so 0 does not prove that a record was updated.
    EXPECT_EQ(handleNodeHeightChangedReq(Height(gone, ghost.base58address, 9, 9), From(ghost)), 0);
    EXPECT_FALSE(MagicSingleton<PeerNode>::GetInstance()->find_node(ghost.base58address, now));
}

TEST_F(Announce, HeightIsSignedAndSentUnCompressedToEveryPeer) {
    nettest::WorkDir dir;
    Account me;
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(me), 0);
    MagicSingleton<PeerNode>::GetInstance()->set_self_id(me.GetBase58());
    const Node a = AddPeer("a", 1), b = AddPeer("b", 2);
    AddPeer("c", 3, false);

    // Failure is told by the return value, not by the height: -1 here suppresses the announcement,
    // while height 0 with result 0 below is announced like any other.
    net_callback::register_chain_height_callback([](unsigned& h) { return -1; });
    net_com::SendNodeHeightChanged();
    EXPECT_TRUE(Cache(a).empty());  // no height, no announcement

    net_callback::register_chain_height_callback([](unsigned& h) {
        h = 0;
        return 0;
    });
    net_send_node_height_changed();
    // Reset before the checks, since a failing ASSERT leaves the test at once and the callback
    // would stay registered for later tests.
    net_callback::register_chain_height_callback(nullptr);
    for (const Node& n : {a, b}) {
        const auto frames = nettest::DecodeFrames(Cache(n));
        // Exactly one frame: the attempt without a height must have queued nothing for either
        // peer.
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].priority, 15u);
        EXPECT_EQ(frames[0].compress, 0);
        NodeHeightChangedReq req;
        ASSERT_TRUE(req.ParseFromString(frames[0].payload));
        EXPECT_EQ(req.id(), me.GetBase58());
        EXPECT_EQ(req.height(), 0u);
        EXPECT_EQ(req.sign().pub(), me.GetPubStr());
        // The signed text is spelled out here instead of being built with node_height_message, so
        // a change of its format shows up as a failed signature.
        EXPECT_TRUE(me.Verify(getsha256hash(me.GetBase58() + "_0"), req.sign().sign()));
    }
}

TEST_F(Announce, AddressChangeMovesTheRecordOnlyWithBothSignaturesOnTheOldIdsConnection) {
    const Account old_key, new_key, stranger;
    const std::string old_id = old_key.GetBase58(), new_id = new_key.GetBase58();
    const Node bystander = AddPeer(stranger.GetBase58(), 2);
    // Sent four times below: refused without a record for the old id, refused over a bystander's
    // connection, then accepted. The refusals must not use it up.
    auto good = AddrChange(old_key, new_id, new_key, old_id);

    struct Case {
        const char* name;
        std::shared_ptr<NodeBase58AddrChangedReq> req;
        int code;
    };
    auto bad_old_pub = AddrChange(old_key, new_id, new_key, old_id);
    bad_old_pub->mutable_oldsign()->set_pub("junk");
    // The old key authorises a move to the address of the junk "key".
    auto bad_new_pub = AddrChange(old_key, GetBase58Addr("junk"), new_key, old_id);
    // Replaced after signing; the old key's signature still covers the address of "junk", so only
    // loading the new key can fail.
    bad_new_pub->mutable_newsign()->set_pub("junk");
    // Each entry has a single fault and comes over the old id's own connection, so its code names
    // the check that stopped it.
    const std::vector<Case> refused = {
        {"old key does not load", bad_old_pub, -1},
        {"old key signed the old address", AddrChange(old_key, old_id, new_key, old_id), -2},
        {"new key does not load", bad_new_pub, -3},
        {"new key signed the new address", AddrChange(old_key, new_id, new_key, new_id), -4},
    };

    // The old id is unknown to the table.
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    Node peer = ConnectionWithoutRecord(old_id, 99);
    // An unknown old id gives the same -2 as a wrong signature of the old key, so the code alone
    // does not tell them apart.
    EXPECT_EQ(handleNodeBase58AddrChangedReq(good, From(peer)), -2);

    peer = AddPeer(old_id, 1);
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handleNodeBase58AddrChangedReq(c.req, From(peer)), c.code);
    }
    EXPECT_EQ(handleNodeBase58AddrChangedReq(good, From(bystander)), -5);
    Node found;
    // Checked before the accepted change, to show that none of the refusals moved or removed the
    // record.
    EXPECT_TRUE(MagicSingleton<PeerNode>::GetInstance()->find_node(old_id, found));
    EXPECT_FALSE(MagicSingleton<PeerNode>::GetInstance()->find_node(new_id, found));

    EXPECT_EQ(handleNodeBase58AddrChangedReq(good, From(peer)), 0);
    EXPECT_FALSE(MagicSingleton<PeerNode>::GetInstance()->find_node(old_id, found));
    ASSERT_TRUE(MagicSingleton<PeerNode>::GetInstance()->find_node(new_id, found));
    EXPECT_EQ(found.identity, new_key.GetPubStr());
    // The record changes its id and key but keeps its socket; the peer does not reconnect.
    EXPECT_EQ(found.fd, peer.fd);
    // The connection's authenticated id has to move along with the record, because height
    // announcements are accepted only over a connection authenticated as the announcing id.
    EXPECT_EQ(buffers->get_authenticated_id(Key(peer)), new_id);
    // Its heights now come under the new id.
    EXPECT_EQ(handleNodeHeightChangedReq(Height(new_key, new_id, 5, 5), From(peer)), 0);
    EXPECT_EQ(StoredHeight(new_id), 5u);
}
