#include "ca/ca.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "api/http_api.h"
#include "ca/ca_block_http_callback.h"
#include "ca/ca_blockmointor.h"
#include "ca/ca_blockstroage.h"
#include "ca/ca_transaction.h"
#include "net/dispatcher.h"
#include "ca/ca_interface.h"
#include "common/config.h"
#include "common/global.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "utils/account_manager.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net/epoll_mode.h"
#include "net/net_tcp.h"
#include "net/peer_node.h"
#include "utils/zav_benchmark.h"

namespace {

void NotAvailable(const char* what) {
    std::cout << what << " is not available in this build." << std::endl;
}

}  // namespace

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

    // Missing blocks by output and by hash.

    // Previous-hash seeking.
    syncBlock_register_callback<SeekPreHashByHightReq>(HandleSeekGetPreHashReq);
    syncBlock_register_callback<SeekPreHashByHightAck>(HandleSeekGetPreHashAck);

    // Transactions and blocks in the making.
    saveBlock_register_callback<BuildBlockBroadcastMsg>(HandleBuildBlockBroadcastMsg);
    block_register_callback<BlockMsg>(HandleBlock);
    block_register_callback<BuildBlockBroadcastMsgAck>(HandleAddBlockAck);
    ca_register_callback<BlockStatus>(HandleBlockStatusMsg);

    net_register_chain_height_callback();
}

bool ca_init() {
    // The query handlers are on the dispatcher before the network can
    // deliver anything.
    RegisterInterface();
    RegisterCallback();
    if (MagicSingleton<Config>::GetInstance()->GetRpc()) ca_register_http_callbacks();
    // Its constructor starts the tick that broadcasts finished blocks.
    MagicSingleton<BlockStroage>::GetInstance();
    if (mkdir("./contract", 0755) != 0 && errno != EEXIST) {
        ERRORLOG("mkdir ./contract failed: {}", errno);
    }
    return true;
}

int ca_cleanup() {
    MagicSingleton<EpollMode>::GetInstance()->stop();
    MagicSingleton<CBlockHttpCallback>::GetInstance()->Stop();
    MagicSingleton<PeerNode>::GetInstance()->stop_nodes_swap();
    global::ca::database_timer.Cancel();
    global::ca::blockpool_timer.Cancel();
    global::ca::seekblock_timer.Cancel();
    MagicSingleton<ZAVbenchmark>::GetInstance()->Clear();
    MagicSingleton<BlockStroage>::GetInstance()->StopTimer();
    sleep(5);
    DBDestory();
    return 0;
}

void handle_deploy_contract() { NotAvailable("Deploy contract"); }
void handle_call_contract() { NotAvailable("Call contract"); }
