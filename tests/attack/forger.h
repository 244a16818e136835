// The forger tool (zav_block_forger) run on a test Lan by the attack tests:
// an outsider that registers with nodes and hands them blocks and
// transactions built in the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ca_protomsg.pb.h"
#include "tests/harness/node_harness.h"

namespace zavtest {

// An ITEM of the tool's command line that sends `msg` to the nodes: its
// serialization, written into a file of `dir`.
inline std::string ForgerItem(const std::string& dir, const BuildBlockBroadcastMsg& msg, size_t index) {
    const std::string file = dir + "/block" + std::to_string(index) + ".bin";
    WriteFile(file, msg.SerializeAsString());
    return file;
}
inline std::string ForgerItem(const std::string& dir, const TxMsgReq& msg, size_t index) {
    const std::string file = dir + "/tx" + std::to_string(index) + ".bin";
    WriteFile(file, msg.SerializeAsString());
    return "tx:" + file;
}
inline std::string ForgerPause(std::chrono::milliseconds pause) { return "pause:" + std::to_string(pause.count()); }

// Starts the tool on the Lan: it registers with every node of `ips`
// (reporting `height`) and sends each item to each of them, in order, then
// holds its connections for `hold`.
inline std::unique_ptr<NodeProcess> StartForger(Lan& lan, const std::vector<std::string>& ips, uint32_t height,
                                                const std::vector<std::string>& items,
                                                std::chrono::seconds hold = std::chrono::seconds(3)) {
    std::vector<std::string> args{std::to_string(height), std::to_string(hold.count()), "",
                                  std::to_string(DefaultConfig()["server_port"].get<int>())};
    for (size_t i = 0; i < ips.size(); ++i) args[2] += (i ? "," : "") + ips[i];
    args.insert(args.end(), items.begin(), items.end());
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

// Waits for a started tool to say it sent everything (within `limit`) and
// to end; `out` receives what it printed.
inline bool ForgerSent(NodeProcess& forger, std::string& out, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const bool sent = forger.WaitForOutput("sent\n", limit);
    forger.Wait(std::chrono::seconds(60));
    out = forger.Stdout();
    return sent;
}

// The tool started and done sending (false if it never was; `out` receives
// what it printed so far). It holds its connections until `forger` is
// dropped, so that a node has what it sent in full before the sender goes.
inline bool StartedAndSent(Lan& lan, const std::vector<std::string>& ips, uint32_t height,
                           const std::vector<std::string>& items, std::unique_ptr<NodeProcess>& forger,
                           std::string& out) {
    forger = StartForger(lan, ips, height, items, std::chrono::seconds(3600));
    if (!forger) return false;
    const bool sent = forger->WaitForOutput("sent\n", std::chrono::seconds(120));
    out = forger->Stdout();
    return sent;
}

// The tool run to its end.
inline bool RunForger(Lan& lan, const std::vector<std::string>& ips, uint32_t height,
                      const std::vector<std::string>& items, std::string& out) {
    const std::unique_ptr<NodeProcess> forger = StartForger(lan, ips, height, items);
    return forger && ForgerSent(*forger, out);
}

}  // namespace zavtest
