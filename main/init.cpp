#include <sys/time.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "ca/ca.h"
#include "common/config.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "main/main.h"
#include "net/net_api.h"
#include "utils/zav_benchmark.h"

namespace {

void InitFailed(const char* text) {
    std::cout << text << std::endl;
    ERRORLOG("{}", text);
}

uint64_t NowMicros() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

}  // namespace

int HandleOptions(int argc, char* argv[], bool& menu) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "-m") {
            menu = true;
        } else if (option == "-c") {
            MagicSingleton<Config>::GetInstance();
            std::cout << "Init Config file" << std::endl;
            return 2;
        } else if (option == "--help") {
            std::cout << argv[0] << ": --help version:" << global::kVersionNumber
                      << " \n -m show menu\n -s value, signature fee\n -p value, package fee"
                      << std::endl;
            return 3;
        } else if (option == "-t") {
            menu = true;
            MagicSingleton<ZAVbenchmark>::GetInstance()->OpenBenchmark();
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

bool InitAccount() { return true; }

bool InitRocksDb() { return true; }

bool init() {
    srand(static_cast<unsigned>(NowMicros()));
    if (!InitConfig()) {
        InitFailed("Failed to initialize config!");
        return false;
    }
    if (!InitLog()) {
        InitFailed("Failed to initialize log!");
        return false;
    }
    if (!InitAccount()) {
        InitFailed("Failed to initialize certification!");
        return false;
    }
    if (!InitRocksDb()) {
        InitFailed("Failed to initialize database!");
        return false;
    }
    return ca_init() && net_com::net_init();
}

bool Check() { return true; }
