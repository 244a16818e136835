#include "ca/blocks/block_monitor.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_pool.h"
#include "ca/blocks/block_storage.h"
#include "ca/rules/clock.h"
#include "ca/blocks/block_sign.h"
#include "ca/flow/tx_flow.h"
#include "ca/rules/vrf.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/net_api.h"
#include "net/net_block_broadcast.h"
#include "net/peer_auth.h"
#include "utils/accounts/account.h"
#include "utils/accounts/base58.h"
#include "utils/text/util.h"

namespace {

// How far below the top a block received straight from its packager is
// still forwarded, and how far from it either way a relayed block is still
// relayed: a replayed older block goes no further, and a block this node
// cannot place near its own chain is not worth a signature check.
constexpr uint64_t kForwardReach = 3;

std::mutex intake_mutex;
BroadcastIntake test_intake;
RelayStanding test_relay_standing;

// The test's replacement of the two checks below, when set.
std::optional<int> TestRelayStanding(const CBlock& block)
{
    std::lock_guard<std::mutex> lock(intake_mutex);
    if (test_relay_standing) return test_relay_standing(block);
    return std::nullopt;
}

// Whether a relayed block lies near this node's top and is timed as the
// pool takes a broadcast block: nothing else is worth a look-up or a check
// for a relay, which only goes on once the pool stored the block. 0, or -8
// the block lies more than kForwardReach from the top (or the top cannot be
// read) or is timed outside the pool's window.
int RelayReachOf(const CBlock& block)
{
    if (const auto standing = TestRelayStanding(block)) return *standing == -8 ? -8 : 0;
    uint64_t top = 0;
    const uint64_t height = static_cast<uint64_t>(block.height());
    if (DBReader().GetBlockTop(top) != DBStatus::DB_SUCCESS || height + kForwardReach < top ||
        height > top + kForwardReach || !BlockHelper::TimelyForBroadcast(block, ca_clock::Now()))
        return -8;
    return 0;
}

// Whether a relayed block's signers stand at its height: 0, or -7 a signer
// is no qualified node there.
int RelayStandingOf(const CBlock& block)
{
    if (const auto standing = TestRelayStanding(block)) return *standing;
    return MagicSingleton<BlockHelper>::GetInstance()->VerifyIntakeStanding(block) == 0 ? 0 : -7;
}

// The receiver's check that the block was signed by the verify nodes its
// packager's VRF drew: signature 0 is the VRF's key, every other signer is
// in the window. 0, -9 or -10.
int CheckSignersAgainstVrf(const CBlock& block, const Vrf& vrf, const std::string& output)
{
    if (block.sign_size() == 0 || block.sign(0).pub() != vrf.vrfsign().pub()) return -9;
    std::vector<std::string> window;
    if (GetBlockVerifyNodes(block, output, window) != 0) return -10;
    for (int i = 1; i < block.sign_size(); ++i)
    {
        if (!std::binary_search(window.begin(), window.end(), GetBase58Addr(block.sign(i).pub()))) return -10;
    }
    return 0;
}

// The packager's VRF proof over the block's hash, and the block's signers
// among the verify nodes it drew. 0, or the handler's code: -6 / -7 / -8
// the record lacks its data / its key / a proof over the hash, -9 / -10
// the signers do not match it.
int CheckBroadcastProof(const CBlock& block, const Vrf& vrf)
{
    DEBUGLOG("broadcast receiver checks the proof of block {}", block.hash().substr(0, 6));
    std::string hash;
    int range = 0;
    if (getVrfdata(vrf, hash, range) != 0) return -6;

    EVP_PKEY* key = nullptr;
    if (!GetEDPubKeyByBytes(vrf.vrfsign().pub(), key))
    {
        ERRORLOG("\033[31mHandleBuildBlockBroadcastMsg Get public key from bytes failed!\033[0m");
        return -7;
    }
    std::string output;
    const int verified = MagicSingleton<VRF>::GetInstance()->VerifyVRF(key, block.hash(), output, vrf.vrfsign().sign());
    EVP_PKEY_free(key);
    if (verified != 0)
    {
        ERRORLOG("\033[31mHandleBuildBlockBroadcastMsg Verify VRF Info fail\033[0m");
        return -8;
    }

    // The VRF only proves who drew the verify nodes: the block must come
    // from that packager and carry signatures of the nodes it drew.
    const int signers = CheckSignersAgainstVrf(block, vrf, output);
    if (signers != 0)
    {
        ERRORLOG("HandleBuildBlockBroadcastMsg signers do not match the VRF, ret:{}, blockHash:{}", signers,
                 block.hash().substr(0, 6));
    }
    return signers;
}

}  // namespace

void PushConflictWinner(const CBlock& winner)
{
    uint64_t top = 0;
    const uint64_t height = static_cast<uint64_t>(winner.height());
    if (DBReader().GetBlockTop(top) != DBStatus::DB_SUCCESS || height + kForwardReach < top) return;
    net_com::push_conflict_winner(winner.hash(), height);
}

void SetBroadcastIntakeForTest(BroadcastIntake intake)
{
    std::lock_guard<std::mutex> lock(intake_mutex);
    test_intake = std::move(intake);
}

void SetRelayStandingForTest(RelayStanding standing)
{
    std::lock_guard<std::mutex> lock(intake_mutex);
    test_relay_standing = std::move(standing);
}

void RegisterBlockBroadcastChecks(net_com::StoredBlockRead stored)
{
    // Whether the chain stored a block: one key look-up in the chain's
    // store, a read of the whole block only in a test's.
    std::function<bool(const std::string&)> is_stored;
    if (!stored)
    {
        stored = [](const std::string& hash, std::string& raw) {
            return DBReader().GetBlockByBlockHash(hash, raw) == DB_SUCCESS;
        };
        is_stored = [](const std::string& hash) {
            unsigned int height = 0;
            return DBReader().GetBlockHeightByBlockHash(hash, height) == DB_SUCCESS;
        };
    }
    else
    {
        is_stored = [stored](const std::string& hash) {
            std::string raw;
            return stored(hash, raw);
        };
    }
    net_com::register_chain_checks(
        [](const std::string& id) { return ca_algorithm::GetPledgeTimeByAddr(id, global::ca::kStakeTypeNode) > 0; },
        [is_stored](const std::string& raw, CBlock& block) {
            // Counted before it costs: the size, and what it holds once
            // parsed, before the block is parsed; the signatures (exactly
            // 15, of 15 signers), the block's distance from the top and
            // its signers' standing before any is verified, so that a
            // block signed by keys of one's own making costs no signature.
            if (!WithinRecordBounds(CBlock::descriptor(), raw) || !block.ParseFromString(raw)) return -2;
            if (ca_algorithm::VerifyPreSaveBlock(block) != 0) return -5;
            if (const int reach = RelayReachOf(block); reach != 0) return reach;
            // The hash names the block only once it recomputes (one hash, no
            // signature): else a copy of a few hundred bytes could name any
            // stored block, however old or large, and have it sent on.
            if (ca_algorithm::CalcBlockHash(block) != block.hash()) return -4;
            // A block stored or verified before is not checked again: the
            // hash leaves out the signatures, so a copy under a known hash
            // may carry anyone's, and what goes on for it is the block as
            // stored, never the copy. A replay costs a look-up.
            if (is_stored(block.hash())) return net_com::kSoundStored;
            if (net_com::block_relay_known(block.hash())) return net_com::kSoundKnown;
            if (const int standing = RelayStandingOf(block); standing != 0) return standing;
            // The relay's codes: -4 for a hash that does not recompute, -6
            // for a signature that fails.
            DEBUGLOG("block relay checks the signatures of block {}", block.hash().substr(0, 6));
            const int ret = ca_algorithm::VerifyBlockHashAndSigns(block);
            if (ret == -3) return -4;
            return ret == 0 ? 0 : -6;
        },
        std::move(stored),
        []() -> std::optional<uint64_t> {
            uint64_t top = 0;
            if (DBReader().GetBlockTop(top) != DBStatus::DB_SUCCESS) return std::nullopt;
            return top;
        });
}

int BlockMonitor::SendBroadcastAddBlock(const std::string& blockRaw, uint64_t /*height*/, uint64_t /*maxSend*/)
{
    BuildBlockBroadcastMsg msg;
    msg.set_version(global::kVersion);
    msg.set_id(net_get_self_node_id());
    msg.set_blockraw(blockRaw);
    msg.set_flag(1);

    CBlock block;
    block.ParseFromString(blockRaw);
    std::pair<std::string, Vrf> record;
    MagicSingleton<VRF>::GetInstance()->getVrfInfo(block.hash(), record);
    *msg.mutable_vrfinfo() = record.second;

    std::set<std::string> receivers;
    if (!net_com::BlockBroadcast_message(msg, net_com::kCompress_True, net_com::kEncrypt_False,
                                         net_com::kPriority_Low, &receivers))
    {
        ERRORLOG("Broadcast BuildBlockBroadcastMsg failed!");
        return -1;
    }
    MagicSingleton<BlockStroage>::GetInstance()->AddBlockStatus(block.hash(), block, receivers);
    DEBUGLOG("***********net broadcast time{}", ca_clock::Now());
    return 0;
}

int HandleBuildBlockBroadcastMsg(const std::shared_ptr<BuildBlockBroadcastMsg>& msg, const msg_data& from)
{
    if (Util::IsVersionCompatible(msg->version()) != 0)
    {
        ERRORLOG("HandleBuildBlockBroadcastMsg IsVersionCompatible");
        return -1;
    }
    // A block larger than the rules allow, or one that parses into much
    // more than its bytes, is refused before it is parsed.
    if (!WithinRecordBounds(CBlock::descriptor(), msg->blockraw()))
    {
        ERRORLOG("HandleBuildBlockBroadcastMsg block of {} bytes refused", msg->blockraw().size());
        return -2;
    }
    CBlock block;
    if (!block.ParseFromString(msg->blockraw()))
    {
        ERRORLOG("HandleBuildBlockBroadcastMsg block ParseFromString failed");
        return -2;
    }
    DEBUGLOG("HandleBuildBlockBroadcastMsg begin, block Height:{},hash:{},msg->type:{}", block.height(),
             block.hash().substr(0, 6), msg->type());

    DBReader reader;
    uint64_t top = 0;
    uint64_t height = static_cast<uint64_t>(block.height());
    if (reader.GetBlockTop(top) == DBStatus::DB_SUCCESS && height >= top && height - top > BlockHelper::kMaxHeightAboveTop)
    {
        return -3;
    }
    // A finished block carries exactly 15 signatures of 15 signers: counted
    // before any proof or signature is verified.
    if (ca_algorithm::VerifyPreSaveBlock(block) != 0) return -11;
    // The height, time and hash the checks below go by are the block's only
    // once its hash recomputes: else a copy could name an old stored block
    // under an invented height near the top.
    if (ca_algorithm::CalcBlockHash(block) != block.hash()) return -4;

    // Near the top (no more than 3 below it, nor above) and timed within
    // the pool's window, the proof of a block whose hash and signatures
    // verify is kept, for the block to go out with it should it win a
    // conflict (PushConflictWinner). A copy from any registered peer goes
    // on once to a few peers when stored, so that a block handed to some
    // nodes only reaches all, and two siblings handed to different nodes
    // meet everywhere and settle alike: a copy from its packager only
    // would let anyone else split the nodes. The copy's type decides
    // nothing here, as its sender chooses it.
    const auto near_top_of = [top](const CBlock& b, uint64_t h) {
        return h + kForwardReach >= top && h <= top + kForwardReach &&
               BlockHelper::TimelyForBroadcast(b, ca_clock::Now());
    };
    bool near_top = near_top_of(block, height);
    // A block whose proof is kept was checked: a copy of it (the hash
    // leaves out the signatures, so it may carry anyone's) costs no proof
    // or signature, and its own proof is never used. A block the chain
    // stored is checked as stored, never as the copy: only its proof is
    // verified, once, for its send-on; away from the top it needs none,
    // and the pool drops it.
    const bool known = net_com::knows_block_vrf(block.hash());
    bool stored = false;
    if (near_top || !known)
    {
        unsigned int stored_height = 0;
        stored = reader.GetBlockHeightByBlockHash(block.hash(), stored_height) == DBStatus::DB_SUCCESS;
    }
    if (!known && (near_top || !stored))
    {
        std::string raw;
        CBlock own;
        if (stored && (reader.GetBlockByBlockHash(block.hash(), raw) != DBStatus::DB_SUCCESS ||
                       !own.ParseFromString(raw) || own.hash() != block.hash()))
            stored = false;
        if (stored)
        {
            // What is kept and sent on is the stored block: its own height
            // and time decide, never the copy's.
            block = std::move(own);
            height = static_cast<uint64_t>(block.height());
            near_top = near_top_of(block, height);
        }
        if (const int checked = CheckBroadcastProof(block, msg->vrfinfo()); checked != 0) return checked;
        // Before a new block is verified or its proof kept, its signers
        // must be qualified nodes, as the pool asks of it anyway: a
        // packager key costs nothing to make, so without this one peer
        // could fill every packager's share of kept proofs with blocks it
        // signed alone. Away from the top, or for a copy the pool will
        // drop for its time, the pool's own checks are the only ones.
        if (near_top)
        {
            if (!stored)
            {
                if (MagicSingleton<BlockHelper>::GetInstance()->VerifyIntakeStanding(block) != 0)
                {
                    ERRORLOG("HandleBuildBlockBroadcastMsg block {} has signers that are no qualified nodes",
                             block.hash().substr(0, 6));
                    return -13;
                }
                if (ca_algorithm::VerifyBlockHashAndSigns(block) != 0) return -12;
            }
            net_com::remember_block_vrf(block.hash(), msg->vrfinfo(),
                                        GetBase58Addr(msg->vrfinfo().vrfsign().pub()), height);
        }
    }
    if (near_top)
    {
        const std::string sender = net_com::registered_peer(from);
        if (!sender.empty()) net_com::hold_block_forward(block.hash(), sender, from.ip, stored);
    }

    const std::string self = net_get_self_node_id();
    const bool level1 = std::find(msg->castaddrs().begin(), msg->castaddrs().end(), self) != msg->castaddrs().end();
    {
        std::lock_guard<std::mutex> lock(intake_mutex);
        if (test_intake)
        {
            test_intake(block, level1);
            return 0;
        }
    }
    MagicSingleton<BlockHelper>::GetInstance()->AddBroadcastBlock(block, level1, net_com::remote_address(from));
    return 0;
}
