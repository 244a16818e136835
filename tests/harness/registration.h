// The registration request of a test program that joins a node as a node of
// its own, with a fresh key, and the framing of what it then sends.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/global.h"
#include "net.pb.h"
#include "net/net_api.h"
#include "tests/harness/wait.h"
#include "tests/net/net_test_util.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"

namespace zavtest {

// Signed by `key` as a node registers; `height` is the chain height it
// reports.
inline RegisterNodeReq RegistrationOf(const Account& key, bool nodelist, const std::string& msgId,
                                      uint32_t height = 0) {
    RegisterNodeReq req;
    NodeInfo* me = req.mutable_mynode();
    me->set_base58addr(key.GetBase58());
    me->set_identity(key.GetPubStr());
    std::string sign;
    key.Sign(getsha256hash(key.GetBase58()), sign);
    me->set_sign(sign);
    me->set_version(global::kVersion);
    me->set_height(height);
    req.set_is_get_nodelist(nodelist);
    req.set_msg_id(msgId);
    return req;
}

// Frames msg as a node sends it (compressed) and writes it to fd; true
// when all of it went.
template <typename T>
bool SendFramed(int fd, T& msg, net_com::Priority priority) {
    const std::string frame =
        Pack::packag_to_str(net_com::frame_message(msg, net_com::kCompress_True, net_com::kEncrypt_False, priority));
    return send(fd, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
}

// Waits for the node's RegisterNodeAck on fd, as long as the tests'
// patience: a busy or attacked node may be slow to answer.
inline bool AwaitRegistration(int fd) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        bytes.append(buf, static_cast<size_t>(n));
        if (!nettest::MessagesOf<RegisterNodeAck>(nettest::TakeEnvelopes(bytes)).empty()) return true;
    }
    return false;
}

}  // namespace zavtest
