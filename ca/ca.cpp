#include "ca/ca.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "ca/contract/executor.h"
#include "ca/txbuild/double_spend_cache.h"
#include "ca/flow/failed_tx_cache.h"
#include "ca/blocks/block_http_callback.h"
#include "ca/blocks/block_pool.h"
#include "ca/blocks/block_monitor.h"
#include "ca/blocks/block_storage.h"
#include "ca/light_client.h"
#include "ca/sync/sync_block.h"
#include "ca/blocks/block_sign.h"
#include "ca/flow/tx_flow.h"
#include "ca/flow/pending_pool.h"
#include "common/config.h"
#include "common/global.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "utils/accounts/account_manager.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net/dispatcher.h"
#include "net/global.h"
#include "net/epoll_mode.h"
#include "net/net_tcp.h"
#include "net/peer_node.h"
#include "utils/clock/time_util.h"
#include "utils/diagnostics/zav_benchmark.h"

int get_chain_height(unsigned int& chain_height) {
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS) return -1;
    chain_height = static_cast<unsigned int>(top);
    return 0;
}

void net_register_chain_height_callback() { net_callback::register_chain_height_callback(get_chain_height); }

void RegisterChainRooms() {
    Evmone::RegisterContractRunCheck();
    RegisterBlockPipeline();
}

void RegisterCallback() {
    // Fast sync, new sync, from-zero sync and the fork probe.
    syncBlock_register_callback<FastSyncGetHashReq>(HandleFastSyncGetHashReq);
    syncBlock_register_callback<FastSyncGetHashAck>(HandleFastSyncGetHashAck);
    syncBlock_register_callback<FastSyncGetBlockReq>(HandleFastSyncGetBlockReq);
    syncBlock_register_callback<FastSyncGetBlockAck>(HandleFastSyncGetBlockAck);
    syncBlock_register_callback<SyncGetSumHashReq>(HandleSyncGetSumHashReq);
    syncBlock_register_callback<SyncGetSumHashAck>(HandleSyncGetSumHashAck);
    syncBlock_register_callback<SyncGetHeightHashReq>(HandleSyncGetHeightHashReq);
    syncBlock_register_callback<SyncGetHeightHashAck>(HandleSyncGetHeightHashAck);
    syncBlock_register_callback<SyncGetBlockReq>(HandleSyncGetBlockReq);
    syncBlock_register_callback<SyncGetBlockAck>(HandleSyncGetBlockAck);
    syncBlock_register_callback<SyncFromZeroGetSumHashReq>(HandleFromZeroSyncGetSumHashReq);
    syncBlock_register_callback<SyncFromZeroGetSumHashAck>(HandleFromZeroSyncGetSumHashAck);
    syncBlock_register_callback<SyncFromZeroGetBlockReq>(HandleFromZeroSyncGetBlockReq);
    syncBlock_register_callback<SyncFromZeroGetBlockAck>(HandleFromZeroSyncGetBlockAck);
    syncBlock_register_callback<SyncNodeHashReq>(HandleSyncNodeHashReq);
    syncBlock_register_callback<SyncNodeHashAck>(HandleSyncNodeHashAck);

    // Missing blocks by output and by hash.
    syncBlock_register_callback<GetBlockByUtxoReq>(HandleBlockByUtxoReq);
    syncBlock_register_callback<GetBlockByUtxoAck>(HandleBlockByUtxoAck);
    syncBlock_register_callback<GetBlockByHashReq>(HandleBlockByHashReq);
    syncBlock_register_callback<GetBlockByHashAck>(HandleBlockByHashAck);

    // Previous-hash seeking.
    syncBlock_register_callback<SeekPreHashByHightReq>(HandleSeekGetPreHashReq);
    syncBlock_register_callback<SeekPreHashByHightAck>(HandleSeekGetPreHashAck);

    // Transactions and blocks in the making.
    tx_register_callback<TxMsgReq>(HandleTx);
    saveBlock_register_callback<BuildBlockBroadcastMsg>(HandleBuildBlockBroadcastMsg);
    block_register_callback<BlockMsg>(HandleBlock);
    block_register_callback<BuildBlockBroadcastMsgAck>(HandleAddBlockAck);
    ca_register_callback<MultiSignTxReq>(HandleMultiSignTxReq);
    ca_register_callback<BlockStatus>(HandleBlockStatusMsg);

    net_register_chain_height_callback();
    RegisterBlockBroadcastChecks();
    BlockHelper::SetFastSyncHook(SyncBlock::SetFastSync);
    // The benchmark probes count transfers from the chain's top.
    MagicSingleton<ZAVbenchmark>::GetInstance()->SetTopReader(
        [](uint64_t& top) { return DBReader().GetBlockTop(top) == DB_SUCCESS; });
}

int ca_startTimerTask() {
    StartBlockPoolTimers();
    // A test build lets a multi-node test run its sync rounds closer
    // together (ZAV_TEST_SYNC_ROUND_MS, at most the 50 s a node uses) and
    // wait less for silent peers in a new-sync round (ZAV_TEST_SYNC_WAIT_S,
    // at most its 90 s).
    SyncBlock::round_wait_ms =
        global::PeriodFromEnvironment("ZAV_TEST_SYNC_ROUND_MS", static_cast<int32_t>(SyncBlock::round_wait_ms.load()));
    SyncBlock::new_sync_wait_s = static_cast<uint32_t>(
        global::PeriodFromEnvironment("ZAV_TEST_SYNC_WAIT_S", static_cast<int32_t>(SyncBlock::new_sync_wait_s.load())));
    MagicSingleton<SyncBlock>::GetInstance()->ThreadStart();
    // Their constructors start their own timers.
    MagicSingleton<BlockStroage>::GetInstance();
    MagicSingleton<DoubleSpendCache>::GetInstance();
    return 0;
}

int ca_endTimerTask() {
    global::ca::database_timer.Cancel();
    global::ca::blockpool_timer.Cancel();
    global::ca::seekblock_timer.Cancel();
    return 0;
}

int checkNtpTime() {
    auto clock = MagicSingleton<TimeUtil>::GetInstance();
    const uint64_t ntp = clock->getNtpTimestamp(false);
    const uint64_t local = clock->getUTCTimestamp();
    const int64_t diff = std::llabs(static_cast<int64_t>(ntp) - static_cast<int64_t>(local));
    std::cout << "UTC Time: " << clock->formatUTCTimestamp(local) << std::endl;
    std::cout << "Ntp Time: " << clock->formatUTCTimestamp(ntp) << std::endl;
    if (diff > 1000000) {
        DEBUGLOG("ntp timestamp check fail");
        std::cout << "time check fail" << std::endl;
        return -1;
    }
    DEBUGLOG("ntp timestamp check success");
    return 0;
}

namespace {
// The console's contract deployment reads its default files from here. Not
// fatal: only that command misses it.
void MakeContractDir() {
    const char* path = "./contract";
    if (mkdir(path, 0755) == 0) return;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return;
    if (err == EEXIST) {
        ERRORLOG("cannot create the directory {}: a file of that name is in the way", path);
    } else {
        ERRORLOG("cannot create the directory {}: {}", path, std::strerror(err));
    }
}
}  // namespace

bool ca_init() {
    // The rooms are wired together before anything is checked, and every
    // handler is on the dispatcher before the network can deliver anything.
    RegisterChainRooms();
    RegisterInterface();
    RegisterCallback();
    ca_startTimerTask();
    checkNtpTime();
    MagicSingleton<CtransactionCache>::GetInstance()->process();
    MakeContractDir();
    return true;
}

void ca_cleanup() {
    // Work still under way finishes its batch; none may begin from here on,
    // so that the store can be closed under no batch at the end.
    DBRefuseNewBatches();
    ca_endTimerTask();
    MagicSingleton<FailedTransactionCache>::GetInstance()->stop_Timer();
    MagicSingleton<BlockHelper>::GetInstance()->stopSaveBlock();
    MagicSingleton<ZAVbenchmark>::GetInstance()->Clear();
    MagicSingleton<CtransactionCache>::GetInstance()->Stop();
    // Joins the sync round in progress, which must not outlive the store.
    MagicSingleton<SyncBlock>::GetInstance()->ThreadStop();
    MagicSingleton<BlockStroage>::GetInstance()->StopTimer();
    MagicSingleton<DoubleSpendCache>::GetInstance()->StopTimer();
    MagicSingleton<EpollMode>::GetInstance()->stop();
    MagicSingleton<CBlockHttpCallback>::GetInstance()->Stop();
    MagicSingleton<PeerNode>::GetInstance()->stop_nodes_swap();
    // The detached threads get this long to see their flags.
    sleep(5);
    DBShutdown();
}
