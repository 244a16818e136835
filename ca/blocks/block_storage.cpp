#include "ca/blocks/block_storage.h"
#include "utils/text/json_bounds.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_pool.h"
#include "ca/blocks/block_monitor.h"
#include "ca/rules/clock.h"
#include "ca/flow/flow_signers.h"
#include "ca/rules/qualification.h"
#include "ca/blocks/sync_peers.h"
#include "ca/rules/block_print.h"
#include "ca/blocks/block_sign.h"
#include "ca/flow/pending_pool.h"
#include "ca/flow/tx_flow.h"
#include "ca/txbuild/tx_helper.h"
#include "ca/rules/vrf.h"
#include "common/global.h"
#include "net/global_data.h"
#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/net_api.h"
#include "net/peer_auth.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/diagnostics/zav_benchmark.h"

namespace {

// A block not complete within the proposal window of its time is dropped.
constexpr uint64_t kBlockTimeout = ca_clock::kProposalWindow;
constexpr uint64_t kStatusWindow = 5000000;        // reports count up to 5 s after the block's time
constexpr uint64_t kStatusLifetime = 15000000;     // collections are forgotten 15 s after it
// A proposal still short of signatures when the reports stop counting is
// given up at the latest, its entries back in the pool.
constexpr uint64_t kGiveUpShort = kStatusWindow;
// A short proposal is given up sooner when its oldest transaction would
// otherwise be too old to be proposed again: this long before that, so that
// the pass its return wakes still takes it...
constexpr uint64_t kRetakeSlack = 500000;
// ...though its verify nodes have this long from its going out to answer.
constexpr uint64_t kMinAnswerTime = 2000000;
// Once its verify nodes have been answering, a short proposal whose copies
// have stopped coming for this long is given up as well, so that its entries
// have time for further proposals should withholders leave the next one
// short too.
constexpr uint64_t kQuietAfterCopy = 1500000;
constexpr uint32_t kVerifyFailureLimit = 12;       // reports of verify nodes that rebuild
constexpr size_t kMaxSeekTasks = 100;
constexpr uint64_t kSeekKeptBelowTop = 10;
constexpr uint32_t kSeekNodes = 10;
constexpr uint32_t kSeekWaitSeconds = 10;
constexpr uint16_t kSeekAgreement = 70;
// The most blocks named at a height that one seek settles by the order, and
// how long it waits for copies of those it lacks: within the time the block
// builder waits for the seek.
constexpr size_t kSeekSettled = 4;
constexpr uint32_t kSeekFetchSeconds = 3;

std::string Short(const std::string& hash, size_t n = 6) { return hash.substr(0, n); }

// Whether a short proposal is to be given up now for its transactions'
// sake: its oldest one would otherwise be too old for the next proposal
// (ProposableInTime kRetakeSlack from now), once its verify nodes had
// kMinAnswerTime from its going out (sentAt). A withheld signature then
// costs a proposal, not the transactions in it.
bool GiveUpForItsTransactions(const CBlock& block, uint64_t sentAt, uint64_t now)
{
    if (now < sentAt + kMinAnswerTime) return false;
    for (const CTransaction& tx : block.txs())
    {
        if (GetTransactionType(tx) != 1) continue;
        // In time kRetakeSlack from now is in time now for one stamped that
        // much earlier.
        CTransaction later;
        later.set_time(tx.time() > kRetakeSlack ? tx.time() - kRetakeSlack : 0);
        if (!ProposableInTime(later)) return true;
    }
    return false;
}

// Whether a short proposal is given up because its verify window has gone
// quiet: its verify nodes had kMinAnswerTime from its going out (sentAt),
// some of them answered with copies, and none came since the last one
// (lastCopy, 0 when none came) for kQuietAfterCopy, or for as long as the
// copies took to come when that was longer (a busy window answers slowly
// throughout, and giving up on it costs a retry). Those still silent are
// most likely withholding: waiting on them would leave its entries time
// for one more proposal at most. A proposal fewer than half of whose
// copies came is not given up here: its verify nodes may only be slow, and
// a few of them answering at once must not cut the others' time short.
bool GiveUpOnQuietWindow(size_t copies, uint64_t sentAt, uint64_t lastCopy, uint64_t now)
{
    if (copies * 2 < static_cast<size_t>(global::ca::kConsensus - 1)) return false;
    if (lastCopy == 0 || now < sentAt + kMinAnswerTime) return false;
    const uint64_t answering = lastCopy > sentAt ? lastCopy - sentAt : 0;
    return now >= lastCopy + std::max(kQuietAfterCopy, answering);
}

// What a proposal's reports say of each of its transactions. As many
// reports as it takes to leave a transaction out must name it (a report
// names each transaction once, however often it lists it); those of verify
// nodes that could not decide it now count only while the proposal is with
// its verify nodes, and one node alone cannot make its packager give a
// proposal up.
struct ReportTally
{
    enum Verdict { kKept, kRefused, kUndecided };

    uint32_t failThreshold = 0;
    std::map<std::string, uint32_t> refusals;
    std::map<std::string, uint32_t> undecidedNames;
    bool undecided = false;  // enough verify nodes could not decide the proposal now

    // Left out refused; left out as not decidable now by as many verify
    // nodes as it takes (it may be decided later, so it is not lost with
    // the proposal); or kept.
    Verdict Of(const std::string& hash) const
    {
        const auto count = [&hash](const std::map<std::string, uint32_t>& tally) {
            auto found = tally.find(hash);
            return found == tally.end() ? 0u : found->second;
        };
        const uint32_t refused = count(refusals);
        const uint32_t notDecided = count(undecidedNames);
        if (refused + notDecided < failThreshold || refused + notDecided == 0) return kKept;
        if (failThreshold > 0 && notDecided >= failThreshold && refused < failThreshold) return kUndecided;
        return kRefused;
    }
    // Whether refusals alone name it often enough to leave it out.
    bool RefusedOutright(const std::string& hash) const
    {
        auto found = refusals.find(hash);
        return failThreshold > 0 && found != refusals.end() && found->second >= failThreshold;
    }
};

ReportTally TallyReports(const BlockStatusWrapper& wrapper, double failureRate)
{
    ReportTally tally;
    const bool verifyStage = wrapper.broadcastType == verifyBroadcast;
    tally.failThreshold = verifyStage ? static_cast<uint32_t>(wrapper.verifyNodesNumber * failureRate)
                                      : static_cast<uint32_t>(wrapper.castNum * failureRate);
    uint32_t cannotDecide = 0;
    for (const BlockStatus& report : wrapper.blockStatusList)
    {
        const bool notNow = report.status() == BlockHelper::kFlowedCannotDecideNow;
        if (notNow) ++cannotDecide;
        if (notNow && !verifyStage) continue;
        std::map<std::string, uint32_t>& counts = notNow ? tally.undecidedNames : tally.refusals;
        std::set<std::string> inReport;
        for (const TxStatus& txStatus : report.txstatus())
        {
            if (!inReport.insert(txStatus.txhash()).second) continue;
            ++counts[txStatus.txhash()];
            DEBUGLOG("AAAC txstatus , txHash:{}, err:{}", txStatus.txhash(), txStatus.status());
        }
    }
    tally.undecided = verifyStage && tally.failThreshold > 0 && cannotDecide >= tally.failThreshold;
    return tally;
}

// Whether the verify window of a proposal can still bring its copies to a
// block's signatures: copies come only from window nodes (this node, never
// its own verify node, aside), and none from those that refused it. A node
// that both signed and refused counts as refusing: it lies, and could as
// well have withheld its copy.
bool WindowCanComplete(const std::vector<std::string>& window, const std::set<std::string>& refused)
{
    const std::string own = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    size_t mayCopy = 0;
    for (const std::string& node : window) mayCopy += node != own && refused.count(node) == 0 ? 1 : 0;
    return 1 + mayCopy >= static_cast<size_t>(global::ca::kConsensus);
}

bool IsVrfPackaged(const CTransaction& tx, uint64_t blockHeight)
{
    uint64_t height = blockHeight - 1;
    const auto agent = TxHelper::GetVrfAgentType(tx, height);
    return agent != TxHelper::vrfAgentType_defalut && agent != TxHelper::vrfAgentType_local;
}

}  // namespace

BlockStroage::BlockStroage() { StartTimer(); }

BlockStroage::~BlockStroage()
{
    _seekStopping = true;
    StopTimer();
}

void BlockStroage::StartTimer()
{
    _blockTimer.AsyncLoop(100, [this]() {
        BlockCheck();
        ExpiredDeleteCheck();
    });
}

void BlockStroage::StopTimer() { _blockTimer.Cancel(); }

// ---- Signature collections ----

int BlockStroage::AddBlock(const BlockMsg& msg)
{
    std::unique_lock<std::shared_mutex> lock(_blockMutex);
    CBlock block;
    block.ParseFromString(msg.block());
    _blockCnt.emplace(block.hash(), std::vector<BlockMsg>{msg});
    DEBUGLOG("add FailedTransactionCache");
    return 0;
}

int BlockStroage::UpdateBlock(const BlockMsg& msg)
{
    std::unique_lock<std::shared_mutex> lock(_blockMutex);
    CBlock block;
    block.ParseFromString(msg.block());
    if (block.sign_size() != 2)
    {
        ERRORLOG("sign  size != 2");
        return -1;
    }
    auto found = _blockCnt.find(block.hash());
    if (found == _blockCnt.end() || found->second.size() >= static_cast<size_t>(global::ca::kConsensus)) return 0;

    // One copy per verify node: a node that sends its copy twice must not
    // fill two of the fourteen places.
    const std::string signer = GetBase58Addr(block.sign(1).pub());
    for (const BlockMsg& held : found->second)
    {
        CBlock heldBlock;
        heldBlock.ParseFromString(held.block());
        if (heldBlock.sign_size() == 2 && GetBase58Addr(heldBlock.sign(1).pub()) == signer) return 0;
    }
    found->second.push_back(msg);
    _lastCopyAt[block.hash()] = ca_clock::Now();
    if (found->second.size() == static_cast<size_t>(global::ca::kConsensus)) composeEndBlockmsg(found->second);
    return 0;
}

void BlockStroage::composeEndBlockmsg(std::vector<BlockMsg>& msgs)
{
    for (const BlockMsg& copy : msgs)
    {
        CBlock copyBlock;
        copyBlock.ParseFromString(copy.block());
        if (copyBlock.sign_size() != 2) continue;
        CBlock endBlock;
        endBlock.ParseFromString(msgs[0].block());
        CSign* sign = endBlock.add_sign();
        sign->set_pub(copyBlock.sign(1).pub());
        sign->set_sign(copyBlock.sign(1).sign());
        msgs[0].set_block(endBlock.SerializeAsString());
    }
}

// A proposal short of signatures is given up, its entries back in the
// pool, as soon as its verify window cannot complete it, when its copies
// have stopped coming (its verify nodes had 2 s to answer), when its oldest
// transaction is about to be too old to be proposed again, and at the
// latest 5 s after its time.
void BlockStroage::BlockCheck()
{
    std::unique_lock<std::shared_mutex> lock(_blockMutex);
    const uint64_t now = ca_clock::Now();
    // The verify nodes that refused a proposal still with them say so in
    // its report collection.
    const auto canComplete = [this](const std::string& hash) {
        std::pair<std::string, std::vector<std::string>> window;
        if (!MagicSingleton<VRF>::GetInstance()->getVerifyNodes(hash, window)) return true;
        std::set<std::string> refused;
        {
            std::lock_guard<std::mutex> statusLock(_statusMutex);
            auto found = _blockStatusMap.find(hash);
            if (found == _blockStatusMap.end() || found->second.broadcastType != verifyBroadcast) return true;
            for (const std::string& node : window.second)
            {
                if (found->second.verifyNodes.count(node) == 0) refused.insert(node);
            }
        }
        return WindowCanComplete(window.second, refused);
    };
    // Given up on refusals, it leaves out what enough of them named, as a
    // rebuild of it would: with the honest entries again, such a
    // transaction would only have the next proposal refused too. Given up
    // on time (timedOut), only what refusals alone named enough: verify
    // nodes that could not decide a transaction now may well decide it in
    // the next proposal.
    const auto withoutRefused = [this](const CBlock& block, bool timedOut) {
        CBlock kept;
        kept.set_hash(block.hash());
        std::lock_guard<std::mutex> statusLock(_statusMutex);
        auto found = _blockStatusMap.find(block.hash());
        if (found == _blockStatusMap.end()) return block;
        const ReportTally tally = TallyReports(found->second, _failureRate);
        for (const CTransaction& tx : block.txs())
        {
            const bool refused =
                timedOut ? tally.RefusedOutright(tx.hash()) : tally.Of(tx.hash()) == ReportTally::kRefused;
            if (!refused) *kept.add_txs() = tx;
        }
        return kept;
    };
    std::vector<std::string> removal;
    for (auto& [hash, msgs] : _blockCnt)
    {
        const BlockMsg first = msgs.at(0);
        CBlock block;
        block.ParseFromString(first.block());
        DEBUGLOG("block.sign_size() =  {}", block.sign_size());

        const uint64_t age = now > block.time() ? now - block.time() : block.time() - now;
        const bool short_of_signs = block.sign_size() < global::ca::kConsensus;
        const auto lastCopy = _lastCopyAt.find(hash);
        const bool timedOut =
            age >= kBlockTimeout ||
            (short_of_signs &&
             (age >= kGiveUpShort || GiveUpForItsTransactions(block, first.time(), now) ||
              GiveUpOnQuietWindow(msgs.size() - 1, first.time(),
                                  lastCopy == _lastCopyAt.end() ? 0 : lastCopy->second, now)));
        if (timedOut || (short_of_signs && !canComplete(hash)))
        {
            ERRORLOG("Add to failure list timeout blockHash:{}", block.hash());
            // Short of signatures, it will not be a block: its transactions
            // go to the next proposal, at once when it ran out of time
            // waiting for silent verify nodes; given up on its verify
            // nodes' refusals, proposed again straight away it would only
            // be refused again. Either way what enough of them refused
            // stays out.
            MagicSingleton<CtransactionCache>::GetInstance()->proposal_failed(withoutRefused(block, timedOut), timedOut);
            removal.push_back(hash);
            continue;
        }
        if (block.sign_size() != global::ca::kConsensus) continue;

        DEBUGLOG("begin add cache block");
        std::pair<std::string, std::vector<std::string>> verifyNodes;
        MagicSingleton<VRF>::GetInstance()->getVerifyNodes(block.hash(), verifyNodes);
        for (const CSign& sign : block.sign())
        {
            const std::string addr = GetBase58Addr(sign.pub());
            if (std::find(verifyNodes.second.begin(), verifyNodes.second.end(), addr) == verifyNodes.second.end())
            {
                ERRORLOG(" The nodes in the two containers are inconsistent = {}, blockHash:{}", addr, block.hash());
            }
        }
        {
            std::lock_guard<std::mutex> statusLock(_statusMutex);
            if (_blockStatusMap.find(block.hash()) == _blockStatusMap.end())
            {
                BlockStatusWrapper wrapper;
                wrapper.blockHash = block.hash();
                wrapper.block = block;
                _blockStatusMap.emplace(block.hash(), std::move(wrapper));
            }
        }
        const uint64_t broadcastTime = ca_clock::Now();
        MagicSingleton<ZAVbenchmark>::GetInstance()->SetByBlockHash(block.hash(), &broadcastTime, 2);
        MagicSingleton<BlockMonitor>::GetInstance()->SendBroadcastAddBlock(first.block(), block.height(), 100);
        INFOLOG("Start to broadcast BuildBlockBroadcastMsg...");
        removal.push_back(hash);
    }
    for (const std::string& hash : removal) Remove(hash);
}

void BlockStroage::Remove(const std::string& hash)
{
    _blockCnt.erase(hash);
    _lastCopyAt.erase(hash);
    DEBUGLOG("BlockStroage::Remove hash:{}", hash);
}

bool BlockStroage::isBlock(const std::string& hash)
{
    std::shared_lock<std::shared_mutex> lock(_blockMutex);
    return _blockCnt.find(hash) == _blockCnt.end();
}

// ---- Report collections ----

void BlockStroage::AddBlockStatus(const std::string& blockHash, const CBlock& block,
                                  const std::vector<std::string>& verifyNodes, const Vrf& vrf)
{
    std::lock_guard<std::mutex> lock(_statusMutex);
    if (_blockStatusMap.find(blockHash) != _blockStatusMap.end()) return;

    BlockStatusWrapper wrapper;
    wrapper.blockHash = blockHash;
    wrapper.block = block;
    wrapper.broadcastType = verifyBroadcast;
    wrapper.verifyNodesNumber = kVerifyFailureLimit;
    wrapper.verifyNodes.insert(verifyNodes.begin(), verifyNodes.end());

    auto vrfStore = MagicSingleton<VRF>::GetInstance();
    for (const CTransaction& tx : block.txs())
    {
        if (GetTransactionType(tx) != 1 || !IsVrfPackaged(tx, block.height())) continue;
        std::pair<std::string, Vrf> record;
        if (!vrfStore->getVrfInfo(tx.hash(), record))
        {
            ERRORLOG("getVrfInfo failed! txhash:{}", tx.hash());
            continue;
        }
        wrapper.vrfMap[tx.hash()] = record.second;
        std::pair<std::string, Vrf> txRecord;
        if (!vrfStore->getTxVrfInfo(tx.hash(), txRecord))
        {
            ERRORLOG("getTxVrfInfo failed! txhash:{}", tx.hash());
        }
        else
        {
            wrapper.txvrfMap[tx.hash()] = txRecord.second;
        }
    }
    wrapper.vrfMap[blockHash] = vrf;
    _blockStatusMap.emplace(blockHash, std::move(wrapper));
}

void BlockStroage::AddBlockStatus(const std::string& blockHash, const CBlock& block,
                                  const std::set<std::string>& relays)
{
    std::lock_guard<std::mutex> lock(_statusMutex);
    auto found = _blockStatusMap.find(blockHash);
    if (found == _blockStatusMap.end()) return;
    BlockStatusWrapper& wrapper = found->second;
    wrapper.block = block;
    wrapper.broadcastType = level1Broadcast;
    wrapper.castNum = static_cast<uint32_t>(relays.size());
    wrapper.blockStatusList.clear();
    wrapper.reporterAddresses.clear();
    wrapper.level1Nodes.insert(relays.begin(), relays.end());
}

int BlockStroage::CheckData(const BlockStatus& status)
{
    if (status.status() >= 0)
    {
        DEBUGLOG("AAAC block status invalid");
        return -1;
    }
    auto found = _blockStatusMap.find(status.blockhash());
    if (found == _blockStatusMap.end()) return -2;
    BlockStatusWrapper& wrapper = found->second;

    if (wrapper.broadcastType == verifyBroadcast)
    {
        if (wrapper.verifyNodes.erase(status.id()) == 0) return -3;
        if (wrapper.blockStatusList.size() > wrapper.verifyNodesNumber) return -4;
    }
    else
    {
        if (wrapper.level1Nodes.erase(status.id()) == 0) return -5;
        if (static_cast<double>(wrapper.blockStatusList.size()) > wrapper.castNum * _failureRate) return -6;
    }

    const uint64_t now = ca_clock::Now();
    const uint64_t deadline = wrapper.block.time() + kStatusWindow;
    if (deadline < now)
    {
        DEBUGLOG("AAAC,blockStatus nowTime:{},blockTime:{}, timeout:{}", now, deadline, (now - deadline) / 1000000);
        return -7;
    }
    return 0;
}

void BlockStroage::AddBlockStatus(const BlockStatus& status, std::optional<uint32_t> from_address)
{
    std::lock_guard<std::mutex> lock(_statusMutex);
    int ret = CheckData(status);
    if (ret == 0 && from_address &&
        !_blockStatusMap.at(status.blockhash()).reporterAddresses.insert(*from_address).second)
    {
        ret = -8;
    }
    if (ret != 0)
    {
        DEBUGLOG("AAAC Valid data, ret:{}, blockHash:{}, destNode:{}", ret, Short(status.blockhash()), status.id());
        return;
    }
    BlockStatusWrapper& wrapper = _blockStatusMap.at(status.blockhash());
    wrapper.blockStatusList.push_back(status);
    DEBUGLOG("AAAC destNode:{}, blockhash:{}, blockStatus:{}, level_1_broadcast_nodes:{}, broadcastType:{}",
             status.id(), Short(status.blockhash()), status.status(), wrapper.level1Nodes.size(),
             static_cast<int>(wrapper.broadcastType));

    const size_t reports = wrapper.blockStatusList.size();
    const bool trigger =
        (wrapper.broadcastType == level1Broadcast &&
         reports == static_cast<uint32_t>(wrapper.castNum * _failureRate)) ||
        (wrapper.broadcastType == verifyBroadcast && reports == wrapper.verifyNodesNumber);
    if (trigger)
    {
        const std::string hash = status.blockhash();
        MagicSingleton<taskPool>::GetInstance()->commit_block_task(
            [hash]() { MagicSingleton<BlockStroage>::GetInstance()->newbuildBlockByBlockStatus(hash); });
    }
}

void BlockStroage::ExpiredDeleteCheck()
{
    const uint64_t now = ca_clock::Now();
    std::lock_guard<std::mutex> lock(_statusMutex);
    for (auto it = _blockStatusMap.begin(); it != _blockStatusMap.end();)
    {
        if (it->second.block.time() + kStatusLifetime <= now)
        {
            DEBUGLOG("blockStatusMap deleteBlockHash:{}", Short(it->first));
            it = _blockStatusMap.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

void BlockStroage::newbuildBlockByBlockStatus(const std::string& blockHash)
{
    CBlock oldBlock;
    CBlock newBlock;
    BlockMsg msg;
    bool undecided = false;  // a verify node could not decide the block now
    bool dropped = false;    // the reports named a transaction to leave out
    CBlock undecidedTxs;     // left out, but only as not decidable now
    std::set<std::string> leftOut;  // named by enough reports to leave out
    // Held until the old proposal is removed, so that it is not given up
    // meanwhile: a proposal given up is over, its entries back in the pool
    // for the next pass, and a rebuild of it would be a second proposal of
    // them at one height.
    std::unique_lock<std::shared_mutex> blockLock(_blockMutex);
    {
        std::lock_guard<std::mutex> lock(_statusMutex);
        auto found = _blockStatusMap.find(blockHash);
        if (found == _blockStatusMap.end()) return;
        const BlockStatusWrapper& wrapper = found->second;
        // With its verify nodes, a proposal is still held until it is given
        // up or complete; one sent on to the relays is not held any more.
        if (wrapper.broadcastType == verifyBroadcast && _blockCnt.find(blockHash) == _blockCnt.end())
        {
            DEBUGLOG("AAAC proposal {} over already, not rebuilt", Short(blockHash));
            return;
        }
        oldBlock = wrapper.block;
        newBlock = oldBlock;
        undecidedTxs.set_hash(blockHash);

        const ReportTally tally = TallyReports(wrapper, _failureRate);
        const uint32_t failThreshold = tally.failThreshold;
        DEBUGLOG("AAAC oldBlockHash:{}, broadcastType:{}, FailThreshold:{}", Short(blockHash),
                 static_cast<int>(wrapper.broadcastType), failThreshold);

        newBlock.clear_txs();
        newBlock.clear_sign();
        newBlock.clear_hash();
        undecided = tally.undecided;

        for (const CTransaction& tx : oldBlock.txs())
        {
            if (GetTransactionType(tx) != 1) continue;
            const ReportTally::Verdict verdict = tally.Of(tx.hash());
            if (verdict != ReportTally::kKept)
            {
                DEBUGLOG("AAAC delete tx txHash:{}", tx.hash());
                dropped = true;
                leftOut.insert(tx.hash());
                if (verdict == ReportTally::kUndecided) *undecidedTxs.add_txs() = tx;
                continue;
            }
            // The same bound the packager's own check puts on a proposal:
            // a transaction outside it would make that check refuse the
            // whole rebuilt one.
            if (!ProposableInTime(tx))
            {
                DEBUGLOG("AAAC time out tx hash = {}, blockHash:{}", tx.hash(), Short(blockHash));
                continue;
            }
            if (!IsVrfPackaged(tx, oldBlock.height()))
            {
                *newBlock.add_txs() = tx;
                continue;
            }
            auto vrf = wrapper.vrfMap.find(tx.hash());
            if (vrf != wrapper.vrfMap.end()) *msg.add_vrfinfo() = vrf->second;
            auto txVrf = wrapper.txvrfMap.find(tx.hash());
            if (txVrf == wrapper.txvrfMap.end()) continue;
            Vrf record = txVrf->second;
            nlohmann::json data = json_bounds::ParseOrDiscard(record.data());
            if (data.is_discarded() || !data.is_object()) continue;
            data["txhash"] = tx.hash();
            record.set_data(data.dump());
            *msg.add_txvrfinfo() = record;
            *newBlock.add_txs() = tx;
        }
    }

    // The old proposal is over either way: rebuilt, given up or gone
    // nowhere. Its time-out must not give its entries back later, when the
    // next pass may have proposed some of them again.
    Remove(blockHash);
    blockLock.unlock();
    // A rebuild that goes nowhere gives the old proposal's entries back to
    // the pool, for a later proposal while they are still in time: those
    // the reports left out stay as they are (refused, or given back already).
    const auto giveBack = [&oldBlock, &leftOut] {
        CBlock kept;
        kept.set_hash(oldBlock.hash());
        for (const CTransaction& tx : oldBlock.txs())
        {
            if (leftOut.count(tx.hash()) == 0) *kept.add_txs() = tx;
        }
        MagicSingleton<CtransactionCache>::GetInstance()->proposal_failed(kept);
    };
    if (undecidedTxs.txs_size() > 0)
    {
        DEBUGLOG("AAAC {} transactions of proposal {} back in the pool: its verify nodes cannot decide them now",
                 undecidedTxs.txs_size(), Short(blockHash));
        MagicSingleton<CtransactionCache>::GetInstance()->proposal_failed(undecidedTxs);
    }
    // Verify nodes that could not decide the block would not decide the
    // same transactions proposed again at once: the proposal is given up
    // (a late copy completes it no more) and its entries wait for the next
    // building pass.
    if (undecided && !dropped)
    {
        DEBUGLOG("AAAC proposal {} given up: its verify nodes cannot decide it now", Short(blockHash));
        giveBack();
        return;
    }
    if (newBlock.txs_size() == 0)
    {
        DEBUGLOG("newBlock.txs_size() == 0");
        giveBack();
        return;
    }
    initNewBlock(oldBlock, newBlock);
    std::ostringstream rendering;
    printBlock(newBlock, false, rendering);
    DEBUGLOG("AAAC newBuildBlock --> {}", rendering.str());

    msg.set_version(global::kVersion);
    msg.set_time(ca_clock::Now());
    msg.set_block(newBlock.SerializeAsString());
    auto proposal = std::make_shared<BlockMsg>(msg);
    const int ret = DoHandleBlock(proposal);
    if (ret != 0)
    {
        ERRORLOG("AAAC DoHandleBlock failed The error code is {}", ret);
        giveBack();
        CBlock refused;
        if (!refused.ParseFromString(proposal->block()))
        {
            ERRORLOG("fail to serialization!!");
            return;
        }
        ClearVRF(refused);
        return;
    }
    DEBUGLOG("AAAC newBuildBlock success oldBlockHash:{}, newBlockHash:{}", Short(oldBlock.hash()),
             Short(newBlock.hash()));
    MagicSingleton<CtransactionCache>::GetInstance()->proposal_rebuilt(oldBlock.hash(), newBlock);
}

int BlockStroage::initNewBlock(const CBlock& oldBlock, CBlock& newBlock)
{
    newBlock.set_version(0);
    newBlock.set_time(ca_clock::Now());
    newBlock.set_height(oldBlock.height());
    newBlock.set_prevhash(oldBlock.prevhash());
    newBlock.set_merkleroot(ca_algorithm::CalcBlockMerkle(newBlock));
    newBlock.set_hash(ca_algorithm::CalcBlockHash(newBlock));
    return 0;
}

int doProtoBlockStatus(const BlockStatus& status, const std::string& destNode)
{
    net_send_message<BlockStatus>(destNode, status, net_com::kPriority_Chain);
    return 0;
}

int HandleBlockStatusMsg(const std::shared_ptr<BlockStatus>& msg, const msg_data& from)
{
    if (!net_com::authenticated_as(from, msg->id()))
    {
        DEBUGLOG("BlockStatus from {} dropped: not the peer of its connection", msg->id());
        return 0;
    }
    MagicSingleton<BlockStroage>::GetInstance()->AddBlockStatus(*msg, from.ip);
    return 0;
}

// ---- Previous-hash seeking ----

std::shared_future<SeekPreHashResult> BlockStroage::GetPrehash(uint64_t height)
{
    std::shared_lock<std::shared_mutex> lock(_prehashMutex);
    auto found = _preHashMap.find(height);
    if (found == _preHashMap.end()) return {};
    return found->second;
}

bool BlockStroage::is_seek_task(uint64_t height)
{
    std::shared_lock<std::shared_mutex> lock(_prehashMutex);
    if (_preHashMap.find(height) == _preHashMap.end()) return false;
    DEBUGLOG("seek_prehash_task repeat");
    return true;
}

void BlockStroage::commit_seek_task(uint64_t height)
{
    if (is_seek_task(height)) return;
    std::unique_lock<std::shared_mutex> lock(_prehashMutex);
    // Two admissions of the same height may both pass the shared test.
    if (_preHashMap.find(height) != _preHashMap.end()) return;

    if (_preHashMap.size() > kMaxSeekTasks)
    {
        const uint64_t top = _preHashMap.rbegin()->first;
        auto keepFrom = top >= kSeekKeptBelowTop ? _preHashMap.find(top - kSeekKeptBelowTop) : _preHashMap.end();
        _preHashMap.erase(_preHashMap.begin(), keepFrom);
    }
    DEBUGLOG("commit_seek_task, height:{}", height);
    SubmitSeekTask(height);
}

void BlockStroage::Force_commit_seek_task(uint64_t height)
{
    std::unique_lock<std::shared_mutex> lock(_prehashMutex);
    DEBUGLOG("Force_commit_seek_task, height:{}", height);
    SubmitSeekTask(height);
}

void BlockStroage::SubmitSeekTask(uint64_t height)
{
    auto task = std::make_shared<std::packaged_task<SeekPreHashResult()>>([this, height]() {
        return _seekStopping ? SeekPreHashResult{"", 0} : SeekPreHashThread(height);
    });
    try
    {
        _preHashMap[height] = task->get_future().share();
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what() << std::endl;
    }
    _seekPool.schedule([task]() { (*task)(); });
}

SeekPreHashResult BlockStroage::SeekPreHashThread(uint64_t seekHeight)
{
    DEBUGLOG("SeekPreHashThread Start");
    uint64_t chainHeight = 0;
    if (!BlockHelper::obtain_chain_height(chainHeight))
    {
        DEBUGLOG("obtain_chain_height fail!!!");
        return {"", 0};
    }
    // The reader is closed before the wait for answers: a store that shuts
    // down meanwhile must not find its last reference in this task.
    uint64_t selfNodeHeight = 0;
    std::vector<std::string> stakeAddrs;
    {
        DBReader reader;
        if (reader.GetBlockTop(selfNodeHeight) != DBStatus::DB_SUCCESS)
        {
            DEBUGLOG("GetBlockTop fail!!!");
            return {"", 0};
        }
        const DBStatus status = reader.GetStakeAddress(stakeAddrs);
        if (status != DBStatus::DB_SUCCESS && status != DBStatus::DB_NOT_FOUND)
        {
            DEBUGLOG("GetStakeAddress fail!!!");
            return {"", 0};
        }
    }
    std::vector<std::string> qualified;
    for (const std::string& addr : stakeAddrs)
    {
        if (VerifyBonusAddr(addr) != 0)
        {
            DEBUGLOG("{} doesn't get invested, skip", addr);
            continue;
        }
        qualified.push_back(addr);
    }
    std::vector<std::string> nodes;
    if (GetPrehashFindNode(kSeekNodes, chainHeight, qualified, nodes) != 0)
    {
        ERRORLOG("get sync node fail");
        return {"", 0};
    }
    if (seekHeight == 0 || selfNodeHeight < seekHeight)
    {
        DEBUGLOG("seek_height:{}, self_node_height:{}", seekHeight, selfNodeHeight);
    }
    return SeekPreHashByNode(nodes, seekHeight, selfNodeHeight, chainHeight);
}

SeekPreHashResult BlockStroage::SeekPreHashByNode(const std::vector<std::string>& nodes, uint64_t seekHeight,
                                                  uint64_t /*selfNodeHeight*/, uint64_t /*chainHeight*/)
{
    const std::set<std::string> asked(nodes.begin(), nodes.end());
    const size_t n = asked.size();
    if (n == 0) return {"", 0};
    // At least one answer is awaited, so a single asked peer is heard.
    const uint32_t expected = std::max<uint32_t>(1, static_cast<uint32_t>(n * 0.8));
    std::string msgId;
    auto registry = GlobalDataManager::GetGlobalDataManager();
    if (!registry->CreateWait(kSeekWaitSeconds, expected, asked, msgId))
    {
        ERRORLOG("CreateWait fail!!!");
        return {"", 0};
    }
    for (const std::string& node : asked)
    {
        DEBUGLOG("new seek get block hash from {}", node);
        SendSeekGetPreHashReq(node, msgId, seekHeight);
    }
    std::vector<std::string> answers;
    if (!registry->WaitData(msgId, answers) && static_cast<double>(answers.size()) < n * 0.5)
    {
        ERRORLOG("wait seek block hash time out send:{} recv:{}", n, answers.size());
        return {"", 0};
    }
    // The blocks named that this node does not store are fetched, when the
    // vote asks for it, from the peers that named them, all in one wait,
    // and go to the block pool: a node lacking the block the order settles
    // on gets it.
    std::vector<CBlock> fetched;
    const SeekBlocksReader read = [&fetched, seekHeight](const std::map<std::string, std::vector<std::string>>& named,
                                                         bool fetch) {
        std::map<std::string, CBlock> blocks;
        std::vector<std::string> lacking;
        std::set<std::string> namers;
        {
            DBReader reader;
            for (const auto& [hash, ids] : named)
            {
                std::string raw;
                CBlock block;
                if (reader.GetBlockByBlockHash(hash, raw) == DBStatus::DB_SUCCESS && block.ParseFromString(raw) &&
                    block.hash() == hash)
                {
                    blocks.emplace(hash, std::move(block));
                    continue;
                }
                lacking.push_back(hash);
                namers.insert(ids.begin(), ids.end());
            }
        }
        if (lacking.empty() || !fetch) return blocks;
        std::map<std::string, CBlock> found =
            FetchGenuineBlocks({namers.begin(), namers.end()}, lacking, kSeekFetchSeconds);
        for (const std::string& hash : lacking)
        {
            const auto it = found.find(hash);
            // Its namers named it at this height and none sent it there.
            if (it == found.end() || static_cast<uint64_t>(it->second.height()) != seekHeight)
            {
                RecordUndelivered(named.at(hash));
                continue;
            }
            fetched.push_back(it->second);
            blocks.emplace(hash, std::move(it->second));
        }
        return blocks;
    };
    const SeekPreHashResult result = CountSeekPreHashVotes(seekHeight, answers, read);
    if (!fetched.empty())
    {
        BlockHelper::SeekBlocks found;
        for (const CBlock& block : fetched) found.emplace_back(block, block.hash());
        MagicSingleton<taskPool>::GetInstance()->commit_syncBlock_task(
            [found] { MagicSingleton<BlockHelper>::GetInstance()->AddSeekBlock(found); });
    }
    return result;
}

SeekPreHashResult CountSeekPreHashVotes(uint64_t seekHeight, const std::vector<std::string>& answers,
                                        const SeekBlocksReader& read)
{
    uint32_t answered = 0;
    // Per answer at the height, who sent it and the hashes it names, each
    // once; per hash, how many answers name it.
    std::vector<std::pair<std::string, std::set<std::string>>> named;
    std::map<std::string, uint32_t> votes;
    for (const std::string& raw : answers)
    {
        SeekPreHashByHightAck ack;
        if (!ack.ParseFromString(raw)) continue;
        ++answered;
        if (ack.seek_height() != seekHeight) continue;
        named.emplace_back(ack.self_node_id(),
                           std::set<std::string>(ack.prehashes().begin(), ack.prehashes().end()));
        for (const std::string& hash : named.back().second) ++votes[hash];
    }
    // The hash at least 70 % of the answers name; a hash in counts_for
    // counts as the block it maps to instead, which then counts the
    // answers naming it or any hash mapped to it (each once).
    const auto vote = [&](const std::map<std::string, std::string>& counts_for) {
        std::map<std::string, uint32_t> overrides;
        for (const auto& [hash, target] : counts_for)
        {
            if (overrides.count(target) != 0) continue;
            uint32_t count = 0;
            for (const auto& [id, hashes] : named)
            {
                bool names = hashes.count(target) != 0;
                for (const auto& [other, to] : counts_for)
                    names = names || (to == target && hashes.count(other) != 0);
                if (names) ++count;
            }
            overrides.emplace(target, count);
        }
        const uint32_t minimum = (answered / 5) * 3;
        uint32_t best = 0;
        std::string bestHash;
        for (const auto& [hash, plain] : votes)
        {
            if (counts_for.count(hash) != 0) continue;
            const auto it = overrides.find(hash);
            const uint32_t count = it == overrides.end() ? plain : it->second;
            if (count < minimum) continue;
            const uint32_t percentage = count * 100 / answered;
            if (percentage > best)
            {
                best = percentage;
                bestHash = hash;
            }
        }
        return SeekPreHashResult{bestHash, static_cast<uint16_t>(best)};
    };
    SeekPreHashResult result = vote({});

    // Conflicting blocks of the height count as one, the first in the
    // block order: every node that holds both keeps that one, so an answer
    // naming another names a block the network gives up for it. Only
    // blocks named by two answers (or more than a third of them, where
    // fewer than three answered) are weighed so, the most named first.
    // Answers count for a block only when the node stores it: a fetched
    // copy is checked for its signatures alone, and the node could not
    // build on a block that fails the full check or that its pool cannot
    // settle in. The blocks the node lacks are fetched only when the blocks
    // it stores do not settle the seek, so that peers naming made-up blocks
    // cannot hold up a seek that would succeed; those of the height go to
    // the block pool, and a later seek finds the one that won.
    // The places are given by the answers of namers that did not lately
    // name a block they then did not send, and among blocks named equally
    // often in an order no namer can foresee: made-up hashes cannot keep
    // taking the places of a real block named as often.
    std::vector<std::string> namer_ids;
    for (const auto& [id, hashes] : named) namer_ids.push_back(id);
    const std::set<std::string> discounted = NamedUndelivered(namer_ids);
    std::map<std::string, uint32_t> weights;
    for (const auto& [id, hashes] : named)
        if (discounted.count(id) == 0)
            for (const std::string& hash : hashes) ++weights[hash];
    struct Weighed {
        uint32_t count;
        const std::string* hash;
        std::string rank;
    };
    std::vector<Weighed> weighed;
    for (const auto& [hash, count] : weights)
        if (count >= 2 || count * 3 > answered) weighed.push_back({count, &hash, UnforeseenRank(hash)});
    const auto more_named = [](const Weighed& a, const Weighed& b) {
        return a.count != b.count ? a.count > b.count : a.rank < b.rank;
    };
    const size_t settled = std::min(weighed.size(), kSeekSettled);
    std::partial_sort(weighed.begin(), weighed.begin() + static_cast<std::ptrdiff_t>(settled), weighed.end(),
                      more_named);
    weighed.resize(settled);
    if (read && weighed.size() >= 2)
    {
        std::map<std::string, std::vector<std::string>> asked;
        for (const Weighed& w : weighed)
        {
            std::vector<std::string>& namers = asked[*w.hash];
            for (const auto& [id, hashes] : named)
                if (hashes.count(*w.hash) != 0) namers.push_back(id);
        }
        std::set<std::string> stored;
        // The vote once the known blocks of the height map to the first
        // stored one they conflict with in the order.
        const auto by_order = [&](std::map<std::string, CBlock> known) {
            std::vector<CBlock> blocks;
            for (auto& [hash, block] : known)
                if (asked.count(hash) != 0 && block.hash() == hash &&
                    static_cast<uint64_t>(block.height()) == seekHeight)
                    blocks.push_back(std::move(block));
            std::sort(blocks.begin(), blocks.end(), BlockHelper::BlockSettleOrder());
            std::map<std::string, std::string> counts_for;
            std::vector<std::pair<const CBlock*, std::shared_ptr<const std::vector<std::string>>>> kept;
            for (const CBlock& block : blocks)
            {
                std::shared_ptr<const std::vector<std::string>> keys = BlockHelper::KeysOf(block);
                const auto first = std::find_if(kept.begin(), kept.end(), [&](const auto& k) {
                    return ca_algorithm::KeysConflict(*k.second, *keys);
                });
                if (first == kept.end())
                {
                    kept.emplace_back(&block, std::move(keys));
                    continue;
                }
                // It loses to a block the node lacks: nothing is known to
                // win here until the pool has that one.
                if (stored.count(first->first->hash()) == 0) continue;
                DEBUGLOG("seek at height {}: {} conflicts with {}, which comes first: counted for it", seekHeight,
                         Short(block.hash()), Short(first->first->hash()));
                counts_for[block.hash()] = first->first->hash();
            }
            return counts_for.empty() ? result : vote(counts_for);
        };
        std::map<std::string, CBlock> own = read(asked, false);
        for (const auto& [hash, block] : own) stored.insert(hash);
        SeekPreHashResult ordered = by_order(std::move(own));
        if (ordered.second < kSeekAgreement && stored.size() < asked.size()) ordered = by_order(read(asked, true));
        result = ordered;
    }
    const auto& [bestHash, best] = result;
    if (best >= kSeekAgreement)
    {
        DEBUGLOG("SeekPreHashByNode <success> !!! ,seek_height:{}, max_percentage:{} > 70% , max_percentage_prehash:{}",
                 seekHeight, best, bestHash);
        return result;
    }
    DEBUGLOG("SeekPreHashByNode <fail> !!! ,seek_height:{}, max_percentage:{} < 70% , max_percentage_prehash:{}",
             seekHeight, best, bestHash);
    return {"", 0};
}

int GetPrehashFindNode(uint32_t num, uint64_t chainHeight, const std::vector<std::string>& pledgeAddrs,
                       std::vector<std::string>& nodes)
{
    (void)chainHeight;
    const int ret = SyncPeers::GetQualifiedSyncNodes(num, pledgeAddrs, nodes);
    if (ret != 0)
    {
        ERRORLOG("get seek node fail, ret:{}", ret);
        return -1;
    }
    return 0;
}

void SendSeekGetPreHashReq(const std::string& nodeId, const std::string& msgId, uint64_t seekHeight)
{
    SeekPreHashByHightReq req;
    req.set_self_node_id(net_get_self_node_id());
    req.set_msg_id(msgId);
    req.set_seek_height(seekHeight);
    net_send_message<SeekPreHashByHightReq>(nodeId, req, net_com::kCompress_False, net_com::kEncrypt_False,
                                            net_com::kPriority_Chain);
}

void SendSeekGetPreHashAck(SeekPreHashByHightAck& ack, const std::string& nodeId, const std::string& msgId,
                           uint64_t seekHeight)
{
    DEBUGLOG("SendSeekGetPreHashAck, id:{}, height:{}", nodeId, seekHeight);
    ack.set_self_node_id(net_get_self_node_id());
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("GetBlockTop(txn, top)");
        return;
    }
    ack.set_msg_id(msgId);
    if (top < seekHeight) return;
    std::vector<std::string> hashes;
    if (reader.GetBlockHashsByBlockHeight(seekHeight, hashes) != DBStatus::DB_SUCCESS)
    {
        ERRORLOG("GetBlockHashsByBlockHeight fail !!!");
        return;
    }
    ack.set_seek_height(seekHeight);
    for (const std::string& hash : hashes) ack.add_prehashes(hash);
}

int HandleSeekGetPreHashReq(const std::shared_ptr<SeekPreHashByHightReq>& req, const msg_data& from)
{
    if (!net_com::authenticated_as(from, req->self_node_id()))
    {
        DEBUGLOG("SeekPreHashByHightReq from {} dropped: not the peer of its connection", req->self_node_id());
        return 0;
    }
    SeekPreHashByHightAck ack;
    SendSeekGetPreHashAck(ack, req->self_node_id(), req->msg_id(), req->seek_height());
    net_send_message<SeekPreHashByHightAck>(req->self_node_id(), ack, net_com::kCompress_True,
                                            net_com::kEncrypt_False, net_com::kPriority_Chain);
    return 0;
}

int HandleSeekGetPreHashAck(const std::shared_ptr<SeekPreHashByHightAck>& ack, const msg_data& from)
{
    if (!net_com::authenticated_as(from, ack->self_node_id()) ||
        !net_com::add_peer_answer(GlobalDataManager::GetGlobalDataManager(), from, ack->msg_id(), *ack))
    {
        DEBUGLOG("SeekPreHashByHightAck from {} dropped", ack->self_node_id());
    }
    return 0;
}
