// Hostile peers on a test Lan: zav_peer_attacker and zav_block_forger
// processes, each in namespaces of its own with an address of the Lan's
// probe range, and the resident memory of a node process. Shared by the
// attack tests and the flood benchmark.
#pragma once

#include <sys/types.h>

#include <chrono>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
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

// A memory figure of a process's status in KiB ("VmRSS:", "VmHWM:"); 0
// when it is gone.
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
// Resident memory of a process in KiB, and the most it held so far.
inline size_t RssKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }
inline size_t PeakRssKiB(pid_t pid) { return StatusKiB(pid, "VmHWM:"); }

// Starts zav_block_forger on the Lan: it registers with every node of ips
// (reporting `height`), sends each message to each of them and keeps its
// connections for `hold` (a node saves broadcast blocks only while it has
// a peer). Null when it does not start.
inline std::unique_ptr<NodeProcess> StartForger(Lan& lan, const std::vector<std::string>& ips, uint32_t height,
                                                std::chrono::seconds hold,
                                                const std::vector<std::string>& serializedMsgs) {
    const std::string dir = MakeTestDir("forger");
    std::vector<std::string> args{std::to_string(height), std::to_string(hold.count()), "",
                                  std::to_string(DefaultConfig()["server_port"].get<int>())};
    for (size_t i = 0; i < ips.size(); ++i) args[2] += (i ? "," : "") + ips[i];
    for (size_t i = 0; i < serializedMsgs.size(); ++i) {
        const std::string file = dir + "/block" + std::to_string(i) + ".bin";
        WriteFile(file, serializedMsgs[i]);
        args.push_back(file);
    }
    NodeOptions o;
    o.lan = &lan;
    o.probe = true;
    o.program = std::string(ZAV_BINARY_DIR) + "/zav_block_forger";
    o.args = args;
    auto forger = std::make_unique<NodeProcess>(o);
    if (!forger->Start()) return nullptr;
    forger->CloseStdin();
    return forger;
}

}  // namespace zavtest
