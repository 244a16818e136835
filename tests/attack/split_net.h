// What the attack tests that hand the nodes of a Lan conflicting blocks
// share: whether the nodes list each other, what their stores hold at a
// height, and senders registered with the nodes that send what they are
// told (zav_block_forger --commands) and answer nothing else.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ca_protomsg.pb.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/test_chain.h"

namespace zavtest {

// Whether the node at ip lists every other address of ips as a peer.
inline bool ListsAll(Lan& lan, const std::string& ip, const std::vector<std::string>& ips) {
    const auto answers = Probe(lan, ip);
    if (answers.empty() || !answers[0].answered) return false;
    const auto listed = answers[0].PeerAddresses();
    for (const std::string& other : ips)
        if (other != ip && std::find(listed.begin(), listed.end(), other) == listed.end()) return false;
    return true;
}

// Whether every store tops at `top` and holds exactly `hashes` at `height`.
inline bool AllHoldAt(const std::vector<std::string>& dirs, uint64_t top, uint64_t height,
                      std::vector<std::string> hashes) {
    std::sort(hashes.begin(), hashes.end());
    for (const std::string& dir : dirs) {
        const auto view = Peek(dir, std::max(top, height) + 1);
        if (!view || view->top != top) return false;
        const auto it = view->hashes.find(height);
        if (it == view->hashes.end() || it->second != hashes) return false;
    }
    return true;
}

// Whether every store holds exactly `hash` at `height` and tops there.
inline bool AllHold(const std::vector<std::string>& dirs, uint64_t height, const std::string& hash) {
    return AllHoldAt(dirs, height, height, {hash});
}

// Waits for cond, looking every second, at most `limit`.
template <typename F>
bool Within(std::chrono::seconds limit, F cond) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return true;
}

// A sender registered with the nodes at ips (reporting `height`) that sends
// what it is told and answers nothing else: under the key in keyFile
// ("<address>.private", installed for it), or a fresh key of its own when
// keyFile is empty. Null when it does not register with every one.
inline std::unique_ptr<NodeProcess> StartSender(Lan& lan, const std::vector<std::string>& ips, uint32_t height,
                                                const std::string& keyFile = "") {
    NodeOptions o;
    o.lan = &lan;
    o.probe = true;
    o.workdir = MakeTestDir("split-sender");
    o.program = std::string(ZAV_BINARY_DIR) + "/zav_block_forger";
    if (!keyFile.empty()) {
        InstallKey(o.workdir, keyFile);
        o.args = {"--as", std::filesystem::path(keyFile).stem().string()};
    }
    std::string list;
    for (const std::string& ip : ips) list += (list.empty() ? "" : ",") + ip;
    for (const std::string& arg : {std::string("--commands"), std::to_string(height), std::string("0"), list,
                                   std::to_string(DefaultConfig()["server_port"].get<int>())})
        o.args.push_back(arg);
    auto sender = std::make_unique<NodeProcess>(o);
    if (!sender->Start() || !sender->WaitForOutput("registered " + std::to_string(ips.size()) + "\n", 60s))
        return nullptr;
    return sender;
}

// Tells the sender to send msg to its nodes (as a packager sends its block
// straight to its peers); the line it prints once it did.
inline std::string Order(NodeProcess& sender, const BuildBlockBroadcastMsg& msg) {
    const std::string file = sender.workdir() + "/block" + std::to_string(NowUs()) + ".bin";
    WriteFile(file, msg.SerializeAsString());
    if (!sender.Write("send " + file + "\n")) return "(not told)";
    return "sent " + file + "\n";
}

}  // namespace zavtest
