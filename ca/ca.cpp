#include "ca/ca.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iomanip>
#include <iostream>
#include <string>

#include "api/http_api.h"
#include "ca/ca_block_http_callback.h"
#include "common/config.h"
#include "common/global.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "utils/account_manager.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net/epoll_mode.h"
#include "net/net_tcp.h"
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

bool ca_init() {
    if (MagicSingleton<Config>::GetInstance()->GetRpc()) ca_register_http_callbacks();
    if (mkdir("./contract", 0755) != 0 && errno != EEXIST) {
        ERRORLOG("mkdir ./contract failed: {}", errno);
    }
    net_register_chain_height_callback();
    return true;
}

int ca_cleanup() {
    MagicSingleton<EpollMode>::GetInstance()->stop();
    MagicSingleton<CBlockHttpCallback>::GetInstance()->Stop();
    global::ca::database_timer.Cancel();
    global::ca::blockpool_timer.Cancel();
    global::ca::seekblock_timer.Cancel();
    MagicSingleton<ZAVbenchmark>::GetInstance()->Clear();
    sleep(5);
    DBDestory();
    return 0;
}

void ca_print_basic_info() {
    const std::string stars(81, '*');
    std::cout << stars << std::endl;
    std::cout << "Version: " << global::kVersion << std::endl;
    const std::string address = MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    std::cout << "Base58: " << address << std::endl;
    DBReader reader;
    int64_t balance = 0;
    reader.GetBalanceByAddress(address, balance);
    uint64_t top = 0;
    reader.GetBlockTop(top);
    // Exact decimal form of units / 100000000 with 8 decimals.
    const uint64_t magnitude = balance < 0 ? 0 - static_cast<uint64_t>(balance) : balance;
    std::cout << "Balance: " << (balance < 0 ? "-" : "") << magnitude / 100000000 << "."
              << std::setw(8) << std::setfill('0') << magnitude % 100000000 << std::setfill(' ')
              << std::endl;
    std::cout << "Block top: " << top << std::endl;
    std::cout << stars << std::endl;
}

void handle_transaction() { NotAvailable("Transaction"); }
void handle_stake() { NotAvailable("Stake"); }
void handle_unstake() { NotAvailable("Unstake"); }
void handle_invest() { NotAvailable("Delegate"); }
void handle_disinvest() { NotAvailable("Withdraw"); }
void handle_bonus() { NotAvailable("Get Bonus"); }
void handle_deploy_contract() { NotAvailable("Deploy contract"); }
void handle_call_contract() { NotAvailable("Call contract"); }
