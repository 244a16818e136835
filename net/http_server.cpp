#include "net/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>

#include "common/config.h"
#include "common/magic_singleton.h"
#include "include/logging.h"

namespace {

// An escaping exception must neither end the worker nor show its text to
// the client: the client gets a plain 500, and what the request held (its
// path, the exception's text) reaches only the debug log.
HttpServer::Handler Guarded(HttpServer::Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        try {
            handler(req, res);
            return;
        } catch (const std::exception& e) {
            ERRORLOG("an http handler failed");
            DEBUGLOG("http handler of {} failed: {}", req.path, e.what());
        } catch (...) {
            ERRORLOG("an http handler failed");
            DEBUGLOG("http handler of {} failed with an unknown exception", req.path);
        }
        res.headers.clear();
        res.status = 500;
        res.set_content("Internal Server Error", "text/plain");
    };
}

using Clock = std::chrono::steady_clock;

// One connection as the library reads and writes it. Reads stop (-1) once
// the request has used its byte budget, when nothing arrives for the read
// time-out, or when the request's time is up; writes wait at most the same
// time-out per step and stop when the answer's time is up. The library
// cannot then hold more than one request's budget in memory, whatever the
// request claims about its length or coding.
class BoundedStream final : public httplib::Stream {
public:
    explicit BoundedStream(int sock) : sock_(sock) {}

    // Waits (in short steps, so that a stopping server is noticed) until the
    // next request's first byte is there; false on the idle time-out, on
    // the peer's end or when the server stops.
    bool WaitForRequest(const BoundedHttpServer& server) {
        if (pos_ < end_) return true;
        const auto until = Clock::now() + std::chrono::seconds(HttpServer::kReadTimeoutSeconds);
        while (server.serving()) {
            const auto left = until - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            const int r = Poll(POLLIN, std::min<Clock::duration>(left, std::chrono::milliseconds(100)));
            if (r != 0) return r > 0;
        }
        return false;
    }
    // A new request starts: a fresh byte budget and time limits.
    void BeginRequest() {
        budget_ = HttpServer::kMaxHeadBytes + HttpServer::kMaxBodyBytes;
        read_until_ = Clock::now() + std::chrono::seconds(HttpServer::kRequestSeconds);
        write_until_.reset();
        written_ = 0;
    }
    // The request was refused or broke a bound: the connection must end,
    // and what the client still sends is not a request.
    void MarkUnread() { unread_ = true; }
    bool unread() const { return unread_; }
    // A read or write ran out of time: the connection must end.
    bool broken() const { return broken_; }
    // Bytes of the current request's answer sent so far.
    size_t written() const { return written_; }

    bool is_readable() const override { return pos_ < end_ || Poll(POLLIN, ReadWait()) > 0; }
    bool is_writable() const override { return Poll(POLLOUT, WriteWait()) > 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (budget_ == 0) {
            unread_ = true;
            return -1;
        }
        size = std::min(size, budget_);
        if (pos_ == end_) {
            if (!is_readable()) {
                broken_ = true;
                return -1;
            }
            ssize_t n;
            do {
                n = recv(sock_, buf_, sizeof(buf_), 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            pos_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, end_ - pos_);
        std::copy_n(buf_ + pos_, n, ptr);
        pos_ += n;
        budget_ -= n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!write_until_) write_until_ = Clock::now() + std::chrono::seconds(HttpServer::kRequestSeconds);
        if (!is_writable()) {
            broken_ = true;
            return -1;
        }
        ssize_t n;
        do {
            n = send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n > 0) written_ += static_cast<size_t>(n);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { Describe(getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { Describe(getsockname, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    static Clock::duration Least(Clock::duration a, Clock::time_point until) {
        return std::min(a, until - Clock::now());
    }
    Clock::duration ReadWait() const {
        return Least(std::chrono::seconds(HttpServer::kReadTimeoutSeconds), read_until_);
    }
    Clock::duration WriteWait() const {
        return Least(std::chrono::seconds(HttpServer::kReadTimeoutSeconds),
                     write_until_.value_or(Clock::now() + std::chrono::seconds(HttpServer::kRequestSeconds)));
    }
    // poll() for `events` up to `wait`: 1 ready, 0 time up, -1 error.
    int Poll(short events, Clock::duration wait) const {
        const auto until = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return 0;
            pollfd p{sock_, events, 0};
            const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -1;
            if (r > 0) return 1;  // ready, or an error/hang-up that the next call reports
        }
    }
    void Describe(int (*name_of)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
        if (name_of(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), serv, sizeof(serv),
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            return;
        }
        ip = host;
        port = std::atoi(serv);
    }

    int sock_;
    char buf_[4096];
    size_t pos_ = 0, end_ = 0;
    size_t budget_ = 0;
    Clock::time_point read_until_{};
    std::optional<Clock::time_point> write_until_;
    size_t written_ = 0;
    bool unread_ = false;
    bool broken_ = false;
};

// The stream of the request this worker thread is serving, so that the
// checks on a request's head can end its connection.
thread_local BoundedStream* t_stream = nullptr;

// After a refusal the client may still be sending the body it announced.
// Closing with unread bytes would reset the connection and could destroy
// the answer before the client reads it, so the rest is read and dropped
// for a short while (bounded in time and bytes) before the close.
void DrainBeforeClose(int sock) {
    shutdown(sock, SHUT_WR);
    const auto until = Clock::now() + std::chrono::seconds(2);
    size_t dropped = 0;
    char buf[16384];
    while (dropped < 2 * HttpServer::kMaxBodyBytes) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{sock, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = recv(sock, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        dropped += static_cast<size_t>(n);
    }
}

const char* RefusalText(int status) {
    switch (status) {
        case 411: return "length required";
        case 413: return "payload too large";
        case 415: return "unsupported content encoding";
        default: return "bad request";
    }
}

// Sets the refusal answer of a request whose head fails the check, marks
// its connection to end, and gives the status (0: the request goes on).
int Refuse(const httplib::Request& req, httplib::Response& res) {
    const int status = HttpServer::refusalOf(req);
    if (status == 0) return 0;
    DEBUGLOG("http request {} {} from {} refused with {}", req.method, req.path, req.remote_addr, status);
    if (t_stream != nullptr) t_stream->MarkUnread();
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content(RefusalText(status), "text/plain");
    return status;
}

// The whole answer, once: a client's Range header (up to ~2,700 ranges in
// one header line) would otherwise make the library build a part of the
// answer per range, all in memory.
void IgnoreRanges(httplib::Request& req) { req.ranges.clear(); }

// The answer to a request whose handling failed outside its handler
// before any byte of its answer was sent.
constexpr char kFailedAnswer[] =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n"
    "Connection: close\r\n\r\nInternal Server Error";

// Closes a connection with a reset: nothing of it lingers in the kernel.
void CloseAtOnce(int sock) {
    const linger reset{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(sock);
}

// The library's Range parser recurses for every byte of the header line
// (at most 8 KiB, which takes about 6 MiB of stack); the workers get room
// for that whatever the process's default thread stack is.
constexpr size_t kWorkerStackBytes = 16u << 20;

}  // namespace

BoundedHttpServer::~BoundedHttpServer() {
    Stop();
    if (listen_fd_ >= 0) close(listen_fd_);
}

int BoundedHttpServer::Bind(const std::string& host, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    socklen_t len = sizeof(addr);
    // A deep backlog: connections beyond the bounds are accepted and closed
    // at once, so a flood does not keep others' connects waiting.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1024) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = fd;
    return ntohs(addr.sin_port);
}

void BoundedHttpServer::Serve() {
    {
        // A Stop() that came first holds: the server never starts.
        std::lock_guard<std::mutex> lock(mutex_);
        if (listen_fd_ < 0 || stopped_ || serving_) return;
        serving_ = true;
    }
    const size_t count = HttpServer::workerCount();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    for (size_t i = 0; i < count; ++i) {
        pthread_t worker;
        if (pthread_create(&worker, &attr, &BoundedHttpServer::RunWorker, this) == 0) workers_.push_back(worker);
    }
    pthread_attr_destroy(&attr);
    if (workers_.empty()) {
        ERRORLOG("http server cannot start its workers");
        serving_ = false;
    }
    while (serving_) {
        pollfd p{listen_fd_, POLLIN, 0};
        const int r = poll(&p, 1, 100);
        if (r > 0) Accept();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_.notify_all();
    }
    for (pthread_t worker : workers_) pthread_join(worker, nullptr);
    workers_.clear();
}

void BoundedHttpServer::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    serving_ = false;
    ready_.notify_all();
}

size_t BoundedHttpServer::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

size_t BoundedHttpServer::heldBy(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_by_.find(address);
    return it == held_by_.end() ? 0 : it->second;
}

bool BoundedHttpServer::Admit(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_ >= HttpServer::kMaxConnections) return false;
    size_t& mine = held_by_[address];
    if (mine >= HttpServer::kConnectionsPerAddress) return false;
    ++mine;
    ++held_;
    return true;
}

void BoundedHttpServer::Release(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_by_.find(address);
    if (it == held_by_.end()) return;
    if (--it->second == 0) held_by_.erase(it);
    --held_;
}

// Takes every connection the listening socket holds; each is admitted
// (queued for a worker) or closed before the next is taken.
void BoundedHttpServer::Accept() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        const int sock = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (sock < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: the pending connections wait in
            // the backlog for the next round.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return;
        }
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
        std::string address = text;
        if (!Admit(address)) {
            DEBUGLOG("http connection from {} closed: {} held by it, {} in all", address, heldBy(address), held());
            CloseAtOnce(sock);
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push_back({sock, std::move(address)});
        ready_.notify_one();
    }
}

void* BoundedHttpServer::RunWorker(void* self) {
    static_cast<BoundedHttpServer*>(self)->Work();
    return nullptr;
}

void BoundedHttpServer::Work() {
    for (;;) {
        Connection connection;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return !waiting_.empty() || !serving_; });
            if (waiting_.empty()) return;
            connection = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // A connection taken after Stop() is closed unserved: its wait for
        // a request ends at once.
        ServeConnection(connection);
    }
}

void BoundedHttpServer::ServeConnection(const Connection& connection) {
    const int sock = connection.sock;
    BoundedStream stream(sock);
    for (size_t served = 0; served < HttpServer::kRequestsPerConnection; ++served) {
        if (!stream.WaitForRequest(*this)) break;
        stream.BeginRequest();
        bool connection_closed = false;
        bool ok = false;
        bool failed = false;
        t_stream = &stream;
        try {
            ok = process_request(stream, served + 1 == HttpServer::kRequestsPerConnection, connection_closed,
                                 IgnoreRanges);
        } catch (const std::exception& e) {
            failed = true;
            ERRORLOG("an http request failed outside its handler");
            DEBUGLOG("http request from {} failed outside its handler: {}", connection.address, e.what());
        } catch (...) {
            failed = true;
            ERRORLOG("an http request failed outside its handler");
        }
        t_stream = nullptr;
        // An answer not yet begun becomes the failure answer; one begun
        // cannot be mended, and the connection ends either way.
        if (failed && stream.written() == 0 && !stream.broken()) {
            (void)stream.write(kFailedAnswer, sizeof(kFailedAnswer) - 1);
        }
        if (!ok) break;
        if (connection_closed || stream.unread() || stream.broken()) break;
    }
    if (stream.unread()) DrainBeforeClose(sock);
    Release(connection.address);
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

bool BoundedHttpServer::process_and_close_socket(socket_t sock) {
    CloseAtOnce(sock);
    return false;
}

int HttpServer::refusalOf(const httplib::Request& req) {
    // A coded body would be inflated by the library with no bound at all.
    if (req.has_header("Content-Encoding")) return 415;
    // Chunked (or otherwise coded) bodies are not read: their size is not
    // known before they are read.
    if (req.has_header("Transfer-Encoding")) return 411;
    static const char* const kBodyMethods[] = {"POST", "PUT", "PATCH", "PRI", "DELETE"};
    const bool body_method =
        std::any_of(std::begin(kBodyMethods), std::end(kBodyMethods), [&](const char* m) { return req.method == m; });
    const size_t stated = req.get_header_value_count("Content-Length");
    // Without a stated length the library would read until the client
    // closes the connection.
    if (stated == 0) return body_method ? 411 : 0;
    uint64_t length = 0;
    for (size_t i = 0; i < stated; ++i) {
        const std::string text = req.get_header_value("Content-Length", i);
        if (text.empty() || text.size() > 19 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return 400;
        }
        const uint64_t value = std::stoull(text);
        if (i > 0 && value != length) return 400;
        length = value;
    }
    return length > kMaxBodyBytes ? 413 : 0;
}

void HttpServer::registerCallback(const std::string& path, Handler handler) {
    cbs[path] = std::move(handler);
}

void api_hello(const httplib::Request&, httplib::Response& res) { res.set_content("Hello World!!!", "text/plain"); }

void HttpServer::registerAllCallback() { registerCallback("/hello", api_hello); }

void HttpServer::start() {
    registerAllCallback();
    listen_thread = std::thread(&HttpServer::work);
    listen_thread.detach();
}

size_t HttpServer::workerCount() {
    const unsigned hw = std::thread::hardware_concurrency();
    return std::max<size_t>(8, hw > 0 ? hw - 1 : 0);
}

void HttpServer::install(BoundedHttpServer& server) {
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_read_timeout(kReadTimeoutSeconds);
    server.set_write_timeout(kReadTimeoutSeconds);
    // The library runs this after the request's head and before it reads
    // any of the body; a client that waits for "100 Continue" is answered
    // by the same check before it sends the body.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        return Refuse(req, res) != 0 ? httplib::Server::HandlerResponse::Handled
                                     : httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_expect_100_continue_handler([](const httplib::Request& req, httplib::Response& res) {
        const int status = Refuse(req, res);
        return status != 0 ? status : 100;
    });
    for (const auto& [path, handler] : cbs) {
        // Route patterns are regular expressions matched against the whole
        // path; none of the paths holds a special character.
        auto guarded = Guarded(handler);
        server.Get(path, guarded);
        server.Post(path, guarded);
    }
}

void HttpServer::work() {
    BoundedHttpServer server;
    install(server);
    const int port = static_cast<int>(MagicSingleton<Config>::GetInstance()->GetHttpPort());
    errno = 0;
    if (server.Bind("0.0.0.0", port) < 0) {
        // The node runs on without its API; the operator must hear why.
        const std::string why = errno != 0 ? std::strerror(errno) : "the port cannot be bound";
        ERRORLOG("http server cannot listen on port {}: {}", port, why);
        std::cerr << "http: cannot listen on port " << port << " (\"http_port\" in config.json): " << why
                  << "; the node runs without its HTTP API" << std::endl;
        return;
    }
    server.Serve();
}

bool HttpServer::isLoopback(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool HttpServer::isLocalHost(const std::string& host) {
    std::string name = host;
    if (!name.empty() && name.front() == '[') {
        // [IPv6 address] with an optional :port
        const size_t end = name.find(']');
        if (end == std::string::npos) return false;
        const std::string rest = name.substr(end + 1);
        if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos)) {
            return false;
        }
        return isLoopback(name.substr(1, end - 1));
    }
    const size_t colon = name.find(':');
    if (colon != std::string::npos) {
        if (name.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
        name.resize(colon);
    }
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "localhost" || isLoopback(name);
}

bool HttpServer::isLocalDebugRequest(const httplib::Request& req) {
    return isLoopback(req.remote_addr) && req.get_header_value_count("Host") == 1 &&
           isLocalHost(req.get_header_value("Host")) && !req.get_header_value(kDebugHeader).empty();
}

HttpServer::Handler HttpServer::debugOnly(Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        if (!MagicSingleton<Config>::GetInstance()->GetHttpDebug() || !isLocalDebugRequest(req)) {
            res.status = 403;
            res.set_content("forbidden", "text/plain");
            return;
        }
        handler(req, res);
    };
}
