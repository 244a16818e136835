// A hostile peer of a sync attack test: a connection of the test's own,
// from an address of its own, registered with a key made here, answering
// what the node sends it as the test decides.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "interface.pb.h"
#include "net.pb.h"
#include "net/net_api.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/registration.h"
#include "tests/net/net_test_util.h"
#include "utils/accounts/account.h"

namespace zavtest {

inline uint16_t ServerPort() { return DefaultConfig()["server_port"].get<uint16_t>(); }

template <typename T>
inline std::string Frame(const T& msg, net_com::Priority priority = net_com::kPriority_Chain) {
    return Pack::packag_to_str(net_com::frame_message(msg, net_com::kCompress_True, net_com::kEncrypt_False, priority));
}

inline bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A TCP connection from inside `from`'s namespaces to the node at ip,
// retried while the node may still be starting; -1 when none was made.
inline int ConnectFrom(const NodeProcess& from, const std::string& ip) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = from.ConnectTcp(ip, ServerPort());
        if (fd >= 0) return fd;
        std::this_thread::sleep_for(200ms);
    }
    return -1;
}

// A peer of the test's own making on one connection: registers with a
// fresh key (or `key`) announcing `height`, answers the node's heartbeats
// so that it stays a peer, and hands everything else the node sends to
// `answer` (none: dropped).
class HostilePeer {
public:
    using Answer = std::function<void(HostilePeer&, const CommonMsg&)>;
    HostilePeer(int fd, uint32_t height, Answer answer = nullptr, std::optional<Account> key = std::nullopt)
        : fd_(fd), answer_(std::move(answer)) {
        if (key) key_ = std::move(*key);
        SendFrame(Frame(RegistrationOf(key_, false, "liar", height), net_com::kPriority_Control));
        reader_ = std::thread([this] { Read(); });
    }
    ~HostilePeer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        reader_.join();
        close(fd_);
    }
    std::string id() const { return key_.GetBase58(); }
    bool WaitRegistered(std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!registered_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return registered_;
    }
    bool SendFrame(const std::string& frame) {
        std::lock_guard<std::mutex> lock(send_mutex_);
        return SendAll(fd_, frame);
    }
    uint64_t received() const { return received_; }

private:
    void Read() {
        std::string bytes;
        char buf[1 << 16];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return;
            received_ += static_cast<uint64_t>(n);
            bytes.append(buf, static_cast<size_t>(n));
            const auto envelopes = nettest::TakeEnvelopes(bytes);
            if (!nettest::MessagesOf<RegisterNodeAck>(envelopes).empty()) registered_ = true;
            for (size_t i = 0; i < nettest::MessagesOf<PingReq>(envelopes).size(); ++i) {
                PongReq pong;
                pong.set_id(id());
                SendFrame(Frame(pong, net_com::kPriority_Control));
            }
            if (answer_)
                for (const CommonMsg& envelope : envelopes) answer_(*this, envelope);
        }
    }

    int fd_;
    Answer answer_;
    Account key_;
    std::thread reader_;
    std::mutex send_mutex_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> registered_{false};
    std::atomic<uint64_t> received_{0};
};

// A process holding a namespace of the Lan's probe range: connections
// opened from it come from an address of its own.
inline std::unique_ptr<NodeProcess> Outsider(Lan& lan) {
    NodeOptions o;
    o.lan = &lan;
    o.probe = true;
    o.program = "/bin/sleep";
    o.args = {"900"};
    auto process = std::make_unique<NodeProcess>(o);
    if (!process->Start()) return nullptr;
    process->CloseStdin();
    return process;
}

// A request of type T in the envelope, or nothing.
template <typename T>
inline std::optional<T> RequestOf(const CommonMsg& envelope) {
    if (envelope.type() != T::descriptor()->name()) return std::nullopt;
    T msg;
    if (!msg.ParseFromString(envelope.data())) return std::nullopt;
    return msg;
}

}  // namespace zavtest
