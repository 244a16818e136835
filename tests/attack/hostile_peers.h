// Hostile peers on a test Lan: zav_peer_attacker processes, each in
// namespaces of its own with an address of the Lan's probe range, and the
// resident memory of a node process. Shared by the hostile-peer attack test
// and the flood benchmark.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/node_harness.h"

namespace zavtest {

inline std::string AttackerBinary() { return std::string(ZAV_BINARY_DIR) + "/zav_peer_attacker"; }

// Starts `zav_peer_attacker MODE IP PORT args...` from a new address.
inline std::unique_ptr<NodeProcess> StartAttacker(Network& net, const std::string& mode, const std::string& ip,
                                                  const std::vector<std::string>& args = {}) {
    NodeOptions o;
    o.lan = &net.lan();
    o.probe = true;
    o.program = AttackerBinary();
    o.args = {mode, ip, std::to_string(DefaultConfig()["server_port"].get<int>())};
    o.args.insert(o.args.end(), args.begin(), args.end());
    auto attacker = std::make_unique<NodeProcess>(o);
    if (!attacker->Start()) return nullptr;
    attacker->CloseStdin();
    return attacker;
}

// Whether the node at `ip` answers a registration within about a minute
// (it may still be starting).
inline bool AnswersProbe(Network& net, const std::string& ip) {
    for (int i = 0; i < 60; ++i) {
        const auto answers = net.Probe(ip, false);
        if (!answers.empty() && answers[0].answered) return true;
    }
    return false;
}

// The values an attacker printed after `word`, one per line that begins
// with it.
inline std::vector<std::string> Said(const NodeProcess& attacker, const std::string& word) {
    std::istringstream lines(attacker.Stdout());
    std::vector<std::string> out;
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(word + " ", 0) == 0) out.push_back(line.substr(word.size() + 1));
    return out;
}

// The slowest of a light client's answers in milliseconds (its "latency"
// lines), or -1 when it printed none or one of them timed out.
inline int SlowestAnswer(const NodeProcess& client) {
    const auto latencies = Said(client, "latency");
    int slowest = latencies.empty() ? -1 : 0;
    for (const auto& l : latencies) {
        if (l == "timeout") return -1;
        slowest = std::max(slowest, std::stoi(l));
    }
    return slowest;
}

// A figure of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"); 0 when the
// process is gone.
inline size_t StatusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == field) {
            size_t kib = 0;
            in >> kib;
            return kib;
        }
        std::getline(in, key);
    }
    return 0;
}

// Resident memory of a process in KiB; 0 when it is gone.
inline size_t RssKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }

// The peak of its resident memory since the last ResetPeak (or its start).
inline size_t PeakKiB(pid_t pid) { return StatusKiB(pid, "VmHWM:"); }
inline void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Whether any thread of the process is running, waiting for a processor
// or in an uninterruptible wait: work in hand, whether or not the
// scheduler lets it run just now.
inline bool Working(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t end = stat.rfind(')');
        if (end == std::string::npos || end + 2 >= stat.size()) continue;
        const char state = stat[end + 2];
        if (state == 'R' || state == 'D') return true;
    }
    return false;
}

// Waits until the process has had no work in hand at ten looks in a row
// (its periodic tasks wake it now and then), for at most `bound`: true
// once it is idle, false when it is gone or still busy then.
inline bool WaitIdle(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    int quiet = 0;
    while (quiet < 10 && std::chrono::steady_clock::now() < until) {
        if (kill(pid, 0) != 0) return false;
        quiet = Working(pid) ? 0 : quiet + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return quiet >= 10;
}

// Processor time a process has used, user and system, in seconds.
inline double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends with the last ')'.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace zavtest
