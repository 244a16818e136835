#include "net/work_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/cpu_binding.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "common/processor_share.h"
#include "include/logging.h"
#include "net/dispatcher.h"
#include "net/epoll_mode.h"
#include "net/ip_port.h"
#include "net/net_tcp.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"

int sys_get_tid() { return static_cast<int>(syscall(SYS_gettid)); }

void bind_cpu() {
    if (global::cpu_nums >= 4) sys_thread_set_cpu(get_cpu_index());
}

void WorkThreads::start() {
    INFOLOG("will create {} threads", kWorkThreads);
    // A connection held back for its address's share of the processors is
    // read again once the address is within it: woken as a grant is.
    ProcessorShare::Instance().SetWake(
        [](uint64_t key) { MagicSingleton<BufferCrol>::GetInstance()->wake(key); });
    for (int i = 0; i < kReadThreads; ++i) {
        read_threads.emplace_back(work_read, i);
        read_threads.back().detach();
    }
    for (int i = 0; i < kWriteThreads; ++i) {
        write_threads.emplace_back(work_write, i);
        write_threads.back().detach();
    }
    for (int i = 0; i < kWorkThreads; ++i) {
        work_threads.emplace_back(work, i);
        work_threads.back().detach();
    }
}

void WorkThreads::work_read(int) {
    bind_cpu();
    while (true) {
        msg_data data;
        global::queue_read.try_wait_pop(data);
        if (data.type == 0)
            handle_net_read(data);
        else
            INFOLOG("\033[33mwork_read drop data: data.fd {}\033[0m", data.fd);
    }
}

void WorkThreads::work_write(int) {
    bind_cpu();
    while (true) {
        msg_data data;
        global::queue_write.try_wait_pop(data);
        if (data.type == 2)
            handle_net_write(data);
        else
            INFOLOG("\033[33mwork_write drop data: data.fd :{}\033[0m", data.fd);
    }
}

void WorkThreads::work(int) {
    bind_cpu();
    while (true) {
        msg_data data;
        global::queue_work.try_wait_pop(data);
        if (data.type == 1) {
            // Decoding a frame is its sender's share of the processors.
            // (a handler run here that waits for peers' answers declares it)
            const int64_t started = ProcessorShare::Now();
            ProcessorShare::TakeWaited();
            const uint64_t owner = net_data::pack_port_and_ip(data.port, data.ip);
            handle_network_event(data);
            ProcessorShare::Instance().Charge(owner, ProcessorShare::BusySince(started));
        } else
            INFOLOG("drop data: data.fd :{}", data.fd);
    }
}

int WorkThreads::handle_net_read(const msg_data& data) {
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    auto drop = [&] {
        DEBUGLOG("++++handle_net_read++++ ip:({}) port:({}) fd:({})", std::string(IpPort::ipsz(data.ip)), data.port,
                 data.fd);
        MagicSingleton<PeerNode>::GetInstance()->delete_by_fd(data.fd);
        return -1;
    };
    const std::shared_ptr<SocketBuf> buffer = buffers->get_socket_buf(data.ip, data.port);
    // The turn is its sender's share of the processors.
    auto& share = ProcessorShare::Instance();
    const uint64_t key = net_data::pack_port_and_ip(data.port, data.ip);
    const int64_t started = ProcessorShare::Now();
    auto again = [&] {
        auto epoll = MagicSingleton<EpollMode>::GetInstance();
        if (!buffer) {
            epoll->add_epoll_event(data.fd, EpollMode::kEvents);
            return 0;
        }
        share.Charge(key, ProcessorShare::Now() - started);
        // A connection whose frame waits in line is not read until its turn
        // (the budget's grant re-arms it), nor one whose address is past its
        // share of the processors until it is back within it (the share
        // wakes it); its answers still go out.
        const bool held_back = share.Over(key);
        buffer->end_read_turn(
            [&](bool waiting) {
                epoll->add_epoll_event(data.fd, waiting ? EpollMode::kParkedEvents : EpollMode::kEvents);
                if (held_back) share.Wait(key);
            },
            held_back);
        return 0;
    };
    // A turn after a grant first cuts what was read while waiting.
    if (buffer) {
        buffer->resume();
        if (buffer->refused()) return drop();
        if (buffer->parked() || share.Over(key)) return again();
    }
    // The descriptor is edge-triggered but added anew at the end of a turn,
    // which reports what is still unread: a turn may end before EAGAIN.
    const uint64_t frames_before = buffer ? buffer->frames_queued() : 0;
    for (int piece = 0; piece < kReadPieces; ++piece) {
        char buf[kReadChunk];
        const size_t want = buffer ? buffer->read_allowance(kReadChunk) : kReadChunk;
        // Nothing to read yet: the frame begun waits to arrive whole.
        if (want == 0) return again();
        const ssize_t n = read(data.fd, buf, want);
        if (n == 0) return drop();
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return again();
            return drop();
        }
        if (buffer) buffer->add_data_to_read_buf(buf, static_cast<uint64_t>(n));
        // A connection that passed the limits of its read side goes.
        if (buffer && buffer->refused()) return drop();
        if (static_cast<size_t>(n) != want || (buffer && buffer->parked())) return again();
        if (buffer && buffer->frames_queued() - frames_before >= kTurnFrames) return again();
    }
    return again();
}

bool WorkThreads::handle_net_write(const msg_data& data) {
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    const uint64_t key = net_data::pack_port_and_ip(data.port, data.ip);
    const std::shared_ptr<SocketBuf> buffer = buffers->get_socket_buf(data.ip, data.port);
    if (!buffer) {
        DEBUGLOG("!MagicSingleton<BufferCrol>::GetInstance()->is_exists({})", key);
        return false;
    }
    if (data.fd < 0) {
        ERRORLOG("handle_net_write fd < 0");
        return false;
    }
    std::lock_guard<std::mutex> write_lock(*get_fd_mutex(data.fd));
    if (buffer->is_send_cache_empty()) return true;
    // Written straight from the send cache: no copy of what waits.
    int error = 0;
    const int64_t written = buffer->write_to(data.fd, error);
    if (written < 0) {
        DEBUGLOG("write to fd {} failed: errno {}", data.fd, error);
        MagicSingleton<PeerNode>::GetInstance()->delete_by_fd(data.fd);
        ERRORLOG("net_tcp::Send error");
        return false;
    }
    if (written == 0) return false;
    if (!buffer->is_send_cache_empty()) return true;

    std::lock_guard<std::mutex> phone_lock(global::mutex_for_phone_list);
    for (auto it = global::phone_list.begin(); it != global::phone_list.end(); ++it) {
        if (*it != data.fd) continue;
        MagicSingleton<EpollMode>::GetInstance()->delete_epoll_event(data.fd);
        close(data.fd);
        if (!buffers->delete_buffer(data.ip, data.port))
            ERRORLOG("\033[31mdelete_buffer ERROR ip:({}), port:({})\033[0m", std::string(IpPort::ipsz(data.ip)),
                     data.port);
        global::phone_list.erase(it);
        break;
    }
    return true;
}

int WorkThreads::handle_network_event(msg_data& data) {
    MagicSingleton<ProtobufDispatcher>::GetInstance()->handle(data);
    return 0;
}
