/*
 * Runs the event loop that accepts peers and hands ready sockets to the read and write queues. The
 * loop's own thread opens the listening socket and publishes the outcome under a shared mutex, so
 * start has to come before wait_listen. Connections are watched edge-triggered, and a readable one
 * leaves the set before its read record is queued, to be added back after its read turn. Buffers
 * and the choice of connections to drop belong to BufferCrol, closing mostly to PeerNode; the loop
 * joins them and runs the timed checks about once a second.
 */
#include "net/epoll_mode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <vector>

#include "common/config.h"
#include "common/descriptors.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net/global.h"
#include "net/http_server.h"
#include "net/ip_port.h"
#include "net/net_tcp.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"

bool EpollMode::start() {
    thread = std::make_unique<std::thread>([this, hold = MagicSingleton<EpollMode>::Hold(this)] { work(this); });
    thread->detach();
    return true;
}

// The flag is read once per round, so the loop may go on for up to kWaitMs plus the handling of
// one batch. Nothing here waits for the thread to finish.
void EpollMode::stop() { running = false; }

bool EpollMode::wait_listen() {
    std::unique_lock<std::mutex> lock(global::mutex_listen_thread);
    // The predicate lets a call made after the notification return at once instead of waiting for
    // a signal already given.
    global::cond_listen_thread.wait(lock, [] { return global::listen_thread_inited; });
    return listen_ok_;
}

void EpollMode::work(EpollMode* epoll) {
    const bool ok = epoll->init_listen();
    {
        // Result and flag are set under one lock, so a waiter that sees the flag also sees the
        // result.
        std::lock_guard<std::mutex> lock(global::mutex_listen_thread);
        epoll->listen_ok_ = ok;
        global::listen_thread_inited = true;
    }
    global::cond_listen_thread.notify_all();
    // Without its epoll set or listening socket the node cannot serve;
    // start-up fails on this, so the thread ends here.
    if (!ok) return;
    epoll->epoll_loop();
}

bool EpollMode::init_epoll() {
    if (epoll_fd >= 0) return true;
    // Linux ignores the size as long as it is positive; it does not cap the number of sockets.
    epoll_fd = epoll_create(kMaxEvents);
    if (epoll_fd < 0) {
        ERRORLOG("EpollMode error");
        return false;
    }
    return true;
}

uint64_t EpollMode::SizeConnections() {
    // The HTTP server's whole table is among the other shares.
    static_assert(HttpServer::kMaxConnections + 8 <= descriptors::kHttp);
    const descriptors::Plan& plan = descriptors::Current();
    if (plan.limit < descriptors::kWanted)
        std::cerr << "zavnode: open file limit is " << plan.limit << " (hard limit " << plan.hard_limit
                  << "), below the " << descriptors::kWanted << " the node asks for; peer connections are bounded "
                  << "to " << plan.peers << " to fit it (raise it with ulimit -n or LimitNOFILE)" << std::endl;
    return plan.peers;
}

bool EpollMode::make_room(const std::string& for_whom) {
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    if (buffers->size() < max_connections_) return true;
    // Full: an unregistered connection of the address holding the most
    // makes room; with none, the newcomer is refused.
    const auto idle = buffers->longest_idle_unregistered();
    if (!idle) {
        DEBUGLOG("{} connections held, none for {}", max_connections_, for_whom);
        return false;
    }
    DEBUGLOG("{} connections held, closing fd {} (its address holds the most) for {}", max_connections_,
             idle->second, for_whom);
    // Closing one connection is enough, as accept_all asks again for each newcomer.
    MagicSingleton<PeerNode>::GetInstance()->delete_connection(idle->first, idle->second);
    return true;
}

bool EpollMode::init_listen() {
    if (!init_epoll()) return false;
    // Set before the socket listens, so the first accept meets the real bound and not the default
    // of 16.
    max_connections_ = SizeConnections();
    // A connection granted its turn in the intake budget's line gets a read
    // turn, as if it were readable: what it read while waiting is cut
    // even when nothing more arrives. It stayed in the set for its answers
    // only; the turn adds it back whole.
    MagicSingleton<BufferCrol>::GetInstance()->set_rearm([this](int32_t fd, uint64_t key) {
        // The socket may still be registered for its answers, and a later EPOLL_CTL_ADD would fail
        // with EEXIST if that registration stayed.
        delete_epoll_event(fd);
        // This helper yields the port first, the reverse of connection_key.
        auto [port, ip] = net_data::apack_port_and_ip_to_int(key);
        msg_data data = socket_event(0, fd, ip, port);
        global::queue_read.push(data);
    });
    // Grants are served by this loop: woken through an event descriptor.
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Registered without EPOLLET, so it keeps reporting readable until the loop reads the counter.
    if (wake_fd_ < 0 || !add_epoll_event(wake_fd_, EPOLLIN)) {
        ERRORLOG("cannot make the intake's wake descriptor: {}", strerror(errno));
        return false;
    }
    MagicSingleton<BufferCrol>::GetInstance()->set_grant_waker([fd = wake_fd_] {
        // The kernel adds this to the descriptor's counter: three wakes before the loop looks
        // become one read of 3, and one serve_grants call.
        const uint64_t one = 1;
        (void)!write(fd, &one, sizeof(one));
    });
    INFOLOG("peer connections bounded to {}", max_connections_);
    server_port_ = MagicSingleton<Config>::GetInstance()->GetServerPort();
    listen_fd = net_tcp::listen_server_init(static_cast<int>(server_port_), kListenBacklog);
    if (listen_fd < 0) {
        // Saved at once, since the logging call may overwrite errno. The earlier failures in this
        // method leave listen_errno_ at 0.
        listen_errno_ = errno;
        ERRORLOG("cannot listen on port {}: {}", server_port_, strerror(listen_errno_));
        return false;
    }
    return add_epoll_event(listen_fd, kEvents);
}

bool EpollMode::add_epoll_event(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EpollMode::delete_epoll_event(int fd) { return epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr) == 0; }

// With server port 9000, a socket opened from local port 51234 to a peer's port 9000 is keyed
// (peer, 51234). Keyed by the remote port, two such sockets to one address would share a key.
std::pair<uint32_t, uint16_t> EpollMode::connection_key(int fd) const {
    const uint32_t ip = IpPort::get_peer_nip(fd);
    uint16_t port = IpPort::get_peer_port(fd);
    // A socket this node opened to a peer's listening port is keyed by its
    // own local port.
    if (port == server_port_) port = IpPort::get_connect_port(fd);
    return {ip, port};
}

// Loops until Accept yields no descriptor, because the listening socket is edge-triggered: a
// connection left in the backlog raises no event of its own later.
void EpollMode::accept_all() {
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    while (true) {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        int conn = net_tcp::Accept(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        if (conn <= 0) {
            if (conn == -1 && errno != EAGAIN && errno != ECONNABORTED && errno != EPROTO && errno != EINTR)
                ERRORLOG("accept");
            return;
        }
        net_tcp::set_fd_noblocking(conn);
        // The address stays in network byte order, as msg_data holds it, while the port is turned
        // to host order.
        const uint32_t ip = addr.sin_addr.s_addr;
        const uint16_t port = ntohs(addr.sin_port);
        const Node self = MagicSingleton<PeerNode>::GetInstance()->get_self_node();
        const std::string peer_text = IpPort::ipsz(ip);
        const std::string public_text = IpPort::ipsz(self.public_ip);
        const std::string local_text = IpPort::ipsz(self.local_ip);
        DEBUGLOG("\033[33mu32_ip({}),u16_port({}),self.public_ip({}),self.local_ip({})\033[0m", peer_text, port,
                 public_text, local_text);
        // Checked before make_room, so an address already at its cap cannot cost another
        // connection its place.
        if (buffers->count_by_ip(ip) >= net_com::kMaxConnectionsPerIp) {
            DEBUGLOG("{} already holds {} connections, closing the new one", peer_text,
                     net_com::kMaxConnectionsPerIp);
            close(conn);
            continue;
        }
        if (!make_room(peer_text)) {
            close(conn);
            continue;
        }
        buffers->add_buffer(ip, port, conn);
        // Bytes that arrived before this call still raise an event, because adding a descriptor
        // reports its present readiness. The buffer is in place by then.
        add_epoll_event(conn, kEvents);
    }
}

void EpollMode::drop_stale_connections() {
    // The buffer table's lock is released before any peer is dropped.
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [key, fd] : buffers->stale_partial_frames(now)) {
        auto [port, ip] = net_data::apack_port_and_ip_to_str(key);
        DEBUGLOG("incomplete frame from {}:{} timed out, closing fd {}", ip, port, fd);
        MagicSingleton<PeerNode>::GetInstance()->delete_connection(key, fd);
    }
    for (const auto& [key, fd] : buffers->idle_connections(now)) {
        auto [port, ip] = net_data::apack_port_and_ip_to_str(key);
        DEBUGLOG("unregistered connection from {}:{} silent too long, closing fd {}", ip, port, fd);
        MagicSingleton<PeerNode>::GetInstance()->delete_connection(key, fd);
    }
    for (const auto& [key, fd] : buffers->slow_readers(now)) {
        auto [port, ip] = net_data::apack_port_and_ip_to_str(key);
        DEBUGLOG("{}:{} reads its answers too slowly, closing fd {}", ip, port, fd);
        MagicSingleton<PeerNode>::GetInstance()->delete_connection(key, fd);
    }
}

int EpollMode::epoll_loop() {
    INFOLOG("EpollMode working");
    INFOLOG("epoll loop start success!");

    // On the heap because 100000 entries of at least 12 bytes exceed a megabyte.
    std::vector<epoll_event> events(kMaxEvents);
    auto next_stale_check = std::chrono::steady_clock::now();
    while (running) {
        // The timeout brings the loop round to the running flag and the timed checks even when no
        // socket stirs. On failure n is -1, so the inner loop is skipped.
        const int n = epoll_wait(epoll_fd, events.data(), kMaxEvents, kWaitMs);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            const uint32_t ev = events[i].events;
            if (ev & EPOLLERR) {
                int error = 0;
                socklen_t len = sizeof(error);
                // The peer is dropped whenever the query succeeds, whatever error it returns. When
                // it fails, as on a descriptor that is no socket, the event goes on to the tests
                // below.
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0) {
                    MagicSingleton<PeerNode>::GetInstance()->delete_by_fd(fd);
                    continue;
                }
            }
            if (fd == listen_fd) {
                accept_all();
                continue;
            }
            if (fd == wake_fd_) {
                uint64_t count = 0;
                (void)!read(wake_fd_, &count, sizeof(count));
                MagicSingleton<BufferCrol>::GetInstance()->serve_grants();
                continue;
            }
            if (ev & EPOLLIN) {
                // Out of the set while its read is pending, the socket cannot queue a second read
                // record when more data arrives.
                delete_epoll_event(fd);
                auto [ip, port] = connection_key(fd);
                msg_data data = socket_event(0, fd, ip, port);
                // Waits while the queue is full (50000 records), and the whole loop waits with it.
                global::queue_read.push(data);
            }
            if (ev & EPOLLOUT) {
                auto [ip, port] = connection_key(fd);
                // A fresh connection is writable at once, so without this test idle sockets would
                // fill the queue with records that have nothing to send.
                if (!MagicSingleton<BufferCrol>::GetInstance()->is_cache_empty(ip, port)) {
                    msg_data data = socket_event(2, fd, ip, port);
                    global::queue_write.push(data);
                }
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // The first round checks at once; after that a busy loop waking every millisecond still
        // checks about once a second.
        if (now >= next_stale_check) {
            drop_stale_connections();
            next_stale_check = now + std::chrono::seconds(1);
        }
    }
    return 0;
}
