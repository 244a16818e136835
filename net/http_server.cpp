#include "net/http_server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>

#include "common/config.h"
#include "common/magic_singleton.h"
#include "include/logging.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// An escaping exception must neither end the worker nor show its text to
// the client: the client gets a plain 500, and what the request held (its
// path, the exception's text) reaches only the debug log.
HttpServer::Handler Guarded(HttpServer::Handler handler) {
    return [handler = std::move(handler)](const HttpRequest& req, HttpResponse& res) {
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

const char* RefusalText(int status) {
    switch (status) {
        case 411: return "length required";
        case 413: return "payload too large";
        case 415: return "unsupported content encoding";
        case 431: return "request header fields too large";
        default: return "bad request";
    }
}

// Sets the refusal answer of a request whose head fails the check and
// gives the status (0: the request goes on). The event loop has made the
// same check on the same head and has not read the body.
int Refuse(const HttpRequest& req, HttpResponse& res) {
    const int status = HttpServer::refusalOf(req);
    if (status == 0) return 0;
    DEBUGLOG("http request {} {} from {} refused with {}", req.method, req.path, req.remote_addr, status);
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content(RefusalText(status), "text/plain");
    return status;
}

// The answer to a request whose handling failed outside its handler.
constexpr char kFailedAnswer[] =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n"
    "Connection: close\r\n\r\nInternal Server Error";
// The interim answer to a request that asks for it before it sends its
// body; the loop sends it itself before it reads the body.
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr char kEndOfHead[] = "\r\n\r\n";

// The parts of a request's head that decide how its body is read: the
// method and the headers.
HttpRequest ParseHead(const std::string& head) {
    HttpRequest req;
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    while (line_end != std::string::npos && line_end + 2 < head.size()) {
        const size_t begin = line_end + 2;
        line_end = head.find("\r\n", begin);
        std::string line = head.substr(begin, line_end == std::string::npos ? std::string::npos : line_end - begin);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        size_t value = colon + 1;
        while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
        req.headers.emplace(line.substr(0, colon), line.substr(value));
    }
    return req;
}

// Handlers may recurse deeply over what a request holds; the workers get
// room for that whatever the process's default thread stack is.
constexpr size_t kWorkerStackBytes = 16u << 20;
// After a refusal the client may still be sending the body it announced.
// Closing with unread bytes would reset the connection and could destroy
// the answer before the client reads it, so the rest is read and dropped
// for a short while, at most this much, before the close.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr size_t kDrainBytes = 2 * HttpServer::kMaxBodyBytes;
// The worker's stack below the frame of its caller that a request's
// handling may have touched is given back after a request of this size or
// more, lest every worker keep the deepest it ever reached for good.
constexpr size_t kStackReleaseAfter = 1024;

void ReleaseUnusedStack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* base = nullptr;
    size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &base, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!known) return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    char here = 0;
    // Room below this frame is left alone for the calls still to come.
    const uintptr_t margin = 64u << 10;
    const uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
    const uintptr_t low = (reinterpret_cast<uintptr_t>(base) + 2 * page - 1) & ~(page - 1);
    if (sp < low + margin) return;
    const uintptr_t high = (sp - margin) & ~(page - 1);
    if (high > low) (void)madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

// Allocations from this size up are mapped apart (see HttpServer::work):
// the room of the largest answers.
constexpr int kLargeBlockBytes = 4 << 20;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The room a request's handler may build its answer in when its route is a
// large one, else 0. The path is read from the request line and decoded
// before it is routed; a path this cannot decode for sure counts as the
// largest route, so that no large handler runs unseen.
size_t LargeAnswerOf(const std::string& request, const std::unordered_map<std::string, size_t>& bounds,
                     size_t largest) {
    if (bounds.empty()) return 0;
    const size_t line_end = std::min(request.find("\r\n"), request.size());
    const size_t begin = request.find(' ');
    if (begin == std::string::npos || begin >= line_end) return 0;
    const size_t end = std::min(request.find_first_of(" ?", begin + 1), line_end);
    std::string path;
    for (size_t i = begin + 1; i < end; ++i) {
        if (request[i] != '%') {
            path += request[i];
            continue;
        }
        const int high = i + 2 < end ? HexValue(request[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(request[i + 2]) : -1;
        if (low < 0) return largest;
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    const auto it = bounds.find(path);
    return it == bounds.end() ? 0 : it->second;
}

}  // namespace

// The event loop and the worker pool of one server.
struct BoundedHttpServer::Loop {
    explicit Loop(BoundedHttpServer& server) : server(server), acceptor(io), retry(io) {}

    void Accept();
    void Close(const std::shared_ptr<Connection>& connection);
    // A request a worker is to answer.
    struct Task {
        std::shared_ptr<Connection> connection;
        std::shared_ptr<std::string> request;
        bool last = false;
        size_t room = 0;  // set aside for a large answer; 0 for others
    };

    // Charges a connection's held bytes against the shared bound and, for
    // request bytes being read, against its address's share; false
    // (nothing charged) when they do not fit. `built` is the room that was
    // set aside for the answer now charged, given back in the same step.
    bool Charge(Connection& connection, size_t held, bool reading = false, size_t built = 0);
    // Sets room aside in the shared bound for an answer yet to be built;
    // false when it does not fit now.
    bool SetAside(size_t room);
    void GiveBack(size_t room);
    void Queue(Task task);
    // The next task, addresses taken in turn (under mutex); false when none
    // may run now. `waiting` is set when a large answer waits for room.
    bool Take(Task& task, bool& waiting);
    void Work();
    void Run(Task& task);

    BoundedHttpServer& server;
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    // Open connections; touched on the loop thread only.
    std::unordered_set<std::shared_ptr<Connection>> open;
    // Bytes charged to each address's connections, under pool_mutex.
    std::unordered_map<std::string, size_t> charged_by;
    mutable std::mutex pool_mutex;
    size_t buffered = 0;  // under pool_mutex: charged and set aside
    // Large routes and the room each answer is built in; set before the
    // loop runs.
    std::unordered_map<std::string, size_t> large;
    size_t largest = 0;

    mutable std::mutex mutex;
    std::condition_variable ready;
    // Requests waiting for a worker by address, and the addresses in the
    // order they are served: one request of each in turn, so that no
    // address's backlog delays another's. An address has at most one
    // request per connection here (a connection reads nothing while its
    // request waits or runs), so at most kConnectionsPerAddress.
    std::unordered_map<std::string, std::deque<Task>> queued;  // under mutex
    std::deque<std::string> turns;                             // under mutex
    size_t queued_count = 0;                                   // under mutex
    size_t large_running = 0;                                  // under mutex
    bool ending = false;                                       // under mutex
    std::vector<pthread_t> workers;
};

// One connection, from accept to close; its members are touched on the
// loop thread only.
struct BoundedHttpServer::Connection : std::enable_shared_from_this<BoundedHttpServer::Connection> {
    Connection(Loop& loop, tcp::socket socket, std::string address, int port)
        : loop(loop), socket(std::move(socket)), deadline(loop.io), address(std::move(address)), port(port) {}

    // Waits for the next request (its first byte within the idle time).
    void NextRequest();
    void Read();
    void OnRead(size_t n);
    // Looks at what has arrived: a whole head decides how the body is read,
    // a whole request goes to a worker.
    void Look();
    void Dispatch(size_t length);
    void OnAnswer(Reply reply, bool close, size_t room);
    void Write();
    void Drain();
    // (Re)arms the deadline: the connection closes at `until`.
    void Until(Clock::time_point until);
    void Close() { loop.Close(shared_from_this()); }

    Loop& loop;
    tcp::socket socket;
    asio::steady_timer deadline;
    std::string address;
    int port;
    std::atomic<bool> closed{false};  // read by workers too
    std::atomic<bool> working{false};  // a worker has its request
    size_t charged = 0;       // bytes charged against the shared bound (under pool_mutex)
    std::string in;           // bytes read and not yet handled
    size_t scanned = 0;       // bytes of `in` known to hold no end of head
    size_t head_length = 0;   // of the request being read, once known
    size_t body_length = 0;
    bool refused = false;     // the head was refused: its body is not read
    bool continued = false;   // the loop sent the interim answer itself
    Clock::time_point request_until{};
    std::array<char, 16384> chunk{};
    std::string out_head;     // answer being written: its head,
    std::string out_body;     // and the body its handler built
    size_t served = 0;
    bool close_after = false;
    size_t drained = 0;
};

void BoundedHttpServer::Loop::Accept() {
    acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (error) {
            // Out of descriptors or memory: the pending connections wait in
            // the backlog for the next round.
            retry.expires_after(std::chrono::milliseconds(10));
            retry.async_wait([this](const boost::system::error_code& e) {
                if (!e) Accept();
            });
            return;
        }
        boost::system::error_code ec;
        const auto peer = socket.remote_endpoint(ec);
        std::string address = ec ? std::string() : peer.address().to_string();
        if (ec || !server.Admit(address)) {
            DEBUGLOG("http connection from {} closed: {} held by it, {} in all", address, server.heldBy(address),
                     server.held());
            // Closed with a reset: nothing of it lingers in the kernel.
            socket.set_option(asio::socket_base::linger(true, 0), ec);
            socket.close(ec);
        } else {
            socket.set_option(tcp::no_delay(true), ec);
            auto connection = std::make_shared<Connection>(*this, std::move(socket), std::move(address), peer.port());
            open.insert(connection);
            connection->NextRequest();
        }
        Accept();
    });
}

void BoundedHttpServer::Loop::Close(const std::shared_ptr<Connection>& connection) {
    if (connection->closed) return;
    connection->closed = true;
    boost::system::error_code ec;
    connection->deadline.cancel();
    connection->socket.shutdown(tcp::socket::shutdown_both, ec);
    connection->socket.close(ec);
    // A request still waiting for a worker goes with its charge: its bytes
    // are not held uncharged until a worker would take it.
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto mine = queued.find(connection->address);
        if (mine != queued.end()) {
            std::deque<Task>& tasks = mine->second;
            const auto it = std::find_if(tasks.begin(), tasks.end(),
                                         [&](const Task& task) { return task.connection == connection; });
            if (it != tasks.end()) {
                tasks.erase(it);
                --queued_count;
            }
            if (tasks.empty()) {
                queued.erase(mine);
                const auto turn = std::find(turns.begin(), turns.end(), connection->address);
                if (turn != turns.end()) turns.erase(turn);
            }
        }
    }
    Charge(*connection, 0);
    connection->in.clear();
    connection->in.shrink_to_fit();
    std::string().swap(connection->out_head);
    std::string().swap(connection->out_body);
    server.Release(connection->address);
    open.erase(connection);
}

bool BoundedHttpServer::Loop::Charge(Connection& connection, size_t held, bool reading, size_t built) {
    const size_t want = held > HttpServer::kConnectionAllowanceBytes ? held - HttpServer::kConnectionAllowanceBytes : 0;
    std::lock_guard<std::mutex> lock(pool_mutex);
    buffered -= built;
    const size_t others = buffered - connection.charged;
    auto mine = charged_by.find(connection.address);
    const size_t mine_others = (mine == charged_by.end() ? 0 : mine->second) - connection.charged;
    if (want > connection.charged) {
        if (others + want > HttpServer::kMaxBufferedBytes) return false;
        if (reading && mine_others + want > HttpServer::kMaxBufferedPerAddress) return false;
    }
    buffered = others + want;
    connection.charged = want;
    if (mine_others + want == 0) {
        if (mine != charged_by.end()) charged_by.erase(mine);
    } else {
        charged_by[connection.address] = mine_others + want;
    }
    return true;
}

bool BoundedHttpServer::Loop::SetAside(size_t room) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (buffered + room > HttpServer::kMaxBufferedBytes) return false;
    buffered += room;
    return true;
}

void BoundedHttpServer::Loop::GiveBack(size_t room) {
    if (room == 0) return;
    std::lock_guard<std::mutex> lock(pool_mutex);
    buffered -= room;
}

void BoundedHttpServer::Loop::Queue(Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto& mine = queued[task.connection->address];
        if (mine.empty()) turns.push_back(task.connection->address);
        mine.push_back(std::move(task));
        ++queued_count;
    }
    ready.notify_one();
}

bool BoundedHttpServer::Loop::Take(Task& task, bool& waiting) {
    for (auto turn = turns.begin(); turn != turns.end(); ++turn) {
        std::deque<Task>& mine = queued[*turn];
        for (auto it = mine.begin(); it != mine.end(); ++it) {
            // Closed at its deadline while it waited: it is handed to a
            // worker that only lets it go.
            const bool closed = it->connection->closed;
            if (it->room != 0 && !closed) {
                // A large answer runs only beside fewer than the most such,
                // and only with its room set aside: both wait otherwise.
                if (large_running >= HttpServer::kLargeAnswersAtOnce) continue;
                if (!SetAside(it->room)) {
                    waiting = true;
                    continue;
                }
                ++large_running;
            }
            if (closed) it->room = 0;
            task = std::move(*it);
            task.connection->working = true;
            mine.erase(it);
            --queued_count;
            std::string address = std::move(*turn);
            turns.erase(turn);
            if (mine.empty()) {
                queued.erase(address);
            } else {
                turns.push_back(std::move(address));
            }
            return true;
        }
    }
    return false;
}

void BoundedHttpServer::Loop::Work() {
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                if (ending) return;
                bool waiting = false;
                if (Take(task, waiting)) break;
                // Room comes back as answers are taken or dropped, which
                // wakes no worker: a large answer waiting for it looks again
                // shortly.
                if (waiting) {
                    ready.wait_for(lock, std::chrono::milliseconds(50));
                } else {
                    ready.wait(lock);
                }
            }
        }
        Run(task);
    }
}

void BoundedHttpServer::Loop::Run(Task& task) {
    const auto self = task.connection;
    Reply reply;
    bool close = false;
    // A connection closed while its request waited (at its deadline, or
    // the server stopping) gets no answer.
    if (!self->closed) reply = server.Answer(*task.request, self->address, self->port, task.last, task.room, close);
    if (task.request->size() >= kStackReleaseAfter) ReleaseUnusedStack();
    task.request.reset();
    if (task.room != 0) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            --large_running;
        }
        ready.notify_all();
    }
    asio::post(io, [self, reply = std::move(reply), close, room = task.room]() mutable {
        if (self->closed) return self->loop.GiveBack(room);
        self->OnAnswer(std::move(reply), close, room);
    });
}

void BoundedHttpServer::Connection::Until(Clock::time_point until) {
    deadline.expires_at(until);
    deadline.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        // A worker has the request: the handler's time is not the client's.
        if (error || self->closed || self->working) return;
        DEBUGLOG("http connection from {} closed at its deadline", self->address);
        self->Close();
    });
}

void BoundedHttpServer::Connection::NextRequest() {
    head_length = 0;
    body_length = 0;
    scanned = 0;
    refused = false;
    continued = false;
    // Bytes of a next request that came with the last one start its time.
    request_until = Clock::now() + std::chrono::seconds(HttpServer::kRequestSeconds);
    if (!in.empty()) return Look();
    Read();
}

void BoundedHttpServer::Connection::Read() {
    const auto now = Clock::now();
    auto until = now + std::chrono::seconds(HttpServer::kReadTimeoutSeconds);
    if (!in.empty()) until = std::min(until, request_until);
    Until(until);
    socket.async_read_some(asio::buffer(chunk), [self = shared_from_this()](const boost::system::error_code& error,
                                                                            size_t n) {
        if (self->closed) return;
        if (error) return self->Close();
        self->OnRead(n);
    });
}

void BoundedHttpServer::Connection::OnRead(size_t n) {
    // The first byte of a request starts its time.
    if (in.empty()) request_until = Clock::now() + std::chrono::seconds(HttpServer::kRequestSeconds);
    if (in.size() + n > in.capacity()) {
        // Grow as a string would, but never past the request being read:
        // the bytes held are charged by capacity, not by size.
        size_t room = std::max(2 * in.capacity(), in.size() + n);
        if (head_length != 0) room = std::min(room, std::max(head_length + body_length, in.size() + n));
        // A fresh string gets exactly the room asked for (reserving on the
        // old one may double it).
        std::string grown;
        grown.reserve(room);
        grown.append(in);
        in.swap(grown);
    }
    in.append(chunk.data(), n);
    // Request bytes are charged as they arrive, never as a head announces
    // them: a head alone holds no more than it sent.
    if (!loop.Charge(*this, in.capacity(), true)) {
        DEBUGLOG("http connection from {} closed: the server holds too much", address);
        return Close();
    }
    Look();
}

void BoundedHttpServer::Connection::Look() {
    if (head_length == 0) {
        const size_t from = scanned >= 3 ? scanned - 3 : 0;
        const size_t end = in.find(kEndOfHead, from);
        if (end == std::string::npos || end + 4 > HttpServer::kMaxHeadBytes) {
            scanned = in.size();
            // A head beyond the bound: the worker answers what it can read
            // of it (a 400 or 414), and the connection ends.
            if (in.size() >= HttpServer::kMaxHeadBytes) {
                refused = true;
                return Dispatch(HttpServer::kMaxHeadBytes);
            }
            return Read();
        }
        head_length = end + 4;
        const HttpRequest req = ParseHead(in.substr(0, head_length));
        if (HttpServer::refusalOf(req) != 0) {
            refused = true;
            return Dispatch(head_length);
        }
        if (req.has_header("Content-Length")) body_length = std::stoull(req.get_header_value("Content-Length"));
        if (req.get_header_value("Expect") == "100-continue" && in.size() == head_length) {
            // The client waits for this before it sends the body.
            out_head = kContinue;
            continued = true;
            auto self = shared_from_this();
            Until(request_until);
            asio::async_write(socket, asio::buffer(out_head), [self](const boost::system::error_code& error, size_t) {
                if (self->closed) return;
                if (error) return self->Close();
                self->out_head.clear();
                self->Look();
            });
            return;
        }
    }
    if (in.size() < head_length + body_length) return Read();
    Dispatch(head_length + body_length);
}

void BoundedHttpServer::Connection::Dispatch(size_t length) {
    // Nothing is read while the request waits for a worker or runs. It
    // waits for a worker (and a large answer for its room) at most
    // kRequestSeconds, lest it wait for good on a server kept full; once a
    // worker has it, the deadline no longer counts.
    Until(Clock::now() + std::chrono::seconds(HttpServer::kRequestSeconds));
    // The request leaves `in` without a copy when it is all of it; else what
    // is left of `in` gives back its room. The connection's charge stays as
    // it is until the answer replaces it, so the request is counted while a
    // worker holds it.
    std::shared_ptr<std::string> request;
    if (length >= in.size()) {
        request = std::make_shared<std::string>(std::move(in));
        in = std::string();
    } else {
        request = std::make_shared<std::string>(in.substr(0, length));
        in.erase(0, length);
        if (in.capacity() > HttpServer::kConnectionAllowanceBytes) in.shrink_to_fit();
    }
    Loop::Task task;
    task.connection = shared_from_this();
    task.request = std::move(request);
    task.last = refused || served + 1 == HttpServer::kRequestsPerConnection;
    // A refused head runs no route's handler.
    if (!refused) task.room = LargeAnswerOf(*task.request, loop.large, loop.largest);
    loop.Queue(std::move(task));
}

void BoundedHttpServer::Connection::OnAnswer(Reply reply, bool close, size_t room) {
    working = false;
    // The loop has already sent the interim answer the client waited for.
    if (continued && reply.head.rfind(kContinue, 0) == 0) reply.head.erase(0, sizeof(kContinue) - 1);
    out_head = std::move(reply.head);
    out_body = std::move(reply.body);
    close_after = close || refused;
    ++served;
    // The answer's bytes take the place of the room set aside for it.
    if (!loop.Charge(*this, in.capacity() + out_head.capacity() + out_body.capacity(), false, room)) {
        DEBUGLOG("http answer of {} bytes to {} dropped: the server holds too much",
                 out_head.size() + out_body.size(), address);
        return Close();
    }
    Until(Clock::now() + std::chrono::seconds(HttpServer::kRequestSeconds));
    Write();
}

void BoundedHttpServer::Connection::Write() {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(out_head), asio::buffer(out_body)};
    asio::async_write(socket, buffers, [self = shared_from_this()](const boost::system::error_code& error, size_t) {
        if (self->closed) return;
        if (error) return self->Close();
        std::string().swap(self->out_head);
        std::string().swap(self->out_body);
        self->loop.Charge(*self, self->in.capacity());
        if (self->refused || self->close_after || self->served >= HttpServer::kRequestsPerConnection) {
            // Bytes the client sent after this request are read and dropped
            // before the close, lest the close reset the connection and
            // destroy the answer before the client reads it.
            boost::system::error_code ec;
            self->socket.shutdown(tcp::socket::shutdown_send, ec);
            self->Until(Clock::now() + kDrainTime);
            self->in = std::string();
            self->loop.Charge(*self, 0);
            return self->Drain();
        }
        self->NextRequest();
    });
}

void BoundedHttpServer::Connection::Drain() {
    socket.async_read_some(asio::buffer(chunk), [self = shared_from_this()](const boost::system::error_code& error,
                                                                            size_t n) {
        if (self->closed) return;
        self->drained += n;
        if (error || self->drained >= kDrainBytes) return self->Close();
        self->Drain();
    });
}

BoundedHttpServer::BoundedHttpServer() : loop_(std::make_unique<Loop>(*this)) {}

BoundedHttpServer& BoundedHttpServer::set_post_routing_handler(Handler handler) {
    post_routing_ = std::move(handler);
    return *this;
}

void BoundedHttpServer::route(const std::string& path, Handler handler) { routes_[path] = std::move(handler); }

void BoundedHttpServer::setLargeAnswer(const std::string& path, size_t bound) {
    loop_->large[path] = bound;
    loop_->largest = std::max(loop_->largest, bound);
}

size_t BoundedHttpServer::buffered() const {
    std::lock_guard<std::mutex> lock(loop_->pool_mutex);
    return loop_->buffered;
}

size_t BoundedHttpServer::queued() const {
    std::lock_guard<std::mutex> lock(loop_->mutex);
    return loop_->queued_count;
}

size_t BoundedHttpServer::largeRunning() const {
    std::lock_guard<std::mutex> lock(loop_->mutex);
    return loop_->large_running;
}

BoundedHttpServer::~BoundedHttpServer() { Stop(); }

int BoundedHttpServer::Bind(const std::string& host, int port) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(host, ec);
    if (ec || port < 0 || port > 65535) return -1;
    tcp::acceptor& acceptor = loop_->acceptor;
    if (acceptor.is_open()) acceptor.close(ec);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    // A deep backlog: connections beyond the bounds are accepted and closed
    // at once, so a flood does not keep others' connects waiting.
    if (!ec) acceptor.listen(1024, ec);
    if (ec) {
        errno = ec.value();
        acceptor.close(ec);
        return -1;
    }
    return acceptor.local_endpoint(ec).port();
}

void BoundedHttpServer::Serve() {
    {
        // A Stop() that came first holds: the server never starts.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!loop_->acceptor.is_open() || stopped_ || serving_) return;
        serving_ = true;
    }
    Loop& loop = *loop_;
    const size_t count = HttpServer::workerCount();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    for (size_t i = 0; i < count; ++i) {
        pthread_t worker;
        auto run = [](void* self) -> void* {
            static_cast<Loop*>(self)->Work();
            return nullptr;
        };
        if (pthread_create(&worker, &attr, run, &loop) == 0) loop.workers.push_back(worker);
    }
    pthread_attr_destroy(&attr);
    if (loop.workers.empty()) {
        ERRORLOG("http server cannot start its workers");
    } else {
        loop.Accept();
        loop.io.run();
    }
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        loop.ending = true;
        loop.ready.notify_all();
    }
    for (pthread_t worker : loop.workers) pthread_join(worker, nullptr);
    loop.workers.clear();
    serving_ = false;
}

void BoundedHttpServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    Loop* loop = loop_.get();
    asio::post(loop->io, [loop] {
        boost::system::error_code ec;
        loop->acceptor.close(ec);
        loop->retry.cancel();
        while (!loop->open.empty()) {
            const auto connection = *loop->open.begin();
            loop->Close(connection);
        }
        loop->io.stop();
    });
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

bool BoundedHttpServer::Route(HttpRequest& req, HttpResponse& res, std::string&& body, size_t room, bool& unroomed) {
    if (Refuse(req, res) != 0) return true;
    // The loop set a large answer's room aside from its own reading of the
    // request line. A request read here as one for a large route that the
    // loop did not see as such (a request line no honest client sends) is
    // refused before the handler.
    const auto large = loop_->large.find(req.path);
    if (large != loop_->large.end() && room < large->second) {
        DEBUGLOG("http request {} from {} refused: its request line or head is malformed", req.path,
                 req.remote_addr);
        unroomed = true;
        res.status = 400;
        res.set_header("Connection", "close");
        res.set_content(RefusalText(400), "text/plain");
        return true;
    }
    static const char* const kBodyMethods[] = {"POST", "PUT", "PATCH", "PRI", "DELETE"};
    if (std::any_of(std::begin(kBodyMethods), std::end(kBodyMethods), [&](const char* m) { return req.method == m; })) {
        // A body cut short (the head was refused and its body not read)
        // is a bad request.
        const std::string stated = req.get_header_value("Content-Length");
        if (!stated.empty() && body.size() < std::strtoull(stated.c_str(), nullptr, 10)) {
            res.status = 400;
            return false;
        }
        const int status = ReadRequestBody(std::move(body), req);
        if (status != 0) {
            res.status = status;
            return false;
        }
    }
    // Every route answers GET, HEAD and POST alike; PUT, DELETE, OPTIONS
    // and PATCH find no route, and any other method is a bad request.
    if (req.method == "GET" || req.method == "HEAD" || req.method == "POST") {
        const auto it = routes_.find(req.path);
        if (it == routes_.end()) return false;
        it->second(req, res);
        return true;
    }
    if (req.method == "PUT" || req.method == "DELETE" || req.method == "OPTIONS" || req.method == "PATCH") return false;
    res.status = 400;
    return false;
}

BoundedHttpServer::Reply BoundedHttpServer::Answer(const std::string& request, const std::string& address, int port,
                                                   bool last, size_t room, bool& close) {
    Reply reply;
    bool unroomed = false;
    try {
        HttpRequest req;
        HttpResponse res;
        // One header past the most allowed is kept, so that the request is
        // refused for it.
        const HttpParse parse = ParseRequest(request, req, HttpServer::kMaxHeaderCount + 1);
        req.remote_addr = address;
        req.remote_port = port;
        close = parse.close;
        std::string interim;
        // Set when the answer is written whole: its body compressed as the
        // client accepts and its length stated.
        bool whole = false;
        if (parse.status != 0) {
            res.status = parse.status;
        } else if (req.get_header_value("Expect") == "100-continue" && Refuse(req, res) != 0) {
            // Refused before the body it announced: the refusal goes out as
            // it stands.
        } else {
            if (req.get_header_value("Expect") == "100-continue") interim = kContinue;
            whole = Route(req, res, request.substr(std::min(parse.head_length, request.size())), room, unroomed);
            if (res.status == -1) res.status = whole ? 200 : 404;
        }
        if (whole && !res.body.empty()) {
            CompressAnswer(req, res);
            res.set_header("Content-Length", std::to_string(res.body.size()));
        }
        if (last || req.get_header_value("Connection") == "close") {
            res.set_header("Connection", "close");
        } else {
            res.set_header("Keep-Alive", "timeout=" + std::to_string(HttpServer::kReadTimeoutSeconds) +
                                             ", max=" + std::to_string(HttpServer::kRequestsPerConnection));
        }
        // An answer that says the connection closes closes it.
        if (res.get_header_value("Connection") == "close") close = true;
        if (!res.has_header("Content-Type") && !res.body.empty()) res.set_header("Content-Type", "text/plain");
        if (!res.has_header("Content-Length") && res.body.empty()) res.set_header("Content-Length", "0");
        if (!res.has_header("Accept-Ranges") && req.method == "HEAD") res.set_header("Accept-Ranges", "bytes");
        if (post_routing_) post_routing_(req, res);
        reply.head = interim + WriteAnswerHead(res);
        // A HEAD answer states the length of the body it does not send.
        if (req.method != "HEAD") reply.body = std::move(res.body);
    } catch (const std::exception& e) {
        ERRORLOG("an http request failed outside its handler");
        DEBUGLOG("http request from {} failed outside its handler: {}", address, e.what());
        close = true;
        return Reply{kFailedAnswer, std::string()};
    } catch (...) {
        ERRORLOG("an http request failed outside its handler");
        close = true;
        return Reply{kFailedAnswer, std::string()};
    }
    if (unroomed) close = true;
    // The bytes held are charged by capacity: a body grown by doubling
    // gives back its spare room here, on the worker, once.
    if (reply.body.capacity() - reply.body.size() > reply.body.size() / 4 + HttpServer::kConnectionAllowanceBytes) {
        reply.body.shrink_to_fit();
    }
    return reply;
}

int HttpServer::refusalOf(const HttpRequest& req) {
    // Checked first: every later look at the headers then costs little.
    if (req.headers.size() > kMaxHeaderCount) return 431;
    // A coded body is not inflated: it would have no bound at all.
    if (req.has_header("Content-Encoding")) return 415;
    // Chunked (or otherwise coded) bodies are not read: their size is not
    // known before they are read.
    if (req.has_header("Transfer-Encoding")) return 411;
    static const char* const kBodyMethods[] = {"POST", "PUT", "PATCH", "PRI", "DELETE"};
    const bool body_method =
        std::any_of(std::begin(kBodyMethods), std::end(kBodyMethods), [&](const char* m) { return req.method == m; });
    const auto [begin, end] = req.headers.equal_range("Content-Length");
    // Without a stated length the body would last until the client closes
    // the connection.
    if (begin == end) return body_method ? 411 : 0;
    uint64_t length = 0;
    // One pass: repeated lengths must all be the same plain number.
    for (auto it = begin; it != end; ++it) {
        const std::string& text = it->second;
        if (text.empty() || text.size() > 19 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return 400;
        }
        const uint64_t value = std::stoull(text);
        if (it != begin && value != length) return 400;
        length = value;
    }
    return length > kMaxBodyBytes ? 413 : 0;
}

void HttpServer::registerCallback(const std::string& path, Handler handler, size_t largest_answer) {
    cbs[path] = std::move(handler);
    if (largest_answer != 0) {
        answer_bounds[path] = largest_answer;
    } else {
        answer_bounds.erase(path);
    }
}

void HttpServer::setContent(HttpResponse& res, std::string&& body, const char* content_type) {
    res.body = std::move(body);
    const auto [begin, end] = res.headers.equal_range("Content-Type");
    res.headers.erase(begin, end);
    res.set_header("Content-Type", content_type);
}

void api_hello(const HttpRequest&, HttpResponse& res) { res.set_content("Hello World!!!", "text/plain"); }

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
    for (const auto& [path, handler] : cbs) {
        server.route(path, Guarded(handler));
        const auto bound = answer_bounds.find(path);
        if (bound != answer_bounds.end()) server.setLargeAnswer(path, bound->second);
    }
}

void HttpServer::work() {
    // Answers of several MiB are built on the workers and freed on the loop
    // thread. With the allocator's sliding threshold, once such a block is
    // freed the next ones come from the workers' arenas, whose freed room
    // stays with the process; a fixed threshold gives each block of the
    // largest answers' size its own mapping, returned as soon as it is
    // freed. (A lower one would map and unmap the many smaller blocks of a
    // large request's handling too, which costs far more.)
    mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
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

bool HttpServer::isLocalDebugRequest(const HttpRequest& req) {
    return isLoopback(req.remote_addr) && req.get_header_value_count("Host") == 1 &&
           isLocalHost(req.get_header_value("Host")) && !req.get_header_value(kDebugHeader).empty();
}

HttpServer::Handler HttpServer::debugOnly(Handler handler) {
    return [handler = std::move(handler)](const HttpRequest& req, HttpResponse& res) {
        if (!MagicSingleton<Config>::GetInstance()->GetHttpDebug() || !isLocalDebugRequest(req)) {
            res.status = 403;
            res.set_content("forbidden", "text/plain");
            return;
        }
        handler(req, res);
    };
}
