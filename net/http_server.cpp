#include "net/http_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <exception>

#include "api/http_api.h"
#include "common/config.h"
#include "common/magic_singleton.h"
#include "include/logging.h"

namespace {

// An escaping exception must neither end the worker nor show its text to
// the client: the text goes to the log, the client gets a plain 500.
HttpServer::Handler Guarded(HttpServer::Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        try {
            handler(req, res);
            return;
        } catch (const std::exception& e) {
            ERRORLOG("http handler of {} failed: {}", req.path, e.what());
        } catch (...) {
            ERRORLOG("http handler of {} failed with an unknown exception", req.path);
        }
        res.headers.clear();
        res.status = 500;
        res.set_content("Internal Server Error", "text/plain");
    };
}

}  // namespace

void HttpServer::registerCallback(const std::string& path, Handler handler) {
    cbs[path] = std::move(handler);
}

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

void HttpServer::install(httplib::Server& server) {
    const size_t workers = workerCount();
    server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    server.set_payload_max_length(kMaxBodyBytes);
    for (const auto& [path, handler] : cbs) {
        // Route patterns are regular expressions matched against the whole
        // path; none of the paths holds a special character.
        auto guarded = Guarded(handler);
        server.Get(path, guarded);
        server.Post(path, guarded);
    }
}

void HttpServer::work() {
    httplib::Server server;
    install(server);
    const int port = static_cast<int>(MagicSingleton<Config>::GetInstance()->GetHttpPort());
    if (!server.bind_to_port("0.0.0.0", port)) {
        ERRORLOG("http server cannot listen on port {}", port);
        return;
    }
    server.listen_after_bind();
}

bool HttpServer::isLoopback(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

HttpServer::Handler HttpServer::debugOnly(Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        if (!MagicSingleton<Config>::GetInstance()->GetHttpDebug() || !isLoopback(req.remote_addr)) {
            res.status = 403;
            res.set_content("forbidden", "text/plain");
            return;
        }
        handler(req, res);
    };
}
