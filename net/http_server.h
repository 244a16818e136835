// The node's HTTP server: a process-wide table of exact-path routes, each
// answering GET, HEAD and POST alike, served on all IPv4 addresses at the
// configured http_port by one detached listening thread and the library's
// worker pool. Routes are registered before start(); there is no stop.
// Every connection is held to fixed bounds (bytes per request, read time,
// connections per remote address) before the library sees a byte of it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

// The library's server with the node's connection discipline: each
// connection is served through a stream that stops reading at the byte
// budget of one request and at its time limits, and a remote address holds
// at most HttpServer::kConnectionsPerAddress connections at once.
class BoundedHttpServer : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override;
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
    // check on each request's head (refusalOf), the body limit, the time-outs,
    // the worker pool size and the guard that turns an escaping exception
    // into a 500 answer.
    static void install(BoundedHttpServer& server);

    // The check made on a request's head before any of its body is read:
    // 0 when the body may be read, else the status that refuses it (415
    // for any Content-Encoding, 411 for a chunked or other transfer coding
    // and for a body method without a stated length, 400 for a length that
    // is not one plain decimal number, 413 for one above kMaxBodyBytes).
    static int refusalOf(const httplib::Request& req);

    // Wraps a diagnostic or test-driver handler: it runs only when the
    // configuration enables "http_debug" and the request comes from a
    // loopback address; otherwise the answer is 403 "forbidden".
    static Handler debugOnly(Handler handler);
    static bool isLoopback(const std::string& address);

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
    // Connections one remote address may hold at once; further ones are
    // closed at once without an answer.
    static constexpr int kConnectionsPerAddress = 4;
    // max(8, hardware threads - 1)
    static size_t workerCount();

    static inline std::map<std::string, Handler> cbs;
    // Methods of the JSON-RPC endpoint "/"; the node registers none.
    static inline std::map<std::string, RpcMethod> rpc_cbs;
    static inline std::thread listen_thread;
};
