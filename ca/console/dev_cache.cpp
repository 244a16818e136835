/*
 * Takes stock of the node's in-memory state on request and can then empty it or tear it down.
 * PrintCache is the way in: whatever the mode, it prints the store's memory report and has
 * CacheDump walk the singletons for a list of sizes, so the numbers describe the state before mode
 * 1 empties or mode 3 releases anything. The list carries no names, so a count is known by its
 * place alone and the order of the walk is part of the output format. Counting, emptying and
 * releasing reach the answer-wait registries through one shared list. A release closes the chain
 * store after the services have been let go.
 */
#include "ca/console/dev_cache.h"

#include <fstream>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include "ca/txbuild/double_spend_cache.h"
#include "ca/flow/failed_tx_cache.h"
#include "ca/blocks/block_http_callback.h"
#include "ca/blocks/block_cache.h"
#include "ca/blocks/block_pool.h"
#include "ca/blocks/block_monitor.h"
#include "ca/blocks/block_storage.h"
#include "ca/sync/sync_block.h"
#include "ca/flow/pending_pool.h"
#include "ca/rules/vrf.h"
#include "common/config.h"
#include "net/global_data.h"
#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "db/cache.h"
#include "db/rocksdb.h"
#include "net/dispatcher.h"
#include "net/epoll_mode.h"
#include "net/global.h"
#include "net/http_server.h"
#include "net/net_test_tools.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"
#include "net/unregister_node.h"
#include "net/work_thread.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/envelop.h"
#include "utils/clock/time_util.h"
#include "utils/diagnostics/zav_benchmark.h"

// Reaches into the services it counts (each class names it a friend). Every
// count and every emptying takes the owner's own lock, one at a time.
struct CacheDump {
    // Holds the mutex for exactly as long as f runs. The plain auto return type hands the result
    // back by value, built before the guard unlocks, so no reference into a guarded container
    // leaves the lock. A callable that returns nothing works too, which is how Empty uses it.
    template <typename Mutex, typename F>
    static auto Locked(Mutex& mutex, F&& f) {
        std::lock_guard<Mutex> lock(mutex);
        return f();
    }

    // Pushes one number per container in a fixed order. A reader of the output tells the numbers
    // apart only by place, so a new count belongs at the end and a dropped one needs a filler.
    // Locks are taken and let go one after another, so the list is no snapshot of a single
    // instant: entries may move between two containers while the walk is under way.
    static std::vector<size_t> Counts() {
        std::vector<size_t> n;
        auto blockCache = MagicSingleton<CBlockCache>::GetInstance();
        n.push_back(Locked(blockCache->mutex_, [&] { return blockCache->cache_.size(); }));

        auto helper = MagicSingleton<BlockHelper>::GetInstance();
        n.push_back(Locked(helper->utxo_mutex, [&] { return helper->missing_utxos.size(); }));
        {
            // One hold covers these seven counts, so they agree with each other. The block ends
            // before the next use of pool_mutex below, which matters because a std::mutex must not
            // be locked twice by the same thread.
            std::lock_guard<std::mutex> lock(helper->pool_mutex);
            n.push_back(helper->broadcast_blocks.size());
            n.push_back(helper->sync_blocks.size());
            n.push_back(helper->fast_sync_blocks.size());
            n.push_back(helper->rollback_blocks.size());
            n.push_back(helper->pending_blocks.size());
            n.push_back(helper->hash_pending_blocks.size());
            n.push_back(helper->utxo_missing_blocks.size());
        }
        n.push_back(Locked(helper->missing_mutex, [&] { return helper->missing_blocks.size(); }));
        // Guarded by pool_mutex like the seven above, yet counted under a second hold to keep its
        // place as the 11th number. It may therefore reflect a slightly later moment than they do.
        n.push_back(Locked(helper->pool_mutex, [&] { return helper->DoubleSpend_blocks.size(); }));
        n.push_back(Locked(helper->status_mutex, [&] { return helper->broadcast_status.size(); }));

        auto storage = MagicSingleton<BlockStroage>::GetInstance();
        n.push_back(Locked(storage->_blockMutex, [&] { return storage->_blockCnt.size(); }));
        n.push_back(Locked(storage->_prehashMutex, [&] { return storage->_preHashMap.size(); }));
        n.push_back(Locked(storage->_statusMutex, [&] { return storage->_blockStatusMap.size(); }));

        auto spend = MagicSingleton<DoubleSpendCache>::GetInstance();
        n.push_back(Locked(spend->records_mutex, [&] { return spend->records.size(); }));
        auto failed = MagicSingleton<FailedTransactionCache>::GetInstance();
        n.push_back(Locked(failed->parked_mutex, [&] { return failed->parked.size(); }));

        auto sync = MagicSingleton<SyncBlock>::GetInstance();
        n.push_back(Locked(sync->sync_from_zero_cache_mutex, [&] { return sync->sync_from_zero_cache.size(); }));
        // Shares its mutex with the count before it but takes it anew, so the two sizes can differ
        // by whatever happened in between.
        n.push_back(
            Locked(sync->sync_from_zero_cache_mutex, [&] { return sync->sync_from_zero_reserve_heights.size(); }));

        auto pool = MagicSingleton<CtransactionCache>::GetInstance();
        n.push_back(Locked(pool->cache_mutex, [&] { return pool->cache.size(); }));

        auto dbCache = MagicSingleton<DBCache>::GetInstance();
        n.push_back(dbCache->GetDataSize());
        n.push_back(dbCache->GetTimeDataSize());

        auto vrf = MagicSingleton<VRF>::GetInstance();
        n.push_back(Locked(vrf->vrfInfoMutex, [&] { return vrf->vrfCache.size(); }));
        n.push_back(Locked(vrf->vrfInfoMutex, [&] { return vrf->txvrfCache.size(); }));
        n.push_back(Locked(vrf->vrfNodeMutex, [&] { return vrf->vrfVerifyNode.size(); }));

        auto bench = MagicSingleton<ZAVbenchmark>::GetInstance();
        n.push_back(Locked(bench->transactionVerifyMapMutex, [&] { return bench->transactionVerifyMap.size(); }));
        n.push_back(
            Locked(bench->agentTransactionReceiveMapMutex, [&] { return bench->agentTransactionReceiveMap.size(); }));
        n.push_back(
            Locked(bench->transactionSignReceiveMapMutex, [&] { return bench->transactionSignReceiveMap.size(); }));
        n.push_back(
            Locked(bench->transactionSignReceiveMapMutex, [&] { return bench->transactionSignReceiveCache.size(); }));
        n.push_back(Locked(bench->blockContainsTransactionAmountMapMutex,
                           [&] { return bench->blockContainsTransactionAmountMap.size(); }));
        n.push_back(Locked(bench->blockVerifyMapMutex, [&] { return bench->blockVerifyMap.size(); }));
        n.push_back(Locked(bench->blockPoolSaveMapMutex, [&] { return bench->blockPoolSaveMap.size(); }));

        // Adds three numbers, the 33rd to the 35th, in the order Registries returns them.
        for (GlobalDataManager* waits : Registries()) {
            n.push_back(Locked(waits->mutex_, [&] { return waits->global_data_.size(); }));
        }

        // This node keeps no id-to-record table of unregistered nodes: the
        // candidates of a registration pass live only during the pass.
        n.push_back(0);
        // The constant zero just pushed holds place 36, so this tally count stays the 37th number
        // and those after it keep their places as well.
        auto unregistered = MagicSingleton<UnregisterNode>::GetInstance();
        n.push_back(Locked(unregistered->consensus_mutex_, [&] { return unregistered->consensus_tallies_.size(); }));

        auto buffers = MagicSingleton<BufferCrol>::GetInstance();
        n.push_back(Locked(buffers->buffer_mutex, [&] { return buffers->BufferMap.size(); }));
        auto peers = MagicSingleton<PeerNode>::GetInstance();
        {
            // A shared lock is enough to read a size and lets other readers of the node map carry
            // on meanwhile.
            std::shared_lock<std::shared_mutex> lock(peers->node_mutex_);
            n.push_back(peers->node_map_.size());
        }

        // The dispatcher's maps are filled at start-up only.
        auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
        // Walks pointers, so no map is copied. The braced list compiles only while all seven maps
        // have the same type; a map of another type would need a push of its own. The order here
        // gives places 40 to 46.
        for (const auto* map : {&dispatcher->ca_map_, &dispatcher->net_map_, &dispatcher->broadcast_map_,
                                &dispatcher->tx_map_, &dispatcher->syncBlock_map_, &dispatcher->saveBlock_map_,
                                &dispatcher->block_map_}) {
            n.push_back(map->size());
        }
        n.push_back(Locked(global::g_mutex_req_cnt_map, [] { return global::reqCntMap.size(); }));
        n.push_back(HttpServer::rpc_cbs.size());
        n.push_back(HttpServer::cbs.size());

        auto echo = MagicSingleton<echoTest>::GetInstance();
        n.push_back(Locked(echo->mutex_, [&] { return echo->echo_catch_.size(); }));

        auto threads = MagicSingleton<WorkThreads>::GetInstance();
        n.push_back(threads->work_threads.size());
        n.push_back(threads->read_threads.size());
        n.push_back(threads->write_threads.size());
        n.push_back(Locked(global::mutex_for_phone_list, [] { return global::phone_list.size(); }));

        auto accounts = MagicSingleton<AccountManager>::GetInstance();
        {
            std::shared_lock<std::shared_mutex> lock(accounts->mutex_);
            n.push_back(accounts->_accountList.size());
        }
        auto callback = MagicSingleton<CBlockHttpCallback>::GetInstance();
        // The callback queue is asked for its entries by path, under the queue's own mutex. The
        // count for the other path comes two places later, with GetMutexSize between them, so the
        // queue is locked twice.
        n.push_back(Locked(callback->queue_.mutex, [&] { return callback->queue_.Count("/addblock"); }));
        n.push_back(static_cast<size_t>(GetMutexSize()));
        n.push_back(Locked(callback->queue_.mutex, [&] { return callback->queue_.Count("/rollbackblock"); }));
        return n;
    }

    // Clears a part of what Counts reports. The peer list, the accounts, the dispatcher's maps and
    // the benchmark maps keep their entries, and the services themselves stay alive. Derived
    // totals and indexes are reset under the same lock as the container they describe.
    static void Empty() {
        auto blockCache = MagicSingleton<CBlockCache>::GetInstance();
        Locked(blockCache->mutex_, [&] { blockCache->cache_.clear(); });

        auto helper = MagicSingleton<BlockHelper>::GetInstance();
        // Swapping with an empty temporary hands the old storage to that temporary, which frees it
        // at the end of the statement, still under the lock. A plain clear may keep memory
        // reserved.
        Locked(helper->utxo_mutex, [&] { std::deque<std::string>().swap(helper->missing_utxos); });
        {
            std::lock_guard<std::mutex> lock(helper->pool_mutex);
            helper->broadcast_blocks.clear();
            helper->fast_sync_blocks.clear();
            helper->rollback_blocks.clear();
            helper->pending_blocks.clear();
            helper->hash_pending_blocks.clear();
            helper->utxo_missing_blocks.clear();
            helper->DoubleSpend_blocks.clear();
            // The byte totals, shares and tally describe the containers cleared above. Resetting
            // them in the same hold keeps other users of pool_mutex from meeting empty containers
            // next to old totals, which would count bytes that are no longer held.
            helper->pending_bytes = helper->hash_pending_bytes = helper->double_spend_bytes = 0;
            helper->pending_shares.Clear();
            helper->pending_tally.Clear();
            helper->hash_pending_shares.Clear();
        }
        Locked(helper->status_mutex, [&] {
            helper->broadcast_status.clear();
            helper->status_shares.Clear();
        });

        auto storage = MagicSingleton<BlockStroage>::GetInstance();
        // Both maps go in one hold, so no thread that takes the mutex finds copy times left over
        // for blocks whose count is gone.
        Locked(storage->_blockMutex, [&] {
            storage->_blockCnt.clear();
            storage->_lastCopyAt.clear();
        });
        Locked(storage->_prehashMutex, [&] { storage->_preHashMap.clear(); });
        Locked(storage->_statusMutex, [&] { storage->_blockStatusMap.clear(); });

        auto spend = MagicSingleton<DoubleSpendCache>::GetInstance();
        Locked(spend->records_mutex, [&] { spend->records.clear(); });
        auto failed = MagicSingleton<FailedTransactionCache>::GetInstance();
        // ClearLocked is called with parked_mutex already held by Locked.
        Locked(failed->parked_mutex, [&] { failed->ClearLocked(); });

        auto sync = MagicSingleton<SyncBlock>::GetInstance();
        Locked(sync->sync_from_zero_cache_mutex, [&] {
            sync->sync_from_zero_cache.clear();
            sync->sync_from_zero_reserve_heights.clear();
        });

        auto pool = MagicSingleton<CtransactionCache>::GetInstance();
        Locked(pool->cache_mutex, [&] { pool->cache.clear(); });
        MagicSingleton<DBCache>::GetInstance()->Clear();

        auto vrf = MagicSingleton<VRF>::GetInstance();
        // The two maps share vrfInfoMutex and are cleared together, while the verify nodes below
        // have a mutex of their own.
        Locked(vrf->vrfInfoMutex, [&] {
            vrf->vrfCache.clear();
            vrf->txvrfCache.clear();
        });
        Locked(vrf->vrfNodeMutex, [&] { vrf->vrfVerifyNode.clear(); });

        EmptyRegistries();
    }

    // The three registries are reached through static getters and not through MagicSingleton, so
    // Release can only empty them. The pointers are borrowed; nothing here deletes them. Their
    // order fixes three places in the count line.
    static std::vector<GlobalDataManager*> Registries() {
        return {GlobalDataManager::GetGlobalDataManager(), GlobalDataManager::GetGlobalDataManager2(),
                GlobalDataManager::GetGlobalDataManager3()};
    }

    // Goes through CloseAll instead of clearing the registries' maps directly. Empty and Release
    // both end with this call.
    static void EmptyRegistries() {
        for (GlobalDataManager* waits : Registries()) waits->CloseAll();
    }

    // Lets the service instances go first, then closes the store, and empties the registries last.
    // The store comes after the services so that it is still open while they are being destroyed.
    static void Release() {
        MagicSingleton<Config>::DesInstance();
        MagicSingleton<ZAVbenchmark>::DesInstance();
        MagicSingleton<ProtobufDispatcher>::DesInstance();
        MagicSingleton<AccountManager>::DesInstance();
        MagicSingleton<PeerNode>::DesInstance();
        MagicSingleton<UnregisterNode>::DesInstance();
        MagicSingleton<TimeUtil>::DesInstance();
        MagicSingleton<netTest>::DesInstance();
        MagicSingleton<envelop>::DesInstance();
        MagicSingleton<echoTest>::DesInstance();
        MagicSingleton<BufferCrol>::DesInstance();
        MagicSingleton<CBlockCache>::DesInstance();
        MagicSingleton<BlockHelper>::DesInstance();
        MagicSingleton<taskPool>::DesInstance();
        MagicSingleton<CBlockHttpCallback>::DesInstance();
        MagicSingleton<VRF>::DesInstance();
        MagicSingleton<BlockMonitor>::DesInstance();
        MagicSingleton<BlockStroage>::DesInstance();
        MagicSingleton<BounsAddrCache>::DesInstance();
        MagicSingleton<DoubleSpendCache>::DesInstance();
        MagicSingleton<FailedTransactionCache>::DesInstance();
        MagicSingleton<SyncBlock>::DesInstance();
        MagicSingleton<CtransactionCache>::DesInstance();
        MagicSingleton<DBCache>::DesInstance();
        MagicSingleton<EpollMode>::DesInstance();
        MagicSingleton<WorkThreads>::DesInstance();

        // The drain refuses new write batches and awaits open ones; later
        // reads and writes find no open store and fail with their status.
        DBShutdown();
        // Must follow the shutdown above: batches still open are awaited there and need the
        // store's instance until they finish.
        MagicSingleton<RocksDB>::DesInstance();
        EmptyRegistries();
    }
};

// Counts is called for every mode, so even a mode that prints no line takes each of the locks
// once. The returned word does not identify the mode: 1, 3 and unknown values share "ddd".
std::string PrintCache(int mode) {
    std::string report;
    MagicSingleton<RocksDB>::GetInstance()->GetDBMemoryUsage(report);
    std::cout << report << std::endl;

    std::ostringstream line;
    // A comma follows each number, the last one included: sizes 3, 0 and 12 would read "3,0,12,".
    // Whoever splits the line gets an empty field at the end.
    for (const size_t count : CacheDump::Counts()) line << count << ",";
    line << "\n";

    switch (mode) {
        case 0:
            std::cout << line.str() << std::flush;
            return "hh";
        case 1:
            CacheDump::Empty();
            return "ddd";
        case 2: {
            // Opened for appending, so repeated calls build up one line each and can be compared
            // over time. If the file cannot be opened nothing is written, and the result is still
            // "k".
            std::ofstream file("cache.txt", std::ios::app);
            if (file) file << line.str();
            return "k";
        }
        case 3:
            // The two messages bracket the release, which waits for open write batches. If the
            // second one has not appeared, the release is still under way.
            std::cout << "start DesInstance" << std::endl;
            CacheDump::Release();
            std::cout << "end DesInstance" << std::endl;
            return "ddd";
        default:
            return "ddd";
    }
}
