// Helpers for the network tests: wire frames built by hand, a listening
// socket that never accepts, the socket buffer table, and a log
// capture that reads back what the node logged.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net/global.h"
#include "net/pack.h"
#include "net/socket_buf.h"
#include "common.pb.h"
#include "utils/text/compress.h"
#include "utils/text/util.h"

namespace nettest {

// The wire bytes of one frame around an arbitrary payload.
inline std::string WireFrame(const std::string& payload, uint32_t flag = 0,
                             uint32_t end_flag = net_pack::kEndFlag) {
    net_pack pack;
    pack.data = payload;
    pack.len = static_cast<int32_t>(payload.size() + 12);
    pack.checksum = Util::adler32(payload);
    pack.flag = flag;
    pack.end_flag = end_flag;
    return Pack::packag_to_str(pack);
}

inline std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A protobuf varint.
inline std::string Varint(uint64_t v) {
    std::string out;
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
    return out;
}

// Takes every whole frame off the front of the bytes and returns its
// envelope with the payload inflated (compress then reads 0).
inline std::vector<CommonMsg> TakeEnvelopes(std::string& bytes) {
    std::vector<CommonMsg> out;
    while (bytes.size() >= 4) {
        uint32_t len = 0;
        std::memcpy(&len, bytes.data(), 4);
        if (len < 12 || bytes.size() < 4 + uint64_t{len}) break;
        CommonMsg msg;
        msg.ParseFromString(bytes.substr(4, len - 12));
        if (msg.compress() != 0) {
            Compress raw(msg.data(), msg.data().size() * 4);
            msg.set_data(raw.m_raw_data);
            msg.set_compress(0);
        }
        out.push_back(std::move(msg));
        bytes.erase(0, 4 + uint64_t{len});
    }
    return out;
}

// The envelopes of type T among them, parsed.
template <typename T>
std::vector<T> MessagesOf(const std::vector<CommonMsg>& envelopes) {
    std::vector<T> out;
    for (const auto& e : envelopes) {
        if (e.type() != T::descriptor()->name()) continue;
        out.emplace_back();
        out.back().ParseFromString(e.data());
    }
    return out;
}

// Everything the work queue holds now (no producer may run meanwhile).
inline std::vector<msg_data> DrainWork() {
    std::vector<msg_data> out;
    while (!global::queue_work.IsEmpty()) {
        msg_data d;
        global::queue_work.try_wait_pop(d);
        out.push_back(std::move(d));
    }
    return out;
}

// A TCP connection to ip:port, tried again for up to 30 s while the node
// there may still be starting; -1 when none was made.
inline int ConnectRetrying(const std::string& ip, uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

// A listening socket on 127.0.0.1 with a free port, never accepting.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(int backlog) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd, backlog);
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
};

// Whether fd is still an open descriptor of this process.
inline bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The process-wide socket buffer table.
inline std::shared_ptr<BufferCrol> Buffers() { return MagicSingleton<BufferCrol>::GetInstance(); }

// Logs at debug level into a fresh folder under the build tree while alive.
class LogCapture {
public:
    LogCapture() {
        dir_ = std::filesystem::path(ZAV_BINARY_DIR) / "tests" / "net" /
               ("log-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        LogInit(dir_.string(), false, "debug");
    }
    ~LogCapture() {
        LogFini();
        std::filesystem::remove_all(dir_);
    }
    std::string Text() const {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            std::ifstream in(entry.path());
            std::stringstream ss;
            ss << in.rdbuf();
            all += ss.str();
        }
        return all;
    }

private:
    std::filesystem::path dir_;
};

}  // namespace nettest
