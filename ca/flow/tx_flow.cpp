#include "ca/flow/tx_flow.h"
#include "utils/text/json_bounds.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "block.pb.h"
#include "ca/flow/failed_tx_cache.h"
#include "ca/rules/clock.h"
#include "ca/rules/contract_runs.h"
#include "ca/flow/flow_signers.h"
#include "ca/flow/answer.h"
#include "ca/rules/qualification.h"
#include "ca/flow/pending_pool.h"
#include "ca/txbuild/tx_helper.h"
#include "ca/rules/vrf.h"
#include "ca/rules/clock.h"
#include "net/net_announce.h"
#include "net/net_api.h"
#include "utils/text/util.h"
#include "utils/diagnostics/zav_benchmark.h"
#include "common/global.h"
#include "common/hook.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "ca/rules/chain_rules.h"
#include "common/magic_singleton.h"
#include "net/peer_node.h"
#include "proto/parsed_size.h"
#include "utils/accounts/account.h"
#include "utils/accounts/account_manager.h"
#include "net/global.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/openssl_ptr.h"
#include "utils/text/string_util.h"

int IsVrfVerifyNode(const std::string& identity, const TxMsgReq& msg)
{
    CTransaction tx;
    if (!ParseBoundedTx(msg.txmsginfo().tx(), tx))
    {
        ERRORLOG("Failed to deserialize transaction body!");
        return -1;
    }
    // The check is the verifier's, made for this node's own address and the
    // height the issuer built the transaction on.
    tx.set_identity(identity);
    const int ret = IsVrfVerifyNode(tx, msg.vrfinfo(), msg.txmsginfo().height());
    return ret == 0 ? 0 : ret - 1;
}

namespace {
Hook<PrehashSeek> prehash_seek;
}  // namespace

void RegisterPrehashSeek(PrehashSeek seek) { prehash_seek.Set(std::move(seek)); }

void SeekPrehash(uint64_t height)
{
    if (const auto seek = prehash_seek.Get()) (*seek)(height);
}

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

namespace {

// The admission time window, microseconds: the same window bounds how much
// older than its block a transaction may be.
using ca_algorithm::kTxTimeWindow;
// A node stake must exceed this for the node to package others' transfers.
constexpr uint64_t kMinPackagerStake = 99999999999;

uint64_t TimeDistance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// Parks what admission reads of the received message under its height,
// charged to the connection it came on. 0, or -7 when parking refuses it.
int Park(const TxMsgReq& msg, const CTransaction& tx, uint64_t height, uint64_t owner)
{
    if (MagicSingleton<FailedTransactionCache>::GetInstance()->Add(height, msg, tx, owner) != 0)
    {
        DEBUGLOG("parking full for its connection, txHeight:{}", height);
        return -7;
    }
    return 0;
}

// Hands the working transaction out however admission ends; a swap, so that
// no exit copies it.
class HandOut {
public:
    HandOut(CTransaction& from, CTransaction& to) : from_(from), to_(to) {}
    ~HandOut() { to_.Swap(&from_); }
    HandOut(const HandOut&) = delete;
    HandOut& operator=(const HandOut&) = delete;

private:
    CTransaction& from_;
    CTransaction& to_;
};

}  // namespace

int VerifyPackagerQualification(const CTransaction& tx)
{
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    const uint32_t type = tx.txtype();
    if (type == global::ca::kTxTypeStake || type == global::ca::kTxTypeInvest) return 0;
    for (const CTxInput& vin : tx.utxo().vin())
    {
        if (GetBase58Addr(vin.vinsign().pub(), kBase58Ver_Normal) == global::ca::kInitAccountBase58Addr) return 0;
    }
    const bool signsFirst =
        tx.verifysign_size() == 0 || GetBase58Addr(tx.verifysign(0).pub(), kBase58Ver_Normal) == self;

    if (type == global::ca::kTxTypeUnstake)
    {
        uint64_t staked = 0;
        if (SearchStake(self, staked, global::ca::kStakeTypeNode) != 0) return -3;
        if (staked <= kMinPackagerStake)
        {
            ERRORLOG("stake amount less than kMinStakeAmt");
            return -4;
        }
        return ca_algorithm::GetPledgeTimeByAddr(self, global::ca::kStakeTypeNode) > 0 ? 0 : -5000;
    }
    if (type == global::ca::kTxTypeDisinvest)
    {
        if (signsFirst)
        {
            if (int ret = VerifyBonusAddr(self); ret < 0)
            {
                DEBUGLOG("not a verify node");
                return ret - 4000;
            }
        }
        return 0;
    }

    uint64_t staked = 0;
    if (SearchStake(self, staked, global::ca::kStakeTypeNode) != 0)
    {
        ERRORLOG("SearchStake error! defaultBase58Addr:{}", self);
        return -5;
    }
    if (staked <= kMinPackagerStake)
    {
        ERRORLOG("stake amount less than kMinStakeAmt");
        return -6;
    }
    if (signsFirst)
    {
        if (int ret = VerifyBonusAddr(self); ret < 0)
        {
            DEBUGLOG("not a verify node");
            return ret - 4000;
        }
    }
    return ca_algorithm::GetPledgeTimeByAddr(self, global::ca::kStakeTypeNode) > 0 ? 0 : -5000;
}

int VerifyTxMsgReq(const TxMsgReq& msg, ca_algorithm::ContractRun run)
{
    CTransaction tx;
    if (!ParseBoundedTx(msg.txmsginfo().tx(), tx))
    {
        ERRORLOG("Failed to deserialize transaction body!");
        return -1;
    }
    return VerifyTxMsgReq(tx, msg.txmsginfo().height(), run);
}

int VerifyTxMsgReq(const CTransaction& tx, uint64_t height, ca_algorithm::ContractRun run)
{
    if (int ret = ca_algorithm::MemVerifyTransactionTx(tx); ret != 0)
    {
        DEBUGLOG("Verify MemTransactionTx fail ret: {}", ret);
        return ret - 1000;
    }
    if (int ret = ca_algorithm::VerifyTransactionTx(tx, height + 1, false, true, run); ret < 0)
    {
        DEBUGLOG("Verify TransactionTx fail ret: {}", ret);
        ret -= 2000;
        DEBUGLOG("The error code for verifying the transaction body in memory is:{}", ret);
        return ret;
    }
    return VerifyPackagerQualification(tx);
}

bool checkTop(uint64_t height)
{
    uint64_t top = 0;
    DBReader().GetBlockTop(top);
    if (height + 9 < top || height > top + 1)
    {
        ERRORLOG("checkTop fail other top:{} my top:{}", height, top);
        return false;
    }
    return true;
}

int VerifyTxTimeOut(const CTransaction& tx)
{
    const uint64_t now = ca_clock::Now();
    return tx.time() + kTxTimeWindow > now && tx.time() < now + kTxTimeWindow ? 0 : -1;
}

bool ProposableInTime(const CTransaction& tx)
{
    const uint64_t now = ca_clock::Now();
    constexpr uint64_t kWindow = kTxTimeWindow - kProposalTimeMargin;
    const uint64_t t = tx.time();
    return (t >= now ? t - now : now - t) < kWindow;
}

void NotifyNodeHeightChange() { net_send_node_height_changed(); }

namespace {

// Whom a contract run done for a request counts against: the remote
// address of the connection key `owner` (port << 32 | address), however
// many connections it opens; nobody for this node's own (0).
std::string ContractRunPeer(uint64_t owner)
{
    return owner == 0 ? std::string() : "ip " + std::to_string(owner & 0xffffffffu);
}

}  // namespace

int HandleTx(const std::shared_ptr<TxMsgReq>& msg, const msg_data& from)
{
    // The benchmark probe parses the transaction too: never one larger than
    // a block.
    if (msg && msg->txmsginfo().tx().size() <= ca_algorithm::kMaxBlockSize)
        MagicSingleton<ZAVbenchmark>::GetInstance()->AddAgentTransactionReceiveMap(msg);
    CTransaction tx;
    const uint64_t owner = (static_cast<uint64_t>(from.port) << 32) | from.ip;
    const int ret = DoHandleTx(msg, tx, owner);
    // The hash is the peer's text until the checks passed.
    if (ret != 0) DEBUGLOG("trasaction {} turnover fail {}", tx.hash().substr(0, 64), ret);
    return ret;
}

namespace {

// The transaction as the block check will see it, with its flow entries:
// what the stateless check and the flow-signer stage require of them, and
// all 20 entries present. Admission gives it out only then, so that no
// block of this packager fails for it.
int VerifyAsBlocksSeeIt(const CTransaction& tx, uint64_t height)
{
    if (tx.verifysign_size() != global::ca::kFlowSignNodeCount)
    {
        ERRORLOG("The number of nodes is less than the consensus number, sendid.size:{}", tx.verifysign_size());
        return -102;
    }
    if (int ret = ca_algorithm::MemVerifyTransactionTx(tx); ret != 0)
    {
        ERRORLOG("Verify MemTransactionTx fail ret: {}", ret);
        return ret - 11000;
    }
    if (int ret = ca_algorithm::VerifyFlowSigners(tx, height); ret != 0)
    {
        ERRORLOG("flow signers of {} are not qualified, ret: {}", tx.hash(), ret);
        return ret - 12000;
    }
    return 0;
}

}  // namespace

int DoHandleTx(const std::shared_ptr<TxMsgReq>& msg, CTransaction& outTx, uint64_t owner)
{
    if (!msg || Util::IsVersionCompatible(msg->version()) != 0)
    {
        ERRORLOG("Incompatible version!");
        return -1;
    }
    // Counted before it is parsed: no block holds a larger transaction, nor
    // one that parses into much more than its bytes.
    CTransaction tx;
    if (!ParseBoundedTx(msg->txmsginfo().tx(), tx))
    {
        DEBUGLOG("transaction body of {} bytes refused: larger than a block, or does not parse",
                 msg->txmsginfo().tx().size());
        return -2;
    }
    HandOut handOut(tx, outTx);
    DEBUGLOG("Start DoHandleTx txHash:{}", tx.hash().substr(0, 6));

    const uint64_t now = ca_clock::Now();
    MagicSingleton<ZAVbenchmark>::GetInstance()->SetByTxHash(tx.hash(), &now, 1);

    uint64_t top = 0;
    if (DBReader().GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        return -3;
    }

    const uint64_t height = msg->txmsginfo().height();
    const uint64_t distance = TimeDistance(now, tx.time());
    auto parking = MagicSingleton<FailedTransactionCache>::GetInstance();
    if (height > top && distance < kTxTimeWindow)
    {
        // A connection that holds its share of parking gets no check.
        if (!parking->HasRoom(height, msg->ByteSizeLong(), owner))
        {
            DEBUGLOG("parking full for its connection, txHeight:{}", height);
            return -7;
        }
        // Nothing unchecked waits here: the stateless check needs no chain.
        if (int ret = ca_algorithm::MemVerifyTransactionTx(tx); ret != 0)
        {
            DEBUGLOG("Verify MemTransactionTx fail ret: {}", ret);
            return ret - 11000;
        }
        DEBUGLOG("TTT txHeight:{} > top:{}, repeat commit tx, txhash:{}", height, top, tx.hash());
        return Park(*msg, tx, height, owner);
    }

    const bool inTime = distance <= kTxTimeWindow;
    if (!checkTop(height) || !inTime)
    {
        ERRORLOG("Unreasonable height!, txHeight:{}, selfTop:{}", height, top);
        if (!inTime)
        {
            const int64_t seconds = (static_cast<int64_t>(now) - static_cast<int64_t>(tx.time())) / 1000000;
            ERRORLOG("tx timeout:{}", seconds);
        }
        return -4;
    }

    SeekPrehash(height);

    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    const std::vector<std::string> owners(tx.utxo().owner().begin(), tx.utxo().owner().end());

    if (msg->txmsginfo().type() != 0)
    {
        ERRORLOG("type Error!");
        return -5;
    }
    // A transaction sent again finds its own inputs pooled: refused before
    // its signatures are checked once more. So is one that spends an output
    // or changes a contract a pending one does.
    auto pool = MagicSingleton<CtransactionCache>::GetInstance();
    if (pool->check_conflict(tx))
    {
        DEBUGLOG("transaction {} spends an output or changes a contract a pending one does", tx.hash().substr(0, 64));
        return -6;
    }
    // Cheap and decisive first: a deploy's or call's contract runs only
    // after every other check, the packager's role and the flow signers
    // included, has passed.
    if (int ret = VerifyTxMsgReq(tx, height, ca_algorithm::ContractRun::kLater); ret != 0)
    {
        // A check this node could not finish now (a record it could not
        // read) refuses nothing: the message waits and comes back.
        if (ret == ca_algorithm::kTxCannotDecideNow - 2000)
        {
            DEBUGLOG("TTT check cannot be decided now, repeat commit tx, txHeight:{}, txhash:{}", height, tx.hash());
            return Park(*msg, tx, height, owner);
        }
        DEBUGLOG("Verify fail");
        return ret - 10000;
    }

    TxHelper::vrfAgentType kind = TxHelper::vrfAgentType_vrf;
    TxHelper::GetTxStartIdentity(owners, height + 1, tx.time(), kind);
    if (kind == TxHelper::vrfAgentType_vrf)
    {
        const int ret = IsVrfVerifyNode(self, *msg);
        if (ret == -5)
        {
            DEBUGLOG("TTT block not found, repeat commit tx ,txHeight:{}, txhash:{}", height, tx.hash());
            // Parked as it came; the flow entry leaves the hash as it was.
            return Park(*msg, tx, height, owner);
        }
        if (ret != 0)
        {
            DEBUGLOG("TTT I am not a transaction issuing node = {} , tx hash = {}", self, tx.hash());
            return ret - 10;
        }
    }

    if (TxHelper::AddVerifySign(self, tx) != 0)
    {
        ERRORLOG("Add verify sign fail");
        return -6;
    }
    // The flow-signer record goes into a message of its own holding what
    // the pool reads (the height and the packager's VRF record); the
    // received message stays as it came, for parking.
    TxMsgReq working;
    working.set_version(msg->version());
    working.mutable_txmsginfo()->set_type(msg->txmsginfo().type());
    working.mutable_txmsginfo()->set_height(height);
    if (msg->has_vrfinfo()) *working.mutable_vrfinfo() = msg->vrfinfo();
    if (int ret = UpdateTxMsg(tx, working); ret != 0)
    {
        if (ret == -105 || ret == -106)
        {
            DEBUGLOG("TTT NodelistHeight discontent, repeat commit tx ,txHeight:{}, txhash:{}", height, tx.hash());
            return Park(*msg, tx, height, owner);
        }
        ERRORLOG("UpdateTxMsg failed");
        return ret - 100;
    }
    if (int ret = VerifyAsBlocksSeeIt(tx, height + 1); ret != 0) return ret;

    if (tx.txtype() == global::ca::kTxTypeDeployContract || tx.txtype() == global::ca::kTxTypeCallContract)
    {
        const std::string peer = ContractRunPeer(owner);
        const ContractRunSlots::Slot slot = MagicSingleton<ContractRunSlots>::GetInstance()->TryTake(peer);
        if (!slot)
        {
            DEBUGLOG("no contract run slot for transaction {} (peer \"{}\")", tx.hash(), peer);
            return -8;
        }
        if (int ret = ca_algorithm::VerifyContractTx(tx); ret != 0)
        {
            // A run this node could not finish now (out of time or memory, a
            // record it could not read) refuses nothing: the message waits
            // and comes back.
            if (ret == ca_algorithm::kTxCannotDecideNow)
            {
                DEBUGLOG("TTT run cannot be decided now, repeat commit tx, txHeight:{}, txhash:{}", height, tx.hash());
                return Park(*msg, tx, height, owner);
            }
            DEBUGLOG("Verify TransactionTx fail ret: {}", ret);
            return ret - 12000;
        }
    }

    if (pool->add_cache(tx, working) != 0)
    {
        ERRORLOG("add to CtransactionCache fail");
        return -6;
    }
    DEBUGLOG("End DoHandleTx txHash:{}", tx.hash().substr(0, 6));
    return 0;
}

std::map<int32_t, std::string> GetMultiSignTxReqCode()
{
    return {{0, ""}, {-1, ""}, {-2, ""}, {-3, ""}, {-4, ""}, {-5, ""}, {-6, ""}};
}

namespace {

// The checks and the hand-over of a multi-signature transfer; its result is
// the answer's code. The store check, the dearest, comes after every check
// of the transaction and its declaration, so a request that is no
// multi-signature transfer costs no more than its stateless check.
int MultiSignTxReqImpl(const MultiSignTxReq& req, uint64_t connection)
{
    CTransaction tx;
    // A body that is larger than a block or does not parse fails the
    // stateless check below.
    ParseBoundedTx(req.txraw(), tx);
    if (int ret = ca_algorithm::MemVerifyTransactionTx(tx); ret != 0) return ret - 100;

    if (tx.utxo().owner_size() == 0) return -1;
    const std::string owner = tx.utxo().owner(0);
    if (!CheckBase58Addr(owner, kBase58Ver_MultiSign)) return -2;

    std::vector<std::string> declared;
    uint64_t threshold = 0;
    if (int ret = GetMultiSignDeclaration(owner, declared, threshold); ret != 0)
    {
        if (ret == -8) DEBUGLOG("the declaration of a multi-signature address does not parse");
        return ret;
    }

    // The co-signers in number and in the declaration's order, as the
    // store check of every road tests them.
    const int cosigners = ca_algorithm::CheckMultiSignCosigners(tx);
    switch (cosigners)
    {
        case 0:
            break;
        case -43:
            return -12;
        case -44:
            return -13;
        default:
            return cosigners - 200;
    }
    if (int ret = ca_algorithm::VerifyTransactionTx(tx, req.height() + 1, false, true); ret != 0) return ret - 200;

    if (tx.identity() == MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr())
    {
        uint64_t top = 0;
        if (DBReader().GetBlockTop(top) != DB_SUCCESS)
        {
            ERRORLOG("db get top failed!!");
            return -14;
        }
        auto msg = std::make_shared<TxMsgReq>();
        msg->set_version(global::kVersion);
        msg->mutable_txmsginfo()->set_type(0);
        msg->mutable_txmsginfo()->set_tx(tx.SerializeAsString());
        msg->mutable_txmsginfo()->set_height(top);
        CTransaction admitted;
        const int ret = DoHandleTx(msg, admitted, connection);
        DEBUGLOG("Transaction result,ret:{}  txHash:{}", ret, admitted.hash());
        return ret;
    }

    MultiSignTxReq forward;
    forward.set_version(global::kVersion);
    forward.set_txraw(tx.SerializeAsString());
    net_send_message<MultiSignTxReq>(tx.identity(), forward, net_com::kCompress_True, net_com::kEncrypt_False,
                                     net_com::kPriority_Chain);
    return 1;
}

}  // namespace

int HandleMultiSignTxReq(const std::shared_ptr<MultiSignTxReq>& msg, const msg_data& from)
{
    std::cout << "HandleMultiSignTxReq" << std::endl;
    MultiSignTxAck ack;
    int code = 0;
    // Armed first: every way out answers the requesting connection once.
    ScopeExit answer([&] {
        if (from.fd >= 0) ReturnAckCode<MultiSignTxAck>(from, GetMultiSignTxReqCode(), ack, code);
    });
    const uint64_t owner = from.fd >= 0 ? (static_cast<uint64_t>(from.port) << 32) | from.ip : 0;
    code = msg ? MultiSignTxReqImpl(*msg, owner) : -1;
    return code;
}

int GetMultiSignDeclaration(const std::string& addr, std::vector<std::string>& signAddrList, uint64_t& threshold)
{
    return ReadMultiSignDeclaration(addr, signAddrList, threshold);
}

