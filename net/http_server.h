// The node's HTTP server: a process-wide table of exact-path routes, each
// answering GET, HEAD and POST alike, served on all IPv4 addresses at the
// configured http_port by one detached listening thread and the library's
// worker pool. Routes are registered before start(); there is no stop.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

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
    // body limit, the worker pool size and the guard that turns an escaping
    // exception into a 500 answer.
    static void install(httplib::Server& server);

    // Wraps a diagnostic or test-driver handler: it runs only when the
    // configuration enables "http_debug" and the request comes from a
    // loopback address; otherwise the answer is 403 "forbidden".
    static Handler debugOnly(Handler handler);
    static bool isLoopback(const std::string& address);

    // Larger request bodies are refused with 413 before any handler runs.
    static constexpr size_t kMaxBodyBytes = 4u << 20;
    // max(8, hardware threads - 1)
    static size_t workerCount();

    static inline std::map<std::string, Handler> cbs;
    // Methods of the JSON-RPC endpoint "/"; the node registers none.
    static inline std::map<std::string, RpcMethod> rpc_cbs;
    static inline std::thread listen_thread;
};
