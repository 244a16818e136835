#include "ca/flow/pending_pool.h"

#include <ctime>
#include <iostream>
#include <set>
#include <utility>

#include "ca/rules/chain_rules.h"
#include "ca/flow/tx_conflicts.h"
#include "ca/rules/clock.h"
#include "ca/flow/tx_flow.h"
#include "common/hook.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "utils/diagnostics/zav_benchmark.h"

namespace {
// A height this full is built at once instead of at the next tick.
constexpr size_t kBuildAtOnceAbove = 999999;
constexpr size_t kMaxBlockTxs = 1000000;
// The block check refuses blocks over 1,000,000 bytes; this leaves room
// for the header, the signatures and the message around the transactions.
constexpr size_t kMaxBlockTxBytes = 990000;
constexpr int kBuildPeriodMs = 3000;
// Entries pending longer than this (seconds) are reported after a pass.
constexpr int64_t kPendingReportAfter = 10;

Hook<PoolBlockBuilder> block_builder;
}  // namespace

void RegisterPoolBlockBuilder(PoolBlockBuilder builder) { block_builder.Set(std::move(builder)); }

CtransactionCache::CtransactionCache()
{
    // A tick that comes while a pass runs is lost: passes do not queue up.
    build_timer.AsyncLoop(kBuildPeriodMs, [this]() {
        {
            std::lock_guard<std::mutex> lock(wake_mutex);
            if (!waiting) return;
            wake_pending = true;
        }
        blockbuilder.notify_one();
    });
}

CtransactionCache::~CtransactionCache()
{
    Stop();
    build_timer.Cancel();
}

int CtransactionCache::add_cache(const CTransaction& transaction, const TxMsgReq& sendTxMsg)
{
    // The keys are the transaction's own: worked out before the lock.
    std::vector<std::string> keys = ca_algorithm::ConflictKeys(transaction);
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (check_conflict_locked(keys))
    {
        DEBUGLOG("DoubleSpentTransactions, txHash:{}", transaction.hash());
        return -1;
    }
    const uint64_t height = sendTxMsg.txmsginfo().height() + 1;
    cache[height].emplace_back(transaction, sendTxMsg, static_cast<int64_t>(std::time(nullptr)), std::move(keys));
    for (const auto& [pending, entities] : cache)
    {
        if (entities.size() > kBuildAtOnceAbove) wake();
    }
    return 0;
}

bool CtransactionCache::check_conflict(const CTransaction& transaction)
{
    const std::vector<std::string> keys = ca_algorithm::ConflictKeys(transaction);
    std::lock_guard<std::mutex> lock(cache_mutex);
    return check_conflict_locked(keys);
}

bool CtransactionCache::check_conflict_locked(const std::vector<std::string>& keys) const
{
    return Checker::CheckConflict(keys, cache);
}

CtransactionCache::Pool CtransactionCache::get_cache()
{
    std::lock_guard<std::mutex> lock(cache_mutex);
    return cache;
}

void CtransactionCache::block_saved(const CBlock& block)
{
    std::lock_guard<std::mutex> lock(notes_mutex);
    for (const CTransaction& tx : block.txs())
    {
        if (proposed_in.count(tx.hash()) != 0) saved_hashes.insert(tx.hash());
    }
}

void CtransactionCache::proposal_failed(const CBlock& block, bool propose_now)
{
    bool returned = false;
    {
        std::lock_guard<std::mutex> lock(notes_mutex);
        for (const CTransaction& tx : block.txs())
        {
            // An entry given back already and proposed again since belongs
            // to its newer proposal: a late word on the old one leaves it
            // there.
            auto mark = proposed_in.find(tx.hash());
            if (mark == proposed_in.end()) continue;
            if (mark->second.empty() || mark->second == block.hash())
                returned = returned_hashes.insert(tx.hash()).second || returned;
        }
    }
    if (returned && propose_now) wake();
}

void CtransactionCache::wake()
{
    {
        std::lock_guard<std::mutex> lock(wake_mutex);
        wake_pending = true;
    }
    blockbuilder.notify_one();
}

void CtransactionCache::proposal_rebuilt(const std::string& old_hash, const CBlock& block)
{
    std::lock_guard<std::mutex> lock(notes_mutex);
    for (const CTransaction& tx : block.txs())
    {
        auto mark = proposed_in.find(tx.hash());
        if (mark != proposed_in.end() && mark->second == old_hash) mark->second = block.hash();
    }
}

void CtransactionCache::mark_proposed(TransactionEntity& entity, bool proposed, const std::string& proposal)
{
    entity.set_proposed(proposed);
    std::lock_guard<std::mutex> lock(notes_mutex);
    const std::string& hash = entity.get_transaction().hash();
    if (proposed)
    {
        proposed_in[hash] = proposal;
        return;
    }
    proposed_in.erase(hash);
    saved_hashes.erase(hash);
    returned_hashes.erase(hash);
}

void CtransactionCache::apply_notes()
{
    std::set<std::string> saved;
    std::set<std::string> returned;
    {
        std::lock_guard<std::mutex> lock(notes_mutex);
        saved.swap(saved_hashes);
        returned.swap(returned_hashes);
    }
    if (saved.empty() && returned.empty()) return;
    for (auto height = cache.begin(); height != cache.end();)
    {
        Entities& entities = height->second;
        for (auto entity = entities.begin(); entity != entities.end();)
        {
            const std::string hash = entity->get_transaction().hash();
            if (entity->proposed() && saved.count(hash) != 0)
            {
                mark_proposed(*entity, false);
                std::cout << "transaction " << hash << " successfully packaged" << std::endl;
                entity = entities.erase(entity);
                continue;
            }
            if (entity->proposed() && returned.count(hash) != 0)
            {
                DEBUGLOG("transaction {} back in the pool: its proposal ended short of signatures", hash);
                mark_proposed(*entity, false);
            }
            ++entity;
        }
        height = entities.empty() ? cache.erase(height) : std::next(height);
    }
}

bool CtransactionCache::process()
{
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (build_thread.joinable()) return true;
    build_continue = true;
    build_thread = std::thread(&CtransactionCache::processing_func, this);
    return true;
}

void CtransactionCache::Stop()
{
    std::thread ending;
    {
        // Taken after a pass under way; the wake mutex orders the flag
        // before the builder's next wait: it either sees the flag or is
        // already waiting for this wake-up.
        std::lock_guard<std::mutex> lock(cache_mutex);
        {
            std::lock_guard<std::mutex> wakeLock(wake_mutex);
            build_continue = false;
        }
        blockbuilder.notify_all();
        ending = std::move(build_thread);
    }
    if (ending.joinable())
    {
        if (ending.get_id() == std::this_thread::get_id())
            ending.detach();
        else
            ending.join();
    }
}

void CtransactionCache::processing_func()
{
    while (build_continue)
    {
        {
            std::unique_lock<std::mutex> lock(wake_mutex);
            waiting = true;
            blockbuilder.wait(lock, [this] { return wake_pending || !build_continue; });
            waiting = false;
            wake_pending = false;
        }
        std::lock_guard<std::mutex> lock(cache_mutex);
        if (!build_continue) break;
        build_pass();
    }
}

void CtransactionCache::build_pass()
{
    const auto build = block_builder.Get();
    apply_notes();
    const uint64_t passTime = ca_clock::Now();
    std::vector<Pool::iterator> emptied;
    for (auto height = cache.begin(); height != cache.end(); ++height)
    {
        MagicSingleton<ZAVbenchmark>::GetInstance()->SetBlockPendingTime(passTime);
        remove_timed_out(height->second);
        if (height->second.empty())
        {
            emptied.push_back(height);
            continue;
        }

        const UsedEntities used = get_needed_cache(height->second);
        if (used.empty()) continue;
        std::vector<TransactionEntity> entities;
        entities.reserve(used.size());
        for (const auto& entity : used) entities.push_back(*entity);

        if (!build)
        {
            DEBUGLOG("no block builder registered: {} entries wait", entities.size());
            continue;
        }
        BlockStatus report;
        const int ret = (*build)(entities, &report);
        if (ret == 0)
        {
            // Out for signatures: the entries stay until the block is saved
            // (block_saved) or they time out, and go back to the next
            // proposal should this one end short of signatures.
            for (const auto& entity : used)
            {
                mark_proposed(*height->second.erase(entity, entity), true, report.blockhash());
            }
            continue;
        }
        ERRORLOG("{} build block fail", ret);
        // No previous hash yet: the seek runs again and the next pass retries.
        if (ret == -103 || ret == -104 || ret == -105) continue;

        // Only the transactions the block check named are at fault; the
        // others go into the next block.
        std::set<std::string> named;
        for (const TxStatus& txStatus : report.txstatus()) named.insert(txStatus.txhash());
        UsedEntities failed;
        for (const auto& entity : used)
        {
            if (named.count(entity->get_transaction().hash()) != 0) failed.push_back(entity);
        }
        tear_down(failed, false, emptied, height);
    }
    for (const auto& height : emptied) cache.erase(height);
}

void CtransactionCache::remove_timed_out(Entities& tx_entities)
{
    for (auto entity = tx_entities.begin(); entity != tx_entities.end();)
    {
        const CTransaction transaction = entity->get_transaction();
        if (VerifyTxTimeOut(transaction) == 0)
        {
            ++entity;
            continue;
        }
        TRACELOG("transaction {} has expired", transaction.hash());
        std::cout << "transaction expired: " << transaction.hash() << std::endl;
        if (entity->proposed()) mark_proposed(*entity, false);
        entity = tx_entities.erase(entity);
    }
}

CtransactionCache::UsedEntities CtransactionCache::get_needed_cache(const Entities& txs)
{
    UsedEntities used;
    size_t bytes = 0;
    // The block check refuses a block whose contract runs claim more gas
    // together than a block may use: a run that does not fit waits for a
    // later block, the others go on.
    uint64_t runGas = 0;
    for (auto entity = txs.cbegin(); entity != txs.cend() && used.size() < kMaxBlockTxs; ++entity)
    {
        const CTransaction& tx = entity->get_transaction();
        // Out in a proposal already, or not in time for every verify node:
        // a transaction close to either end of the window would make them
        // refuse the whole proposal.
        if (entity->proposed() || !ProposableInTime(tx)) continue;
        const uint64_t claimed = ca_algorithm::ClaimedRunGas(tx);
        if (claimed > ca_algorithm::kMaxBlockRunGas - runGas) continue;
        bytes += tx.ByteSizeLong();
        if (bytes > kMaxBlockTxBytes) break;
        runGas += claimed;
        used.push_back(entity);
    }
    return used;
}

bool CtransactionCache::remove_processed_transaction(const UsedEntities& txs_entities, bool build_success,
                                                     Entities& tx_entities)
{
    for (const auto& entity : txs_entities)
    {
        const std::string hash = entity->get_transaction().hash();
        if (entity->proposed()) mark_proposed(*tx_entities.erase(entity, entity), false);
        tx_entities.erase(entity);
        std::cout << "transaction " << hash << (build_success ? " successfully packaged" : " packaging fail")
                  << std::endl;
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (const TransactionEntity& entity : tx_entities)
    {
        if (now - entity.get_timestamp() <= kPendingReportAfter) continue;
        const std::string hash = entity.get_transaction().hash();
        TRACELOG("transaction {} has expired", hash);
        std::cout << "transaction expired: " << hash << std::endl;
    }
    return !tx_entities.empty();
}

void CtransactionCache::tear_down(const UsedEntities& txs_entities, bool build_success,
                                  std::vector<Pool::iterator>& tx_cache_iter, Pool::iterator cache_entity)
{
    if (!remove_processed_transaction(txs_entities, build_success, cache_entity->second))
    {
        tx_cache_iter.push_back(cache_entity);
    }
}
