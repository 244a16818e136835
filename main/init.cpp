#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "api/http_api.h"
#include "block.pb.h"
#include "ca/ca.h"
#include "ca/console/console.h"
#include "common/config.h"
#include "common/descriptors.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "main/main.h"
#include "net/net_api.h"
#include "db/db_api.h"
#include "db/chain_store.h"
#include "db/rocksdb.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/text/hex_code.h"
#include "utils/clock/time_util.h"
#include "utils/diagnostics/zav_benchmark.h"

namespace {

// Why the last start-up step failed, printed on standard error after the
// step's own failure text.
std::string g_cause;
// The store could not open a file for lack of descriptors (the process's or
// the system's): a shortage that may pass, not a setting to mend.
bool g_descriptor_shortage = false;

const std::string kStorePath = "./data.db";

std::string AnotherNodeLine(long holder) {
    return "another node holds this directory" +
           (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
           ": its store " + kStorePath + " is open; stop that node, or start this one in another directory";
}

void InitFailed(const char* text) {
    std::cout << text << std::endl;
    ERRORLOG("{}", text);
    if (!g_cause.empty()) {
        std::cerr << g_cause << std::endl;
        ERRORLOG("{}", g_cause);
    }
}

}  // namespace

bool g_dev_console = false;

int HandleOptions(int argc, char* argv[], bool& menu) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "-m") {
            menu = true;
        } else if (option == "-c") {
            // A file that fails its check is said (by the check) and ends
            // the run as a failure, so that a script or an operator can
            // tell it from a good one.
            bool ok = false;
            MagicSingleton<Config>::GetInstance(ok);
            std::cout << "Init Config file" << std::endl;
            return ok ? 2 : 5;
        } else if (option == "--help") {
            std::cout << argv[0] << ": --help version:" << global::kVersionNumber
                      << " \n -m show menu\n -s value, signature fee\n -p value, package fee"
                      << std::endl;
            return 3;
        } else if (option == "-t") {
            menu = true;
            MagicSingleton<ZAVbenchmark>::GetInstance()->OpenBenchmark();
#ifdef ZAV_DEV_CONSOLE
        } else if (option == "-d") {
            menu = true;
            g_dev_console = true;
#endif
        } else if (option == "-p") {
            menu = true;
            MagicSingleton<ZAVbenchmark>::GetInstance()->OpenBenchmark2();
        } else {
            std::cout << "Parameter parsing error!" << std::endl;
            return 4;
        }
    }
    return -1;
}

bool InitConfig() {
    bool ok = false;
    MagicSingleton<Config>::GetInstance(ok);
    return ok;
}

bool InitLog() {
    Config::Log log;
    MagicSingleton<Config>::GetInstance()->GetLog(log);
    return LogInit(log.path, log.console, log.level);
}

bool InitAccount() {
    // The node cannot sign or be known on the network without a default
    // account; the manager reports nothing itself, so look.
    auto manager = MagicSingleton<AccountManager>::GetInstance();
    for (const auto& notice : manager->KeyDirNotices()) {
        std::cerr << "warning: " << notice << std::endl;
        WARNLOG("{}", notice);
    }
    const std::vector<std::string> unloaded = manager->UnloadedKeyFiles();
    const std::string error = manager->InitError();
    Account account;
    if (!error.empty() || manager->GetDefaultBase58Addr().empty() || manager->GetDefaultAccount(account) != 0) {
        g_cause = error.empty() ? "no default account" : error;
        for (const auto& file : unloaded) g_cause += "\n" + file;
        return false;
    }
    for (const auto& file : unloaded) {
        std::cerr << "warning: key file not loaded, the node runs without it: " << file << std::endl;
        WARNLOG("key file not loaded, the node runs without it: {}", file);
    }
    return true;
}

bool InitRocksDb() {
    if (!OpenChainStore(kStorePath, g_cause)) {
        g_descriptor_shortage = IsDescriptorShortage(g_cause);
        // Another process opened the store between the check at the start
        // and this open (asked only when this process does not hold it).
        if (!MagicSingleton<RocksDB>::GetInstance()->IsInitSuccess()) {
            if (const long holder = StoreHolder(kStorePath); holder >= 0) g_cause = AnotherNodeLine(holder);
        }
        return false;
    }
    return true;
}

int InitFailureStatus() { return g_descriptor_shortage ? kDescriptorShortageStatus : 5; }

bool init() {
    g_cause.clear();
    g_descriptor_shortage = false;
    srand(static_cast<unsigned>(MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp()));
    // A node already running in this directory (from another namespace,
    // where the pid-file lock does not reach) holds its store: this one
    // touches nothing there, its keys and leftovers included.
    if (const long holder = StoreHolder(kStorePath); holder >= 0) {
        g_cause = AnotherNodeLine(holder);
        InitFailed("Failed to initialize database!");
        return false;
    }
    // The store takes its share of the descriptors beside the peers' and
    // the HTTP clients'; a limit that cannot hold every share would let a
    // full table starve the store and end the node.
    if (const descriptors::Plan& plan = descriptors::Current(); !plan.enough) {
        g_cause = descriptors::ShortageLine(plan);
        InitFailed("Failed to initialize database!");
        return false;
    }
    if (!InitConfig()) {
        InitFailed("Failed to initialize config!");
        return false;
    }
    if (!InitLog()) {
        InitFailed("Failed to initialize log!");
        return false;
    }
    // An export cut short by a kill leaves its temporary file, which holds
    // key material, until the next export: it goes at every start.
    RemoveExportLeftovers();
    if (!InitAccount()) {
        InitFailed("Failed to initialize certification!");
        return false;
    }
    if (!InitRocksDb()) {
        InitFailed("Failed to initialize database!");
        return false;
    }
    if (!ca_init()) return false;
    // The HTTP API stands on the chain service: it starts once the service
    // runs, before the network delivers anything.
    if (MagicSingleton<Config>::GetInstance()->GetRpc()) ca_register_http_callbacks();
    return net_com::net_init();
}

bool Check() {
    DBReader reader;
    std::string hash, raw;
    if (reader.GetBlockHashByBlockHeight(0, hash) != DB_SUCCESS ||
        reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS) {
        return false;
    }
    CBlock stored, builtin;
    // A stored block that does not parse is not the built-in one either.
    if (!stored.ParseFromString(raw) || stored.time() != global::ca::kGenesisTime ||
        !builtin.ParseFromString(Hex2Str(global::ca::kGenesisBlockRaw)) || builtin.hash() != hash) {
        std::cout << "The current version data is inconsistent with the new version !" << std::endl;
        return false;
    }
    return true;
}

std::string StartLine() {
    auto config = MagicSingleton<Config>::GetInstance();
    const std::string ip = config->GetIP();
    std::string line = "zavnode runs: account " + MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr() +
                       ", address " + (ip.empty() ? std::string("(none)") : ip) + ", peer port " +
                       std::to_string(config->GetServerPort()) + ", ";
    line += config->GetRpc() ? "HTTP port " + std::to_string(config->GetHttpPort()) : std::string("HTTP off");
    return line;
}

void PrintStartLine() {
    const std::string line = StartLine();
    std::cout << line << std::endl;
    INFOLOG("{}", line);
}
