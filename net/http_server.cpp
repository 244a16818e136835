#include "net/http_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/ioctl.h>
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
#include <list>
#include <mutex>
#include <unordered_map>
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

// The last coding of a Transfer-Encoding list, in lower case.
std::string LastCoding(const std::string& list) {
    const size_t comma = list.rfind(',');
    std::string coding = list.substr(comma == std::string::npos ? 0 : comma + 1);
    const size_t first = coding.find_first_not_of(" \t");
    coding.erase(0, std::min(first, coding.size()));
    coding.erase(coding.find_last_not_of(" \t") + 1);
    std::transform(coding.begin(), coding.end(), coding.begin(), [](unsigned char c) { return std::tolower(c); });
    return coding;
}

// Methods whose requests carry a body.
bool IsBodyMethod(const std::string& method) {
    static const char* const kBodyMethods[] = {"POST", "PUT", "PATCH", "PRI", "DELETE"};
    return std::any_of(std::begin(kBodyMethods), std::end(kBodyMethods), [&](const char* m) { return method == m; });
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
// What a parsed head holds for each header beyond the bytes of the head:
// the map's node and two strings.
constexpr size_t kHeaderCost = 128;
// An answer being written gives back the part already sent once that is
// at least this much and half of what it holds.
constexpr size_t kAnswerShrinkBytes = 64u << 10;
// How far behind the pace that has its answer whole by its deadline a
// client may be and still count as taking it.
constexpr size_t kPaceSlack = 64u << 10;
// A large answer waiting for its address's share looks again this often:
// room comes back as answers are taken, which wakes no worker.
constexpr auto kShareRetry = std::chrono::milliseconds(50);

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

// A body whose room is this large (a body of 128 KiB or more) gives the
// memory its reading took back to the system once its handler ends.
constexpr size_t kTrimAfterRoom = 4u << 20;
// Allocations from this size up are mapped apart (see HttpServer::work):
// the room of the largest answers.
constexpr int kLargeBlockBytes = 4 << 20;

}  // namespace

// One remote address while it holds a connection.
struct BoundedHttpServer::Peer {
    size_t connections = 0;  // written on the loop thread under the server's mutex_
    size_t bytes = 0;        // charged, under the loop's pool_mutex
};

// A request whose head is read: what a worker needs to answer it.
struct BoundedHttpServer::Pending {
    HttpRequest req;
    int status = 0;      // the head's own refusal (ParseRequest), or 0
    bool close = false;  // the request asks for the close
    bool last = false;   // the connection's last request
};

// The event loop and the worker pool of one server.
struct BoundedHttpServer::Loop {
    explicit Loop(BoundedHttpServer& server) : server(server), acceptor(io), retry(io) {}

    void Accept();
    void Close(const std::shared_ptr<Connection>& connection);
    // A request a worker is to answer.
    struct Task {
        std::shared_ptr<Connection> connection;
        std::unique_ptr<Pending> request;
        std::string body;
        size_t large = 0;  // the largest answer of a large route; 0 for others
        size_t room = 0;   // the room its body is read in (HttpServer::bodyRoom)
    };

    // What a charge is for: bytes already held going down, or moving from
    // one use to another (always taken), request bytes being read and
    // answers (both within the address's share).
    enum class Kind { kRelease, kRead, kAnswer };
    // Charges the bytes a connection holds against the shared bound and
    // its address's share, giving up others' connections when the bound is
    // full; false (nothing charged) when they do not fit.
    bool Charge(Connection& connection, size_t held, Kind kind);
    // The connection to give up for a charge of `address`, which holds
    // `mine`: of the address holding the most, more than `mine`, the
    // connection whose progress is oldest (a reader taking its answer makes
    // progress as it takes it; one that leaves it unread, or trickles a
    // request, does not), never one taking its answer at pace; null when
    // there is none (under pool_mutex).
    std::shared_ptr<Connection> BiggestHolder(const std::string& address, size_t mine);
    // A full table: gives up the connection accepted last of an address
    // holding the most connections, more than `address` holds; false when
    // there is none.
    bool GiveUpConnectionFor(const std::string& address);
    void Queue(Task task);
    // The next task (under mutex): of the addresses running no handler, the
    // one that has held workers least; false when none may run now.
    // `waiting` is set when a large answer waits for its address's share.
    // A body waits for its room, which comes back when a handler ends; the
    // bodies of addresses after it in turn wait behind it.
    bool Take(Task& task, bool& waiting);
    void Work();
    void Run(Task& task);

    BoundedHttpServer& server;
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    // Open connections in the order they were accepted, the latest last;
    // touched on the loop thread only.
    std::list<std::shared_ptr<Connection>> open;
    mutable std::mutex pool_mutex;
    size_t buffered = 0;  // under pool_mutex
    // Large routes and the largest answer of each; set before the loop
    // runs, with the room kept for building them.
    std::unordered_map<std::string, size_t> large;
    size_t building = 0;
    size_t Limit() const { return HttpServer::kMaxBufferedBytes - building; }

    mutable std::mutex mutex;
    std::condition_variable ready;
    // Requests waiting for a worker by address. An address has at most one
    // request per connection here (a connection reads nothing while its
    // request waits or runs), so at most kConnectionsPerAddress, and runs
    // one at a time. `used` is the worker time its handlers have taken
    // since it began asking, counted from the time of the address served
    // last when it began (so no address saves up turns by waiting);
    // `order` breaks ties by arrival.
    struct Turns {
        std::deque<Task> tasks;
        bool running = false;
        uint64_t used = 0;
        uint64_t order = 0;
    };
    std::unordered_map<std::string, Turns> queued;  // under mutex
    size_t handling = 0;                            // under mutex: bodies' rooms taken
    uint64_t served_used = 0;                       // under mutex
    uint64_t arrivals = 0;                          // under mutex
    size_t queued_count = 0;                        // under mutex
    size_t large_running = 0;                       // under mutex
    std::atomic<bool> trimming{false};              // a worker gives memory back
    bool ending = false;                            // under mutex
    std::vector<pthread_t> workers;
};

// One connection, from accept to close; its members are touched on the
// loop thread only.
struct BoundedHttpServer::Connection : std::enable_shared_from_this<BoundedHttpServer::Connection> {
    Connection(Loop& loop, tcp::socket socket, std::string address, int port, std::shared_ptr<Peer> peer)
        : loop(loop),
          socket(std::move(socket)),
          deadline(loop.io),
          address(std::move(address)),
          port(port),
          peer(std::move(peer)),
          progress(Clock::now()) {}

    // Waits for the next request (its first byte within the idle time).
    void NextRequest();
    void Read();
    void OnRead(size_t n);
    // Looks at what has arrived: a whole head decides how the body is read,
    // a whole request goes to a worker.
    void Look();
    // Reads the head at the start of `in` (`length` bytes, or the bytes
    // held when the head has no end within its bound).
    void ReadHead(size_t length);
    void Dispatch();
    void OnAnswer(Reply reply, bool close);
    void Write();
    void Drain();
    // (Re)arms the deadline: the connection closes at `until`.
    void Until(Clock::time_point until);
    void Close() { loop.Close(shared_from_this()); }
    // An answer being taken at least at the pace that has it whole by its
    // deadline (with kPaceSlack for a client still starting). What the client
    // took is what was written less what still waits in the kernel's send
    // queue, which may hold megabytes a client that reads nothing never
    // takes. That is what the client's kernel acknowledged, not what the
    // client read: its receive buffer may hold hundreds of KiB unread, and
    // the slack alone may be all of a small answer. So a client is taking
    // its answer only while the kernel has also taken more of it within
    // the idle time, which it does only as the client reads.
    bool AtPace(Clock::time_point now) {
        if (out_head.empty() && out_body.empty()) return false;
        if (now - progress > std::chrono::seconds(HttpServer::kReadTimeoutSeconds)) return false;
        int queued_bytes = 0;
        if (ioctl(socket.native_handle(), SIOCOUTQ, &queued_bytes) != 0) queued_bytes = 0;
        const size_t took = answer_taken - std::min(answer_taken, static_cast<size_t>(std::max(queued_bytes, 0)));
        const double due = static_cast<double>(answer_bytes) * std::chrono::duration<double>(now - answer_ready) /
                           std::chrono::seconds(HttpServer::kRequestSeconds);
        return static_cast<double>(took + kPaceSlack) >= due;
    }
    // Everything the connection holds that is counted against the bounds.
    size_t Held() const {
        return in.capacity() + head_held + handed + out_head.capacity() + out_body.capacity();
    }

    Loop& loop;
    std::list<std::shared_ptr<Connection>>::iterator place;  // in loop.open
    tcp::socket socket;
    asio::steady_timer deadline;
    std::string address;
    int port;
    std::shared_ptr<Peer> peer;
    std::atomic<bool> closed{false};  // read by workers too
    std::atomic<bool> working{false};  // a worker has its request
    size_t charged = 0;       // bytes charged against the shared bound (under pool_mutex)
    // When it last made progress: accepted, a request whole, an answer
    // ready, part of an answer taken (bytes of a request coming in are not
    // progress: a trickled request holds its room until it is whole).
    Clock::time_point progress;
    std::string in;           // bytes read and not yet handled
    size_t scanned = 0;       // bytes of `in` known to hold no end of head
    bool started = false;     // a byte of the request has arrived
    std::unique_ptr<Pending> pending;  // the request whose head is read
    size_t head_held = 0;     // what its parsed head holds
    size_t body_length = 0;
    size_t handed = 0;        // the request bytes a worker holds
    bool refused = false;     // the head was refused: its body is not read
    bool continued = false;   // the loop sent the interim answer itself
    Clock::time_point request_until{};
    std::array<char, 16384> chunk{};
    std::string out_head;     // answer being written: its head,
    std::string out_body;     // and the body its handler built
    size_t head_sent = 0;     // bytes of each already written
    size_t body_sent = 0;
    Clock::time_point answer_ready{};
    size_t answer_bytes = 0;  // of the answer being written, in all
    size_t answer_taken = 0;  // and of it written so far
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
        std::shared_ptr<Peer> record;
        const bool admitted =
            !ec && (server.Admit(address, record) || (GiveUpConnectionFor(address) && server.Admit(address, record)));
        if (!admitted) {
            DEBUGLOG("http connection from {} closed: {} held by it, {} in all", address, server.heldBy(address),
                     server.held());
            // Closed with a reset: nothing of it lingers in the kernel.
            socket.set_option(asio::socket_base::linger(true, 0), ec);
            socket.close(ec);
        } else {
            socket.set_option(tcp::no_delay(true), ec);
            auto connection = std::make_shared<Connection>(*this, std::move(socket), std::move(address), peer.port(),
                                                           std::move(record));
            connection->place = open.insert(open.end(), connection);
            connection->NextRequest();
        }
        Accept();
    });
}

bool BoundedHttpServer::Loop::GiveUpConnectionFor(const std::string& address) {
    if (server.held() < HttpServer::kMaxConnections) return false;
    const size_t mine = server.heldBy(address);
    if (mine >= HttpServer::kConnectionsPerAddress) return false;
    // Of the addresses holding the most, the connection accepted last
    // gives way. A flood of newcomers from ever new addresses so displaces
    // its own connections after its first, not the clients that were here
    // before it (one still sending its request among them); the oldest
    // first would give every connection only the time the flood takes to
    // come round the table. The connection counts are written on this
    // thread only, so they are read here without the lock; the scan stops
    // at the first that may go, which in a flood is the latest.
    const auto now = Clock::now();
    for (size_t most = HttpServer::kConnectionsPerAddress; most > mine; --most) {
        if (server.AddressesHolding(most) == 0) continue;
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
            const std::shared_ptr<Connection> c = *it;
            if (c->closed || c->working || c->peer->connections != most || c->AtPace(now)) continue;
            DEBUGLOG("http connection from {} given up for one from {}: the table is full", c->address, address);
            Close(c);
            return true;
        }
    }
    return false;
}

void BoundedHttpServer::Loop::Close(const std::shared_ptr<Connection>& connection) {
    if (connection->closed) return;
    connection->closed = true;
    boost::system::error_code ec;
    connection->deadline.cancel();
    connection->socket.shutdown(tcp::socket::shutdown_both, ec);
    connection->socket.close(ec);
    // A request still waiting for a worker goes with its charge: its bytes
    // are not held uncharged until a worker would take it. One a worker
    // has stays charged until the worker lets it go.
    bool with_worker = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto mine = queued.find(connection->address);
        if (mine != queued.end()) {
            std::deque<Task>& tasks = mine->second.tasks;
            const auto it = std::find_if(tasks.begin(), tasks.end(),
                                         [&](const Task& task) { return task.connection == connection; });
            if (it != tasks.end()) {
                tasks.erase(it);
                --queued_count;
            }
            if (tasks.empty() && !mine->second.running) queued.erase(mine);
        }
        with_worker = connection->working;
    }
    if (!with_worker) connection->handed = 0;
    connection->pending.reset();
    connection->head_held = 0;
    std::string().swap(connection->in);
    std::string().swap(connection->out_head);
    std::string().swap(connection->out_body);
    Charge(*connection, connection->Held(), Kind::kRelease);
    server.Release(connection->address);
    open.erase(connection->place);
}

std::shared_ptr<BoundedHttpServer::Connection> BoundedHttpServer::Loop::BiggestHolder(const std::string& address,
                                                                                      size_t mine) {
    const auto now = Clock::now();
    std::shared_ptr<Connection> victim;
    for (const auto& c : open) {
        // A connection whose request a worker has keeps its bytes until the
        // worker is done; closing it would free nothing now.
        if (c->closed || c->working || c->charged == 0 || c->address == address || c->peer->bytes <= mine) continue;
        if (c->AtPace(now)) continue;
        // The address holding the most gives way first, so that holding a
        // full share and looking busy never makes another address, holding
        // less, give way instead.
        if (!victim || c->peer->bytes > victim->peer->bytes ||
            (c->peer->bytes == victim->peer->bytes && c->progress < victim->progress)) {
            victim = c;
        }
    }
    return victim;
}

bool BoundedHttpServer::Loop::Charge(Connection& connection, size_t held, Kind kind) {
    const size_t want = held > HttpServer::kConnectionAllowanceBytes ? held - HttpServer::kConnectionAllowanceBytes : 0;
    for (;;) {
        std::shared_ptr<Connection> victim;
        {
            std::lock_guard<std::mutex> lock(pool_mutex);
            const size_t others = buffered - connection.charged;
            const size_t mine_others = connection.peer->bytes - connection.charged;
            const bool more = want > connection.charged;
            if (more && (kind == Kind::kRead || kind == Kind::kAnswer) &&
                mine_others + want > HttpServer::kMaxBufferedPerAddress) {
                return false;
            }
            if (!more || kind == Kind::kRelease || others + want <= Limit()) {
                buffered = others + want;
                connection.peer->bytes = mine_others + want;
                connection.charged = want;
                return true;
            }
            victim = BiggestHolder(connection.address, connection.peer->bytes);
        }
        if (!victim) return false;
        DEBUGLOG("http connection from {} given up for bytes from {}: the server holds too much", victim->address,
                 connection.address);
        Close(victim);
    }
}

void BoundedHttpServer::Loop::Queue(Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto [mine, fresh] = queued.try_emplace(task.connection->address);
        if (fresh) {
            mine->second.used = served_used;
            mine->second.order = arrivals++;
        }
        mine->second.tasks.push_back(std::move(task));
        ++queued_count;
    }
    ready.notify_one();
}

bool BoundedHttpServer::Loop::Take(Task& task, bool& waiting) {
    // A large answer runs only beside fewer than the most such, and only
    // while its address may still hold it (its own request's bytes give
    // way to it).
    auto large_may_run = [&](const Task& t) {
        if (t.large == 0) return true;
        if (large_running >= HttpServer::kLargeAnswersAtOnce) return false;
        size_t holds = 0;
        {
            std::lock_guard<std::mutex> lock(pool_mutex);
            holds = t.connection->peer->bytes - t.connection->charged;
        }
        if (holds + t.large > HttpServer::kMaxBufferedPerAddress) {
            waiting = true;
            return false;
        }
        return true;
    };
    auto before = [](const Turns& a, const Turns& b) { return std::tie(a.used, a.order) < std::tie(b.used, b.order); };
    // The first address in turn whose body waits only for room holds that
    // room back from the bodies of addresses after it, lest smaller bodies
    // that fit beside the running ones keep it waiting for good.
    const Turns* held_back_for = nullptr;
    for (const auto& [address, turns] : queued) {
        if (turns.running || (held_back_for != nullptr && !before(turns, *held_back_for))) continue;
        for (const Task& t : turns.tasks) {
            if (t.room != 0 && handling + t.room > HttpServer::kMaxHandlingBytes && large_may_run(t)) {
                held_back_for = &turns;
                break;
            }
        }
    }
    Turns* best = nullptr;
    std::deque<Task>::iterator best_task;
    for (auto& [address, turns] : queued) {
        if (turns.running || turns.tasks.empty()) continue;
        if (best != nullptr && !before(turns, *best)) continue;
        for (auto it = turns.tasks.begin(); it != turns.tasks.end(); ++it) {
            if (handling + it->room > HttpServer::kMaxHandlingBytes) continue;
            if (it->room != 0 && held_back_for != nullptr && held_back_for != &turns && before(*held_back_for, turns)) {
                continue;
            }
            if (!large_may_run(*it)) continue;
            best = &turns;
            best_task = it;
            break;
        }
    }
    if (best == nullptr) return false;
    task = std::move(*best_task);
    best->tasks.erase(best_task);
    best->running = true;
    served_used = best->used;
    --queued_count;
    handling += task.room;
    if (task.large != 0) ++large_running;
    task.connection->working = true;
    return true;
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
                if (waiting) {
                    ready.wait_for(lock, kShareRetry);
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
    const auto start = Clock::now();
    Reply reply;
    bool close = false;
    const bool deep = task.body.size() >= kStackReleaseAfter;
    // A connection closed while its request waited (at its deadline, or
    // the server stopping) gets no answer.
    if (!self->closed) reply = server.Answer(*task.request, std::move(task.body), close);
    if (deep) ReleaseUnusedStack();
    // The request holds the body: both go before the memory is given back.
    task.request.reset();
    std::string().swap(task.body);
    // The values a large body parsed into were spread over this worker's
    // arena, which would keep them for good once freed (each worker its
    // own); they go back to the system with the body's room. Giving back
    // walks every arena, so one worker does it at a time.
    if (task.room >= kTrimAfterRoom && !trimming.exchange(true)) {
        malloc_trim(0);
        trimming = false;
    }
    const uint64_t took =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto mine = queued.find(self->address);
        if (mine != queued.end()) {
            mine->second.running = false;
            mine->second.used += took;
            if (mine->second.tasks.empty()) queued.erase(mine);
        }
        if (task.large != 0) --large_running;
        handling -= task.room;
    }
    // Its address's turn lets one more request run, which this worker takes
    // itself; a large answer's slot may let one of another address run
    // beside it, and the room of a body may let several.
    if (task.room != 0) {
        ready.notify_all();
    } else if (task.large != 0) {
        ready.notify_one();
    }
    asio::post(io, [self, reply = std::move(reply), close]() mutable {
        if (self->closed) {
            // Closed while the worker had it: its bytes go now.
            self->handed = 0;
            self->loop.Charge(*self, self->Held(), Kind::kRelease);
            return;
        }
        self->OnAnswer(std::move(reply), close);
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
    pending.reset();
    head_held = 0;
    body_length = 0;
    scanned = 0;
    refused = false;
    continued = false;
    // Bytes of a next request that came with the last one start its time.
    started = !in.empty();
    request_until = Clock::now() + std::chrono::seconds(HttpServer::kRequestSeconds);
    if (started) return Look();
    Read();
}

void BoundedHttpServer::Connection::Read() {
    const auto now = Clock::now();
    auto until = now + std::chrono::seconds(HttpServer::kReadTimeoutSeconds);
    if (started) until = std::min(until, request_until);
    Until(until);
    socket.async_read_some(asio::buffer(chunk), [self = shared_from_this()](const boost::system::error_code& error,
                                                                            size_t n) {
        if (self->closed) return;
        if (error) return self->Close();
        self->OnRead(n);
    });
}

void BoundedHttpServer::Connection::OnRead(size_t n) {
    // The first byte of a request starts its time (empty lines before it
    // too, so that they cannot hold the connection for longer).
    if (!started) {
        started = true;
        request_until = Clock::now() + std::chrono::seconds(HttpServer::kRequestSeconds);
    }
    if (in.size() + n > in.capacity()) {
        // Grow as a string would, but never past the request being read:
        // the bytes held are charged by capacity, not by size.
        size_t room = std::max(2 * in.capacity(), in.size() + n);
        if (pending) room = std::min(room, std::max(body_length, in.size() + n));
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
    if (!loop.Charge(*this, Held(), Loop::Kind::kRead)) {
        DEBUGLOG("http connection from {} closed: the server holds too much", address);
        return Close();
    }
    Look();
}

void BoundedHttpServer::Connection::Look() {
    if (!pending) {
        // Empty lines before a request line are passed over, wherever the
        // reads that brought them were cut.
        size_t blank = 0;
        while (in.size() >= blank + 2 && in[blank] == '\r' && in[blank + 1] == '\n') blank += 2;
        if (blank != 0) {
            in.erase(0, blank);
            scanned -= std::min(scanned, blank);
        }
        const size_t from = scanned >= 3 ? scanned - 3 : 0;
        const size_t end = in.find(kEndOfHead, from);
        if (end == std::string::npos || end + 4 > HttpServer::kMaxHeadBytes) {
            scanned = in.size();
            // A head beyond the bound: a worker answers what can be read of
            // its bound (a 400 or 414), and the connection ends. Only the
            // bound is read, lest a head ending in the bytes of the last
            // read past it be taken whole.
            if (in.size() >= HttpServer::kMaxHeadBytes) ReadHead(HttpServer::kMaxHeadBytes);
            return pending ? Dispatch() : Read();
        }
        ReadHead(end + 4);
        // The parsed head holds its bytes now.
        if (!loop.Charge(*this, Held(), Loop::Kind::kRead)) {
            DEBUGLOG("http connection from {} closed: the server holds too much", address);
            return Close();
        }
        if (refused) return Dispatch();
        if (pending->req.get_header_value("Expect") == "100-continue" && in.empty()) {
            // The client waits for this before it sends the body.
            out_head = kContinue;
            continued = true;
            auto self = shared_from_this();
            Until(request_until);
            asio::async_write(socket, asio::buffer(out_head), [self](const boost::system::error_code& error, size_t) {
                if (self->closed) return;
                if (error) return self->Close();
                std::string().swap(self->out_head);
                self->Look();
            });
            return;
        }
    }
    if (in.size() < body_length) return Read();
    Dispatch();
}

void BoundedHttpServer::Connection::ReadHead(size_t length) {
    pending = std::make_unique<Pending>();
    HttpRequest& req = pending->req;
    // One header past the most allowed is kept, so that the request is
    // refused for it.
    const HttpParse parse =
        ParseRequest(std::string_view(in.data(), length), req, HttpServer::kMaxHeaderCount + 1);
    req.remote_addr = address;
    req.remote_port = port;
    pending->status = parse.status;
    pending->close = parse.close;
    // A head that cannot be read, or that is refused before its body, ends
    // its connection with the answer; its body is not read.
    refused = parse.broken || HttpServer::refusalOf(req) != 0;
    if (!refused) body_length = static_cast<size_t>(parse.content_length);
    head_held = parse.head_length + kHeaderCost * req.headers.size();
    // A refused request's bytes are dropped with it (what follows is read
    // and dropped after the answer).
    if (refused) {
        std::string().swap(in);
    } else {
        in.erase(0, std::min(parse.head_length, in.size()));
    }
    scanned = 0;
}

void BoundedHttpServer::Connection::Dispatch() {
    // Nothing is read while the request waits for a worker or runs. It
    // waits for a worker at most kRequestSeconds, lest it wait for good on
    // a server kept full; once a worker has it, the deadline no longer
    // counts.
    Until(Clock::now() + std::chrono::seconds(HttpServer::kRequestSeconds));
    progress = Clock::now();
    Loop::Task task;
    task.connection = shared_from_this();
    task.request = std::move(pending);
    Pending& request = *task.request;
    request.last = refused || served + 1 == HttpServer::kRequestsPerConnection;
    if (!refused) {
        // The body leaves `in` without a copy; the few bytes after it (the
        // start of a next request) are the ones copied.
        std::string rest = in.substr(body_length);
        in.resize(body_length);
        task.body = std::move(in);
        in = std::move(rest);
        const HttpRequest& req = request.req;
        if (request.status == 0 && req.method != "HEAD") {
            const auto large = loop.large.find(req.path);
            if (large != loop.large.end()) task.large = large->second;
        }
        // A body a route reads is read in room of its own.
        if (request.status == 0 && IsBodyMethod(req.method) && loop.server.routes_.count(req.path) != 0) {
            task.room = HttpServer::bodyRoom(body_length);
        }
    }
    handed = head_held + task.body.capacity();
    head_held = 0;
    loop.Charge(*this, Held(), Loop::Kind::kRelease);
    loop.Queue(std::move(task));
}

void BoundedHttpServer::Connection::OnAnswer(Reply reply, bool close) {
    working = false;
    // The loop has already sent the interim answer the client waited for.
    if (continued && reply.head.rfind(kContinue, 0) == 0) reply.head.erase(0, sizeof(kContinue) - 1);
    out_head = std::move(reply.head);
    out_body = std::move(reply.body);
    head_sent = 0;
    body_sent = 0;
    answer_ready = Clock::now();
    answer_bytes = out_head.size() + out_body.size();
    answer_taken = 0;
    handed = 0;
    close_after = close || refused;
    ++served;
    // The answer's bytes take the place of the request's.
    progress = Clock::now();
    if (!loop.Charge(*this, Held(), Loop::Kind::kAnswer)) {
        DEBUGLOG("http answer of {} bytes to {} dropped: the server holds too much",
                 out_head.size() + out_body.size(), address);
        return Close();
    }
    Until(Clock::now() + std::chrono::seconds(HttpServer::kRequestSeconds));
    Write();
}

void BoundedHttpServer::Connection::Write() {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(out_head) + head_sent,
                                                    asio::buffer(out_body) + body_sent};
    socket.async_write_some(buffers, [self = shared_from_this()](const boost::system::error_code& error, size_t n) {
        if (self->closed) return;
        if (error) return self->Close();
        const size_t of_head = std::min(n, self->out_head.size() - self->head_sent);
        self->head_sent += of_head;
        self->body_sent += n - of_head;
        self->answer_taken += n;
        self->progress = Clock::now();
        if (self->head_sent < self->out_head.size() || self->body_sent < self->out_body.size()) {
            // The answer is charged by what is still owed: once much of it
            // is sent, what is left moves to a buffer of its own size.
            if (self->head_sent == self->out_head.size() && !self->out_head.empty()) {
                std::string().swap(self->out_head);
                self->head_sent = 0;
            }
            if (self->body_sent >= kAnswerShrinkBytes && self->body_sent >= self->out_body.size() / 2) {
                std::string rest = self->out_body.substr(self->body_sent);
                self->out_body.swap(rest);
                self->body_sent = 0;
            }
            self->loop.Charge(*self, self->Held(), Loop::Kind::kRelease);
            return self->Write();
        }
        std::string().swap(self->out_head);
        std::string().swap(self->out_body);
        self->loop.Charge(*self, self->Held(), Loop::Kind::kRelease);
        if (self->refused || self->close_after || self->served >= HttpServer::kRequestsPerConnection) {
            // Bytes the client sent after this request are read and dropped
            // before the close, lest the close reset the connection and
            // destroy the answer before the client reads it.
            boost::system::error_code ec;
            self->socket.shutdown(tcp::socket::shutdown_send, ec);
            self->Until(Clock::now() + kDrainTime);
            std::string().swap(self->in);
            self->loop.Charge(*self, self->Held(), Loop::Kind::kRelease);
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

BoundedHttpServer::BoundedHttpServer()
    : loop_(std::make_unique<Loop>(*this)), holding_(HttpServer::kConnectionsPerAddress + 1, 0) {}

BoundedHttpServer& BoundedHttpServer::set_post_routing_handler(Handler handler) {
    post_routing_ = std::move(handler);
    return *this;
}

void BoundedHttpServer::route(const std::string& path, Handler handler) { routes_[path] = std::move(handler); }

void BoundedHttpServer::setLargeAnswer(const std::string& path, size_t bound) {
    // An answer beyond an address's share could never be held.
    bound = std::min(bound, HttpServer::kMaxBufferedPerAddress);
    loop_->large[path] = bound;
    loop_->building = std::max(loop_->building, HttpServer::kLargeAnswersAtOnce * bound);
}

size_t BoundedHttpServer::buffered() const {
    std::lock_guard<std::mutex> lock(loop_->pool_mutex);
    return loop_->buffered;
}

size_t BoundedHttpServer::bufferedBy(const std::string& address) const {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = peers_.find(address);
        if (it == peers_.end()) return 0;
        peer = it->second;
    }
    std::lock_guard<std::mutex> lock(loop_->pool_mutex);
    return peer->bytes;
}

size_t BoundedHttpServer::handling() const {
    std::lock_guard<std::mutex> lock(loop_->mutex);
    return loop_->handling;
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

size_t BoundedHttpServer::AddressesHolding(size_t connections) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_[connections];
}

size_t BoundedHttpServer::heldBy(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(address);
    return it == peers_.end() ? 0 : it->second->connections;
}

bool BoundedHttpServer::Admit(const std::string& address, std::shared_ptr<Peer>& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_ >= HttpServer::kMaxConnections) return false;
    std::shared_ptr<Peer>& mine = peers_[address];
    if (!mine) mine = std::make_shared<Peer>();
    if (mine->connections >= HttpServer::kConnectionsPerAddress) return false;
    if (mine->connections != 0) --holding_[mine->connections];
    ++holding_[++mine->connections];
    ++held_;
    peer = mine;
    return true;
}

void BoundedHttpServer::Release(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(address);
    if (it == peers_.end()) return;
    --holding_[it->second->connections];
    if (--it->second->connections == 0) {
        peers_.erase(it);
    } else {
        ++holding_[it->second->connections];
    }
    --held_;
}

bool BoundedHttpServer::Route(HttpRequest& req, HttpResponse& res, std::string&& body, bool& unsized) {
    if (Refuse(req, res) != 0) return true;
    if (IsBodyMethod(req.method)) {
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
        // A large answer is not built to be thrown away: HEAD states only
        // what is known without it.
        if (req.method == "HEAD" && loop_->large.count(req.path) != 0) {
            unsized = true;
            return true;
        }
        it->second(req, res);
        return true;
    }
    if (req.method == "PUT" || req.method == "DELETE" || req.method == "OPTIONS" || req.method == "PATCH") return false;
    res.status = 400;
    return false;
}

BoundedHttpServer::Reply BoundedHttpServer::Answer(Pending& request, std::string&& body, bool& close) {
    Reply reply;
    try {
        HttpRequest& req = request.req;
        HttpResponse res;
        close = request.close;
        std::string interim;
        // Set when the answer is written whole: its body compressed as the
        // client accepts and its length stated.
        bool whole = false;
        bool unsized = false;
        if (request.status != 0) {
            res.status = request.status;
        } else if (req.get_header_value("Expect") == "100-continue" && Refuse(req, res) != 0) {
            // Refused before the body it announced: the refusal goes out as
            // it stands.
        } else {
            if (req.get_header_value("Expect") == "100-continue") interim = kContinue;
            whole = Route(req, res, std::move(body), unsized);
            if (res.status == -1) res.status = whole ? 200 : 404;
        }
        if (whole && !res.body.empty()) {
            CompressAnswer(req, res);
            res.set_header("Content-Length", std::to_string(res.body.size()));
        }
        if (request.last || req.get_header_value("Connection") == "close") {
            res.set_header("Connection", "close");
        } else {
            res.set_header("Keep-Alive", "timeout=" + std::to_string(HttpServer::kReadTimeoutSeconds) +
                                             ", max=" + std::to_string(HttpServer::kRequestsPerConnection));
        }
        // An answer that says the connection closes closes it.
        if (res.get_header_value("Connection") == "close") close = true;
        if (!res.has_header("Content-Type") && !res.body.empty()) res.set_header("Content-Type", "text/plain");
        if (!res.has_header("Content-Length") && res.body.empty() && !unsized) res.set_header("Content-Length", "0");
        if (!res.has_header("Accept-Ranges") && req.method == "HEAD") res.set_header("Accept-Ranges", "bytes");
        if (post_routing_) post_routing_(req, res);
        reply.head = interim + WriteAnswerHead(res);
        // A HEAD answer states the length of the body it does not send.
        if (req.method != "HEAD") reply.body = std::move(res.body);
    } catch (const std::exception& e) {
        ERRORLOG("an http request failed outside its handler");
        DEBUGLOG("http request from {} failed outside its handler: {}", request.req.remote_addr, e.what());
        close = true;
        return Reply{kFailedAnswer, std::string()};
    } catch (...) {
        ERRORLOG("an http request failed outside its handler");
        close = true;
        return Reply{kFailedAnswer, std::string()};
    }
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
    // Chunked bodies are not read: their size is not known before they are
    // read. A coding that does not end with chunked leaves the body's end
    // unknown, which is a bad request.
    const auto [codings, codings_end] = req.headers.equal_range("Transfer-Encoding");
    if (codings != codings_end) {
        return LastCoding(std::prev(codings_end)->second) == "chunked" ? 411 : 400;
    }
    const auto [begin, end] = req.headers.equal_range("Content-Length");
    // Without a stated length the body would last until the client closes
    // the connection.
    if (begin == end) return IsBodyMethod(req.method) ? 411 : 0;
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
