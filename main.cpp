// Process entry of the node.
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "ca/console/dev_menu.h"
#include "common/global.h"
#include "db/rocksdb.h"
#include "include/logging.h"
#include "main/main.h"
#include "main/menu.h"

int main(int argc, char* argv[]) {
    if (EnsureSingleInstance() != 0) exit(-1);
    if (!InstallStopSignals()) exit(-1);
    // A node outlives the terminal or session that started it: closing it
    // (SIGHUP) must not stop the node. SIGINT and SIGTERM stop it. The
    // other signals whose default would end it on the spot, without the
    // clean stop, are ignored: nothing here uses them. A file grown past
    // the size limit then fails its write, which the node says.
    for (const int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSTKFLT, SIGXFSZ}) {
        if (signal(sig, SIG_IGN) == SIG_ERR) exit(-1);
    }

    // Every local-time conversion of the process (log file names, log
    // records, daily rotation) is UTC.
    setenv("TZ", "Universal", 1);
    tzset();

    global::cpu_nums = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    const uint64_t memory_mib = (static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) *
                                 static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES))) >> 20;
    if (!MachineCheck(global::cpu_nums, memory_mib)) return 1;

    if (argc > 4) {
        std::cout << "Too many parameters!" << std::endl;
        return 1;
    }
    bool show_menu = false;
    int status = HandleOptions(argc, argv, show_menu);
    if (status >= 0) return status;

    // The store must be closed before the process's static objects go away
    // (closing it later, from a static destructor, faults inside the engine).
    if (!init()) {
        DBDestory();
        // A start that failed late (a port already taken) has threads of
        // the network and the HTTP server running: ending without the
        // static destructors keeps them from touching objects torn down.
        LogFini();
        std::cout.flush();
        _exit(InitFailureStatus());
    }
    if (!Check()) {
        DBDestory();
        // The network's threads run detached by now (a seed pass may be
        // under way); ending without the static destructors keeps them from
        // touching objects already torn down.
        LogFini();
        std::cout.flush();
        _exit(6);
    }
    PrintStartLine();
    StartupDone();
#ifdef ZAV_DEV_CONSOLE
    if (g_dev_console) menu_advanced();
#endif
    if (show_menu) menu();
    while (true) sleep(9999);
}
