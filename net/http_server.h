// The node's HTTP server: a process-wide table of exact-path routes, each
// answering GET, HEAD and POST alike, served on all IPv4 addresses at the
// configured http_port. One thread runs an event loop that accepts,
// reads and writes every connection with non-blocking sockets and reads
// each request's head with a strict parser; a fixed pool of worker threads
// only runs the handlers of requests that have arrived whole. Routes are
// registered before start(); there is no stop.
// Every connection is counted from its accept to its close (per remote
// address and in total); beyond an address's share it is closed at once,
// and a full table gives up a connection of the address holding the most.
// Every read and every write has a deadline, so a slow or stalled client
// holds at most its connection, for at most its deadline, and never a
// worker. The bytes held for requests and answers are charged to their
// remote address as they arrive and while they are owed, within a share
// per address and one total that, when full, gives up stalled connections
// of addresses holding more than the one that needs the room.
// Requests that wait for a worker are served one remote address at a time,
// the address that has held workers least first, and the routes that
// build large answers run a few at once in room kept for them. A Range
// header is ignored: every answer is sent whole, once. An exception
// anywhere in a request's handling answers 500 for that request only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_message.h"

// The event loop gathers a request's bytes (head, then the body the head
// announces), a worker reads them into an HttpRequest (net/http_message.h),
// runs the route's handler and writes the answer's head, and the loop
// writes the answer.
class BoundedHttpServer {
public:
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

    BoundedHttpServer();
    ~BoundedHttpServer();
    BoundedHttpServer(const BoundedHttpServer&) = delete;
    BoundedHttpServer& operator=(const BoundedHttpServer&) = delete;

    // Opens the listening socket on a dotted IPv4 address and port (0: any
    // free port); the port bound, or -1.
    int Bind(const std::string& host, int port);
    // Runs the event loop on the calling thread and the handlers on
    // HttpServer::workerCount() worker threads until Stop(); returns once
    // the workers have ended. Nothing happens without Bind.
    void Serve();
    // Ends Serve(), or keeps it from starting: nothing more is accepted and
    // every connection is closed.
    void Stop();
    bool serving() const { return serving_; }
    // Marks the route of `path` as one whose answer may take up to `bound`
    // bytes (see HttpServer::registerCallback); before Serve().
    void setLargeAnswer(const std::string& path, size_t bound);
    // Answers GET, HEAD and POST requests for exactly `path`; before Serve().
    void route(const std::string& path, Handler handler);

    // Connections held now (from accept to close), in total and of one
    // remote address.
    size_t held() const;
    size_t heldBy(const std::string& address) const;
    // Request and answer bytes held now beyond each connection's own
    // allowance (see HttpServer::kMaxBufferedBytes), in total and of one
    // remote address.
    size_t buffered() const;
    size_t bufferedBy(const std::string& address) const;
    // The room taken by the bodies being read (HttpServer::bodyRoom).
    size_t handling() const;
    // Requests waiting for a worker, and handlers of large answers running.
    size_t queued() const;
    size_t largeRunning() const;

    // Runs on every answer once its headers are set, just before its head
    // is written.
    BoundedHttpServer& set_post_routing_handler(Handler handler);

private:
    struct Loop;
    struct Connection;
    struct Peer;
    struct Pending;
    friend struct Loop;
    friend struct Connection;

    // True when the address may hold one more connection and the total
    // allows it; the claim is released when the connection closes.
    bool Admit(const std::string& address, std::shared_ptr<Peer>& peer);
    void Release(const std::string& address);
    // The remote addresses holding exactly `connections` connections
    // (1 to HttpServer::kConnectionsPerAddress).
    size_t AddressesHolding(size_t connections) const;
    // Answers one request whose head is read and whose body is whole; the
    // bytes of the answer. `close` is set when the connection must end
    // after it. The answer comes as its head and its body apart, so that
    // the body a handler built reaches the loop without a copy.
    struct Reply {
        std::string head;
        std::string body;
    };
    Reply Answer(Pending& request, std::string&& body, bool& close);

    std::unique_ptr<Loop> loop_;
    std::atomic<bool> serving_{false};
    // Reads the body and runs the route's handler: false when no route
    // answers (the status, if any, is set). `unsized` is set for an answer
    // whose length is not known because it was not built (HEAD of a large
    // route).
    bool Route(HttpRequest& req, HttpResponse& res, std::string&& body, bool& unsized);

    std::map<std::string, Handler> routes_;
    Handler post_routing_;

    mutable std::mutex mutex_;
    bool stopped_ = false;  // under mutex_
    // Each remote address holding a connection, under mutex_.
    std::unordered_map<std::string, std::shared_ptr<Peer>> peers_;
    size_t held_ = 0;
    // How many addresses hold each number of connections, under mutex_.
    std::vector<size_t> holding_;  // indexed by connections held
};

// "/hello", the server's own route: "Hello World!!!" as text, whatever the
// request holds.
void api_hello(const HttpRequest& req, HttpResponse& res);

class HttpServer {
public:
    using Handler = BoundedHttpServer::Handler;
    using RpcMethod = std::function<nlohmann::json(const nlohmann::json&)>;

    HttpServer() = delete;

    // Stores the handler under the exact path; a later call for the same
    // path replaces it. A route whose answer may be large names the most
    // bytes it builds (`largest_answer`, at most kMaxBufferedPerAddress):
    // at most kLargeAnswersAtOnce such handlers run at once, in room of
    // kMaxBufferedBytes kept for them, each only while its address holds
    // no more than its share less that much; the others wait in the queue
    // meanwhile. The answer built is then charged as any other. HEAD on
    // such a route runs no handler.
    static void registerCallback(const std::string& path, Handler handler, size_t largest_answer = 0);
    // The server's own route "/hello".
    static void registerAllCallback();
    // Registers "/hello", then starts the listening thread and detaches it.
    static void start();
    // The listening thread: serves every route of cbs until the process
    // ends; logs and returns when the port cannot be bound.
    static void work();

    // Puts every route of cbs onto `server`, each behind the guard that
    // turns an escaping exception into a 500 answer, with the bounds of
    // the large ones.
    static void install(BoundedHttpServer& server);

    // The check made on a request's head before any of its body is read:
    // 0 when the body may be read, else the status that refuses it (415
    // for any Content-Encoding, 431 for more than kMaxHeaderCount headers,
    // 411 for a chunked transfer coding and for a body method without a
    // stated length, 400 for a transfer coding that does not end with
    // chunked and for a length that is not one plain decimal number, 413
    // for one above kMaxBodyBytes).
    static int refusalOf(const HttpRequest& req);

    // Wraps a diagnostic or test-driver handler: it runs only when the
    // configuration enables "http_debug" and the request is a local one
    // that no web page can send (isLocalDebugRequest); otherwise the answer
    // is 403 "forbidden".
    static Handler debugOnly(Handler handler);
    static bool isLoopback(const std::string& address);
    // A Host header value that names this machine by a loopback address or
    // "localhost", with or without a port.
    static bool isLocalHost(const std::string& host);
    // From a loopback address, with a local Host and with kDebugHeader. A
    // page in a browser cannot add that header to a request for another
    // origin without the node's consent (a CORS preflight, which the node
    // never grants), and a page whose name was pointed at this machine
    // sends its own name as Host.
    static bool isLocalDebugRequest(const HttpRequest& req);
    static constexpr const char* kDebugHeader = "X-Zav-Debug";

    // Larger request bodies are refused with 413 before any of it is read.
    static constexpr size_t kMaxBodyBytes = 4u << 20;
    // Request line and headers together; a longer head is answered 400 and
    // its connection closed. The server never holds more than
    // kMaxHeadBytes + kMaxBodyBytes of one request, whatever it claims.
    static constexpr size_t kMaxHeadBytes = 64u << 10;
    // Headers of one request; a head with more is refused with 431.
    static constexpr size_t kMaxHeaderCount = 100;
    // A connection that sends nothing for this long (between or within
    // requests) is closed.
    static constexpr int kReadTimeoutSeconds = 5;
    // A request (line, headers and body) must arrive whole within this
    // time of its first byte, and its answer must be taken whole within the
    // same time again; else the connection is closed, whatever the client
    // still sends or takes.
    static constexpr int kRequestSeconds = 20;
    // Requests served over one connection before it is closed.
    static constexpr size_t kRequestsPerConnection = 5;
    // Connections one remote address may hold at once, from accept to
    // close. Further ones are closed as they are accepted.
    static constexpr size_t kConnectionsPerAddress = 2;
    // Connections held at once from all addresses. When all are held, a
    // newcomer takes the place of a connection of an address holding the
    // most, if that is more than the newcomer's address holds (of those,
    // the one accepted last whose request no worker has and whose answer is
    // not being taken at pace: a flood of newcomers, after its first,
    // displaces its own, not the connections held before it); otherwise
    // the newcomer is closed as it is accepted. A held connection costs a
    // descriptor and its buffers, never a worker.
    static constexpr size_t kMaxConnections = 512;
    // Each connection may hold this much of request and answer bytes of its
    // own; beyond it, bytes are charged against kMaxBufferedBytes, shared by
    // all connections: request bytes as they arrive (never as a head states
    // them), and answers by what is still owed. The room of the
    // large answers being built (kLargeAnswersAtOnce of the largest) is
    // kept out of it for them. A charge that does not fit gives up
    // connections of addresses holding more than the charging address,
    // those of the address holding the most first, and of them the one
    // that has made progress longest ago (an answer being taken makes
    // progress; one left unread, or a request trickling in, does not),
    // never one whose answer is being taken at least at the pace that has
    // it whole by its deadline (and of which the client took more within
    // kReadTimeoutSeconds); when none is left to give up, the request or
    // answer is dropped with its connection.
    static constexpr size_t kConnectionAllowanceBytes = 16u << 10;
    static constexpr size_t kMaxBufferedBytes = 40u << 20;
    // One address's share of kMaxBufferedBytes: one largest request (its
    // body, and its head both as received and as read), or one largest
    // answer. Request bytes and answers beyond it are dropped with their
    // connection; a large route waits in the queue while its address holds
    // more than its share less the route's largest answer.
    static constexpr size_t kMaxBufferedPerAddress = kMaxBodyBytes + 2 * kMaxHeadBytes;
    // What a body of `body_bytes` may cost while its handler runs, beyond
    // the body itself: the values its JSON parses into (at most 32 bytes
    // for each byte of the body, and never more than 16 MiB, for the
    // 100,000 values a body may hold) and two copies of it (JSON carried
    // in it, and what is built of that). 0 within the connection's
    // allowance.
    static constexpr size_t kParsedPerBodyByte = 32;
    static constexpr size_t kMostParsedBytes = 16u << 20;
    static constexpr size_t bodyRoom(size_t body_bytes) {
        if (body_bytes <= kConnectionAllowanceBytes) return 0;
        return std::min(kParsedPerBodyByte * body_bytes, kMostParsedBytes) + 2 * body_bytes;
    }
    // The room all bodies being read take at once: that of one largest
    // body. A body above the connection's allowance waits in the queue for
    // its room, and the bodies of addresses after it in turn wait behind
    // it; the room comes back when its handler ends.
    static constexpr size_t kMaxHandlingBytes = kMostParsedBytes + 2 * kMaxBodyBytes;
    // max(8, hardware threads - 1). Each remote address runs at most one
    // handler at a time; a free worker takes the next request of the
    // address that has held workers the least time since it began asking.
    static size_t workerCount();
    // Handlers of large answers (see registerCallback) running at once.
    static constexpr size_t kLargeAnswersAtOnce = 2;
    // A handler's answer body, taken over without a copy.
    static void setContent(HttpResponse& res, std::string&& body, const char* content_type);

    static inline std::map<std::string, Handler> cbs;
    // The largest answer of each large route of cbs.
    static inline std::map<std::string, size_t> answer_bounds;
    // Methods of the JSON-RPC endpoint "/"; the node registers none.
    static inline std::map<std::string, RpcMethod> rpc_cbs;
    static inline std::thread listen_thread;
};

static_assert(HttpServer::bodyRoom(HttpServer::kMaxBodyBytes) == HttpServer::kMaxHandlingBytes,
              "the room of bodies holds one largest body's");
