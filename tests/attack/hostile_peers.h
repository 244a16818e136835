// Hostile peers on a test Lan: zav_peer_attacker processes, each in
// namespaces of its own with an address of the Lan's probe range, and the
// resident memory of a node process. Shared by the hostile-peer attack test
// and the flood benchmark.
#pragma once

#include <sys/types.h>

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

// Resident memory of a process in KiB; 0 when it is gone.
inline size_t RssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            size_t kib = 0;
            in >> kib;
            return kib;
        }
        std::getline(in, key);
    }
    return 0;
}

}  // namespace zavtest
