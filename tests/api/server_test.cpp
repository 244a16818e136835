// The server's own behaviour on a server object set up as the node sets up
// its own, listening on a loopback port of this test process: the failure
// guard, replaced routes, the body limit, exact paths, Range headers, the
// admission of connections and the debug gate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/http_api.h"
#include "common/config.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "net/http_server.h"
#include "tests/printers/scratch_dir.h"
#include "tests/harness/wait.h"

namespace {

// Handlers that stop at a gate: each notes who came in, then waits for a
// pass (one handler goes on per pass), for itself to be let through, or
// for the gate to open.
class Gate {
public:
    void Enter(const std::string& who) {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_.push_back(who);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || passes_ > 0 || through_.count(who) != 0; });
        if (!open_ && through_.count(who) == 0) --passes_;
    }
    void LetThrough(const std::string& who) {
        std::lock_guard<std::mutex> lock(mutex_);
        through_.insert(who);
        changed_.notify_all();
    }
    void Pass() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++passes_;
        changed_.notify_all();
    }
    void Open(bool open = true) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = open;
        if (!open) entered_.clear();
        changed_.notify_all();
    }
    std::vector<std::string> entered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entered_;
    std::set<std::string> through_;
    size_t passes_ = 0;
    bool open_ = false;
};

class Server : public ::testing::Test {
protected:
    void TearDown() override {
        if (thread_.joinable()) {
            gate_.Open();
            server_.Stop();
            thread_.join();
        }
        HttpServer::cbs.clear();
        HttpServer::answer_bounds.clear();
    }
    // A route whose handler waits at the gate, its answer "done".
    void GatedRoute(const std::string& path, size_t largest_answer = 0) {
        HttpServer::registerCallback(
            path,
            [this](const HttpRequest& req, HttpResponse& res) {
                gate_.Enter(req.get_param_value("who"));
                res.set_content("done", "text/plain");
            },
            largest_answer);
    }
    // Serves the routes registered so far.
    void Serve() {
        HttpServer::install(server_);
        port_ = server_.Bind("127.0.0.1", 0);
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.Serve(); });
        // Connections made before the accept loop runs wait in the backlog.
    }
    httplib::Client Client() { return httplib::Client("127.0.0.1", port_); }

    Gate gate_;
    BoundedHttpServer server_;
    std::thread thread_;
    int port_ = 0;
};

TEST_F(Server, ThrowingHandlerGets500AndTheNextRequestIsServed) {
    HttpServer::registerCallback("/throw", [](const HttpRequest&, HttpResponse& res) {
        res.set_content("partial", "application/json");
        res.set_header("X-Partial", "1");
        throw std::runtime_error("secret detail");
    });
    HttpServer::registerCallback("/int", [](const HttpRequest&, HttpResponse&) { throw 7; });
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

// A failure in the server, after the handler and before any byte of the
// answer (here in the hook run just before the head is written), still
// answers 500 for that request only.
TEST_F(Server, FailureAfterTheHandlerGets500AndTheServerGoesOn) {
    HttpServer::registerCallback("/late", [](const HttpRequest&, HttpResponse& res) {
        res.set_content("ok", "text/plain");
    });
    HttpServer::registerAllCallback();
    server_.set_post_routing_handler([](const HttpRequest& req, HttpResponse&) {
        if (req.path == "/late") throw std::bad_alloc();
    });
    Serve();
    auto res = Client().Get("/late");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "Internal Server Error");
    auto next = Client().Get("/hello");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "Hello World!!!");
}

// Every answer is sent whole, once, whatever ranges the request names.
TEST_F(Server, RangeHeadersGetTheWholeAnswer) {
    HttpServer::registerCallback("/digits", [](const HttpRequest&, HttpResponse& res) {
        res.set_content("0123456789", "text/plain");
    });
    Serve();
    std::string many = "bytes=0-";
    for (int i = 0; i < 2700; ++i) many += ",0-";
    auto client = Client();
    for (const std::string& range : {std::string("bytes=2-4"), std::string("bytes=0-1,3-4"), many}) {
        auto res = client.Get("/digits", {{"Range", range}});
        ASSERT_TRUE(res) << range.size();
        EXPECT_EQ(res->status, 200) << range.size();
        EXPECT_EQ(res->body, "0123456789") << range.size();
        EXPECT_FALSE(res->has_header("Content-Range")) << range.size();
    }
    // One that is no list of ranges is refused, without the handler's answer.
    auto unreadable = client.Get("/digits", {{"Range", "bytes=x"}});
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->status, 416);
    EXPECT_EQ(unreadable->body.find("0123"), std::string::npos);
}

// A TCP connection to the loopback port from a source address of the
// loopback network; -1 on failure.
int ConnectFrom(const std::string& source, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// True when the server ends the connection within a second, unanswered.
bool ClosedUnanswered(int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    const bool closed = poll(&p, 1, 1000) == 1 && recv(fd, &byte, 1, 0) <= 0;
    close(fd);
    return closed;
}

// The answer to one GET of "/hello" sent from `source`.
std::string HelloFrom(const std::string& source, int port) {
    const int fd = ConnectFrom(source, port);
    if (fd < 0) return "";
    const std::string request = "GET /hello HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n";
    (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    timeval wait{10, 0};  // only against a hang: a busy machine may be slow
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    close(fd);
    const size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? "" : answer.substr(body + 4);
}

bool Eventually(const std::function<bool()>& done) { return zavtest::WaitUntil(done, std::chrono::milliseconds(50)); }

// Connections are counted from accept to close, those still sending their
// request too: beyond an address's share they are closed at once. A full
// table gives up a connection of the address holding the most (the one
// made last) for a newcomer whose address holds fewer, and closes a
// newcomer whose address holds as many as any. The held ones send a
// header line a second, so that none is idle too long; a request must
// still be whole within kRequestSeconds of its first byte, so an attempt
// that a busy machine made take longer than that proves nothing and is
// made again.
TEST_F(Server, ConnectionsBeyondTheBoundsAreClosedOrGiveWayToTheBiggestHolder) {
    HttpServer::registerAllCallback();
    Serve();
    std::vector<int> held;
    std::mutex held_mutex;
    auto hold = [&](int fd) {
        ASSERT_GE(fd, 0);
        (void)send(fd, "GET /hello HTTP/1.1\r\n", 21, MSG_NOSIGNAL);
        std::lock_guard<std::mutex> lock(held_mutex);
        held.push_back(fd);
    };
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            {
                std::lock_guard<std::mutex> lock(held_mutex);
                for (int fd : held) (void)send(fd, "X: 1\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    auto source = [](size_t host) { return "127.1." + std::to_string(host / 200) + "." + std::to_string(1 + host % 200); };
    struct Seen {
        bool share = false, beyond_share_closed = false, other_served = false, full = false;
        bool newcomer_served = false, biggest_gave_way = false;
        bool equal_closed = false, fresh_served = false, latest_gave_way = false;
    } seen;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto began = std::chrono::steady_clock::now();
        for (size_t i = 0; i < HttpServer::kConnectionsPerAddress; ++i) hold(ConnectFrom("127.0.0.2", port_));
        seen.share = Eventually([&] { return server_.heldBy("127.0.0.2") == HttpServer::kConnectionsPerAddress; });
        seen.beyond_share_closed = ClosedUnanswered(ConnectFrom("127.0.0.2", port_));
        seen.other_served = HelloFrom("127.0.0.3", port_) == "Hello World!!!";
        // Every other address holds one.
        const size_t singles = HttpServer::kMaxConnections - HttpServer::kConnectionsPerAddress;
        for (size_t host = 0; host < singles; ++host) hold(ConnectFrom(source(host), port_));
        seen.full = Eventually([&] { return server_.held() == HttpServer::kMaxConnections; });
        // A newcomer from a fresh address takes the place of one of the
        // address that holds two.
        seen.newcomer_served = HelloFrom("127.0.2.1", port_) == "Hello World!!!";
        seen.biggest_gave_way = server_.heldBy("127.0.0.2") == HttpServer::kConnectionsPerAddress - 1;
        // Full again, every address holding one: one more from an address
        // that holds one finds none holding more.
        hold(ConnectFrom(source(singles), port_));
        seen.full = seen.full && Eventually([&] { return server_.held() == HttpServer::kMaxConnections; });
        seen.equal_closed = ClosedUnanswered(ConnectFrom(source(0), port_));
        // A fresh address still gets in, in the place of the one made last;
        // those made before it (127.0.0.2's) keep theirs.
        seen.fresh_served = HelloFrom("127.0.2.2", port_) == "Hello World!!!";
        seen.latest_gave_way = server_.heldBy(source(singles)) == 0 && server_.heldBy("127.0.0.2") == 1;
        const bool in_time =
            std::chrono::steady_clock::now() - began < std::chrono::seconds(HttpServer::kRequestSeconds);
        if (in_time) break;
        std::cout << "attempt " << attempt << " outlasted a request's time; made again" << std::endl;
        {
            std::lock_guard<std::mutex> lock(held_mutex);
            for (int fd : held) close(fd);
            held.clear();
        }
        if (!Eventually([&] { return server_.held() == 0; })) break;  // judged below
    }
    EXPECT_TRUE(seen.share);
    EXPECT_TRUE(seen.beyond_share_closed);
    EXPECT_TRUE(seen.other_served);
    EXPECT_TRUE(seen.full) << server_.held();
    EXPECT_TRUE(seen.newcomer_served);
    EXPECT_TRUE(seen.biggest_gave_way);
    EXPECT_TRUE(seen.equal_closed);
    EXPECT_TRUE(seen.fresh_served);
    EXPECT_TRUE(seen.latest_gave_way);

    trickling = false;
    trickle.join();
    for (int fd : held) close(fd);
    EXPECT_TRUE(Eventually([&] { return server_.held() == 0; })) << server_.held();
    EXPECT_EQ(HelloFrom("127.0.2.1", port_), "Hello World!!!");
}

// A connect flood from ever new addresses at a full table displaces the
// flood's own latest connections: a client that came before it and is
// still sending its request keeps its place and is answered, as do the
// others held before it, and a fresh address still gets in afterwards.
// The held ones send a byte a second, so that none is idle too long; an
// attempt that a busy machine made outlast a request's time proves
// nothing and is made again.
TEST_F(Server, AConnectFloodFromManyAddressesDisplacesItselfNotAnUploadUnderWay) {
    HttpServer::registerCallback("/upload", [](const HttpRequest& req, HttpResponse& res) {
        res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    HttpServer::registerAllCallback();
    Serve();
    constexpr size_t kBody = 4096;
    std::vector<int> held;
    std::mutex held_mutex;
    auto hold = [&](int fd, const std::string& first) {
        if (fd < 0) return;
        (void)send(fd, first.data(), first.size(), MSG_NOSIGNAL);
        std::lock_guard<std::mutex> lock(held_mutex);
        held.push_back(fd);
    };
    std::atomic<bool> trickling{true};
    int upload = -1;
    size_t uploaded = 0;
    std::thread trickle([&] {
        while (trickling) {
            {
                std::lock_guard<std::mutex> lock(held_mutex);
                for (int fd : held) (void)send(fd, "X: 1\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (upload >= 0 && uploaded < kBody - 1 &&
                    send(upload, "u", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                    ++uploaded;
                }
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    auto source = [](int net, size_t host) {
        return "127." + std::to_string(net) + "." + std::to_string(host / 200) + "." + std::to_string(1 + host % 200);
    };
    std::string answer;
    bool full = false, flooded_full = false, earlier_kept = false, fresh_served = false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto began = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(held_mutex);
            upload = ConnectFrom("127.0.0.5", port_);
            uploaded = 0;
        }
        ASSERT_GE(upload, 0);
        const std::string head =
            "POST /upload HTTP/1.1\r\nHost: node\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
        (void)send(upload, head.data(), head.size(), MSG_NOSIGNAL);
        ASSERT_TRUE(Eventually([&] { return server_.heldBy("127.0.0.5") == 1; }));
        // Every other address holds one, its request under way.
        for (size_t host = 0; host + 1 < HttpServer::kMaxConnections; ++host) {
            hold(ConnectFrom(source(1, host), port_), "GET /hello HTTP/1.1\r\n");
        }
        full = Eventually([&] { return server_.held() == HttpServer::kMaxConnections; });
        // More newcomers than the table holds, each from an address of its
        // own, each starting a request it never ends.
        for (size_t host = 0; host < HttpServer::kMaxConnections + 100; ++host) {
            hold(ConnectFrom(source(2, host), port_), "GET /hello HTTP/1.1\r\n");
        }
        flooded_full = Eventually([&] { return server_.held() == HttpServer::kMaxConnections; });
        // The first of the flood took the place of the one made last before
        // it; every later one took the place of the flood's own.
        earlier_kept = server_.heldBy("127.0.0.5") == 1 && server_.heldBy(source(1, 0)) == 1 &&
                       server_.heldBy(source(1, HttpServer::kMaxConnections - 3)) == 1;
        fresh_served = HelloFrom("127.0.3.1", port_) == "Hello World!!!";
        // The upload ends and is answered.
        {
            std::lock_guard<std::mutex> lock(held_mutex);
            const std::string rest(kBody - uploaded, 'u');
            (void)send(upload, rest.data(), rest.size(), MSG_NOSIGNAL);
            timeval wait{10, 0};  // only against a hang
            setsockopt(upload, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
            answer.clear();
            char buf[4096];
            for (ssize_t n; answer.find("\r\n\r\n" + std::to_string(kBody)) == std::string::npos &&
                            (n = recv(upload, buf, sizeof(buf), 0)) > 0;) {
                answer.append(buf, static_cast<size_t>(n));
            }
            close(upload);
            upload = -1;
        }
        const bool in_time =
            std::chrono::steady_clock::now() - began < std::chrono::seconds(HttpServer::kRequestSeconds);
        {
            std::lock_guard<std::mutex> lock(held_mutex);
            for (int fd : held) close(fd);
            held.clear();
        }
        if (in_time) break;
        std::cout << "attempt " << attempt << " outlasted a request's time; made again" << std::endl;
        if (!Eventually([&] { return server_.held() == 0; })) break;  // judged below
    }
    trickling = false;
    trickle.join();
    EXPECT_TRUE(full) << server_.held();
    EXPECT_TRUE(flooded_full) << server_.held();
    EXPECT_TRUE(earlier_kept);
    EXPECT_TRUE(fresh_served);
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\n\r\n" + std::to_string(kBody)), std::string::npos) << answer;
}

// Connects from `source` with a tiny receive buffer, asks `path` and never
// reads: the answer stays with the server. With `segment`, the connection
// carries segments of that size at most, and the kernel then takes no more
// than a few tens of KiB of the answer from the server.
int AskAndNeverRead(const std::string& source, int port, const std::string& path, int segment = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int tiny = 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny));
    if (segment != 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof(segment));
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        close(fd);
        return -1;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: node\r\n\r\n";
    (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

// Answers that clients never take: the bytes the server holds for them stay
// within the shared bound (answers beyond it are dropped with their
// connection at once), others are answered meanwhile, and every such
// connection is closed when its answer's time is up.
TEST_F(Server, AnswersNotTakenAreBoundedAndDroppedAtTheirDeadline) {
    constexpr size_t kBig = 6u << 20;
    HttpServer::registerCallback("/big", [](const HttpRequest&, HttpResponse& res) {
        res.set_content(std::string(kBig, 'b'), "text/plain");
    });
    HttpServer::registerAllCallback();
    Serve();
    std::vector<int> stalled;
    for (int i = 0; i < 12; ++i) {
        const int fd = AskAndNeverRead("127.0.3." + std::to_string(1 + i / 2), port_, "/big");
        ASSERT_GE(fd, 0) << i;
        stalled.push_back(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    size_t most = 0;
    for (int i = 0; i < 20; ++i) {
        most = std::max(most, server_.buffered());
        EXPECT_EQ(HelloFrom("127.0.4.1", port_), "Hello World!!!") << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(most, HttpServer::kMaxBufferedBytes);
    // Once their time is up none is held.
    while (server_.held() > 0 &&
           std::chrono::steady_clock::now() - start <
               std::chrono::seconds(HttpServer::kRequestSeconds) + zavtest::kPatience) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(server_.held(), 0u);
    EXPECT_EQ(server_.buffered(), 0u);
    for (int fd : stalled) {
        // What reached the client is less than the answer, then the end.
        size_t got = 0;
        char buf[65536];
        timeval wait{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) got += static_cast<size_t>(n);
        EXPECT_LT(got, kBig);
        close(fd);
    }
}

// A client that waits for "100 Continue" before it sends its body gets it
// once, before the body is read, and then the answer; one whose head is
// refused gets the refusal instead and never a "100 Continue".
TEST_F(Server, ExpectContinueIsAnsweredOnceBeforeTheBody) {
    HttpServer::registerCallback("/size", [](const HttpRequest& req, HttpResponse& res) {
        res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    Serve();
    auto read_some = [](int fd) {
        timeval wait{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    const int fd = ConnectFrom("127.0.5.1", port_);
    ASSERT_GE(fd, 0);
    const std::string head =
        "POST /size HTTP/1.1\r\nHost: node\r\nConnection: close\r\nExpect: 100-continue\r\n"
        "Content-Length: 5\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(read_some(fd), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_EQ(send(fd, "abcde", 5, MSG_NOSIGNAL), 5);
    std::string answer;
    for (std::string part; !(part = read_some(fd)).empty();) answer += part;
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "5");

    const int refused = ConnectFrom("127.0.5.2", port_);
    ASSERT_GE(refused, 0);
    const std::string big = "POST /size HTTP/1.1\r\nHost: node\r\nExpect: 100-continue\r\nContent-Length: " +
                            std::to_string(HttpServer::kMaxBodyBytes + 1) + "\r\n\r\n";
    ASSERT_EQ(send(refused, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
    const std::string refusal = read_some(refused);
    close(refused);
    EXPECT_EQ(refusal.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << refusal;
    EXPECT_EQ(refusal.find("100 Continue"), std::string::npos) << refusal;
}

TEST_F(Server, RoutesAnswerGetHeadAndPostOnExactPathsOnly) {
    HttpServer::registerCallback("/r", [](const HttpRequest&, HttpResponse& res) {
        res.set_content("first", "text/plain");
    });
    HttpServer::registerCallback("/r", [](const HttpRequest& req, HttpResponse& res) {
        res.set_content("second " + req.method + " " + req.get_param_value("a"), "text/plain");
    });
    HttpServer::registerCallback("/empty", [](const HttpRequest&, HttpResponse&) {});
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
    HttpServer::registerCallback("/size", [&calls](const HttpRequest& req, HttpResponse& res) {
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
        HttpHeaders headers;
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
        // A last coding other than chunked leaves the body's end unknown.
        {"POST", {{"Transfer-Encoding", "gzip"}}, 400},
        {"POST", {{"Transfer-Encoding", "chunked, gzip"}}, 400},
        {"POST", {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", " Chunked "}}, 411},
        {"POST", {{"Content-Length", "5"}, {"Content-Encoding", "gzip"}}, 415},
        {"POST", {{"Content-Length", "5"}, {"Content-Encoding", "deflate"}}, 415},
        {"POST", {{"Content-Length", "5"}, {"Content-Encoding", "br"}}, 415},
        {"GET", {{"Content-Encoding", "identity"}}, 415},
        {"POST", {{"Transfer-Encoding", "chunked"}, {"Content-Encoding", "gzip"}}, 415},
    };
    for (const auto& c : cases) {
        HttpRequest req;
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
    HttpServer::registerCallback("/size", [&calls](const HttpRequest&, HttpResponse& res) {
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

// Host header values: only the loopback addresses and "localhost" name
// this machine; a name that merely begins like one does not.
TEST(DebugGate, LocalHostHeaders) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:11190", true},
        {"localhost", true},
        {"LocalHost:80", true},
        {"[::1]:11190", true},
        {"[::1]", true},
        {"127.0.0.1.evil.example", false},
        {"localhost.evil.example:11190", false},
        {"evil.example:11190", false},
        {"10.231.0.2:11190", false},
        {"127.0.0.1:11190x", false},
        {"[::1]x", false},
        {"[::2]:11190", false},
        {"", false},
    };
    for (const auto& [host, local] : cases) EXPECT_EQ(HttpServer::isLocalHost(host), local) << host;
}

// The gate reads the node's configuration: each case loads its own file.
TEST(DebugGate, RunsOnlyWhenSwitchedOnForLocalRequestsWithTheHeader) {
    ScratchDir scratch;
    struct Case {
        const char* debug;  // "http_debug" value as JSON text, or none
        const char* from;
        const char* host;    // Host header, or none
        const char* header;  // the debug header's value, or none
        bool runs;
    };
    const Case cases[] = {
        {nullptr, "127.0.0.1", "127.0.0.1:11190", "1", false},
        {"false", "127.0.0.1", "127.0.0.1:11190", "1", false},
        {"true", "10.231.0.2", "10.231.0.2:11190", "1", false},
        {"true", "127.0.0.1", "127.0.0.1:11190", "1", true},
        {"true", "127.0.0.1", "localhost", "yes", true},
        {"true", "::1", "[::1]:11190", "1", true},
        // What a web page can send: no such header, or (through a name
        // pointed at this machine) its own name as Host.
        {"true", "127.0.0.1", "127.0.0.1:11190", nullptr, false},
        {"true", "127.0.0.1", "127.0.0.1:11190", "", false},
        {"true", "127.0.0.1", "evil.example:11190", "1", false},
        {"true", "127.0.0.1", nullptr, "1", false},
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
        auto gated = HttpServer::debugOnly([&ran](const HttpRequest&, HttpResponse& res) {
            ran = true;
            res.set_content("ran", "text/plain");
        });
        HttpRequest req;
        req.remote_addr = c.from;
        if (c.host) req.headers.emplace("Host", c.host);
        if (c.header) req.headers.emplace(HttpServer::kDebugHeader, c.header);
        HttpResponse res;
        gated(req, res);
        const std::string shown = std::string(c.debug ? c.debug : "absent") + " " + c.from + " " +
                                  (c.host ? c.host : "-") + " " + (c.header ? c.header : "-");
        EXPECT_EQ(ran, c.runs) << shown;
        if (!c.runs) {
            EXPECT_EQ(res.status, 403) << shown;
            EXPECT_EQ(res.body, "forbidden") << shown;
            EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain") << shown;
        }
    }
    MagicSingleton<Config>::DesInstance();
}

}  // namespace

namespace {

// Reads one whole answer (head and the body its Content-Length states) from
// `fd`, keeping what came after it in `rest`; "" when none comes in 5 s.
std::string ReadAnswer(int fd, std::string& rest) {
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    char buf[65536];
    for (;;) {
        const size_t end = rest.find("\r\n\r\n");
        if (end != std::string::npos) {
            const size_t at = rest.find("Content-Length: ");
            const size_t body = at == std::string::npos || at > end ? 0 : std::stoul(rest.substr(at + 16));
            if (rest.size() >= end + 4 + body) {
                std::string answer = rest.substr(0, end + 4 + body);
                rest.erase(0, end + 4 + body);
                return answer;
            }
        }
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return "";
        rest.append(buf, static_cast<size_t>(n));
    }
}

bool SendAll(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

// A large request followed on its connection by part of the next: both are
// answered, and once the first is handled the room it took is given back
// (the bytes left over are held in a buffer of their own size).
TEST_F(Server, LargeRequestsGiveBackTheirRoomOnceHandled) {
    HttpServer::registerCallback("/size", [](const HttpRequest& req, HttpResponse& res) {
        res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    HttpServer::registerAllCallback();
    Serve();
    const int fd = ConnectFrom("127.0.6.1", port_);
    ASSERT_GE(fd, 0);
    const size_t body = 3u << 20;
    ASSERT_TRUE(SendAll(fd, "POST /size HTTP/1.1\r\nHost: node\r\nContent-Length: " + std::to_string(body) +
                                "\r\n\r\n" + std::string(body, 'x') + "GET /hello HTTP/1.1\r\nHost: node\r\n"));
    std::string rest;
    const std::string first = ReadAnswer(fd, rest);
    EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), std::to_string(body)) << first;
    EXPECT_TRUE(Eventually([&] { return server_.buffered() == 0; })) << server_.buffered();
    ASSERT_TRUE(SendAll(fd, "\r\n"));
    const std::string second = ReadAnswer(fd, rest);
    EXPECT_EQ(second.substr(second.find("\r\n\r\n") + 4), "Hello World!!!") << second;
    EXPECT_EQ(server_.buffered(), 0u);
    close(fd);
}

// Heads with many headers are refused before anything looks through them;
// repeated equal lengths are still one length.
TEST_F(Server, HeadsWithTooManyHeadersAreRefused) {
    HttpServer::registerCallback("/size", [](const HttpRequest& req, HttpResponse& res) {
        res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    Serve();
    auto repeat = [](const std::string& line, size_t n) {
        std::string lines;
        for (size_t i = 0; i < n; ++i) lines += line;
        return lines;
    };
    const size_t most = HttpServer::kMaxHeaderCount;
    struct Case {
        std::string headers;
        std::string status;
    };
    const std::vector<Case> cases = {
        {repeat("X-A: 1\r\n", most - 2) + "Content-Length: 3\r\n", "200 OK"},
        {repeat("X-A: 1\r\n", most - 1) + "Content-Length: 3\r\n", "431 Request Header Fields Too Large"},
        {repeat("Content-Length: 3\r\n", 3000), "431 Request Header Fields Too Large"},
        {repeat("Content-Length: 3\r\n", 50), "200 OK"},
        {"Content-Length: 3\r\nContent-Length: 4\r\n", "400 Bad Request"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each from its own address: refusals close their connection.
        const int fd = ConnectFrom("127.0.7." + std::to_string(1 + i), port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, "POST /size HTTP/1.1\r\nHost: node\r\n" + cases[i].headers + "\r\nabc"));
        std::string rest;
        const std::string answer = ReadAnswer(fd, rest);
        close(fd);
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + cases[i].status + "\r\n", 0), 0u) << i << ": " << answer;
        if (cases[i].status == "200 OK") EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "3") << i;
    }
}

// Request bytes are charged as they arrive: a head that states a large body
// holds only what it sent, and an upload is charged as it grows.
TEST_F(Server, RequestBytesAreChargedAsTheyArriveWithinTheAddressShare) {
    HttpServer::registerCallback("/size", [](const HttpRequest& req, HttpResponse& res) {
        res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    Serve();
    const std::string head = "POST /size HTTP/1.1\r\nHost: node\r\nContent-Length: " +
                             std::to_string(HttpServer::kMaxBodyBytes) + "\r\n\r\n";
    const int stated = ConnectFrom("127.0.8.1", port_);
    ASSERT_GE(stated, 0);
    ASSERT_TRUE(SendAll(stated, head + std::string(1000, 'x')));
    // Give the loop the bytes: a request of the same address shows it read.
    const int other = ConnectFrom("127.0.8.1", port_);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(SendAll(other, "GET /size HTTP/1.1\r\nHost: node\r\n\r\n"));
    std::string rest;
    EXPECT_EQ(ReadAnswer(other, rest).substr(0, 15), "HTTP/1.1 200 OK");
    close(other);
    EXPECT_EQ(server_.buffered(), 0u);

    // An upload is charged as it grows, and served when whole.
    const size_t part = 3u << 20;
    const int first = ConnectFrom("127.0.8.2", port_);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(SendAll(first, head + std::string(part, 'x')));
    ASSERT_TRUE(Eventually([&] { return server_.buffered() >= part - HttpServer::kConnectionAllowanceBytes; }));
    EXPECT_LE(server_.buffered(), HttpServer::kMaxBufferedPerAddress);
    ASSERT_TRUE(SendAll(first, std::string(HttpServer::kMaxBodyBytes - part, 'x')));
    rest.clear();
    const std::string answer = ReadAnswer(first, rest);
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), std::to_string(HttpServer::kMaxBodyBytes)) << answer;
    close(first);
    close(stated);
}

// The last answer of a connection reaches a client that already sent more:
// the server closes only after it has read and dropped what came after.
TEST_F(Server, LastAnswerOfAConnectionReachesAClientThatSentMore) {
    HttpServer::registerAllCallback();
    Serve();
    for (const char* last : {"Connection: close\r\n", ""}) {
        const int fd = ConnectFrom(*last ? "127.0.9.1" : "127.0.9.2", port_);
        ASSERT_GE(fd, 0);
        const std::string hello = "GET /hello HTTP/1.1\r\nHost: node\r\n\r\n";
        std::string requests;
        // Closing after the first (its own wish) or after the fifth (the
        // server's bound), with more requests behind it.
        const size_t count = *last ? 1 : HttpServer::kRequestsPerConnection;
        for (size_t i = 1; i < count; ++i) requests += hello;
        requests += "GET /hello HTTP/1.1\r\nHost: node\r\n" + std::string(last) + "\r\n";
        for (int i = 0; i < 50; ++i) requests += hello;
        ASSERT_TRUE(SendAll(fd, requests));
        // The server is done with the connection before the client reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string rest;
        for (size_t i = 0; i < count; ++i) {
            const std::string answer = ReadAnswer(fd, rest);
            EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "Hello World!!!") << last << i;
        }
        close(fd);
    }
}

namespace {

// Sends one GET of `target` from `source` (the connection closes after the
// answer); -1 on failure.
int Ask(const std::string& source, int port, const std::string& target) {
    const int fd = ConnectFrom(source, port);
    if (fd >= 0 && !SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n")) {
        close(fd);
        return -1;
    }
    return fd;
}

// The body of the answer on `fd`, which is then closed.
std::string BodyOf(int fd) {
    std::string rest;
    const std::string answer = ReadAnswer(fd, rest);
    close(fd);
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

}  // namespace

// Handlers of large answers run a few at once, in room kept for them (so
// nothing is charged while they build); the others wait in the queue, and
// small answers are served meanwhile. A path written with escapes is the
// same route. HEAD on a large route builds nothing: it is answered while
// every handler of the route waits.
TEST_F(Server, LargeAnswersRunAFewAtOnceInRoomKeptForThem) {
    GatedRoute("/large", 1u << 20);
    HttpServer::registerAllCallback();
    Serve();
    gate_.Open(false);
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
        const std::string path = i == 3 ? "/l%61rge" : "/large";
        fds.push_back(Ask("127.0.10." + std::to_string(1 + i), port_, path + "?who=" + std::to_string(i)));
        ASSERT_GE(fds.back(), 0);
    }
    const size_t at_once = HttpServer::kLargeAnswersAtOnce;
    ASSERT_TRUE(Eventually([&] { return server_.queued() == 4 - at_once; })) << server_.queued();
    // A free worker takes this after passing over the waiting ones.
    EXPECT_EQ(HelloFrom("127.0.11.1", port_), "Hello World!!!");
    EXPECT_EQ(gate_.entered().size(), at_once);
    EXPECT_EQ(server_.largeRunning(), at_once);
    EXPECT_EQ(server_.buffered(), 0u);
    const int head = ConnectFrom("127.0.11.2", port_);
    ASSERT_GE(head, 0);
    ASSERT_TRUE(SendAll(head, "HEAD /large HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n"));
    std::string rest;
    EXPECT_EQ(ReadAnswer(head, rest), "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n");
    close(head);
    EXPECT_EQ(gate_.entered().size(), at_once);
    gate_.Open();
    for (int fd : fds) EXPECT_EQ(BodyOf(fd), "done");
    EXPECT_TRUE(Eventually([&] { return server_.buffered() == 0 && server_.largeRunning() == 0; }));
}

// A large route waits in the queue while its address holds more than its
// share less the route's largest answer (here an answer its other
// connection does not read), and runs once that is let go; another
// address's is served meanwhile.
TEST_F(Server, LargeAnswersWaitForTheirAddressShare) {
    constexpr size_t kAnswer = 3u << 20;
    std::atomic<int> ran{0};
    HttpServer::registerCallback(
        "/big",
        [&ran](const HttpRequest&, HttpResponse& res) {
            ++ran;
            res.set_content(std::string(kAnswer, 'b'), "text/plain");
        },
        kAnswer);
    HttpServer::registerAllCallback();
    Serve();
    const int unread = AskAndNeverRead("127.0.16.1", port_, "/big");
    ASSERT_GE(unread, 0);
    ASSERT_TRUE(Eventually([&] {
        return server_.bufferedBy("127.0.16.1") + kAnswer > HttpServer::kMaxBufferedPerAddress;
    })) << server_.bufferedBy("127.0.16.1");
    const int second = Ask("127.0.16.1", port_, "/big");
    ASSERT_GE(second, 0);
    ASSERT_TRUE(Eventually([&] { return server_.queued() == 1; }));
    EXPECT_EQ(BodyOf(Ask("127.0.16.2", port_, "/big")).size(), kAnswer);
    EXPECT_EQ(server_.queued(), 1u);
    EXPECT_EQ(ran, 2);
    close(unread);
    EXPECT_EQ(BodyOf(second).size(), kAnswer);
    EXPECT_EQ(ran, 3);
}

// Answers are charged by what is still owed: a client that took most of
// one holds only the rest. When the shared bound is full, an answer for an
// address holding little takes the place of connections of addresses
// holding more that have stalled (here bodies that stop short).
TEST_F(Server, AnswersAreChargedByWhatIsOwedAndAFullBoundGivesUpStalledHolders) {
    constexpr size_t kAnswer = 3u << 20;
    HttpServer::registerCallback("/big", [](const HttpRequest&, HttpResponse& res) {
        res.set_content(std::string(kAnswer, 'b'), "text/plain");
    });
    HttpServer::registerAllCallback();
    Serve();
    const int partly = Ask("127.0.17.1", port_, "/big");
    ASSERT_GE(partly, 0);
    size_t taken = 0;
    char buf[65536];
    while (taken < 2 * kAnswer / 3) {
        const ssize_t n = recv(partly, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0);
        taken += static_cast<size_t>(n);
    }
    EXPECT_TRUE(Eventually([&] { return server_.bufferedBy("127.0.17.1") <= kAnswer / 2; }))
        << server_.bufferedBy("127.0.17.1");
    close(partly);

    // Bodies that stop short, from many addresses, until the bound has no
    // room for one more answer.
    std::vector<int> stalled;
    const std::string head = "POST /big HTTP/1.1\r\nHost: node\r\nContent-Length: " +
                             std::to_string(HttpServer::kMaxBodyBytes) + "\r\n\r\n";
    for (size_t i = 0; i < 100 && server_.buffered() + kAnswer <= HttpServer::kMaxBufferedBytes; ++i) {
        const std::string source = "127.0.18." + std::to_string(1 + i);
        stalled.push_back(ConnectFrom(source, port_));
        ASSERT_GE(stalled.back(), 0);
        ASSERT_TRUE(SendAll(stalled.back(), head + std::string(kAnswer, 'x')));
        ASSERT_TRUE(Eventually([&] { return server_.bufferedBy(source) >= kAnswer - HttpServer::kConnectionAllowanceBytes; }))
            << i;
    }
    ASSERT_GT(server_.buffered() + kAnswer, HttpServer::kMaxBufferedBytes);
    EXPECT_EQ(BodyOf(Ask("127.0.19.1", port_, "/big")).size(), kAnswer);
    EXPECT_LE(server_.buffered(), HttpServer::kMaxBufferedBytes);
    size_t gave_way = 0;
    for (size_t i = 0; i < stalled.size(); ++i) {
        if (server_.heldBy("127.0.18." + std::to_string(1 + i)) == 0) ++gave_way;
        close(stalled[i]);
    }
    EXPECT_GE(gave_way, 1u);
}

// Clients that take their answers far slower than the pace that has them
// whole by their deadline hold room only until others need it: once they
// fill the shared bound and fall behind that pace, newer ones take the
// places of older ones (which have taken part of their answers), and an
// answer taken at pace is served whole.
TEST_F(Server, SlowReadersGiveWayToAnswersTakenAtPace) {
    constexpr size_t kAnswer = 3u << 20;
    HttpServer::registerCallback("/big", [](const HttpRequest&, HttpResponse& res) {
        res.set_content(std::string(kAnswer, 'b'), "text/plain");
    });
    HttpServer::registerAllCallback();
    Serve();
    std::vector<int> fds;
    std::vector<size_t> taken;
    std::mutex mutex;
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        char buf[1024];
        while (reading) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (size_t i = 0; i < fds.size(); ++i) {
                    const ssize_t n = recv(fds[i], buf, sizeof(buf), MSG_DONTWAIT);
                    if (n > 0) taken[i] += static_cast<size_t>(n);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    auto source = [](size_t i) { return "127.0.21." + std::to_string(1 + i); };
    // Answered and taking its answer slowly, or closed unanswered for want
    // of room.
    auto settled = [&](size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        pollfd p{fds[i], POLLRDHUP, 0};
        return taken[i] > 0 || poll(&p, 1, 0) == 1;
    };
    auto gave_way = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        size_t count = 0;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (taken[i] > 0 && taken[i] < kAnswer && server_.heldBy(source(i)) == 0) ++count;
        }
        return count;
    };
    size_t made = 0;
    auto ask_slowly = [&] {
        const int fd = AskAndNeverRead(source(made), port_, "/big");
        ASSERT_GE(fd, 0) << made;
        {
            std::lock_guard<std::mutex> lock(mutex);
            fds.push_back(fd);
            taken.push_back(0);
        }
        ASSERT_TRUE(Eventually([&] { return settled(made); })) << made;
        ++made;
    };
    while (made < 100 && server_.buffered() + kAnswer <= HttpServer::kMaxBufferedBytes) ask_slowly();
    // Once they are behind the pace of their deadline, newcomers take their
    // places.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (size_t more = 0; more < 60 && gave_way() == 0; ++more) ask_slowly();
    EXPECT_GE(gave_way(), 1u);
    EXPECT_EQ(BodyOf(Ask("127.0.22.1", port_, "/big")).size(), kAnswer);
    EXPECT_LE(server_.buffered(), HttpServer::kMaxBufferedBytes);
    reading = false;
    reader.join();
    for (int fd : fds) close(fd);
}

// A body a route reads is read in room of its own, taken while its handler
// runs and given back with the answer; bodies whose rooms do not fit
// together wait in the queue meanwhile, and others are served.
TEST_F(Server, BodiesAreReadInRoomForWhatReadingThemCosts) {
    HttpServer::registerCallback("/gate", [this](const HttpRequest& req, HttpResponse& res) {
        gate_.Enter(req.get_param_value("who"));
        res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    HttpServer::registerAllCallback();
    Serve();
    const size_t body = 3u << 20;
    ASSERT_GT(2 * HttpServer::bodyRoom(body), HttpServer::kMaxHandlingBytes);
    std::vector<int> fds;
    for (int i = 0; i < 2; ++i) {
        fds.push_back(ConnectFrom("127.0.20." + std::to_string(1 + i), port_));
        ASSERT_GE(fds.back(), 0);
        ASSERT_TRUE(SendAll(fds.back(), "POST /gate?who=" + std::to_string(i) +
                                            " HTTP/1.1\r\nHost: node\r\nConnection: close\r\nContent-Length: " +
                                            std::to_string(body) + "\r\n\r\n" + std::string(body, 'x')));
    }
    ASSERT_TRUE(Eventually([&] { return gate_.entered().size() == 1 && server_.queued() == 1; }));
    EXPECT_EQ(server_.handling(), HttpServer::bodyRoom(body));
    EXPECT_GE(HttpServer::bodyRoom(body), 5 * body);
    EXPECT_EQ(HttpServer::bodyRoom(HttpServer::kConnectionAllowanceBytes), 0u);
    EXPECT_EQ(HelloFrom("127.0.20.3", port_), "Hello World!!!");
    gate_.Open();
    for (int fd : fds) EXPECT_EQ(BodyOf(fd), std::to_string(body));
    EXPECT_TRUE(Eventually([&] { return server_.buffered() == 0 && server_.handling() == 0; }));
}

// The route a request reaches is the one the server's single reading of its
// head gives: a request line or head no honest client sends never reaches
// the route, and its connection ends. The well-formed request is the
// control.
TEST_F(Server, MalformedRequestLinesReachNoRoute) {
    std::atomic<int> ran{0};
    HttpServer::registerCallback(
        "/large",
        [&](const HttpRequest&, HttpResponse& res) {
            ++ran;
            res.set_content("done", "text/plain");
        },
        1u << 20);
    HttpServer::registerAllCallback();
    Serve();
    struct Case {
        std::string request;
        bool served;
    };
    const std::string tail = "Host: node\r\nConnection: close\r\n\r\n";
    const std::vector<Case> cases = {
        {"GET /large HTTP/1.1\r\n" + tail, true},
        {"GET  /large HTTP/1.1\r\n" + tail, false},
        {"GET \t/large HTTP/1.1\r\n" + tail, false},
        {"GET /large\t HTTP/1.1\r\n" + tail, false},
        {" GET /large HTTP/1.1\r\n" + tail, false},
        {"GET ?/large HTTP/1.1\r\n" + tail, false},
        {"GET /large HTTP/1.1\r\nA: b\n\r\nContent-Encoding: x\r\n\r\n", false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int before = ran;
        const int fd = ConnectFrom("127.0.15." + std::to_string(1 + i), port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, c.request)) << i;
        std::string rest;
        const std::string answer = ReadAnswer(fd, rest);
        if (c.served) {
            EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "done") << i;
            EXPECT_EQ(ran, before + 1) << i;
        } else {
            EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << i << ": " << answer;
            EXPECT_EQ(ran, before) << i << ": " << answer;
            // Nothing more is read from the connection: it ends.
            EXPECT_TRUE(ClosedUnanswered(fd)) << i;
            continue;
        }
        close(fd);
    }
    // Requests whose bytes come in two sends, the first read alone: a head
    // whose end lies just past its bound, in the read that crosses it, is
    // refused as any longer head; empty lines cut between the sends are
    // passed over as any others.
    std::string padded = "GET /large HTTP/1.1\r\n";
    for (int i = 0; padded.size() <= HttpServer::kMaxHeadBytes; ++i) {
        padded += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
    }
    padded += tail;
    const size_t first = padded.size() - HttpServer::kMaxHeadBytes + 100;
    const struct {
        std::string first, rest;
        bool served;
    } split[] = {
        {padded.substr(0, first), padded.substr(first), false},
        {"\r", "\n\r\nGET /large HTTP/1.1\r\n" + tail, true},
    };
    for (size_t i = 0; i < std::size(split); ++i) {
        const int before = ran;
        const int fd = ConnectFrom("127.0.15." + std::to_string(50 + i), port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, split[i].first)) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(SendAll(fd, split[i].rest)) << i;
        std::string rest;
        const std::string answer = ReadAnswer(fd, rest);
        close(fd);
        if (split[i].served) {
            EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "done") << i;
        } else {
            EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << i << ": " << answer.substr(0, 200);
        }
        EXPECT_EQ(ran, before + (split[i].served ? 1 : 0)) << i;
    }
    EXPECT_TRUE(Eventually([&] { return server_.buffered() == 0 && server_.largeRunning() == 0; }));
    EXPECT_EQ(HelloFrom("127.0.15.100", port_), "Hello World!!!");
}

// Each address runs one handler at a time, and a free worker takes the
// request of the address that has held workers least: here one whose
// first request held a worker while the other waited is passed over for
// an address that came later.
TEST_F(Server, WorkersGoToTheAddressThatHeldThemLeast) {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> released;
    std::vector<std::string> entered;
    HttpServer::registerCallback("/wait", [&](const HttpRequest& req, HttpResponse& res) {
        const std::string who = req.get_param_value("who");
        std::unique_lock<std::mutex> lock(mutex);
        entered.push_back(who);
        changed.notify_all();
        changed.wait(lock, [&] { return released.count(who) != 0 || released.count("all") != 0; });
        res.set_content("done", "text/plain");
    });
    Serve();
    auto release = [&](const std::string& who) {
        std::lock_guard<std::mutex> lock(mutex);
        released.insert(who);
        changed.notify_all();
    };
    auto has_entered = [&](const std::vector<std::string>& whom) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, zavtest::kPatience, [&] {
            return std::all_of(whom.begin(), whom.end(), [&](const std::string& w) {
                return std::find(entered.begin(), entered.end(), w) != entered.end();
            });
        });
    };
    const size_t workers = HttpServer::workerCount();
    std::vector<int> fds;
    for (size_t i = 0; i + 2 < workers; ++i) {
        fds.push_back(Ask("127.0.12." + std::to_string(1 + i), port_, "/wait?who=hold"));
        ASSERT_GE(fds.back(), 0);
    }
    ASSERT_TRUE(Eventually([&] { return server_.queued() == 0; }));
    // Two of one address, with two workers free: one waits.
    fds.push_back(Ask("127.0.13.1", port_, "/wait?who=a1"));
    ASSERT_TRUE(has_entered({"a1"}));
    fds.push_back(Ask("127.0.13.1", port_, "/wait?who=a2"));
    ASSERT_TRUE(Eventually([&] { return server_.queued() == 1; }));
    fds.push_back(Ask("127.0.13.2", port_, "/wait?who=b1"));
    ASSERT_TRUE(has_entered({"b1"}));
    EXPECT_EQ(server_.queued(), 1u);
    // Every worker busy; a third address queues behind the second request
    // of the first.
    fds.push_back(Ask("127.0.13.3", port_, "/wait?who=c1"));
    ASSERT_TRUE(Eventually([&] { return server_.queued() == 2; }));
    release("a1");
    ASSERT_TRUE(has_entered({"c1"}));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(std::count(entered.begin(), entered.end(), "a2"), 0);
    }
    release("all");
    for (int fd : fds) EXPECT_EQ(BodyOf(fd), "done");
}

// A request waits for a worker (a large one too) no longer than a request
// may take to arrive: then its connection is closed unanswered and the
// request leaves the queue at once, its bytes with it, though every worker
// is still busy; the server goes on.
TEST_F(Server, RequestsThatCannotRunAreClosedAtTheirDeadline) {
    GatedRoute("/whole", 1u << 20);
    GatedRoute("/gate");
    HttpServer::registerAllCallback();
    Serve();
    const size_t workers = HttpServer::workerCount();
    std::vector<int> holders;
    for (size_t i = 0; i < workers; ++i) {
        holders.push_back(Ask("127.0.14." + std::to_string(10 + i), port_, "/gate?who=hold"));
        ASSERT_GE(holders.back(), 0);
    }
    ASSERT_TRUE(Eventually([&] { return gate_.entered().size() == workers; }));
    // A large one, and one beyond the connection's allowance, so that its
    // bytes are charged.
    std::vector<int> fds = {Ask("127.0.14.1", port_, "/whole?who=whole"),
                            Ask("127.0.14.3", port_, "/gate?who=late&pad=" + std::string(32u << 10, 'p'))};
    for (int fd : fds) ASSERT_GE(fd, 0);
    ASSERT_TRUE(Eventually([&] { return server_.queued() == 2; }));
    EXPECT_GT(server_.buffered(), 0u);
    for (int fd : fds) {
        timeval wait{HttpServer::kRequestSeconds + 30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        char byte;
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "no answer, then the close";
        close(fd);
    }
    EXPECT_TRUE(Eventually([&] { return server_.queued() == 0 && server_.held() == workers; }));
    EXPECT_EQ(server_.buffered(), 0u);
    EXPECT_EQ(gate_.entered().size(), workers);
    gate_.Open();
    for (int fd : holders) EXPECT_EQ(BodyOf(fd), "done");
    EXPECT_EQ(gate_.entered(), std::vector<std::string>(workers, "hold"));
    EXPECT_EQ(HelloFrom("127.0.14.2", port_), "Hello World!!!");
}

namespace {

// Posts a body of `size` bytes to `target` from `source` (the connection
// closes after the answer); -1 on failure.
int PostFrom(const std::string& source, int port, const std::string& target, size_t size) {
    const int fd = ConnectFrom(source, port);
    if (fd >= 0 && !SendAll(fd, "POST " + target + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\nContent-Length: " +
                                    std::to_string(size) + "\r\n\r\n" + std::string(size, 'x'))) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// A body that waits for its room is not passed over by smaller bodies of
// addresses that came after it, though they would fit beside the running
// ones: it runs as soon as its room is free, and they after it.
TEST_F(Server, BodiesWaitingForRoomRunInTurn) {
    HttpServer::registerCallback("/hold", [this](const HttpRequest& req, HttpResponse& res) {
        gate_.Enter(req.get_param_value("who"));
        res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    Serve();
    const size_t small = 64u << 10, large = 3u << 20;
    ASSERT_GT(HttpServer::bodyRoom(small) + HttpServer::bodyRoom(large), HttpServer::kMaxHandlingBytes);
    ASSERT_LE(2 * HttpServer::bodyRoom(small), HttpServer::kMaxHandlingBytes);
    const int a = PostFrom("127.0.24.1", port_, "/hold?who=a", small);
    ASSERT_TRUE(Eventually([&] { return gate_.entered().size() == 1; }));
    const int b = PostFrom("127.0.24.2", port_, "/hold?who=b", large);
    ASSERT_TRUE(Eventually([&] { return server_.queued() == 1; }));
    const int c = PostFrom("127.0.24.3", port_, "/hold?who=c", small);
    ASSERT_TRUE(Eventually([&] { return server_.queued() + gate_.entered().size() == 3; }));
    gate_.LetThrough("a");
    EXPECT_EQ(BodyOf(a), std::to_string(small));
    ASSERT_TRUE(Eventually([&] { return gate_.entered().size() >= 2; }));
    EXPECT_EQ(gate_.entered(), (std::vector<std::string>{"a", "b"}));
    gate_.Open();
    EXPECT_EQ(BodyOf(b), std::to_string(large));
    EXPECT_EQ(BodyOf(c), std::to_string(small));
}

// A large route that ends lets two requests run: its address's next one,
// and another address's large route that waited for a slot. Both run,
// though nothing else happens on the server.
TEST_F(Server, AnEndingLargeRouteLetsEveryRequestItHeldBackRun) {
    GatedRoute("/large", 1u << 20);
    HttpServer::registerAllCallback();
    Serve();
    ASSERT_EQ(HttpServer::kLargeAnswersAtOnce, 2u);
    const int a = Ask("127.0.25.1", port_, "/large?who=a");
    ASSERT_TRUE(Eventually([&] { return gate_.entered().size() == 1; }));
    const int hello = Ask("127.0.25.1", port_, "/hello");
    const int b = Ask("127.0.25.2", port_, "/large?who=b");
    ASSERT_TRUE(Eventually([&] { return gate_.entered().size() == 2 && server_.queued() == 1; }));
    const int c = Ask("127.0.25.3", port_, "/large?who=c");
    ASSERT_TRUE(Eventually([&] { return server_.queued() == 2; }));
    gate_.LetThrough("a");
    EXPECT_EQ(BodyOf(a), "done");
    EXPECT_EQ(BodyOf(hello), "Hello World!!!");
    EXPECT_TRUE(Eventually([&] { return gate_.entered().size() == 3; }));
    gate_.Open();
    EXPECT_EQ(BodyOf(b), "done");
    EXPECT_EQ(BodyOf(c), "done");
}

// When the shared bound is full, the address holding the most gives way
// first: an upload under way since before the others, holding less than
// each of them, is not what makes room for a newcomer's answer.
TEST_F(Server, AFullBoundGivesUpTheBiggestHolderFirst) {
    constexpr size_t kAnswer = 3u << 20;
    HttpServer::registerCallback("/big", [](const HttpRequest&, HttpResponse& res) {
        res.set_content(std::string(kAnswer, 'b'), "text/plain");
    });
    Serve();
    const std::string head = "POST /big HTTP/1.1\r\nHost: node\r\nContent-Length: " +
                             std::to_string(HttpServer::kMaxBodyBytes) + "\r\n\r\n";
    auto stall = [&](const std::string& source, size_t sent) {
        const int fd = ConnectFrom(source, port_);
        EXPECT_GE(fd, 0) << source;
        EXPECT_TRUE(SendAll(fd, head + std::string(sent, 'x'))) << source;
        EXPECT_TRUE(Eventually([&] { return server_.bufferedBy(source) + HttpServer::kConnectionAllowanceBytes >= sent; }))
            << source;
        return fd;
    };
    // The honest upload goes on a byte at a time, lest it be closed as idle.
    const std::string honest = "127.0.26.1";
    const int uploading = stall(honest, 1u << 20);
    std::atomic<bool> going{true};
    std::thread trickle([&] {
        while (going) {
            (void)send(uploading, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    std::vector<int> fds = {uploading};
    std::vector<std::string> bigger;
    for (size_t i = 0; i < 100 && server_.buffered() + kAnswer <= HttpServer::kMaxBufferedBytes; ++i) {
        bigger.push_back("127.0.27." + std::to_string(1 + i));
        fds.push_back(stall(bigger.back(), kAnswer));
    }
    ASSERT_GT(server_.buffered() + kAnswer, HttpServer::kMaxBufferedBytes);
    EXPECT_EQ(BodyOf(Ask("127.0.28.1", port_, "/big")).size(), kAnswer);
    EXPECT_EQ(server_.heldBy(honest), 1u);
    EXPECT_TRUE(std::any_of(bigger.begin(), bigger.end(), [&](const std::string& a) { return server_.heldBy(a) == 0; }));
    going = false;
    trickle.join();
    for (int fd : fds) close(fd);
}

// Clients that fill the connection table with answers a little larger than
// the kernel takes, and read none of them, are not taking them: a newcomer
// takes the place of one before any of their answers' time is up. Every
// deadline of theirs falls after the moment before the first of them
// connected; an attempt that a busy machine made outlast that proves
// nothing and is made again.
TEST_F(Server, AnswersLeftUnreadDoNotHoldAFullTable) {
    constexpr size_t kAnswer = 60000;
    HttpServer::registerCallback("/mid", [](const HttpRequest&, HttpResponse& res) {
        res.set_content(std::string(kAnswer, 'm'), "text/plain");
    });
    HttpServer::registerAllCallback();
    Serve();
    auto source = [](size_t i) { return "127.2." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200); };
    bool held_unread = false, newcomer_in_time = false;
    for (int attempt = 0; attempt < 2 && !newcomer_in_time; ++attempt) {
        const auto began = std::chrono::steady_clock::now();
        std::vector<int> fds;
        for (size_t i = 0; i < HttpServer::kMaxConnections; ++i) {
            fds.push_back(AskAndNeverRead(source(i / HttpServer::kConnectionsPerAddress), port_, "/mid", 536));
            ASSERT_GE(fds.back(), 0) << i;
        }
        held_unread = Eventually([&] {
            return server_.held() == HttpServer::kMaxConnections && server_.queued() == 0 &&
                   server_.buffered() >= HttpServer::kMaxConnections * (kAnswer - HttpServer::kConnectionAllowanceBytes);
        });
        bool served = false;
        auto in_time = [&] {
            return std::chrono::steady_clock::now() - began < std::chrono::seconds(HttpServer::kRequestSeconds);
        };
        while (held_unread && !served && in_time()) {
            served = HelloFrom("127.0.29.1", port_) == "Hello World!!!";
            if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        newcomer_in_time = served && in_time();
        if (!newcomer_in_time) std::cout << "attempt " << attempt << " saw no newcomer in time" << std::endl;
        for (int fd : fds) close(fd);
        ASSERT_TRUE(Eventually([&] { return server_.held() == 0; })) << server_.held();
    }
    EXPECT_TRUE(held_unread) << "the answers did not stay with the server: " << server_.buffered();
    EXPECT_TRUE(newcomer_in_time);
}
