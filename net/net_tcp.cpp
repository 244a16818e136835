/*
 * Opens, tunes and writes the TCP sockets that connect this node to its peers. listen_server_init
 * and connect_init each return a non-blocking descriptor that the caller then owns, and close it
 * themselves when a step fails. Outgoing bytes go in two stages: queue_send stores them in the
 * shared BufferCrol cache and pushes an event, without touching the socket, while Send does the
 * actual writing. Both drop the peer through PeerNode, on a failed write or on an overflowing
 * cache respectively.
 */
#include "net/net_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>

#include "common/magic_singleton.h"
#include "include/logging.h"
#include "net/global.h"
#include "net/ip_port.h"
#include "net/peer_node.h"
#include "net/socket_buf.h"

namespace {

constexpr int kSocketBufferBytes = 1048576;

void SetBuffers(int fd) {
    net_tcp::Setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
    net_tcp::Setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
}

// SO_REUSEADDR only: a restarted node can listen again while connections
// of its previous run linger, but a second node can never share the port
// (with SO_REUSEPORT the system would hand each new connection to either
// node, so peers would meet one identity or the other at random).
void SetReuse(int fd) {
    const int on = 1;
    net_tcp::Setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

}  // namespace

namespace net_tcp {

int Socket(int family, int type, int protocol) {
    int n = socket(family, type, protocol);
    if (n < 0) ERRORLOG("can't create socket file");
    return n;
}

int Bind(int fd, const struct sockaddr* sa, socklen_t salen) {
    int n = bind(fd, sa, salen);
    if (n < 0) {
        // Logging may change errno, so it is saved first and put back for listen_server_init,
        // which reads it next.
        const int err = errno;
        ERRORLOG("bind error: {}", strerror(err));
        errno = err;
    }
    return n;
}

int Listen(int fd, int backlog) {
    int n = listen(fd, backlog);
    if (n < 0) {
        const int err = errno;
        ERRORLOG("listen error: {}", strerror(err));
        errno = err;
    }
    return n;
}

int Accept(int fd, struct sockaddr* sa, socklen_t* salenptr) {
    int n = accept(fd, sa, salenptr);
    // On a non-blocking listener EAGAIN only means that no connection is waiting; the other two
    // mean a peer that gave up early or a signal. They go unlogged, but the caller still gets -1.
    if (n < 0 && errno != ECONNABORTED && errno != EINTR && errno != EAGAIN) ERRORLOG("accept error");
    return n;
}

int Setsockopt(int fd, int level, int optname, const void* optval, socklen_t optlen) {
    int n = setsockopt(fd, level, optname, optval, optlen);
    if (n == -1) ERRORLOG("setsockopt error");
    return n;
}

int Connect(int fd, const struct sockaddr* sa, socklen_t salen) {
    SetBuffers(fd);
    return connect(fd, sa, salen);
}

ssize_t Send(int sockfd, const void* buf, size_t len, int) {
    if (sockfd < 0) {
        ERRORLOG("Send func: file description err");
        return -1;
    }
    const char* pos = static_cast<const char*>(buf);
    size_t left = len;
    while (left > 0) {
        ssize_t n = write(sockfd, pos, left);
        if (n > 0) {
            pos += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || errno == EINTR) continue;
        // The caller must keep the unsent rest: if 600 of 1000 bytes went out before the socket
        // filled up, this returns 600 and the last 400 are still to be sent. A socket that is full
        // from the start gives 0, which is no error.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return static_cast<ssize_t>(len - left);
        MagicSingleton<PeerNode>::GetInstance()->delete_by_fd(sockfd);
        return -1;
    }
    return static_cast<ssize_t>(len);
}

int set_fd_noblocking(int sockfd) {
    // F_SETFL replaces the status flags as a whole, so the present ones are read first and
    // O_NONBLOCK is added to them.
    int flags = fcntl(sockfd, F_GETFL, 0);
    if (flags < 0 || fcntl(sockfd, F_SETFL, flags | O_NONBLOCK) < 0) {
        ERRORLOG("setnonblock error");
        return -1;
    }
    return 0;
}

int listen_server_init(int port, int listen_num) {
    // On Linux accepted sockets do not inherit the non-blocking flag from the listener; each needs
    // set_fd_noblocking of its own.
    int fd = Socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return -1;
    SetReuse(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A node that cannot listen would run deaf: report it to the caller.
    // errno is kept for the caller's report.
    if (Bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    // Must come before listen: accepted sockets take their buffer sizes from the listener, and TCP
    // settles its window scale during the handshake.
    SetBuffers(fd);
    if (Listen(fd, listen_num) < 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace net_tcp

namespace net_com {

// Starts a non-blocking connect, waits on a temporary epoll set until the socket reports something
// or the time is up, then lets SO_ERROR decide whether the connection stands.
int connect_init(uint32_t ip, uint16_t port, uint16_t& local_port, int timeout_ms) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        ERRORLOG("can't create socket file");
        DEBUGLOG("setnonblock error");
        return -1;
    }
    SetReuse(fd);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    // The port comes in host order and is swapped here, while ip is already in network order and
    // is copied unchanged.
    dest.sin_port = htons(port);
    dest.sin_addr.s_addr = ip;
    if (net_tcp::set_fd_noblocking(fd) < 0) {
        DEBUGLOG("setnonblock error");
        close(fd);
        return -1;
    }
    const int ret = net_tcp::Connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof(dest));
    // Saved at once, because getsockname below may overwrite errno before it is compared with
    // EINPROGRESS.
    const int connect_errno = errno;
    sockaddr_in local{};
    socklen_t local_len = sizeof(local);
    // The system picks the local port when the connect starts, so it can be read while the
    // handshake is still running. If the read fails, local_port keeps its old value.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) local_port = ntohs(local.sin_port);
    if (ret == 0) return fd;
    if (connect_errno != EINPROGRESS) {
        close(fd);
        return -7;
    }

    int ep = epoll_create(1);
    if (ep < 0) {
        ERRORLOG("Could not create the epoll FD list!");
        close(fd);
        return -2;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLERR;
    ev.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) {
        ERRORLOG("Could not add the socket FD to the epoll FD list!");
        close(fd);
        close(ep);
        return -3;
    }
    // A connect that has not finished within the wait counts as failed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int ready = 0;
    while (true) {
        // Recomputed on each pass so that signals cannot stretch the wait: with 3000 ms allowed
        // and an interruption after 1200, the next wait lasts at most 1800. With a timeout of 0
        // the loop ends without waiting and ready stays 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        epoll_event got{};
        ready = epoll_wait(ep, &got, 1, static_cast<int>(left));
        if (ready >= 0 || errno != EINTR) break;
    }
    int error = 0;
    socklen_t len = sizeof(error);
    // A refused connect wakes epoll just as a finished one does, so ready alone does not prove
    // success.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) {
        ERRORLOG("getsockopt SO_ERROR error!");
        close(fd);
        close(ep);
        return -5;
    }
    close(ep);
    if (error != 0) {
        close(fd);
        return -6;
    }
    // SO_ERROR is also 0 while the handshake is still pending, so a zero error counts as connected
    // only if epoll reported the socket.
    if (ready <= 0) {
        DEBUGLOG("connect to {}:{} still pending after {} ms", IpPort::ipsz(ip), port, kConnectTimeoutMs);
        close(fd);
        return -4;
    }
    return fd;
}

bool queue_send(uint32_t ip, uint16_t port, int32_t fd, const std::string& bytes) {
    auto buffers = MagicSingleton<BufferCrol>::GetInstance();
    bool slow_reader = false;
    if (!buffers->add_write_pack(ip, port, bytes, &slow_reader)) {
        // Its cache or its share full: a peer that does not read what it
        // asked for is dropped (the table's lock is free here). A send lost
        // only because all peers together hold the total keeps the peer.
        if (slow_reader) {
            DEBUGLOG("send cache of {}:{} overflows, dropping fd {}", std::string(IpPort::ipsz(ip)), port, fd);
            MagicSingleton<PeerNode>::GetInstance()->delete_connection(net_data::pack_port_and_ip(port, ip), fd);
        }
        return false;
    }
    // Pushed only after the bytes are in the cache, so that whoever takes the event finds them
    // there.
    msg_data data = socket_event(2, fd, ip, port);
    global::queue_write.push(data);
    return true;
}

int parse_conn_kind(Node& to) {
    to.conn_kind = kConnOutbound;
    return to.conn_kind;
}

}  // namespace net_com

namespace net_callback {

// Empty until registered, and calling an empty std::function throws, so test it before use. No
// lock guards it: register before other threads read it.
std::function<int(unsigned&)> chain_height_callback;

void register_chain_height_callback(std::function<int(unsigned&)> callback) {
    chain_height_callback = std::move(callback);
}

}  // namespace net_callback

// With a handler installed, SIGPIPE no longer ends the process; writing to a closed connection
// fails with EPIPE instead, and Send then drops the peer.
void handle_pipe(int) {}
