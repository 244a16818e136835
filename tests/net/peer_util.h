// Helpers for handler tests on the process-wide peer table: peers with
// made-up sockets (a socket buffer, optionally authenticated as the peer),
// the frames a test's sends left in their send caches, and a working
// directory of its own under the build tree (key files, written files).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common.pb.h"
#include "common/magic_singleton.h"
#include "net/global.h"
#include "net/pack.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"
#include "tests/printers/scratch_dir.h"
#include "utils/accounts/account_manager.h"
#include "utils/text/compress.h"

namespace nettest {

// One frame read back from a send cache.
struct SentFrame {
    std::string type;
    std::string payload;  // inflated inner message bytes
    uint32_t priority = 0;
    int32_t compress = 0;
};

inline std::vector<SentFrame> DecodeFrames(const std::string& bytes) {
    std::vector<SentFrame> out;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        int32_t len = 0;
        memcpy(&len, bytes.data() + at, 4);
        net_pack pack;
        EXPECT_TRUE(Pack::apart_pack(pack, bytes.data() + at + 4, len));
        at += 4 + static_cast<size_t>(len);
        CommonMsg envelope;
        EXPECT_TRUE(envelope.ParseFromString(pack.data));
        SentFrame f{envelope.type(), envelope.data(), pack.flag & 0xF, envelope.compress()};
        if (f.compress != 0) {
            Compress raw(envelope.data(), envelope.data().size() * 4);
            EXPECT_TRUE(raw.success());
            f.payload = raw.m_raw_data;
        }
        out.push_back(std::move(f));
    }
    return out;
}

// The messages of type T in the bytes, in order.
template <typename T>
std::vector<T> MessagesOf(const std::string& bytes) {
    std::vector<T> out;
    for (const SentFrame& f : DecodeFrames(bytes)) {
        if (f.type != T::descriptor()->name()) continue;
        T msg;
        EXPECT_TRUE(msg.ParseFromString(f.payload));
        out.push_back(std::move(msg));
    }
    return out;
}

// The test's own working directory while alive; the node's accounts are
// loaded from (and created in) it.
class WorkDir {
public:
    WorkDir() { MagicSingleton<AccountManager>::DesInstance(); }
    ~WorkDir() { MagicSingleton<AccountManager>::DesInstance(); }
    const std::filesystem::path& path() const { return dir_.path(); }
    // The address of the node's default account (created on first use).
    static std::string DefaultAddr() {
        return MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr();
    }

private:
    ScratchDir dir_;
};

// A fresh peer table, socket-buffer table and write queue per test.
class PeerTest : public ::testing::Test {
protected:
    PeerTest() { Reset(); }
    ~PeerTest() override { Reset(); }
    static void Reset() {
        MagicSingleton<PeerNode>::DesInstance();
        MagicSingleton<BufferCrol>::DesInstance();
        while (!global::queue_write.IsEmpty()) {
            msg_data d;
            global::queue_write.try_wait_pop(d);
        }
    }
    static uint64_t Key(const Node& n) {
        return net_data::pack_port_and_ip(static_cast<uint16_t>(n.public_port), n.public_ip);
    }
    // A peer record; the index makes its address, port and socket. A
    // connected peer gets a socket buffer, authenticated as the peer unless
    // told otherwise.
    static Node AddPeer(const std::string& id, uint32_t index, bool connected = true, bool authenticated = true) {
        Node n(id);
        n.public_ip = 0x0A000000u + index + 1;
        n.public_port = 40000 + index % 20000;
        n.fd = connected ? static_cast<int32_t>(100 + index) : -1;
        EXPECT_TRUE(MagicSingleton<PeerNode>::GetInstance()->add(n));
        if (connected) {
            auto buffers = MagicSingleton<BufferCrol>::GetInstance();
            buffers->add_buffer(n.public_ip, static_cast<uint16_t>(n.public_port), n.fd);
            if (authenticated) buffers->set_authenticated_id(Key(n), id);
        }
        return n;
    }
    // A connection authenticated as id whose peer has no record in the
    // table (it left, or never registered with this node).
    static Node ConnectionWithoutRecord(const std::string& id, uint32_t index) {
        Node n(id);
        n.public_ip = 0x0A000000u + index + 1;
        n.public_port = 40000 + index % 20000;
        n.fd = static_cast<int32_t>(100 + index);
        auto buffers = MagicSingleton<BufferCrol>::GetInstance();
        buffers->add_buffer(n.public_ip, static_cast<uint16_t>(n.public_port), n.fd);
        buffers->set_authenticated_id(Key(n), id);
        return n;
    }
    // The record of a frame that arrived on the peer's connection.
    static msg_data From(const Node& n) {
        return socket_event(1, n.fd, n.public_ip, static_cast<uint16_t>(n.public_port));
    }
    static std::string Cache(const Node& n) {
        return MagicSingleton<BufferCrol>::GetInstance()->get_write_buffer_queue(Key(n));
    }
    template <typename T>
    static std::vector<T> Sent(const Node& n) {
        return MessagesOf<T>(Cache(n));
    }
};

}  // namespace nettest
