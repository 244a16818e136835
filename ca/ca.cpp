#include "ca/ca.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "api/http_api.h"
#include "ca/ca_FailedTransactionCache.h"
#include "ca/ca_block_http_callback.h"
#include "ca/ca_blockhelper.h"
#include "ca/ca_blockmointor.h"
#include "ca/ca_blockstroage.h"
#include "ca/ca_interface.h"
#include "ca/ca_sync_block.h"
#include "ca/ca_transaction.h"
#include "ca/ca_transaction_cache.h"
#include "common/config.h"
#include "common/global.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "utils/account_manager.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net/dispatcher.h"
#include "net/epoll_mode.h"
#include "net/net_tcp.h"
#include "net/peer_node.h"
#include "utils/zav_benchmark.h"

int get_chain_height(unsigned int& chain_height) {
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS) return -1;
    chain_height = static_cast<unsigned int>(top);
    return 0;
}

void net_register_chain_height_callback() { net_callback::register_chain_height_callback(get_chain_height); }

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
}

bool ca_init() {
    // The query handlers are on the dispatcher before the network can
    // deliver anything.
    RegisterInterface();
    RegisterCallback();
    if (MagicSingleton<Config>::GetInstance()->GetRpc()) ca_register_http_callbacks();
    StartBlockPoolTimers();
    // Its constructor starts the tick that broadcasts finished blocks.
    MagicSingleton<BlockStroage>::GetInstance();
    if (mkdir("./contract", 0755) != 0 && errno != EEXIST) {
        ERRORLOG("mkdir ./contract failed: {}", errno);
    }
    MagicSingleton<SyncBlock>::GetInstance()->ThreadStart();
    MagicSingleton<CtransactionCache>::GetInstance()->process();
    return true;
}

int ca_cleanup() {
    // First, so that no sync round touches the store once it is closed.
    MagicSingleton<SyncBlock>::GetInstance()->ThreadStop();
    MagicSingleton<EpollMode>::GetInstance()->stop();
    MagicSingleton<CBlockHttpCallback>::GetInstance()->Stop();
    MagicSingleton<PeerNode>::GetInstance()->stop_nodes_swap();
    global::ca::database_timer.Cancel();
    StopBlockPoolTimers();
    MagicSingleton<FailedTransactionCache>::GetInstance()->stop_Timer();
    MagicSingleton<ZAVbenchmark>::GetInstance()->Clear();
    MagicSingleton<BlockStroage>::GetInstance()->StopTimer();
    sleep(5);
    DBDestory();
    return 0;
}
