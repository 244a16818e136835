// EpollMode: the one thread that watches every socket of the node with an
// epoll set. It accepts connections on the listening socket (giving each a
// socket buffer), turns readable sockets into read records and writable
// sockets with output waiting into write records, drops the peer of a
// socket that reports an error, and closes connections whose partial frame
// has gone stale or that have stayed silent before registering. The number
// of connections is bounded by the descriptor limit read at start.
// One instance per process (MagicSingleton<EpollMode>).
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

class EpollMode {
public:
    // Mask of every registration: EPOLLIN | EPOLLOUT | EPOLLET.
    static constexpr uint32_t kEvents = EPOLLIN | EPOLLOUT | EPOLLET;
    // A connection waiting for room in the intake budget: answers only.
    static constexpr uint32_t kParkedEvents = EPOLLOUT | EPOLLET;
    static constexpr int kMaxEvents = 100000;
    static constexpr int kWaitMs = 1000;
    static constexpr int kListenBacklog = 1000;
    // How many peer connections, inbound and outbound together, the
    // descriptor limit leaves room for beside the other tables' shares
    // (common/descriptors.h); a limit below the one the node asks for is
    // said on standard error.
    static uint64_t SizeConnections();
    // Room for one more peer connection: true when the table has it, or
    // made it by closing an unregistered connection of the address holding
    // the most; false when it is full of registered peers.
    bool make_room(const std::string& for_whom);

    EpollMode() = default;
    ~EpollMode() = default;

    // Runs the loop thread (detached). The listening socket is opened on
    // that thread; wait_listen tells how that went.
    bool start();
    // Ends the loop after its current wait.
    void stop();
    // Blocks until the loop thread has tried to open the listening socket;
    // true when it listens.
    bool wait_listen();
    // Why the listening socket could not be opened (errno; 0 when it was,
    // or when the failure was not the socket's).
    int listen_error() const { return listen_errno_; }

    static void work(EpollMode* epoll);
    // Creates the epoll set, when not yet done; false when it cannot.
    bool init_epoll();
    // The epoll set and the listening socket on the configured port.
    bool init_listen();
    bool add_epoll_event(int fd, uint32_t events);
    bool delete_epoll_event(int fd);
    int epoll_loop();

    std::unique_ptr<std::thread> thread;
    int32_t epoll_fd = -1;
    int32_t listen_fd = -1;
    int32_t wake_fd_ = -1;  // wakes the loop to serve intake grants
    std::atomic<bool> running{true};

    // The (address, port) key of a connected socket: the peer's port, or for
    // a socket this node opened to a listening port, its own local port.
    std::pair<uint32_t, uint16_t> connection_key(int fd) const;

private:
    void accept_all();
    void drop_stale_connections();
    bool listen_ok_ = false;
    int listen_errno_ = 0;
    uint32_t server_port_ = 0;
    uint64_t max_connections_ = 16;
};
