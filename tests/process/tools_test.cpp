// The small tools beside the node: what they print for a request for help
// or an argument they cannot use.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Output {
    int status = -1;
    std::string out;
};

// Runs a shell command and collects its standard output and exit status.
Output RunCommand(const std::string& command) {
    Output r;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(Tools, EvmBenchExplainsItsArguments) {
    const std::string bench = std::string(ZAV_BINARY_DIR) + "/bench/evm_bench";
    if (!std::filesystem::exists(bench)) GTEST_SKIP() << "benchmarks not built";
    const std::string usage = "usage: evm_bench [CODEHEX [INPUTHEX [GAS [RUNS]]]]\n";
    struct Case {
        const char* args;
        int status;
    };
    // 2>&1: the usage line goes to standard error on a mistake.
    const Case cases[] = {
        {"--help", 0},          {"-h", 0},
        {"zz", 2},              {"00 0g", 2},
        {"00 '' 12x", 2},       {"00 '' -5", 2},
        {"00 '' 100 many", 2},  {"00 '' 100 99999999999", 2},
        {"00 '' 100 1 extra", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Output r = RunCommand(bench + " " + c.args + " 2>&1");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, usage);
    }
    // A good call still runs: STOP costs no gas.
    Output ok = RunCommand(bench + " 00 '' 1000 1");
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out.rfind("status: 0\ngas_used: 0\n", 0), 0u) << ok.out;
}

}  // namespace
