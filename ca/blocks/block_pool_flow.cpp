// The pool's services to the block flow: the check of a proposal, the
// network's chain height, and the report to the packager of a block that
// lost a double spend.
#include <algorithm>
#include <map>
#include <sstream>

#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_pool.h"
#include "ca/blocks/block_storage.h"
#include "ca/flow/tx_conflicts.h"
#include "ca/rules/clock.h"
#include "ca/rules/block_print.h"
#include "ca/flow/tx_flow.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/net_api.h"
#include "net/peer_node.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/diagnostics/zav_benchmark.h"

namespace {
constexpr uint64_t kSecond = 1000000ULL;
constexpr int kDoubleSpentInBlock = -66;
constexpr int kLostDoubleSpend = -99;
}  // namespace

namespace {
std::mutex flowed_check_mutex;
BlockHelper::FlowedBlockCheck flowed_check_for_test;
}  // namespace

void BlockHelper::SetFlowedBlockCheckForTest(FlowedBlockCheck check)
{
    std::lock_guard<std::mutex> lock(flowed_check_mutex);
    flowed_check_for_test = std::move(check);
}

int BlockHelper::VerifyFlowedBlock(const CBlock& block, BlockStatus* status)
{
    {
        std::lock_guard<std::mutex> lock(flowed_check_mutex);
        if (flowed_check_for_test) return flowed_check_for_test(block, status);
    }
    DBReadWriter reader;
    const uint64_t height = static_cast<uint64_t>(block.height());
    const bool isVerify = block.sign_size() > 0;
    if (block.version() != 0) return -1;
    if (block.hash().empty()) return -2;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS) return -3;
    if (top > 9 && height < top - 9)
    {
        ERRORLOG("VerifyHeight fail!!,block_height:{}, node_height:{}, isVerify:{}", height, top, isVerify);
        return -4;
    }
    if (height > top + 1)
    {
        ERRORLOG("VerifyHeight fail!!,block_height:{}, node_height:{}, isVerify:{}", height, top, isVerify);
        return -5;
    }
    // On time: a proposal timed ahead of this node's clock by more than two
    // clocks may differ is not signed now (a later check may sign it), and
    // one older than the proposal window is not signed at all: its packager
    // has dropped it by then, and a backdated block would win the ties of
    // its height by a time it was not made at.
    const uint64_t now = ca_clock::Now();
    if (block.time() > now + ca_clock::kMaxAhead || block.time() + ca_clock::kProposalWindow < now)
    {
        ERRORLOG("proposal {} timed {} is not on time at {}", block.hash().substr(0, 6), block.time(), now);
        return -6;
    }
    uint64_t chain_height = 0;
    if (!obtain_chain_height(chain_height)) return -7;
    if (chain_height > 500 && height < chain_height - 10 && now > block.time() &&
        now - block.time() > 60 * kSecond)
    {
        DEBUGLOG("broadcast block overtime , block height{}, block hash{}", height, block.hash());
        return -8;
    }
    std::string raw;
    DBStatus ret = reader.GetBlockByBlockHash(block.hash(), raw);
    if (ret != DB_SUCCESS && ret != DB_NOT_FOUND)
    {
        ERRORLOG("get block not success or not found ");
        return -9;
    }
    if (ret == DB_SUCCESS) return -10;
    ret = reader.GetBlockByBlockHash(block.prevhash(), raw);
    if (ret != DB_SUCCESS && ret != DB_NOT_FOUND)
    {
        ERRORLOG("get block not success or not found ");
        return -11;
    }
    if (ret == DB_NOT_FOUND) return -12;

    std::vector<CTransaction> conflicting;
    Checker::CheckConflict(block, conflicting);
    if (!conflicting.empty())
    {
        if (status)
        {
            for (const CTransaction& tx : conflicting)
            {
                TxStatus* tx_status = status->add_txstatus();
                tx_status->set_txhash(tx.hash());
                tx_status->set_status(kDoubleSpentInBlock);
            }
        }
        std::ostringstream rendering;
        printBlock(block, false, rendering);
        DEBUGLOG("DoubleSpentTransactions block --> {}", rendering.str());
        return -13;
    }

    DEBUGLOG("verifying block {} , isVerify:{}", block.hash().substr(0, 6), isVerify);
    const uint64_t start = ca_clock::Now();
    const int verified = ca_algorithm::VerifyBlock(block, false, true, isVerify, status);
    if (verified == ca_algorithm::kBlockCannotDecideNow)
    {
        ERRORLOG("block {} at height {} cannot be decided now", block.hash(), height);
        return kFlowedCannotDecideNow;
    }
    if (verified != 0)
    {
        ERRORLOG("verify block fail ret:{}:{}:{}", verified, height, block.hash());
        return -14;
    }
    if (!isVerify)
    {
        const uint64_t elapsed = ca_clock::Now() - start;
        MagicSingleton<ZAVbenchmark>::GetInstance()->SetByBlockHash(block.hash(), &elapsed, 3);
    }
    return 0;
}

bool BlockHelper::obtain_chain_height(uint64_t& chain_height)
{
    const std::vector<Node> peers = MagicSingleton<PeerNode>::GetInstance()->get_nodelist(kNodeTypeAll, false);
    if (peers.empty()) return false;
    // One voice per remote address, and only peers heard on a connection of
    // their own: a record without one carries a height some third party
    // passed on. Several identities at one address count once, with the
    // lowest height among them, so that opening more identities lifts
    // nothing.
    std::map<uint32_t, uint64_t> by_address;
    for (const Node& peer : peers)
    {
        if (!peer.is_connected()) continue;
        auto [it, fresh] = by_address.try_emplace(peer.public_ip, peer.height);
        if (!fresh) it->second = std::min<uint64_t>(it->second, peer.height);
    }
    std::vector<uint64_t> heights;
    heights.reserve(by_address.size());
    for (const auto& entry : by_address) heights.push_back(entry.second);
    const size_t n = heights.size();
    if (n == 0)
    {
        ERRORLOG("get chain height error index:{}:{}", 0, n);
        return false;
    }
    std::sort(heights.begin(), heights.end());
    const size_t k = ChainHeightRank(n);
    chain_height = heights[n - k];
    return true;
}

size_t BlockHelper::ChainHeightRank(size_t n)
{
    if (n == 0) return 0;
    // The rank every node has used: the index of the truncated double
    // product, counted from the top.
    const double fraction = n > 25 ? static_cast<double>(n - 25) / static_cast<double>(n) : 0.95;
    const auto index = static_cast<size_t>(static_cast<double>(n) * fraction);
    const size_t usual = index < n ? n - index : 1;
    // A height at least a third of the voices reach, and never one a single
    // voice announces while another is heard.
    const size_t third = (n + 2) / 3;
    return std::max({usual, third, std::min<size_t>(n, 2)});
}

void BlockHelper::checkDoubleBlooming(const DoubleSpendResult& result, const CBlock& block)
{
    if (result.first != doubleSpendType_oldBlockKept && result.first != doubleSpendType_oldBlockRolledBack) return;
    const CBlock& loser = result.first == doubleSpendType_oldBlockKept ? block : result.second;
    const CBlock& winner = result.first == doubleSpendType_oldBlockKept ? result.second : block;
    bool recorded = false;
    {
        std::lock_guard<std::mutex> lock(status_mutex);
        auto found = broadcast_status.find(loser.hash());
        recorded = found != broadcast_status.end() && found->second.first;
    }
    DEBUGLOG("doubleSpendType:{}, status:{}, blockHash:{}", static_cast<int>(result.first), recorded,
             block.hash().substr(0, 6));
    if (recorded) makeTxStatusMsg(winner, loser);
}

void BlockHelper::makeTxStatusMsg(const CBlock& winner, const CBlock& loser)
{
    DEBUGLOG("AAAC makeTxStatusMsg oldBlock:{}, newBlock:{}", winner.hash().substr(0, 6), loser.hash().substr(0, 6));
    BlockStatus report;
    for (const CTransaction& w : winner.txs())
    {
        if (GetTransactionType(w) != 1) continue;
        for (const CTransaction& l : loser.txs())
        {
            if (GetTransactionType(l) != 1) continue;
            if (!Checker::CheckConflict(w, l)) continue;
            DEBUGLOG("AAAC makeTxStatusMsg oldBlocktx1:{}, newBlocktx2:{}", w.hash().substr(0, 10),
                     l.hash().substr(0, 10));
            TxStatus* tx_status = report.add_txstatus();
            tx_status->set_txhash(l.hash());
            tx_status->set_status(kLostDoubleSpend);
        }
    }
    report.set_blockhash(loser.hash());
    report.set_status(kLostDoubleSpend);
    report.set_id(net_get_self_node_id());
    if (loser.sign_size() == 0) return;
    const std::string dest = GetBase58Addr(loser.sign(0).pub());
    if (dest == MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr()) return;
    DEBUGLOG("AAAC doProtoBlockStatus, destNode:{}, ret:{}, blockHash:{}", dest, kLostDoubleSpend,
             loser.hash().substr(0, 6));
    doProtoBlockStatus(report, dest);
}
