#include "ca/txbuild/packager.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "block.pb.h"
#include "ca/rules/vrf.h"
#include "common/global.h"
#include "common/hook.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/net_api.h"
#include "net/peer_node.h"
#include "utils/accounts/account.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/openssl_ptr.h"

// ---- Packager choice by VRF ----

namespace {

using PackagerChoice = std::function<int(std::string&, const std::string&, Vrf&)>;
Hook<PackagerChoice> packager_choice;

// Candidates are the signers at these positions of the reference block's
// sign list (position 0 is its packager).
constexpr int kFirstCandidate = 2;
constexpr int kCandidateCount = 5;
// Below this top height the reference height is the top itself.
constexpr uint64_t kReferenceDepthFrom = 50;
constexpr uint64_t kReferenceDepth = 10;

// The five candidate addresses of a block; false when it has fewer than
// seven signatures.
bool PackagerCandidates(const CBlock& block, std::vector<std::string>& candidates)
{
    if (block.sign_size() < kFirstCandidate + kCandidateCount) return false;
    candidates.clear();
    for (int i = kFirstCandidate; i < kFirstCandidate + kCandidateCount; ++i)
    {
        candidates.push_back(GetBase58Addr(block.sign(i).pub(), kBase58Ver_Normal));
    }
    return true;
}

// The height whose earliest block a transaction built on top refers to.
uint64_t ReferenceHeight(uint64_t top) { return top >= kReferenceDepthFrom ? top - kReferenceDepth : top; }

// The earliest block stored at height (equal times: the lower hash). -2 the
// height's blocks cannot all be read and parsed (also when none is stored).
int EarliestBlockAt(DBReader& db, uint64_t height, CBlock& reference)
{
    std::vector<std::string> hashes;
    if (db.GetBlockHashsByBlockHeight(height, hashes) != DB_SUCCESS || hashes.empty()) return -2;
    std::vector<std::string> raws;
    if (db.GetBlocksByBlockHash(hashes, raws) != DB_SUCCESS || raws.size() != hashes.size()) return -2;
    std::vector<CBlock> blocks(raws.size());
    for (size_t i = 0; i < raws.size(); ++i)
    {
        if (!blocks[i].ParseFromString(raws[i])) return -2;
    }
    reference = *std::min_element(blocks.begin(), blocks.end(), [](const CBlock& a, const CBlock& b) {
        return a.time() != b.time() ? a.time() < b.time() : a.hash() < b.hash();
    });
    return 0;
}

// The reference block of a transaction built now: the earliest at the
// reference height of the stored top. -1 the top is unreadable; -2 as
// EarliestBlockAt.
int ReferenceBlock(CBlock& reference)
{
    DBReader db;
    uint64_t top = 0;
    if (db.GetBlockTop(top) != DB_SUCCESS) return -1;
    return EarliestBlockAt(db, ReferenceHeight(top), reference);
}

// The text a packager choice is proven over: every spent-output hash in
// input and prevOut order, then the time in decimal.
std::string PackagerVrfInput(const CTransaction& tx)
{
    std::string input;
    for (const CTxInput& vin : tx.utxo().vin())
    {
        for (const CTxPrevOutput& prev : vin.prevout()) input += prev.hash();
    }
    return input + std::to_string(tx.time());
}

// The real choice, without the scripted replacement.
int ChoosePackager(std::string& packager, const std::string& input, Vrf& vrf)
{
    CBlock reference;
    if (int ret = ReferenceBlock(reference); ret != 0) return ret;

    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account) != 0) return -3;

    VRF* vrfService = MagicSingleton<VRF>::GetInstance().get();
    std::string output, proof;
    if (int ret = vrfService->CreateVRF(account.GetKey(), input, output, proof); ret != 0)
    {
        std::cout << "error create:" << ret << std::endl;
        return -4;
    }

    std::vector<std::string> candidates;
    if (!PackagerCandidates(reference, candidates)) return -5;

    const int index = vrfService->GetRandNum(output, kCandidateCount);
    const std::string chosen = candidates[index];
    if (chosen == MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr()) return -6;

    // Every check of the choice accepts only this first pick, so a pick the
    // issuer cannot reach is reported instead of replaced by another one.
    Node peer;
    if (!MagicSingleton<PeerNode>::GetInstance()->find_node(chosen, peer))
    {
        DEBUGLOG("packager = {}  is not online", chosen);
        return -7;
    }

    std::cout << "block rand_num: " << index << std::endl;
    std::cout << "packager: " << chosen << std::endl;

    nlohmann::json data;
    data["hash"] = reference.hash();
    data["percentage"] = 0;
    data["range"] = 0;
    setVrf(vrf, proof, account.GetPubStr(), data.dump());
    packager = chosen;
    std::cout << "**********VRF Generated the number end**********************" << std::endl;
    return 0;
}

}  // namespace

int GetBlockPackager(std::string& packager, const std::string& input, Vrf& vrf)
{
    if (const auto choice = packager_choice.Get()) return (*choice)(packager, input, vrf);
    return ChoosePackager(packager, input, vrf);
}

void SetBlockPackagerForTest(PackagerChoice choice) { packager_choice.Set(std::move(choice)); }

int IsVrfVerifyNode(const CTransaction& tx, const Vrf& vrf, uint64_t refTop)
{
    DEBUGLOG("Issuing transaction verification tx hash = {}", tx.hash());

    std::string blockHash;
    int range = 0;
    if (getVrfdata(vrf, blockHash, range) != 0) return -1;

    EVP_PKEY* rawKey = nullptr;
    if (!GetEDPubKeyByBytes(vrf.vrfsign().pub(), rawKey))
    {
        ERRORLOG("vrf pub str is empty = {} ", vrf.vrfsign().pub().size());
        return -2;
    }
    const OpensslPtr<EVP_PKEY> key(rawKey);

    VRF* vrfService = MagicSingleton<VRF>::GetInstance().get();
    std::string output;
    if (vrfService->VerifyVRF(key.get(), PackagerVrfInput(tx), output, vrf.vrfsign().sign()) != 0)
    {
        ERRORLOG("\033[31mVerify VRF Info fail\033[0m");
        return -3;
    }

    DBReader db;
    std::string raw;
    if (db.GetBlockByBlockHash(blockHash, raw) != DB_SUCCESS)
    {
        ERRORLOG("GetBlockByBlockHash block hash = {} ", blockHash);
        return -4;
    }
    CBlock block;
    if (!block.ParseFromString(raw))
    {
        ERRORLOG("block parse string fail !");
        return -5;
    }
    // The proof does not cover the hash the record names: the block must be
    // the one the rules name for the height the transaction was built on,
    // or an issuer could pick its packager among the signers of every block
    // ever stored.
    CBlock reference;
    const uint64_t refHeight = ReferenceHeight(refTop);
    if (static_cast<uint64_t>(block.height()) != refHeight || EarliestBlockAt(db, refHeight, reference) != 0 ||
        reference.hash() != block.hash())
    {
        ERRORLOG("vrf reference block {} at height {} is not the reference block of height {} (top {})",
                 blockHash.substr(0, 6), block.height(), refHeight, refTop);
        return -8;
    }

    std::vector<std::string> candidates;
    if (!PackagerCandidates(block, candidates))
    {
        ERRORLOG("target addrs block sign size = {} ", block.sign_size());
        return -6;
    }
    const std::string& target = candidates[vrfService->GetRandNum(output, kCandidateCount)];
    if (target != tx.identity())
    {
        ERRORLOG("Issuing node = {} not equal target node = {}", target, tx.identity());
        return -7;
    }
    return 0;
}

namespace {
Hook<TxMsgSender> tx_sender;

// The network's own send: only to a connected peer, since the network layer
// accepts a frame for an unknown or unconnected id and drops it unseen.
bool SendToPackager(const std::string& nodeId, const TxMsgReq& msg)
{
    Node packager;
    if (!MagicSingleton<PeerNode>::GetInstance()->find_node(nodeId, packager) || !packager.is_connected())
    {
        ERRORLOG("packager {} is not a connected peer", nodeId);
        return false;
    }
    return net_send_message<TxMsgReq>(nodeId, msg, net_com::kCompress_True, net_com::kEncrypt_False,
                                      net_com::kPriority_Chain);
}
}  // namespace

int DropshippingTx(const std::shared_ptr<TxMsgReq>& txMsg, const CTransaction& tx)
{
    const auto sender = tx_sender.Get();
    if (!txMsg) return -12000;
    const bool sent = sender ? (*sender)(tx.identity(), *txMsg) : SendToPackager(tx.identity(), *txMsg);
    return sent ? 0 : -12000;
}

void SetDropshippingSender(TxMsgSender sender) { tx_sender.Set(std::move(sender)); }

std::shared_ptr<TxMsgReq> MakeTxMsgReq(const CTransaction& tx, uint64_t top, const Vrf& vrf, int type)
{
    auto msg = std::make_shared<TxMsgReq>();
    msg->set_version(global::kVersion);
    TxMsgInfo* info = msg->mutable_txmsginfo();
    info->set_type(0);
    info->set_tx(tx.SerializeAsString());
    info->set_height(top);
    if (type == 1) *msg->mutable_vrfinfo() = vrf;
    return msg;
}
