// What a save leaves to do: fetching what a block lacks, the work after a
// save, and the rollbacks synchronisation asks for. Saving itself, and the
// settlement of conflicting blocks, is settlement.cpp.
#include <algorithm>
#include <iostream>
#include <limits>
#include <set>
#include <unordered_set>
#include <iterator>

#include "ca/rules/chain_rules.h"
#include "ca/blocks/block_monitor.h"
#include "ca/blocks/block_pool.h"
#include "ca/rules/clock.h"
#include "ca/flow/pending_pool.h"
#include "ca/flow/tx_flow.h"
#include "ca/txbuild/tx_helper.h"
#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/net_block_broadcast.h"
#include "net/peer_node.h"
#include "utils/accounts/base58.h"
#include "utils/diagnostics/zav_benchmark.h"

namespace {
std::string Short(const std::string& hash, size_t n = 6) { return hash.substr(0, n); }
// Not now: a block whose check this node could not decide; it is kept and
// tried again.
constexpr int kNotNow = -13;
}  // namespace


bool BlockHelper::OutputsMissing()
{
    std::lock_guard<std::mutex> lock(utxo_mutex);
    return !missing_utxos.empty();
}

int BlockHelper::FetchWhatIsMissing(const CBlock& block, int no_prehash, int no_utxo, int other)
{
    if (missing_prehash)
    {
        ResetMissingPrehash();
        RequestFastSync(static_cast<uint64_t>(block.height()) - 1);
        return no_prehash;
    }
    if (OutputsMissing())
    {
        GetMissBlock();
        return no_utxo;
    }
    return other;
}

int BlockHelper::CannotDecideNow(const CBlock& block)
{
    // Nothing is known against the block: it is neither refused nor
    // remembered as failed, only checked again at a later pass.
    ResetMissingPrehash();
    INFOLOG("block {} at height {} cannot be decided now; checked again later", Short(block.hash()), block.height());
    WaitForMissing(block);
    return kNotNow;
}

void BlockHelper::PostSaveProcess(const CBlock& block, global::ca::SaveType type)
{
    MagicSingleton<ZAVbenchmark>::GetInstance()->AddBlockPoolSaveMapEnd(block.hash());
    // Checked and stored: a relay this node holds for it may go on.
    net_com::release_block_relay(block.hash());
    MagicSingleton<taskPool>::GetInstance()->commit_ca_task([copy = block] { PostTransactionProcess(copy); });
    SettleWaiting(block);

    const uint64_t child_height = static_cast<uint64_t>(block.height()) + 1;
    auto found = pending_blocks.find(child_height);
    if (found != pending_blocks.end())
    {
        std::vector<CBlock> children;
        auto range = found->second.equal_range(block.hash());
        for (auto it = range.first; it != range.second; ++it) children.push_back(it->second);
        for (const CBlock& child : children)
        {
            DEBUGLOG("pending_blocks Add block height:{}, hash:{}", child.height(), child.hash());
            SaveBlock(child, global::ca::SaveType::Broadcast, global::ca::BlockObtainMean::ByPreHash);
        }
    }
}

void BlockHelper::PostTransactionProcess(const CBlock& block)
{
    // The stored top, not this block's height: blocks saved out of order
    // (a fork, a fetched block) must not lower the announced height.
    uint64_t top = 0;
    if (DBReader().GetBlockTop(top) == DB_SUCCESS)
    {
        MagicSingleton<PeerNode>::GetInstance()->set_self_height(static_cast<uint32_t>(top));
    }
    // This node's proposed transactions in it leave the pending pool now.
    MagicSingleton<CtransactionCache>::GetInstance()->block_saved(block);
}

int BlockHelper::RollbackBlocks()
{
    for (auto it = rollback_blocks.rbegin(); it != rollback_blocks.rend(); ++it)
    {
        for (const CBlock& block : it->second)
        {
            DEBUGLOG("roll back {} at height {}", block.hash(), it->first);
            std::vector<CBlock> removed;
            const int ret = ca_algorithm::RollBackByHash(block.hash(), removed);
            // What lost to a block that went is tried again.
            RetryLosersOf(removed);
            if (ret != 0)
            {
                ERRORLOG("rollback hash {} fail, ret: {}", block.hash(), ret);
                return -2;
            }
        }
    }
    return 0;
}

void BlockHelper::rollback_test()
{
    std::lock_guard<std::mutex> lock(pool_mutex);
    std::cout << "1.Rollback block from Height" << std::endl;
    std::cout << "2.Rollback block from Hash" << std::endl;
    std::cout << "0.Quit" << std::endl;
    int choice = -1;
    if (!(std::cin >> choice))
    {
        std::cin.clear();
        std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        std::cout << "Input error !" << std::endl;
        return;
    }
    switch (choice)
    {
    case 1: {
        std::cout << "Rollback block height: ";
        uint32_t height = 0;
        if (!(std::cin >> height))
        {
            std::cin.clear();
            std::cout << "Input error !" << std::endl;
            return;
        }
        const int ret = ca_algorithm::RollBackToHeight(height);
        if (ret != 0)
        {
            std::cout << std::endl << "ca_algorithm::RollBackToHeight:" << ret << std::endl;
            return;
        }
        MagicSingleton<PeerNode>::GetInstance()->set_self_height();
        break;
    }
    case 2: {
        std::cout << "Rollback block hash: ";
        std::string hash;
        std::cin >> hash;
        std::vector<CBlock> removed;
        const int ret = ca_algorithm::RollBackByHash(hash, removed);
        RetryLosersOf(removed);
        if (ret != 0) std::cout << std::endl << "ca_algorithm::RollBackByHash:" << ret << std::endl;
        break;
    }
    case 0:
        return;
    default:
        std::cout << "Input error !" << std::endl;
        break;
    }
}
