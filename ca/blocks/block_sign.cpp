#include "ca/blocks/block_sign.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "ca/rules/chain_rules.h"
#include "utils/text/json_bounds.h"
#include "ca/blocks/block_pool.h"
#include "ca/blocks/block_storage.h"
#include "ca/blocks/signing_record.h"
#include "ca/rules/clock.h"
#include "ca/flow/flow_signers.h"
#include "ca/flow/tx_flow.h"
#include "ca/txbuild/tx_helper.h"
#include "ca/rules/vrf.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net/net_api.h"
#include "net/peer_auth.h"
#include "utils/accounts/account.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/console/cycliclist.hpp"
#include "utils/accounts/openssl_ptr.h"
#include "utils/text/util.h"
#include "utils/diagnostics/zav_benchmark.h"

namespace {

std::string Short(const std::string& hash) { return hash.substr(0, 6); }

// Refusals of a proposal this node would sign: one with a transaction that
// meets another of a proposal it signed (or that its signing record cannot
// take), and, at a verify node, one whose verify window does not hold it.
constexpr int kSpentInASignedProposal = -19;
constexpr int kNotInWindow = -37;

// Distinct flow-signer addresses of the block's "Tx" transactions, in
// ascending byte order, so that every node derives the same ring.
std::set<std::string> FlowSignerRing(const CBlock& block)
{
    // The transactions of a block share a few flow signers: each key is
    // turned into its address once.
    std::unordered_set<std::string> keys;
    for (const CTransaction& tx : block.txs())
    {
        if (GetTransactionType(tx) != 1) continue;
        for (const CSign& sign : tx.verifysign()) keys.insert(sign.pub());
    }
    std::set<std::string> ring;
    for (const std::string& key : keys) ring.insert(GetBase58Addr(key));
    return ring;
}

int WindowOfRing(const std::set<std::string>& ring, const std::string& vrfOutput, std::vector<std::string>& window)
{
    Cycliclist<std::string> list;
    for (const std::string& addr : ring) list.push_back(addr);
    const double rand = MagicSingleton<VRF>::GetInstance()->GetRandNum(vrfOutput);
    int start = static_cast<int>(ring.size() * rand) - 12;
    const int ret = filterSendList(start, list, window);
    std::sort(window.begin(), window.end());
    return ret;
}

// The VRF evidence of one VRF-packaged transaction at a verify node: its
// flow signers (vrfInfo) and its packager (txvrfInfo).
int VerifyTxVrfEvidence(const BlockMsg& msg, const CTransaction& tx, const std::string& txHash, uint64_t height)
{
    auto vrfService = MagicSingleton<VRF>::GetInstance();
    bool found = false;
    for (const Vrf& entry : msg.vrfinfo())
    {
        std::string hash;
        std::string targetAddr;
        if (getVrfdata(entry, hash, targetAddr) != 0) return -6;
        if (hash != txHash) continue;
        found = true;
        // The flow signers are the packager's draw: a record made with any
        // other key would let whoever made it draw them.
        if (GetBase58Addr(entry.vrfsign().pub()) != tx.identity())
        {
            ERRORLOG("flow-signer record of tx {} is not made by its packager {}", txHash.substr(0, 6),
                     tx.identity());
            return -7;
        }
        EVP_PKEY* rawKey = nullptr;
        if (!GetEDPubKeyByBytes(entry.vrfsign().pub(), rawKey))
        {
            ERRORLOG("\033[31mGet public key from bytes failed!\033[0m");
            return -7;
        }
        const OpensslPtr<EVP_PKEY> key(rawKey);
        std::string output;
        if (vrfService->VerifyVRF(key.get(), txHash, output, entry.vrfsign().sign()) != 0)
        {
            ERRORLOG("\033[31mVerify VRF Info fail\033[0m");
            return -8;
        }
        const double rand = vrfService->GetRandNum(output);
        if (VerifyTxFlowSignNode(tx, rand, height, targetAddr) != 0)
        {
            ERRORLOG("vrf Failed to verify nodes in the interval : tx hash : {}", txHash);
            return -9;
        }
    }
    if (!found)
    {
        ERRORLOG("flag is true Not have VrfInfo!");
        return -10;
    }

    found = false;
    for (const Vrf& entry : msg.txvrfinfo())
    {
        const nlohmann::json data = json_bounds::ParseOrDiscard(entry.data());
        if (!data.is_object() || !data.contains("txhash") || !data["txhash"].is_string() ||
            data["txhash"].get<std::string>() != tx.hash())
        {
            continue;
        }
        found = true;
        const int ret = IsVrfVerifyNode(tx, entry, height);
        if (ret != 0)
        {
            ERRORLOG("The issuing node = {} is not the specified node, ret: {}", tx.identity(), ret);
            return ret - 40;
        }
    }
    if (!found)
    {
        ERRORLOG("flag is true Not have txVrfInfo!");
        return -11;
    }
    return 0;
}

SigningRecord& Signed()
{
    static SigningRecord record;
    return record;
}

// Whether this node is among the verify nodes its packager's VRF over the
// block hash draws: the record must be made with the key of the block's
// first signature and prove over the block hash.
bool InVerifyWindow(const BlockMsg& msg, const CBlock& block, const std::string& own)
{
    const Vrf& vrf = msg.blockvrfinfo();
    if (vrf.vrfsign().pub() != block.sign(0).pub()) return false;
    EVP_PKEY* rawKey = nullptr;
    if (!GetEDPubKeyByBytes(vrf.vrfsign().pub(), rawKey)) return false;
    const OpensslPtr<EVP_PKEY> key(rawKey);
    std::string output;
    if (MagicSingleton<VRF>::GetInstance()->VerifyVRF(key.get(), block.hash(), output, vrf.vrfsign().sign()) != 0)
        return false;
    std::vector<std::string> window;
    if (GetBlockVerifyNodes(block, output, window) != 0) return false;
    return std::binary_search(window.begin(), window.end(), own);
}

// The checks of every "Tx" transaction at a verify node; the transactions
// at fault go to at_fault (every one out of time, else the first that
// fails).
int VerifyBlockTxs(const BlockMsg& msg, const CBlock& block, std::set<std::string>& at_fault)
{
    const std::string packager = GetBase58Addr(block.sign(0).pub());
    for (const CTransaction& tx : block.txs())
    {
        if (GetTransactionType(tx) != 1) continue;
        if (VerifyTxTimeOut(tx) != 0)
        {
            ERRORLOG("time out tx hash = {}, blockHash:{}", tx.hash(), Short(block.hash()));
            at_fault.insert(tx.hash());
        }
    }
    if (!at_fault.empty()) return -13;
    for (const CTransaction& tx : block.txs())
    {
        if (GetTransactionType(tx) != 1) continue;
        at_fault = {tx.hash()};
        if (tx.identity() != packager)
        {
            ERRORLOG("Relay Node Error, cblock.sign(0):{}, tx.identity:{}", packager, tx.identity());
            return -12;
        }
        const std::string txHash = ca_algorithm::CalcTransactionHash(tx);
        // A peer's height may be the smallest int64: no signed subtraction.
        uint64_t height = static_cast<uint64_t>(block.height()) - 1;
        const auto agent = TxHelper::GetVrfAgentType(tx, height);
        DEBUGLOG("block verify type = {}", static_cast<int>(agent));
        if (agent != TxHelper::vrfAgentType_vrf) continue;
        const int ret = VerifyTxVrfEvidence(msg, tx, txHash, height);
        if (ret != 0) return ret;
    }
    at_fault.clear();
    return 0;
}

// Tells the packager of a proposal this node refused which of its
// transactions are at fault, so that it proposes the others again without
// them; a refusal nobody hears of would cost every transaction of the
// proposal.
void ReportRefusal(const CBlock& block, int ret, const std::set<std::string>& at_fault)
{
    const std::string packager = GetBase58Addr(block.sign(0).pub());
    if (packager == MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr()) return;
    BlockStatus report;
    report.set_blockhash(block.hash());
    report.set_status(ret);
    report.set_id(net_get_self_node_id());
    for (const std::string& hash : at_fault)
    {
        TxStatus* named = report.add_txstatus();
        named->set_txhash(hash);
        named->set_status(ret);
    }
    DEBUGLOG("proposal {} refused ({}): {} transactions named to {}", Short(block.hash()), ret, at_fault.size(),
             packager);
    doProtoBlockStatus(report, packager);
}

#ifdef ZAV_TEST_GENESIS
// A test build may play a verify node that withholds its signature without
// a word (ZAV_TEST_WITHHOLD_SIGNATURES): "first" withholds it from the first
// proposal of each height this node is asked to sign, any other value from
// all of them.
bool WithholdsSignature(uint64_t height)
{
    static const char* const mode = std::getenv("ZAV_TEST_WITHHOLD_SIGNATURES");
    if (mode == nullptr) return false;
    if (std::string(mode) != "first") return true;
    static std::mutex mutex;
    static std::set<uint64_t> heights;
    std::lock_guard<std::mutex> lock(mutex);
    if (!heights.insert(height).second) return false;
    if (heights.size() > 1024) heights.erase(heights.begin());
    return true;
}
#else
bool WithholdsSignature(uint64_t) { return false; }
#endif

// A verify node's copy back at the packager.
int HandleReturnedCopy(const std::shared_ptr<BlockMsg>& msg, const CBlock& block)
{
    std::pair<std::string, std::vector<std::string>> verifyNodes;
    MagicSingleton<VRF>::GetInstance()->getVerifyNodes(block.hash(), verifyNodes);
    const std::string signer = GetBase58Addr(block.sign(1).pub());
    if (std::find(verifyNodes.second.begin(), verifyNodes.second.end(), signer) == verifyNodes.second.end())
    {
        ERRORLOG("Validation node not found = {} block hash = {}", signer, block.hash());
        return -3;
    }
    // The copy must be of the very block sent out and really signed by its
    // verify node, or the broadcast block would carry a bad signature.
    if (ca_algorithm::CalcBlockHash(block) != block.hash())
    {
        ERRORLOG("returned block hash does not recompute, block hash = {}", block.hash());
        return -15;
    }
    if (ca_algorithm::VerifySign(block.sign(1), ca_algorithm::CalcBlockSignPayload(block)) != 0)
    {
        ERRORLOG("returned block signature of {} does not verify, block hash = {}", signer, block.hash());
        return -16;
    }
    if (MagicSingleton<BlockStroage>::GetInstance()->UpdateBlock(*msg) != 0)
    {
        ERRORLOG("UpdataBlock fail");
        return -4;
    }
    return 0;
}

}  // namespace

int GetBlockVerifyNodes(const CBlock& block, const std::string& vrfOutput, std::vector<std::string>& window)
{
    return WindowOfRing(FlowSignerRing(block), vrfOutput, window);
}

int DoHandleBlock(const std::shared_ptr<BlockMsg>& msg, BlockStatus* status)
{
    if (Util::IsVersionCompatible(msg->version()) != 0)
    {
        ERRORLOG("Incompatible version!");
        return -1;
    }
    CBlock block;
    if (!block.ParseFromString(msg->block()))
    {
        ERRORLOG("fail to serialization!!");
        return -2;
    }
    const int n = block.sign_size();
    const std::string own = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    if (n == 2 && GetBase58Addr(block.sign(0).pub()) == own) return HandleReturnedCopy(msg, block);
    // Only an own proposal (no signature yet) or another packager's (its
    // signature alone) is checked and signed here.
    if (n != 0 && n != 1)
    {
        ERRORLOG("unknow type !");
        return -14;
    }

    int ret = VerifyBlockSign(block);
    if (ret != 0)
    {
        ERRORLOG("VerifyBlockSign fail");
        return ret - 10;
    }
    const std::string packager = n == 1 ? GetBase58Addr(block.sign(0).pub()) : own;
    // Another packager's proposal: its transactions' packager, time and VRF
    // evidence are cheap to check and decide whether this node owes the
    // block check, contract runs included, at all.
    if (n == 1)
    {
        // A node the packager's draw left out signs nothing of it, whatever
        // it is sent: else any packager could gather signatures from more
        // nodes than its draw allows.
        if (packager != own && !InVerifyWindow(*msg, block, own))
        {
            ERRORLOG("proposal {} of {} not signed: this node is not in its verify window", Short(block.hash()),
                     packager);
            return kNotInWindow;
        }
        if (WithholdsSignature(static_cast<uint64_t>(block.height())))
        {
            DEBUGLOG("proposal {} left unsigned and unanswered", Short(block.hash()));
            return -39;
        }
        std::set<std::string> at_fault;
        ret = VerifyBlockTxs(*msg, block, at_fault);
        if (ret != 0)
        {
            ReportRefusal(block, ret, at_fault);
            return ret;
        }
    }
    else
    {
        // This node's own proposal: a transaction that will not be in time
        // at every verify node leaves it before it goes out.
        BlockStatus late;
        for (const CTransaction& tx : block.txs())
        {
            if (GetTransactionType(tx) != 1 || ProposableInTime(tx)) continue;
            TxStatus* named = late.add_txstatus();
            named->set_txhash(tx.hash());
            named->set_status(-13);
        }
        if (late.txstatus_size() > 0)
        {
            ERRORLOG("proposal {} not sent: {} of its transactions are too near the end of their time",
                     Short(block.hash()), late.txstatus_size());
            late.set_blockhash(block.hash());
            late.set_status(-13);
            late.set_id(net_get_self_node_id());
            if (status != nullptr) *status = late;
            return -38;
        }
    }
    // This node signs no two transactions holding one key, as packager or
    // as verify node: the transactions at fault go to the packager (this
    // node's builder for its own proposal), so that it proposes the others.
    const auto refuseSpend = [&](const std::set<std::string>& at_fault) {
        if (n == 1)
        {
            ReportRefusal(block, kSpentInASignedProposal, at_fault);
        }
        else if (status != nullptr)
        {
            status->Clear();
            status->set_blockhash(block.hash());
            status->set_status(kSpentInASignedProposal);
            status->set_id(net_get_self_node_id());
            for (const std::string& hash : at_fault)
            {
                TxStatus* named = status->add_txstatus();
                named->set_txhash(hash);
                named->set_status(kSpentInASignedProposal);
            }
        }
        return kSpentInASignedProposal;
    };
    const SigningRecord::Proposal proposal = SigningRecord::Of(packager, block);
    {
        std::set<std::string> at_fault;
        if (!Signed().Screen(proposal, ca_clock::Now(), at_fault)) return refuseSpend(at_fault);
    }

    BlockStatus blockStatus;
    ret = MagicSingleton<BlockHelper>::GetInstance()->VerifyFlowedBlock(block, &blockStatus);
    DEBUGLOG("VerifyFlowedBlock blockHash:{}, ret:{}", Short(block.hash()), ret);
    // A check this node could not decide refuses nothing: the packager is
    // told so, naming the transactions this node could not decide (those of
    // the block the check listed so), and keeps every entry for a later
    // proposal instead of waiting out a signature that will not come; with
    // them named it can propose the others at once.
    if (ret == BlockHelper::kFlowedCannotDecideNow)
    {
        ERRORLOG("proposal {} not signed: its check cannot be decided now", Short(block.hash()));
        if (n == 1)
        {
            std::set<std::string> inBlock;
            for (const CTransaction& tx : block.txs()) inBlock.insert(tx.hash());
            std::set<std::string> undecided;
            for (const TxStatus& txStatus : blockStatus.txstatus())
            {
                if (txStatus.status() == ca_algorithm::kTxCannotDecideNow && inBlock.count(txStatus.txhash()) != 0)
                    undecided.insert(txStatus.txhash());
            }
            ReportRefusal(block, ret, undecided);
        }
        return ret - 20;
    }
    if (ret != 0)
    {
        blockStatus.set_blockhash(block.hash());
        blockStatus.set_status(ret);
        blockStatus.set_id(net_get_self_node_id());
        if (n != 0)
        {
            const std::string destNode = GetBase58Addr(block.sign(0).pub());
            if (destNode != own)
            {
                DEBUGLOG("AAAC doProtoBlockStatus, destNode:{}, ret:{}, blockHash:{}", destNode, ret,
                         Short(block.hash()));
                doProtoBlockStatus(blockStatus, destNode);
            }
        }
        else if (status != nullptr)
        {
            *status = blockStatus;
        }
        ERRORLOG("Verify Flowed Block fail BlockHash:{}", Short(block.hash()));
        return ret - 20;
    }

    {
        std::set<std::string> at_fault;
        if (!Signed().Record(proposal, ca_clock::Now(), at_fault))
        {
            if (at_fault.empty())
                ERRORLOG("proposal {} of {} not signed: the signing record cannot take it", Short(block.hash()),
                         packager);
            return refuseSpend(at_fault);
        }
    }
    ret = AddBlockSign(block);
    if (ret != 0)
    {
        ERRORLOG("Add Block Sign fail");
        return ret - 30;
    }
    msg->set_block(block.SerializeAsString());

    if (n == 0)
    {
        if (MagicSingleton<BlockStroage>::GetInstance()->AddBlock(*msg) != 0)
        {
            ERRORLOG("Add Block  fail)");
            return -5;
        }
        const uint64_t start = ca_clock::Now();
        ret = SearchNodeToSendMsg(*msg);
        if (ret != 0)
        {
            ERRORLOG("Search Node To SendMsg fail");
            return ret - 400;
        }
        const uint64_t end = ca_clock::Now();
        const uint64_t spent = end - start;
        MagicSingleton<ZAVbenchmark>::GetInstance()->SetByBlockHash(block.hash(), &spent, 7, &end);
        return 0;
    }
    // A proposal of another packager: this node is one of its verify nodes.
    const uint64_t height = block.height();
    const uint64_t txCount = static_cast<uint64_t>(block.txs_size());
    MagicSingleton<ZAVbenchmark>::GetInstance()->SetByBlockHash(block.hash(), &height, 4, &txCount);
    if (packager != own && block.sign_size() == 2)
    {
        DEBUGLOG("DoHandleBlock net_send_message<BlockMsg> {}, blockHash:{}", packager, Short(block.hash()));
        net_send_message<BlockMsg>(packager, *msg, net_com::kPriority_Chain);
    }
    return 0;
}

int HandleBlock(const std::shared_ptr<BlockMsg>& msg, const msg_data& from)
{
    // Counted before any of the parses below: no larger block can be in the
    // chain, nor one that parses into much more than its bytes.
    uint64_t parsed_bytes = 0;
    if (!WithinRecordBounds(CBlock::descriptor(), msg->block(), &parsed_bytes))
    {
        DEBUGLOG("block proposal of {} bytes refused before its parse", msg->block().size());
        return -19;
    }
    // The block is held parsed twice at once (here and in the check), both
    // charged to the frame's connection before the first parse.
    const HeldExtra held(from.intake, 2 * parsed_bytes);
    if (!held.ok())
    {
        DEBUGLOG("block proposal of {} bytes refused before its parse: its connection has no room",
                 msg->block().size());
        return -19;
    }
    int ret = 0;
    CBlock block;
    const bool parsed = block.ParseFromString(msg->block());
    // A block without signature is a proposal this node builds itself: one
    // from a peer would go out signed as this node's own proposal.
    if (parsed && block.sign_size() == 0)
    {
        ERRORLOG("unsigned block proposal from a peer refused, block hash = {}", block.hash());
        ret = -18;
    }
    // A verify node's copy speaks for its signer only on that signer's own
    // connection.
    else if (parsed && block.sign_size() == 2 &&
        GetBase58Addr(block.sign(0).pub()) == MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr() &&
        !net_com::authenticated_as(from, GetBase58Addr(block.sign(1).pub())))
    {
        ERRORLOG("returned block of {} came on another connection, block hash = {}",
                 GetBase58Addr(block.sign(1).pub()), block.hash());
        ret = -17;
    }
    else
    {
        ret = DoHandleBlock(msg);
    }
    if (ret != 0)
    {
        DEBUGLOG("DoHandleBlock failed The error code is {}", ret);
        // The check adds signatures at most: the transactions and the hash
        // the records are kept under are those parsed above.
        if (!parsed)
        {
            ERRORLOG("fail to serialization!!");
            return ret;
        }
        ClearVRF(block);
    }
    return ret;
}

int SearchNodeToSendMsg(BlockMsg& msg)
{
    CBlock block;
    block.ParseFromString(msg.block());
    const std::set<std::string> ring = FlowSignerRing(block);

    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account) != 0)
    {
        ERRORLOG("Failed to get the default account");
        return -1;
    }
    std::string output;
    std::string proof;
    auto vrfService = MagicSingleton<VRF>::GetInstance();
    const int created = vrfService->CreateVRF(account.GetKey(), block.hash(), output, proof);
    if (created != 0)
    {
        std::cout << "error create:" << created << std::endl;
        ERRORLOG("generate VRF info fail");
        return -2;
    }
    std::vector<std::string> verifyNodes;
    if (WindowOfRing(ring, output, verifyNodes) != 0)
    {
        ERRORLOG("filter send node fail !");
        return -3;
    }
    for (const std::string& addr : verifyNodes)
    {
        if (ring.count(addr) == 0)
        {
            ERRORLOG("sign addr = {} error !", addr);
            return -4;
        }
    }

    nlohmann::json data;
    data["hash"] = block.hash();
    data["range"] = 0;
    Vrf vrf;
    setVrf(vrf, proof, account.GetPubStr(), data.dump());
    vrfService->addVrfInfo(block.hash(), vrf);
    vrfService->addVerifyNodes(block.hash(), verifyNodes);
    // Each verify node checks by it that the draw holds it.
    *msg.mutable_blockvrfinfo() = vrf;
    MagicSingleton<BlockStroage>::GetInstance()->AddBlockStatus(block.hash(), block, verifyNodes, vrf);

    for (const std::string& addr : verifyNodes)
    {
        DEBUGLOG("block verify broadcast addr = {}, blockHash:{}", addr, Short(block.hash()));
        net_send_message<BlockMsg>(addr, msg, net_com::kPriority_Chain);
    }
    return 0;
}

int AddBlockSign(CBlock& block)
{
    const std::string payload = ca_algorithm::CalcBlockSignPayload(block);
    const std::string own = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    std::string signature;
    std::string pub;
    if (TxHelper::Sign(own, payload, signature, pub) != 0)
    {
        ERRORLOG("Block flow signature failed");
        return -1;
    }
    CSign* sign = block.add_sign();
    sign->set_sign(signature);
    sign->set_pub(pub);
    return 0;
}

int HandleAddBlockAck(const std::shared_ptr<BuildBlockBroadcastMsgAck>& msg, const msg_data& /*from*/)
{
    if (Util::IsVersionCompatible(msg->version()) != 0)
    {
        ERRORLOG("HandleBuildBlockBroadcastMsg IsVersionCompatible");
        return -1;
    }
    return 0;
}
