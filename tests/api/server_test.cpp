// The server's own behaviour on a server object set up as the node sets up
// its own, listening on a loopback port of this test process: the failure
// guard, replaced routes, the body limit, exact paths and the debug gate.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "api/http_api.h"
#include "common/config.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "net/http_server.h"
#include "tests/printers/scratch_dir.h"

namespace {

class Server : public ::testing::Test {
protected:
    void TearDown() override {
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
        HttpServer::cbs.clear();
    }
    // Serves the routes registered so far.
    void Serve() {
        HttpServer::install(server_);
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Connections made before the accept loop runs wait in the backlog.
    }
    httplib::Client Client() { return httplib::Client("127.0.0.1", port_); }

    BoundedHttpServer server_;
    std::thread thread_;
    int port_ = 0;
};

TEST_F(Server, ThrowingHandlerGets500AndTheNextRequestIsServed) {
    HttpServer::registerCallback("/throw", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("partial", "application/json");
        res.set_header("X-Partial", "1");
        throw std::runtime_error("secret detail");
    });
    HttpServer::registerCallback("/int", [](const httplib::Request&, httplib::Response&) { throw 7; });
    HttpServer::registerAllCallback();
    Serve();
    auto client = Client();
    for (const char* path : {"/throw", "/int"}) {
        auto res = client.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 500);
        EXPECT_EQ(res->body, "Internal Server Error");
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
        EXPECT_FALSE(res->has_header("X-Partial"));
        for (const auto& [name, value] : res->headers) {
            EXPECT_EQ(value.find("secret"), std::string::npos) << name;
        }
        auto next = client.Get("/hello");
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "Hello World!!!");
    }
}

TEST_F(Server, RoutesAnswerGetHeadAndPostOnExactPathsOnly) {
    HttpServer::registerCallback("/r", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("first", "text/plain");
    });
    HttpServer::registerCallback("/r", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("second " + req.method + " " + req.get_param_value("a"), "text/plain");
    });
    HttpServer::registerCallback("/empty", [](const httplib::Request&, httplib::Response&) {});
    Serve();
    auto client = Client();
    EXPECT_EQ(client.Get("/r?a=1&a=2")->body, "second GET 1");
    // A form-encoded body supplies parameters too.
    EXPECT_EQ(client.Post("/r", "a=3", "application/x-www-form-urlencoded")->body, "second POST 3");
    auto head = client.Head("/r");
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    auto empty = client.Get("/empty");
    EXPECT_EQ(empty->status, 200);
    EXPECT_EQ(empty->body, "");
    for (const char* path : {"/r/", "/R", "/r2", "/"}) EXPECT_EQ(client.Get(path)->status, 404) << path;
    EXPECT_EQ(client.Put("/r", "", "text/plain")->status, 404);
}

TEST_F(Server, BodiesAbove4MiBAreRefusedBeforeTheHandler) {
    std::atomic<int> calls{0};
    HttpServer::registerCallback("/size", [&calls](const httplib::Request& req, httplib::Response& res) {
        ++calls;
        res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    Serve();
    auto client = Client();
    auto at_limit = client.Post("/size", std::string(4 << 20, 'x'), "application/json");
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->body, std::to_string(4 << 20));
    for (size_t size : {(4u << 20) + 1, 5u << 20}) {
        auto res = client.Post("/size", std::string(size, 'x'), "application/json");
        ASSERT_TRUE(res) << size;
        EXPECT_EQ(res->status, 413);
    }
    EXPECT_EQ(calls, 1);
}

// The check on a request's head, before any of its body is read.
TEST(BodyCheck, RefusesWhatCannotBeReadUnderTheCap) {
    struct Case {
        const char* method;
        httplib::Headers headers;
        int status;
    };
    const std::string cap = std::to_string(HttpServer::kMaxBodyBytes);
    const std::string above = std::to_string(HttpServer::kMaxBodyBytes + 1);
    const Case cases[] = {
        {"GET", {}, 0},
        {"HEAD", {}, 0},
        {"POST", {{"Content-Length", "0"}}, 0},
        {"POST", {{"Content-Length", cap}}, 0},
        {"PUT", {{"Content-Length", "12"}}, 0},
        {"POST", {{"Content-Length", above}}, 413},
        {"POST", {{"Content-Length", "99999999999999999999"}}, 400},
        {"POST", {{"Content-Length", "+5"}}, 400},
        {"POST", {{"Content-Length", "5 "}}, 400},
        {"POST", {{"Content-Length", ""}}, 400},
        {"POST", {{"Content-Length", "5"}, {"Content-Length", "6"}}, 400},
        {"POST", {{"Content-Length", "5"}, {"Content-Length", "5"}}, 0},
        {"POST", {}, 411},
        {"PUT", {}, 411},
        {"PATCH", {}, 411},
        {"DELETE", {}, 411},
        {"POST", {{"Transfer-Encoding", "chunked"}}, 411},
        {"PUT", {{"Transfer-Encoding", "CHUNKED"}}, 411},
        {"POST", {{"Transfer-Encoding", "gzip, chunked"}, {"Content-Length", "5"}}, 411},
        {"GET", {{"Transfer-Encoding", "chunked"}}, 411},
        {"POST", {{"Content-Length", "5"}, {"Content-Encoding", "gzip"}}, 415},
        {"POST", {{"Content-Length", "5"}, {"Content-Encoding", "deflate"}}, 415},
        {"POST", {{"Content-Length", "5"}, {"Content-Encoding", "br"}}, 415},
        {"GET", {{"Content-Encoding", "identity"}}, 415},
        {"POST", {{"Transfer-Encoding", "chunked"}, {"Content-Encoding", "gzip"}}, 415},
    };
    for (const auto& c : cases) {
        httplib::Request req;
        req.method = c.method;
        req.headers = c.headers;
        std::string shown = c.method;
        for (const auto& [name, value] : c.headers) shown += " " + name + ":" + value;
        EXPECT_EQ(HttpServer::refusalOf(req), c.status) << shown;
    }
}

// What a client library sees of the refusals on the node's server: the
// answer arrives (the rest of the body is dropped before the close), and
// the handler never runs.
TEST_F(Server, RefusedBodiesGetTheirAnswerAndNoHandlerRuns) {
    std::atomic<int> calls{0};
    HttpServer::registerCallback("/size", [&calls](const httplib::Request&, httplib::Response& res) {
        ++calls;
        res.set_content("ran", "text/plain");
    });
    Serve();
    auto client = Client();
    httplib::Headers gzip = {{"Content-Encoding", "gzip"}};
    auto coded = client.Post("/size", gzip, std::string(1000, 'x'), "application/json");
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->status, 415);
    EXPECT_EQ(coded->body, "unsupported content encoding");
    EXPECT_EQ(coded->get_header_value("Connection"), "close");
    auto chunked = client.Post(
        "/size",
        [](size_t offset, httplib::DataSink& sink) {
            const std::string slice(1000, 'x');
            sink.write(slice.data(), slice.size());
            if (offset + slice.size() >= 3000) sink.done();
            return true;
        },
        "application/json");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 411);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(client.Get("/size")->body, "ran");
}

TEST(DebugGate, LoopbackAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},   {"127.8.9.10", true},  {"::1", true},     {"::ffff:127.0.0.1", true},
        {"10.231.0.2", false}, {"128.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::2", false},
        {"", false},           {"localhost", false},
    };
    for (const auto& [address, loopback] : cases) EXPECT_EQ(HttpServer::isLoopback(address), loopback) << address;
}

// The gate reads the node's configuration: each case loads its own file.
TEST(DebugGate, RunsOnlyWhenSwitchedOnForLoopbackCallers) {
    ScratchDir scratch;
    struct Case {
        const char* debug;  // "http_debug" value as JSON text, or none
        const char* from;
        bool runs;
    };
    const Case cases[] = {
        {nullptr, "127.0.0.1", false}, {"false", "127.0.0.1", false},
        {"true", "10.231.0.2", false}, {"true", "127.0.0.1", true},
    };
    for (const auto& c : cases) {
        auto doc = nlohmann::json::parse(global::kConfigJson);
        if (c.debug) doc["http_debug"] = nlohmann::json::parse(c.debug);
        std::ofstream(scratch.path() / "config.json") << doc.dump();
        MagicSingleton<Config>::DesInstance();
        bool ok = false;
        MagicSingleton<Config>::GetInstance(ok);
        ASSERT_TRUE(ok);

        bool ran = false;
        auto gated = HttpServer::debugOnly([&ran](const httplib::Request&, httplib::Response& res) {
            ran = true;
            res.set_content("ran", "text/plain");
        });
        httplib::Request req;
        req.remote_addr = c.from;
        httplib::Response res;
        gated(req, res);
        EXPECT_EQ(ran, c.runs) << (c.debug ? c.debug : "absent") << " " << c.from;
        if (!c.runs) {
            EXPECT_EQ(res.status, 403);
            EXPECT_EQ(res.body, "forbidden");
            EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain");
        }
    }
    MagicSingleton<Config>::DesInstance();
}

}  // namespace
