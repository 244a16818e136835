// The socket layer of the network: thin wrappers round the socket calls
// that log their failures (net_tcp), the outbound connect with a bounded
// wait, the hook through which the chain tells the network its height, and
// the limit on connections per remote address.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct Node;

namespace net_tcp {

int Socket(int family, int type, int protocol);
int Bind(int fd, const struct sockaddr* sa, socklen_t salen);
int Listen(int fd, int backlog);
int Accept(int fd, struct sockaddr* sa, socklen_t* salenptr);
int Setsockopt(int fd, int level, int optname, const void* optval, socklen_t optlen);
// Sets the 1 MiB receive and send buffers, then connects.
int Connect(int fd, const struct sockaddr* sa, socklen_t salen);
// Writes all bytes, retrying after EINTR. Returns count when all went out,
// the number written so far when the socket would block, or -1 on any
// other error, after dropping the peer of the socket.
ssize_t Send(int sockfd, const void* buf, size_t len, int flags);
int set_fd_noblocking(int sockfd);
// A non-blocking listening socket on every IPv4 address of the port, or -1
// when it cannot be opened (port taken by a socket without SO_REUSEPORT).
int listen_server_init(int port, int listen_num);

}  // namespace net_tcp

namespace net_com {

// Connections one remote address may hold with this node, accepted and
// opened together; further ones are closed at once.
inline constexpr size_t kMaxConnectionsPerIp = 16;
// Longest wait of an outbound connect.
inline constexpr int kConnectTimeoutMs = 3000;

// Opens a TCP connection to ip (network byte order):port. Returns the
// socket, or -1 (not made non-blocking), -2 (no epoll set), -3 (not
// watched), -4 (still connecting after the time-out), -5 (SO_ERROR not
// readable), -6 (connection failed), -7 (connect failed at once); no
// descriptor stays open on failure. local_port gets the socket's local port.
// timeout_ms bounds the wait (shorter for addresses peers supplied).
int connect_init(uint32_t ip, uint16_t port, uint16_t& local_port, int timeout_ms = kConnectTimeoutMs);
// Appends wire bytes to the send cache of connection (ip, port) and queues
// a write event for fd. False for an unknown connection, or when the send
// is refused: a peer whose cache or share would overflow is then dropped.
bool queue_send(uint32_t ip, uint16_t port, int32_t fd, const std::string& bytes);
// Marks the record as a connection this node opened; returns 1.
int parse_conn_kind(Node& to);

}  // namespace net_com

namespace net_callback {

// How the network reads the chain height: 0 with the height, or negative.
extern std::function<int(unsigned&)> chain_height_callback;
void register_chain_height_callback(std::function<int(unsigned&)> callback);

}  // namespace net_callback

// The SIGPIPE handler: does nothing.
void handle_pipe(int signum);
