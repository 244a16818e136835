// How the chain service answers a peer's request with a code: the node's
// version, the code and its text, on the connection the request came in
// on, exactly once however the handler ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "common/global.h"
#include "net/global.h"
#include "net/net_api.h"

// Fills the answer's version, code and the table's message for the code
// (empty when the table has none) and sends it, uncompressed, at the chain
// priority on the connection `from` came in on.
template <typename Ack>
void ReturnAckCode(const msg_data& from, std::map<int, std::string> codes, Ack& ack, int32_t code) {
    ack.set_version(global::kVersion);
    ack.set_code(code);
    auto it = codes.find(code);
    ack.set_message(it == codes.end() ? std::string() : it->second);
    net_send_message<Ack>(from, ack, net_com::kPriority_Chain);
}

// Runs its action once when the scope ends, however it ends.
class ScopeExit {
public:
    explicit ScopeExit(std::function<void()> action) : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    std::function<void()> action_;
};
