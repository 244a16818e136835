// The node's HTTP server: a process-wide table of exact-path routes, each
// answering GET, HEAD and POST alike, served on all IPv4 addresses at the
// configured http_port by one detached listening thread and a fixed pool of
// worker threads. Routes are registered before start(); there is no stop.
// Every connection is counted when it is accepted (per remote address and
// in total) and the excess is closed at once; an admitted connection is
// held to fixed bounds (bytes per request, read time) before the library
// sees a byte of it. A Range header is ignored: every answer is sent whole,
// once. An exception anywhere in a request's handling answers 500 for that
// request only.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

// The library's server with the node's connection discipline. It runs its
// own accept loop (Bind, then Serve) instead of the library's listen():
// each connection is admitted or closed as it is accepted, and admitted ones
// wait in a queue for one of the workers, each of which serves one
// connection at a time through a stream that stops reading at the byte
// budget of one request and at its time limits.
class BoundedHttpServer : public httplib::Server {
public:
    BoundedHttpServer() = default;
    ~BoundedHttpServer() override;
    BoundedHttpServer(const BoundedHttpServer&) = delete;
    BoundedHttpServer& operator=(const BoundedHttpServer&) = delete;

    // Opens the listening socket on a dotted IPv4 address and port (0: any
    // free port); the port bound, or -1.
    int Bind(const std::string& host, int port);
    // Accepts connections on the calling thread until Stop() and serves
    // the admitted ones on HttpServer::workerCount() worker threads;
    // returns once the workers have ended. Nothing happens without Bind.
    void Serve();
    // Ends Serve(), or keeps it from starting: nothing more is accepted,
    // waiting connections are closed unserved, and those in service end at
    // their next wait.
    void Stop();
    bool serving() const { return serving_; }

    // Connections held now (waiting or in service), in total and of one
    // remote address.
    size_t held() const;
    size_t heldBy(const std::string& address) const;

private:
    struct Connection {
        int sock;
        std::string address;
    };
    // The library's own accept loop is not used; a connection that reaches
    // this anyway is closed unserved.
    bool process_and_close_socket(socket_t sock) override;
    // True when the address may hold one more connection and the total
    // allows it; the claim is released when the connection closes.
    bool Admit(const std::string& address);
    void Release(const std::string& address);
    void Accept();
    static void* RunWorker(void* self);
    void Work();
    void ServeConnection(const Connection& connection);

    int listen_fd_ = -1;
    std::atomic<bool> serving_{false};
    bool stopped_ = false;  // under mutex_
    std::vector<pthread_t> workers_;

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Connection> waiting_;
    std::unordered_map<std::string, size_t> held_by_;
    size_t held_ = 0;
};

// "/hello", the server's own route: "Hello World!!!" as text, whatever the
// request holds.
void api_hello(const httplib::Request& req, httplib::Response& res);

class HttpServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    using RpcMethod = std::function<nlohmann::json(const nlohmann::json&)>;

    HttpServer() = delete;

    // Stores the handler under the exact path; a later call for the same
    // path replaces it.
    static void registerCallback(const std::string& path, Handler handler);
    // The server's own route "/hello".
    static void registerAllCallback();
    // Registers "/hello", then starts the listening thread and detaches it.
    static void start();
    // The listening thread: serves every route of cbs until the process
    // ends; logs and returns when the port cannot be bound.
    static void work();

    // Puts every route of cbs onto `server` with the node's settings: the
    // check on each request's head (refusalOf), the body limit, the time-outs
    // and the guard that turns an escaping exception into a 500 answer.
    static void install(BoundedHttpServer& server);

    // The check made on a request's head before any of its body is read:
    // 0 when the body may be read, else the status that refuses it (415
    // for any Content-Encoding, 411 for a chunked or other transfer coding
    // and for a body method without a stated length, 400 for a length that
    // is not one plain decimal number, 413 for one above kMaxBodyBytes).
    static int refusalOf(const httplib::Request& req);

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
    static bool isLocalDebugRequest(const httplib::Request& req);
    static constexpr const char* kDebugHeader = "X-Zav-Debug";

    // Larger request bodies are refused with 413 before any of it is read.
    static constexpr size_t kMaxBodyBytes = 4u << 20;
    // Request line and headers together; the server never reads more than
    // kMaxHeadBytes + kMaxBodyBytes for one request, whatever it claims.
    static constexpr size_t kMaxHeadBytes = 64u << 10;
    // A connection that sends nothing for this long (between or within
    // requests) is closed.
    static constexpr int kReadTimeoutSeconds = 5;
    // A request (line, headers and body) must arrive whole within this
    // time, and its answer must be taken within the same time again.
    static constexpr int kRequestSeconds = 20;
    // Requests served over one connection before it is closed.
    static constexpr size_t kRequestsPerConnection = 5;
    // Connections one remote address may hold at once, waiting or in
    // service: well below the worker count, so that a few addresses cannot
    // hold every worker. Further ones are closed as they are accepted.
    static constexpr size_t kConnectionsPerAddress = 2;
    // Connections held at once from all addresses; further ones are closed
    // as they are accepted.
    static constexpr size_t kMaxConnections = 128;
    // max(8, hardware threads - 1)
    static size_t workerCount();

    static inline std::map<std::string, Handler> cbs;
    // Methods of the JSON-RPC endpoint "/"; the node registers none.
    static inline std::map<std::string, RpcMethod> rpc_cbs;
    static inline std::thread listen_thread;
};
