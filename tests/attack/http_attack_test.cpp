// Hostile HTTP clients against a real node with "rpc" on, through raw
// sockets: bodies that would grow without bound (chunked, without a stated
// length, compressed), slow connections that would hold every server
// thread, and "/block" asked to walk the whole chain. Each is refused or
// closed, the node's resident memory stays within 64 MiB of what it held
// before, and "/get_height" from another address answers within 2 s
// throughout.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/http_api.h"
#include "net/http_server.h"
#include "tests/harness/node_harness.h"

using namespace zavtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kHttpPort = 11190;
constexpr size_t kMiB = 1u << 20;
// What the node may grow by while it is attacked: far below any of the
// bodies, so that none of them can have been held whole.
constexpr long kMemoryBoundKiB = 64 * 1024;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
long StatusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

struct Outcome {
    size_t sent = 0;      // body bytes the node took
    std::string answer;   // what the node answered
    bool closed = false;  // the node ended the connection
};

// Sends `head`, then the slices that `next` gives (an empty slice ends the
// body) while reading whatever the node answers, until the node closes or
// resets the connection or `limit` passes.
Outcome Push(int fd, const std::string& head, const std::function<std::string()>& next,
             std::chrono::seconds limit) {
    Outcome out;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string pending = head;
    size_t head_left = head.size();
    bool body_done = false;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (pending.empty() && !body_done) {
            pending = next();
            body_done = pending.empty();
        }
        pollfd p{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
        if (poll(&p, 1, 100) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0) {
                out.answer.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                out.closed = true;
                break;
            }
        }
        if ((p.revents & POLLOUT) && !pending.empty()) {
            const ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n < 0) {
                out.closed = true;
                break;
            }
            size_t taken = static_cast<size_t>(n);
            const size_t of_head = std::min(taken, head_left);
            head_left -= of_head;
            out.sent += taken - of_head;
            pending.erase(0, taken);
        }
    }
    close(fd);
    return out;
}

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A gzip stream that inflates to `size` zero bytes.
std::string GzipOfZeros(size_t size) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string zeros(kMiB, '\0');
    std::string out;
    char buf[65536];
    for (size_t done = 0; done < size; done += zeros.size()) {
        const bool last = done + zeros.size() >= size;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(zeros.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof(buf);
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buf, sizeof(buf) - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

// Asks "/get_height" from the node's own veth address (not the loopback
// address the attacks come from) every 200 ms and keeps the slowest time.
class HeightWatch {
public:
    explicit HeightWatch(const NodeProcess& node) : node_(node), thread_([this] { Run(); }) {}
    ~HeightWatch() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::chrono::milliseconds slowest() const { return std::chrono::milliseconds(slowest_ms_.load()); }
    int failures() const { return failures_; }
    int asked() const { return asked_; }

private:
    void Run() {
        while (!stop_) {
            const auto start = Clock::now();
            const bool ok = AskOnce();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            ++asked_;
            if (!ok) ++failures_;
            if (took > slowest_ms_) slowest_ms_ = took;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    bool AskOnce() {
        const int fd = node_.ConnectTcp(node_.ip(), kHttpPort);
        if (fd < 0) return false;
        const std::string request = "GET /get_height HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n";
        auto out = Push(fd, request, [] { return std::string(); }, std::chrono::seconds(5));
        return out.closed && StatusLine(out.answer) == "HTTP/1.1 200 OK" &&
               out.answer.find(R"("top":")") != std::string::npos;
    }

    const NodeProcess& node_;
    std::atomic<bool> stop_{false};
    std::atomic<long> slowest_ms_{0};
    std::atomic<int> failures_{0};
    std::atomic<int> asked_{0};
    std::thread thread_;
};

class HttpAttack : public ::testing::Test {
protected:
    void SetUp() override {
        NodeOptions o;
        o.workdir = MakeTestDir("http-attack");
        o.config = DefaultConfig();
        node_ = std::make_unique<NodeProcess>(o);
        ASSERT_TRUE(node_->Start());
        ASSERT_TRUE(node_->WaitAddressWritten()) << node_->Stdout() << node_->Stderr();
        for (int i = 0; i < 100 && !Serving(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(Serving());
    }
    void TearDown() override {
        if (node_ && node_->Running()) {
            node_->Signal(SIGTERM);
            node_->Wait();
        }
    }
    bool Serving() {
        const int fd = Loopback();
        if (fd < 0) return false;
        auto out = Push(fd, "GET /hello HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n",
                        [] { return std::string(); }, std::chrono::seconds(5));
        return StatusLine(out.answer) == "HTTP/1.1 200 OK";
    }
    // A connection from the loopback address, the attacker's.
    int Loopback() { return node_->ConnectTcp("127.0.0.1", kHttpPort); }
    std::string Get(const std::string& path) {
        const int fd = Loopback();
        if (fd < 0) return "";
        return Push(fd, "GET " + path + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n",
                    [] { return std::string(); }, std::chrono::seconds(10))
            .answer;
    }

    std::unique_ptr<NodeProcess> node_;
};

// A body source of `total` bytes in slices of 1 MiB, each wrapped by `wrap`.
std::function<std::string()> Slices(size_t total, std::function<std::string(std::string)> wrap,
                                    std::string last = "") {
    auto left = std::make_shared<size_t>(total);
    auto tail = std::make_shared<std::string>(std::move(last));
    return [=] {
        if (*left == 0) return std::exchange(*tail, std::string());
        const size_t n = std::min<size_t>(*left, kMiB);
        *left -= n;
        return wrap(std::string(n, 'x'));
    };
}

TEST_F(HttpAttack, UnboundedBodiesAreRefusedBeforeTheyAreRead) {
    const long rss_before = StatusKiB(node_->pid(), "VmRSS");
    ASSERT_GT(rss_before, 0);
    HeightWatch watch(*node_);

    const std::string gzip = GzipOfZeros(size_t{1} << 30);
    ASSERT_LT(gzip.size(), 2 * kMiB);
    struct Case {
        const char* what;
        std::string head;
        std::function<std::string()> body;
        const char* status;
    };
    const Case cases[] = {
        {"64 MiB chunked",
         "POST /hello HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
         Slices(64 * kMiB, [](std::string slice) { return "100000\r\n" + slice + "\r\n"; }, "0\r\n\r\n"),
         "HTTP/1.1 411 Length Required"},
        {"64 MiB without a stated length",
         "POST /get_tx_info HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n\r\n",
         Slices(64 * kMiB, [](std::string slice) { return slice; }), "HTTP/1.1 411 Length Required"},
        {"gzip inflating to 1 GiB",
         "POST /get_tx_info HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
         "Content-Length: " + std::to_string(gzip.size()) + "\r\n\r\n",
         [&gzip, given = false]() mutable { return std::exchange(given, true) ? std::string() : gzip; },
         "HTTP/1.1 415 Unsupported Media Type"},
        {"a stated length of 1 TiB",
         "POST /hello HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\nContent-Length: 1099511627776\r\n\r\n",
         Slices(64 * kMiB, [](std::string slice) { return slice; }), "HTTP/1.1 413 Payload Too Large"},
    };
    for (const auto& c : cases) {
        const int fd = Loopback();
        ASSERT_GE(fd, 0) << c.what;
        const auto start = Clock::now();
        const Outcome out = Push(fd, c.head, c.body, std::chrono::seconds(30));
        const auto took = Clock::now() - start;
        EXPECT_EQ(StatusLine(out.answer), c.status) << c.what;
        EXPECT_TRUE(out.closed) << c.what;
        EXPECT_LT(out.sent, 20 * kMiB) << c.what;
        EXPECT_LT(took, std::chrono::seconds(10)) << c.what;
    }
    // A body within the bound is still served on the same server.
    EXPECT_EQ(StatusLine(Get("/hello")), "HTTP/1.1 200 OK");

    watch.Stop();
    const long peak = StatusKiB(node_->pid(), "VmHWM");
    std::cout << "resident before " << rss_before << " KiB, peak " << peak << " KiB; /get_height asked "
              << watch.asked() << " times, slowest " << watch.slowest().count() << " ms" << std::endl;
    EXPECT_LE(peak, rss_before + kMemoryBoundKiB);
    EXPECT_EQ(watch.failures(), 0);
    EXPECT_LT(watch.slowest(), std::chrono::seconds(2));
    EXPECT_GT(watch.asked(), 0);
}

TEST_F(HttpAttack, SlowConnectionsFromOneAddressCannotHoldTheServer) {
    constexpr int kSlow = 200;
    const long rss_before = StatusKiB(node_->pid(), "VmRSS");
    HeightWatch watch(*node_);

    // Half a request line each, then one byte a second: never a whole
    // request.
    std::vector<int> fds;
    for (int i = 0; i < kSlow; ++i) {
        const int fd = Loopback();
        ASSERT_GE(fd, 0) << i;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        (void)send(fd, "GET /get_height HTTP/1.1\r\nHo", 28, MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    const auto start = Clock::now();
    std::vector<std::optional<Clock::duration>> closed_after(kSlow);
    int open = kSlow;
    int closed_early = 0;
    while (open > 0 && Clock::now() - start < std::chrono::seconds(HttpServer::kRequestSeconds + 8)) {
        for (int i = 0; i < kSlow; ++i) {
            if (closed_after[i]) continue;
            char buf[512];
            const ssize_t n = recv(fds[i], buf, sizeof(buf), 0);
            const bool ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
                               send(fds[i], "s", 1, MSG_NOSIGNAL) < 0;
            if (!ended) continue;
            closed_after[i] = Clock::now() - start;
            if (*closed_after[i] < std::chrono::seconds(3)) ++closed_early;
            --open;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    for (int fd : fds) close(fd);
    watch.Stop();

    // Beyond the per-address bound every connection is closed at once;
    // those admitted are closed when their request's time is up.
    EXPECT_EQ(open, 0);
    EXPECT_GE(closed_early, kSlow - HttpServer::kConnectionsPerAddress);
    for (int i = 0; i < kSlow; ++i) {
        if (closed_after[i]) {
            EXPECT_LT(*closed_after[i], std::chrono::seconds(HttpServer::kRequestSeconds + 4)) << i;
        }
    }
    const long peak = StatusKiB(node_->pid(), "VmHWM");
    std::cout << "closed within 3 s: " << closed_early << " of " << kSlow << "; resident before " << rss_before
              << " KiB, peak " << peak << " KiB; /get_height asked " << watch.asked() << " times, slowest "
              << watch.slowest().count() << " ms" << std::endl;
    EXPECT_LE(peak, rss_before + kMemoryBoundKiB);
    EXPECT_EQ(watch.failures(), 0);
    EXPECT_LT(watch.slowest(), std::chrono::seconds(2));
    EXPECT_GT(watch.asked(), 10);
    // The server serves the attacker's address again once it lets go.
    EXPECT_EQ(StatusLine(Get("/get_height")), "HTTP/1.1 200 OK");
}

TEST_F(HttpAttack, BlockListingIsBounded) {
    for (const char* num : {"0", "-1"}) {
        const std::string answer = Get(std::string("/block?num=") + num);
        EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << num;
        EXPECT_NE(answer.find(kPrintBlockNumError), std::string::npos) << num << answer;
    }
    const auto start = Clock::now();
    const std::string answer = Get("/block?num=1000000000&pre_hash_flag=1");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("\r\n\r\ntop:\n--------------\n0\t"), std::string::npos) << answer;
}

}  // namespace
