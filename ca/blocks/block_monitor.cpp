#include "ca/blocks/block_monitor.h"

#include <algorithm>
#include <mutex>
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

// Whether a relayed block lies near this node's top and its signers stand
// at its height: nothing else is worth verifying for a relay, which only
// goes on once the pool stored the block. 0, -7 a signer is no qualified
// node at the block's height, -8 the block lies more than kForwardReach
// from the top (or the top cannot be read).
int RelayStandingOf(const CBlock& block)
{
    {
        std::lock_guard<std::mutex> lock(intake_mutex);
        if (test_relay_standing) return test_relay_standing(block);
    }
    uint64_t top = 0;
    const uint64_t height = static_cast<uint64_t>(block.height());
    if (DBReader().GetBlockTop(top) != DBStatus::DB_SUCCESS || height + kForwardReach < top ||
        height > top + kForwardReach)
        return -8;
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
    if (!stored)
    {
        stored = [](const std::string& hash, std::string& raw) {
            return DBReader().GetBlockByBlockHash(hash, raw) == DB_SUCCESS;
        };
    }
    net_com::register_chain_checks(
        [](const std::string& id) { return ca_algorithm::GetPledgeTimeByAddr(id, global::ca::kStakeTypeNode) > 0; },
        [](const std::string& raw, CBlock& block) {
            // Counted before it costs: the size, and what it holds once
            // parsed, before the block is parsed; the signatures (exactly
            // 15, of 15 signers), the block's distance from the top and
            // its signers' standing before any is verified, so that a
            // block signed by keys of one's own making costs no signature.
            if (!WithinRecordBounds(CBlock::descriptor(), raw) || !block.ParseFromString(raw)) return -2;
            if (ca_algorithm::VerifyPreSaveBlock(block) != 0) return -5;
            if (const int standing = RelayStandingOf(block); standing != 0) return standing;
            // The relay's codes: -4 for a hash that does not recompute, -6
            // for a signature that fails.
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
    const uint64_t height = static_cast<uint64_t>(block.height());
    if (reader.GetBlockTop(top) == DBStatus::DB_SUCCESS && height >= top && height - top > BlockHelper::kMaxHeightAboveTop)
    {
        return -3;
    }
    // A finished block carries exactly 15 signatures of 15 signers: counted
    // before any proof or signature is verified.
    if (ca_algorithm::VerifyPreSaveBlock(block) != 0) return -11;

    const Vrf& vrf = msg->vrfinfo();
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
        return signers;
    }

    // Near the top (no more than 3 below it, nor above), the proof of a
    // block whose hash and signatures verify is kept, for the block to go
    // out with it should it win a conflict (PushConflictWinner). A copy
    // from any registered peer goes on once to a few peers when stored, so
    // that a block handed to some nodes only reaches all, and two siblings
    // handed to different nodes meet everywhere and settle alike: a copy
    // from its packager only would let anyone else split the nodes. The
    // copy's type decides nothing here, as its sender chooses it. Nothing
    // takes a place before its signatures verified, and what costs nothing
    // comes first: a copy the pool will drop for its time, or one above
    // that reach, is not verified here; the stored bytes of a block need no
    // second check.
    // Before a new block is verified or its proof kept, its signers must
    // be qualified nodes, as the pool asks of it anyway: a packager key
    // costs nothing to make, so without this one peer could fill every
    // packager's share of kept proofs with blocks it signed alone. A copy
    // of a block whose proof is kept, or of the stored bytes, passed it.
    if (height + kForwardReach >= top && height <= top + kForwardReach &&
        BlockHelper::TimelyForBroadcast(block, ca_clock::Now()))
    {
        const std::string packager = GetBase58Addr(vrf.vrfsign().pub());
        if (!net_com::knows_block_vrf(block.hash()))
        {
            std::string stored;
            const bool as_stored = reader.GetBlockByBlockHash(block.hash(), stored) == DBStatus::DB_SUCCESS &&
                                   stored == msg->blockraw();
            if (!as_stored)
            {
                if (MagicSingleton<BlockHelper>::GetInstance()->VerifyIntakeStanding(block) != 0)
                {
                    ERRORLOG("HandleBuildBlockBroadcastMsg block {} has signers that are no qualified nodes",
                             block.hash().substr(0, 6));
                    return -13;
                }
                if (ca_algorithm::VerifyBlockHashAndSigns(block) != 0) return -12;
            }
            net_com::remember_block_vrf(block.hash(), vrf, packager, height);
        }
        const std::string sender = net_com::registered_peer(from);
        if (!sender.empty()) net_com::hold_block_forward(block.hash(), sender, from.ip);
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
