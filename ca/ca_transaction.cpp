/*
 * Prices transactions, sums balances, picks and checks the node that packages a transaction,
 * checks block signatures and reads multi-signature declarations. The packager path has two halves
 * that must agree: ChoosePackager draws one signer of a reference block with a VRF proof, and
 * IsVrfVerifyNode repeats the draw from that proof and compares it with the transaction's
 * identity. The replaceable chooser and the message sender are shared by the whole process, each
 * behind its own mutex and copied out before it is called.
 */
#include "ca/ca_transaction.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "block.pb.h"
#include "ca/ca_vrf.h"
#include "ca/ca_clock.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "ca/ca_algorithm.h"
#include "common/magic_singleton.h"
#include "net/peer_node.h"
#include "utils/account.h"
#include "utils/account_manager.h"
#include "net/global.h"
#include "utils/base58.h"
#include "utils/openssl_ptr.h"
#include "utils/string_util.h"

int GetTransactionType(const CTransaction& tx)
{
    if (tx.type() == global::ca::kGenesisTransactionType)
    {
        return 0;
    }
    if (tx.type() == global::ca::kTransactionType)
    {
        return 1;
    }
    return -1;
}

bool IsMultiSign(const CTransaction& tx)
{
    return tx.utxo().owner_size() == 1 && CheckBase58Addr(tx.utxo().owner(0), kBase58Ver_MultiSign) &&
           tx.utxo().vin_size() == 1 && tx.txtype() == 1;
}

namespace {

// Shared body of CalculateGas and GenerateGas; only the output count differs.
int GasOf(const CTransaction& tx, uint64_t voutSize, uint64_t& gas)
{
    const int type = GetTransactionType(tx);
    if (type == 0 || type == 1)
    {
        // Signatures are not counted, so signing does not change the figure. Two spent outputs,
        // one owner, two new outputs and 20 bytes of texts give 128 + 34 + 68 + 20 = 250, and
        // 25000 after the factor 100.
        gas = 0;
        for (const CTxInput& vin : tx.utxo().vin())
        {
            gas += 64 * vin.prevout_size();
        }
        gas += 34 * tx.utxo().owner_size();
        gas += 34 * voutSize;
        gas += tx.type().size() + tx.data().size() + tx.info().size() + tx.reserve0().size() +
               tx.reserve1().size();
    }
    gas *= 100;
    if (gas == 0)
    {
        ERRORLOG(" gas = 0 !");
        return -1;
    }
    return 0;
}

}  // namespace

int CalculateGas(const CTransaction& tx, uint64_t& gas)
{
    return GasOf(tx, static_cast<uint64_t>(tx.utxo().vout_size()), gas);
}

// Serves a transaction whose outputs are not all in place yet: voutSize replaces the count, and
// the result equals that of CalculateGas once tx holds that many outputs and its other counted
// parts are unchanged.
int GenerateGas(const CTransaction& tx, uint64_t voutSize, uint64_t& gas)
{
    return GasOf(tx, voutSize, gas);
}

// Adds to balance without clearing it, so the caller sets the start value; after -3 the amounts of
// earlier hashes may already be in it. Codes: -1 empty address, -2 the hash list was not read with
// success, -3 a value cannot be read.
int GetBalanceByUtxo(const std::string& address, uint64_t& balance)
{
    if (address.empty())
    {
        return -1;
    }
    DBReader db_reader;
    std::vector<std::string> utxo_hashs;
    if (db_reader.GetUtxoHashsByAddress(address, utxo_hashs) != DB_SUCCESS)
    {
        return -2;
    }
    // unique removes only neighbours, hence the sort; a hash listed twice would otherwise add its
    // value twice.
    std::sort(utxo_hashs.begin(), utxo_hashs.end());
    utxo_hashs.erase(std::unique(utxo_hashs.begin(), utxo_hashs.end()), utxo_hashs.end());

    for (const std::string& hash : utxo_hashs)
    {
        std::string value;
        if (db_reader.GetUtxoValueByUtxoHashs(hash, address, value) != DB_SUCCESS)
        {
            return -3;
        }
        std::vector<std::string> parts;
        // One value can hold several amounts joined by underscores: 5_7 adds 12.
        StringUtil::SplitString(value, "_", parts);
        uint64_t amount = 0;
        try
        {
            for (const std::string& part : parts)
            {
                amount += std::stoull(part);
            }
        }
        catch (const std::exception&)
        {
            // The store writes only decimal texts; anything else is a value
            // that cannot be read.
            return -3;
        }
        balance += amount;
    }
    return 0;
}

// ---- Packager choice by VRF ----

namespace {

using PackagerChoice = std::function<int(std::string&, const std::string&, Vrf&)>;
std::mutex packager_choice_mutex;
// Null means the real choice. The object is shared and const, so a call in progress keeps its
// chooser alive while another thread replaces it.
std::shared_ptr<const PackagerChoice> packager_choice;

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

// The earliest block stored at the reference height (equal times: the lower
// hash). -1 the top is unreadable; -2 the height's blocks cannot all be
// read and parsed.
int ReferenceBlock(CBlock& reference)
{
    DBReader db;
    uint64_t top = 0;
    if (db.GetBlockTop(top) != DB_SUCCESS) return -1;
    // Top 49 gives height 49, top 50 gives 40.
    const uint64_t height = top >= kReferenceDepthFrom ? top - kReferenceDepth : top;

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

// The text a packager choice is proven over: every spent-output hash in
// input and prevOut order, then the time in decimal.
std::string PackagerVrfInput(const CTransaction& tx)
{
    // The input passed to GetBlockPackager must equal this text for the finished transaction, or
    // IsVrfVerifyNode ends with -3; inputs and time therefore have to be fixed before the choice.
    // Hashes ab and cd with time 17 give abcd17.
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
    // Codes: -1 and -2 from ReferenceBlock, -3 no default account, -4 no proof, -5 too few
    // signatures, -6 the pick is this node itself, -7 the pick is not found among the peers.
    // packager and vrf are written after the last check, so a failure leaves them as they were.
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

    // IsVrfVerifyNode makes the same draw from the output that the proof yields, so the count and
    // the order of the candidates have to match there.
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

    // The hash names the block whose signers were the candidates. The verifier reads it back with
    // getVrfdata and so works on the same list even when its own top has moved on.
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
    // The lock covers the copy of the pointer, not the call, so a slow chooser holds up nobody and
    // may itself call SetBlockPackagerForTest without a deadlock.
    std::shared_ptr<const PackagerChoice> choice;
    {
        std::lock_guard<std::mutex> lock(packager_choice_mutex);
        choice = packager_choice;
    }
    if (choice) return (*choice)(packager, input, vrf);
    return ChoosePackager(packager, input, vrf);
}

void SetBlockPackagerForTest(PackagerChoice choice)
{
    std::lock_guard<std::mutex> lock(packager_choice_mutex);
    if (choice)
        packager_choice = std::make_shared<const PackagerChoice>(std::move(choice));
    else
        packager_choice.reset();
}

// Repeats the issuer's draw with the public key and proof in vrf. Codes: -1 the vrf data is
// unreadable, -2 the public key is, -3 the proof does not fit the transaction's inputs and time,
// -4 the named block cannot be read from the own store, -5 it does not parse, -6 it has too few
// signatures, -7 the draw gives another node than tx.identity().
int IsVrfVerifyNode(const CTransaction& tx, const Vrf& vrf)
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

    std::string raw;
    if (DBReader().GetBlockByBlockHash(blockHash, raw) != DB_SUCCESS)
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

int IsVrfVerifyNode(const std::string& identity, const TxMsgReq& msg)
{
    CTransaction tx;
    if (!tx.ParseFromString(msg.txmsginfo().tx()))
    {
        ERRORLOG("Failed to deserialize transaction body!");
        return -1;
    }
    // The check is the verifier's, made for this node's own address.
    tx.set_identity(identity);
    const int ret = IsVrfVerifyNode(tx, msg.vrfinfo());
    // Failure codes move down by one because -1 already stands for an unreadable transaction:
    // another node drawn, -7 in the other overload, arrives as -8.
    return ret == 0 ? 0 : ret - 1;
}

namespace {
std::mutex tx_sender_mutex;
// Null until SetDropshippingSender sets one; DropshippingTx returns -12000 as long as it is.
std::shared_ptr<const TxMsgSender> tx_sender;
}  // namespace

int DropshippingTx(const std::shared_ptr<TxMsgReq>& txMsg, const CTransaction& tx)
{
    std::shared_ptr<const TxMsgSender> sender;
    {
        std::lock_guard<std::mutex> lock(tx_sender_mutex);
        sender = tx_sender;
    }
    if (!sender || !txMsg || !(*sender)(tx.identity(), *txMsg))
    {
        ERRORLOG("Failed to send the transaction {} to {}", tx.hash(), tx.identity());
        return -12000;
    }
    return 0;
}

void SetDropshippingSender(TxMsgSender sender)
{
    std::lock_guard<std::mutex> lock(tx_sender_mutex);
    if (sender)
        tx_sender = std::make_shared<const TxMsgSender>(std::move(sender));
    else
        tx_sender.reset();
}

// The signatures are all checked against one payload, computed once. Codes: -1 an empty key,
// signature or payload, -2 an unusable public key, -3 a signature that does not match. The number
// of signatures is not tested here, and a block without any gives 0.
int VerifyBlockSign(const CBlock& block)
{
    const std::string payload = ca_algorithm::CalcBlockSignPayload(block);
    auto accounts = MagicSingleton<AccountManager>::GetInstance();
    for (const CSign& sign : block.sign())
    {
        if (sign.pub().empty() || sign.sign().empty() || payload.empty())
        {
            ERRORLOG("block flow info fail!");
            return -1;
        }
        Account account;
        if (!accounts->GetAccountPubByBytes(sign.pub(), account))
        {
            ERRORLOG("\033[31mGet public key from bytes failed!\033[0m");
            return -2;
        }
        if (!account.Verify(payload, sign.sign()))
        {
            ERRORLOG("\033[31mPublic key verify sign failed!\033[0m");
            return -3;
        }
    }
    return 0;
}

// ---- Admission of new transactions and of multi-signature transfers ----

std::shared_ptr<TxMsgReq> MakeTxMsgReq(const CTransaction& tx, uint64_t top, const Vrf& vrf, int type)
{
    auto msg = std::make_shared<TxMsgReq>();
    msg->set_version(global::kVersion);
    TxMsgInfo* info = msg->mutable_txmsginfo();
    info->set_type(0);
    info->set_tx(tx.SerializeAsString());
    info->set_height(top);
    // With another type vrfinfo stays unset and the vrf argument is ignored.
    if (type == 1) *msg->mutable_vrfinfo() = vrf;
    return msg;
}

int DoHandleTx(const std::shared_ptr<TxMsgReq>& msg, CTransaction& outTx)
{
    (void)msg;
    (void)outTx;
    ERRORLOG("transaction admission is not available");
    return -1;
}

int HandleMultiSignTxReq(const std::shared_ptr<MultiSignTxReq>& msg, const msg_data& from)
{
    (void)msg;
    (void)from;
    std::cout << "HandleMultiSignTxReq" << std::endl;
    ERRORLOG("multi-signature admission is not available");
    return -1;
}

// Follows the address from the declared list to its single output entry and on to that
// transaction, whose data holds the terms. Codes: -3, -5 and -7 failed reads, -4 not declared, -6
// not exactly one entry, -8 malformed transaction or data, -9 a bad signer address, -10 a signer
// named twice, -11 a threshold above the signer count. The out parameters are written on success
// alone.
int GetMultiSignDeclaration(const std::string& addr, std::vector<std::string>& signAddrList, uint64_t& threshold)
{
    DBReader db;
    std::vector<std::string> declared;
    const DBStatus listed = db.GetMutliSignAddress(declared);
    if (listed != DB_SUCCESS && listed != DB_NOT_FOUND) return -3;
    if (std::find(declared.begin(), declared.end(), addr) == declared.end()) return -4;

    std::vector<std::string> outputs;
    if (db.GetMutliSignAddressUtxo(addr, outputs) != DB_SUCCESS) return -5;
    if (outputs.size() != 1) return -6;

    std::string raw;
    if (db.GetTransactionByHash(outputs.front(), raw) != DB_SUCCESS) return -7;
    CTransaction declaration;
    if (!declaration.ParseFromString(raw)) return -8;
    const nlohmann::json data = nlohmann::json::parse(declaration.data(), nullptr, false);
    // The parse call reports bad text as a discarded value instead of throwing, so it has to be
    // tested here. The object and member tests come before the indexing, which on a const value
    // requires that the key exists.
    if (data.is_discarded() || !data.is_object() || !data.contains("TxInfo")) return -8;
    const nlohmann::json& info = data["TxInfo"];
    if (!info.is_object() || !info.contains("MultiSignPub") || !info.contains("SignThreshold") ||
        !info.contains("SignAddrList"))
        return -8;
    const nlohmann::json& list = info["SignAddrList"];
    // A negative number, a fraction or a number in quotes is not unsigned and gives -8.
    if (!info["SignThreshold"].is_number_unsigned() || !list.is_array()) return -8;

    std::vector<std::string> signers;
    for (const nlohmann::json& entry : list)
    {
        if (!entry.is_string() || !CheckBase58Addr(entry.get<std::string>(), kBase58Ver_Normal)) return -9;
        const std::string signer = entry.get<std::string>();
        // A repeated signer would inflate the count compared with the threshold: one address
        // entered twice would satisfy a threshold of 2.
        if (std::find(signers.begin(), signers.end(), signer) != signers.end()) return -10;
        signers.push_back(signer);
    }
    const uint64_t needed = info["SignThreshold"].get<uint64_t>();
    if (signers.size() < needed) return -11;
    signAddrList = std::move(signers);
    threshold = needed;
    return 0;
}

// ---- Needed by the block pipeline before admission lands ----

int VerifyTxTimeOut(const CTransaction& tx)
{
    constexpr uint64_t kWindow = 10000000;
    const uint64_t now = ca_clock::Now();
    // Both ends are exclusive: at now = 50000000 the times 40000001 to 59999999 pass.
    return (now - kWindow < tx.time() && tx.time() < now + kWindow) ? 0 : -1;
}
