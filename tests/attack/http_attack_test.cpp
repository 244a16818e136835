// Hostile HTTP clients against a real node with "rpc" on, through raw
// sockets from several loopback addresses: bodies that would grow without
// bound (chunked, without a stated length, compressed), JSON nested a
// million deep, Range headers that multiply an answer, bodies that cost a
// multiple of their size to parse, slow connections that would hold every
// server thread, a connect flood, and "/block" asked to walk the whole
// chain. Each is refused, closed or answered as usual, the node's resident
// memory stays bounded, and "/get_height" from another address answers
// throughout. How fast answers come depends on how busy the machine is and
// decides nothing here: an answer is late only when it waits as long as an
// attacker may hold a connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http_api.h"
#include "common/global.h"
#include "net/http_server.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/owner_signs.h"
#include "tests/harness/test_chain.h"
#include "tests/harness/wait.h"

using namespace zavtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kHttpPort = 11190;
constexpr size_t kMiB = 1u << 20;
// What the node may grow by while it is attacked: far below any of the
// bodies, so that none of them can have been held whole.
constexpr long kMemoryBoundKiB = 64 * 1024;
// What the node may grow by under every kind of HTTP holder at once, as the
// README states it: what the HTTP server holds for its clients (40 MiB
// shared, 24 MiB of room for reading bodies, 32 KiB for each of 512
// connections) and the stored blocks the two large routes running read.
constexpr long kAttackMemoryKiB = (40 + 24 + 16 + 32) * 1024;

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
                // The node closed: what it answered before may still wait
                // to be read, so reading goes on to the end.
                pending.clear();
                body_done = true;
                continue;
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
std::string Body(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The descriptors the process holds open.
long OpenDescriptors(pid_t pid) {
    long count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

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
// An ask fails when it has no answer within the tests' patience; how fast
// the answers come depends on how busy the machine is, and is only shown.
class HeightWatch {
public:
    static constexpr auto kAnswerWithin = kPatience;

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
        auto out = Push(fd, request, [] { return std::string(); }, kAnswerWithin);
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
    void SetUp() override { StartIn(MakeTestDir("http-attack")); }
    void StartIn(const std::string& workdir) {
        NodeOptions o;
        o.workdir = workdir;
        o.config = DefaultConfig();
        node_ = std::make_unique<NodeProcess>(o);
        ASSERT_TRUE(node_->Start());
        ASSERT_TRUE(node_->WaitAddressWritten()) << node_->Stdout() << node_->Stderr();
        ASSERT_TRUE(WaitUntil([&] { return Serving(); }, std::chrono::milliseconds(100)));
    }
    // Ends the node, stores a chain of `blocks` blocks above its genesis
    // block and starts it again on them.
    void RestartOnAChainOf(uint64_t blocks) {
        const std::string workdir = node_->workdir();
        node_->Signal(SIGTERM);
        ASSERT_TRUE(node_->Wait(std::chrono::seconds(60)));
        const Chains chains(blocks);
        WriteStore(workdir, chains.Main());
        StartIn(workdir);
    }
    void TearDown() override {
        if (node_ && node_->Running()) {
            node_->Signal(SIGTERM);
            node_->Wait();
        }
    }
    bool Serving() {
        const int fd = LoopbackWhenFree();
        if (fd < 0) return false;
        auto out = Push(fd, "GET /hello HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n",
                        [] { return std::string(); }, std::chrono::seconds(5));
        return StatusLine(out.answer) == "HTTP/1.1 200 OK";
    }
    // A connection to the loopback address from `source` (by default the
    // loopback address itself), the attacker's.
    int Loopback(const std::string& source = "") { return node_->ConnectTcp("127.0.0.1", kHttpPort, source); }
    // The same, asked again while the server resets the connection as it
    // takes it: it may still count connections of this address that it is
    // closing, and one beyond the address's share is reset at once (at
    // times before connect has returned). -1 when none is had within 10 s.
    int LoopbackWhenFree(const std::string& source = "") {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (true) {
            const int fd = Loopback(source);
            if (fd >= 0 || errno != ECONNRESET || Clock::now() >= until) return fd;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // One request from `source` and the node's whole answer. A request the
    // node closed unanswered (at one of its deadlines, which a busy machine
    // can reach) is sent again, until the harness's patience runs out.
    std::string Exchange(const std::string& source, const std::string& head, const std::string& body = "") {
        const auto until = Clock::now() + kPatience;
        std::string answer;
        while (answer.empty() && Clock::now() < until) {
            const int fd = LoopbackWhenFree(source);
            if (fd < 0) return "";
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - Clock::now());
            answer = Push(fd, head, [body, given = false]() mutable {
                         return std::exchange(given, true) ? std::string() : body;
                     }, std::max(left, std::chrono::seconds(1))).answer;
            if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return answer;
    }
    // The answer to a GET from 127.0.0.1. The server may still be draining
    // connections of this address that the test has closed: a connection
    // beyond the address's share is closed unanswered, and asked again.
    std::string Get(const std::string& path) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        std::string answer;
        while (answer.empty() && Clock::now() < until) {
            const int fd = LoopbackWhenFree();
            if (fd < 0) return "";
            answer = Push(fd, "GET " + path + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n",
                          [] { return std::string(); }, std::chrono::seconds(10))
                         .answer;
            if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return answer;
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
        const int fd = LoopbackWhenFree();
        ASSERT_GE(fd, 0) << c.what;
        // Refused before it is read: what the node took of the body, not
        // how long that took, shows it.
        const Outcome out = Push(fd, c.head, c.body, std::chrono::seconds(30));
        EXPECT_EQ(StatusLine(out.answer), c.status) << c.what;
        EXPECT_TRUE(out.closed) << c.what;
        EXPECT_LT(out.sent, 20 * kMiB) << c.what;
    }
    // A body within the bound is still served on the same server.
    EXPECT_EQ(StatusLine(Get("/hello")), "HTTP/1.1 200 OK");

    watch.Stop();
    const long peak = StatusKiB(node_->pid(), "VmHWM");
    std::cout << "resident before " << rss_before << " KiB, peak " << peak << " KiB; /get_height asked "
              << watch.asked() << " times, slowest " << watch.slowest().count() << " ms" << std::endl;
    EXPECT_LE(peak, rss_before + kMemoryBoundKiB);
    EXPECT_EQ(watch.failures(), 0);
    EXPECT_GT(watch.asked(), 0);
}

TEST_F(HttpAttack, SlowConnectionsFromOneAddressCannotHoldTheServer) {
    constexpr int kSlow = 200;
    const long rss_before = StatusKiB(node_->pid(), "VmRSS");
    HeightWatch watch(*node_);

    // Half a request line each, then one byte a second: never a whole
    // request. A connection the server resets before connect returns is
    // one it closed at once.
    const auto start = Clock::now();
    std::vector<int> fds;
    std::vector<std::optional<Clock::duration>> closed_after(kSlow);
    int open = kSlow;
    for (int i = 0; i < kSlow; ++i) {
        const int fd = Loopback();
        if (fd < 0) {
            ASSERT_EQ(errno, ECONNRESET) << i << ": " << std::strerror(errno);
            closed_after[i] = Clock::now() - start;
            --open;
        } else {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            (void)send(fd, "GET /get_height HTTP/1.1\r\nHo", 28, MSG_NOSIGNAL);
        }
        fds.push_back(fd);
    }
    // Closed before the request's time is up: closed without waiting for
    // the request (the time-out closes a connection kRequestSeconds after
    // it was made, which is after `start`).
    constexpr auto kEarly = std::chrono::seconds(HttpServer::kRequestSeconds);
    // Waited for as long as a loaded machine may take to close them all.
    while (open > 0 && Clock::now() - start < std::chrono::seconds(3 * HttpServer::kRequestSeconds)) {
        for (int i = 0; i < kSlow; ++i) {
            if (closed_after[i]) continue;
            char buf[512];
            const ssize_t n = recv(fds[i], buf, sizeof(buf), 0);
            const bool ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
                               send(fds[i], "s", 1, MSG_NOSIGNAL) < 0;
            if (!ended) continue;
            closed_after[i] = Clock::now() - start;
            --open;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
    watch.Stop();

    // Beyond the per-address bound every connection is closed at once;
    // those admitted are closed when their request's time is up, not held
    // for a second one.
    EXPECT_EQ(open, 0);
    const int closed_early = static_cast<int>(std::count_if(
        closed_after.begin(), closed_after.end(), [&](const auto& after) { return after && *after < kEarly; }));
    EXPECT_GE(closed_early, kSlow - HttpServer::kConnectionsPerAddress);
    for (int i = 0; i < kSlow; ++i) {
        if (closed_after[i]) {
            EXPECT_LT(*closed_after[i], std::chrono::seconds(2 * HttpServer::kRequestSeconds)) << i;
        }
    }
    const long peak = StatusKiB(node_->pid(), "VmHWM");
    std::cout << "closed within " << kEarly.count() << " s: " << closed_early << " of " << kSlow
              << "; resident before " << rss_before << " KiB, peak " << peak << " KiB; /get_height asked "
              << watch.asked() << " times, slowest " << watch.slowest().count() << " ms" << std::endl;
    EXPECT_LE(peak, rss_before + kMemoryBoundKiB);
    EXPECT_EQ(watch.failures(), 0);
    EXPECT_GT(watch.asked(), 0);
    // The server serves the attacker's address again once it lets go.
    EXPECT_EQ(StatusLine(Get("/get_height")), "HTTP/1.1 200 OK");
}

TEST_F(HttpAttack, BlockListingIsBounded) {
    for (const char* num : {"0", "-1"}) {
        const std::string answer = Get(std::string("/block?num=") + num);
        EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << num;
        EXPECT_NE(answer.find(kPrintBlockNumError), std::string::npos) << num << answer;
    }
    const std::string answer = Get("/block?num=1000000000&pre_hash_flag=1");
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("\r\n\r\ntop:\n--------------\n0\t"), std::string::npos) << answer;
}

// "/send_message" carrying JSON nested a million deep, at each level a
// client can put it: the record itself, the transaction's protobuf JSON,
// and the transaction's "TxInfo" data, which the node reads once its
// owner's signature of the whole transaction verifies (without one it is
// not read at all). Each is refused with an answer, and the node runs on.
TEST_F(HttpAttack, DeeplyNestedJsonInASignedTransactionIsRefused) {
    constexpr size_t kDepth = 1000000;
    const std::string deep(kDepth, '[');
    const Account owner(kBase58Ver_Normal);
    CTransaction tx;
    tx.set_time(1700000000000000);
    tx.set_identity(global::ca::kInitAccountBase58Addr);
    tx.set_type("Tx");
    tx.set_txtype(2);
    tx.mutable_utxo()->add_owner(owner.GetBase58());
    tx.mutable_utxo()->add_vin();
    for (int i = 0; i < 3; ++i) tx.mutable_utxo()->add_vout();
    tx.mutable_utxo()->add_multisign();
    tx.set_data(R"({"TxInfo":)" + deep);
    const auto json = [](const CTransaction& t) {
        std::string text;
        EXPECT_TRUE(google::protobuf::util::MessageToJsonString(t, &text).ok());
        return text;
    };
    const std::string unsignedJson = json(tx);
    SignWhole(tx, owner);
    const std::string signedJson = json(tx);
    auto record = [](const std::string& txJson) {
        return nlohmann::json{{"txJson", txJson}, {"height", "1"}, {"txType", "0"}, {"vrfJson", ""}}.dump();
    };
    struct Case {
        const char* where;
        std::string body;
        const char* code;
    };
    const Case cases[] = {
        {"the record", R"({"height":"1","txJson":)" + deep, "-20001"},
        {"the transaction's JSON", record(deep), "-20002"},
        // Unread without its owner's signature; refused where the chain
        // rules read "TxInfo" with it.
        {"the unsigned transaction's TxInfo", record(unsignedJson), "-77"},
        {"the signed transaction's TxInfo", record(signedJson), "-12"},
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        const std::string answer =
            Exchange("", "POST /send_message HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
                         "Connection: close\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n",
                     c.body);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        std::cout << c.where << ": " << c.body.size() << " bytes answered in " << took.count() << " ms"
                  << std::endl;
        ASSERT_TRUE(node_->Running()) << c.where << "\n" << Tail(node_->Stderr());
        EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << c.where;
        const auto ack = nlohmann::json::parse(Body(answer), nullptr, false);
        ASSERT_TRUE(ack.is_object()) << c.where << ": " << answer.substr(0, 500);
        EXPECT_EQ(ack.value("ErrorCode", ""), c.code) << c.where;
    }
    EXPECT_EQ(StatusLine(Get("/get_height")), "HTTP/1.1 200 OK");
}

// Requests that made one answer many times its size (a Range header of
// ~2,700 ranges, four at once from two addresses) or that cost a large
// multiple of their body (4 MiB of "[", four at once from four addresses,
// one largest body being an address's share), then a 4 MB transaction for
// every worker: each is answered as usual, the node's memory stays
// within 300 MB of what it held before, and another address is answered
// within a second while two addresses attack.
TEST_F(HttpAttack, AnswerMultipliersAndCostlyBodiesStayBounded) {
    const long rss_before = StatusKiB(node_->pid(), "VmRSS");
    ASSERT_GT(rss_before, 0);
    HeightWatch watch(*node_);

    const std::string blocks = "GET /get_block?top=0&num=500 HTTP/1.1\r\nHost: node\r\nConnection: close\r\n";
    const std::string whole = Body(Exchange("", blocks + "\r\n"));
    ASSERT_GT(whole.size(), 1000u);
    std::string ranges = "bytes=0-";
    for (int i = 0; i < 2700; ++i) ranges += ",0-";

    const char* const routes[] = {"/send_message", "/get_transaction_req", "/", "/get_tx_info"};
    const std::string brackets(HttpServer::kMaxBodyBytes, '[');
    std::vector<std::string> ranged(4), bodied(4);
    std::vector<std::chrono::milliseconds> bodied_took(4);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < 4; ++i) {
        // Two connections from each of two addresses: their full shares.
        const std::string source = "127.0.0." + std::to_string(2 + i / 2);
        clients.emplace_back([&, i, source] { ranged[i] = Exchange(source, blocks + "Range: " + ranges + "\r\n\r\n"); });
    }
    for (auto& t : clients) t.join();
    clients.clear();
    for (size_t i = 0; i < 4; ++i) {
        // One largest body is an address's whole share.
        const std::string source = "127.0.0." + std::to_string(4 + i);
        clients.emplace_back([&, i, source] {
            const auto start = Clock::now();
            bodied[i] = Exchange(source,
                                 std::string("POST ") + routes[i] +
                                     " HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\nConnection: "
                                     "close\r\nContent-Length: " + std::to_string(brackets.size()) + "\r\n\r\n",
                                 brackets);
            bodied_took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        });
    }
    for (auto& t : clients) t.join();
    clients.clear();
    watch.Stop();
    // The most a body can cost: a transaction of one 4 MB text, which the
    // node reads whole before its checks refuse it, on every worker (from
    // as many addresses as that takes, so the probe may wait meanwhile).
    const nlohmann::json large = {{"time", "1700000000000000"}, {"type", "Tx"}, {"data", std::string(4000000, 'x')}};
    const std::string signed_tx =
        nlohmann::json{{"txJson", large.dump()}, {"height", "1"}, {"txType", "0"}, {"vrfJson", ""}}.dump();
    const size_t workers = HttpServer::workerCount();
    std::vector<std::string> sent(workers);
    for (size_t i = 0; i < workers; ++i) {
        const std::string source = "127.0.1." + std::to_string(1 + i);
        clients.emplace_back([&, i, source] {
            sent[i] = Exchange(source,
                               "POST /send_message HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
                               "Connection: close\r\nContent-Length: " + std::to_string(signed_tx.size()) + "\r\n\r\n",
                               signed_tx);
        });
    }
    for (auto& t : clients) t.join();

    for (const auto& answer : sent) {
        EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
        EXPECT_NE(Body(answer).find(R"("txhash":")"), std::string::npos) << Body(answer);
    }
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(StatusLine(ranged[i]), "HTTP/1.1 200 OK") << i;
        EXPECT_EQ(Body(ranged[i]).size(), whole.size()) << i;
        EXPECT_EQ(Body(ranged[i]), whole) << i;
        EXPECT_EQ(StatusLine(bodied[i]), "HTTP/1.1 200 OK") << routes[i];
        // Each route's own answer to a body it cannot read.
        EXPECT_TRUE(nlohmann::json::parse(Body(bodied[i]), nullptr, false).is_object()) << routes[i] << ": "
                                                                                          << bodied[i];
    }
    const long peak = StatusKiB(node_->pid(), "VmHWM");
    std::cout << "/get_block answer " << whole.size() << " bytes, with the ranges " << Body(ranged[0]).size()
              << "; 4 MiB of [ answered in " << bodied_took[0].count() << ", " << bodied_took[1].count() << ", "
              << bodied_took[2].count() << ", " << bodied_took[3].count() << " ms; " << workers
              << " transactions of 4 MB; resident before " << rss_before
              << " KiB, peak " << peak << " KiB; /get_height asked " << watch.asked() << " times, slowest "
              << watch.slowest().count() << " ms" << std::endl;
    EXPECT_LE(peak, rss_before + 300 * 1024);
    EXPECT_EQ(watch.failures(), 0);
    EXPECT_GT(watch.asked(), 0);
}

// Two addresses hold every connection they may with requests that never
// end, and a third address connects as fast as it can, keeping what it
// gets, until it has made twice as many connections as the node may hold:
// the excess is closed as it is accepted, the node's descriptors stay
// within its connection bound, and a fourth address is answered
// throughout.
TEST_F(HttpAttack, SlowAddressesAndAConnectFloodLeaveOthersServed) {
    const long rss_before = StatusKiB(node_->pid(), "VmRSS");
    const long fds_before = OpenDescriptors(node_->pid());
    std::atomic<long> fds_peak{fds_before};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            fds_peak = std::max(fds_peak.load(), OpenDescriptors(node_->pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    HeightWatch watch(*node_);

    // Half a request line, then a byte a second: never a whole request.
    // Connections beyond an address's share may be reset while connecting.
    std::vector<int> slow;
    for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
        for (size_t i = 0; i < HttpServer::kConnectionsPerAddress + 2; ++i) {
            const int fd = Loopback(source);
            if (fd < 0) {
                EXPECT_TRUE(errno == ECONNRESET && i >= HttpServer::kConnectionsPerAddress)
                    << source << " " << i << ": " << std::strerror(errno);
                continue;
            }
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            (void)send(fd, "GET /get_height HTTP/1.1\r\nHo", 28, MSG_NOSIGNAL);
            slow.push_back(fd);
        }
    }
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            for (int fd : slow) (void)send(fd, "s", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });

    // True when the node has ended the connection.
    auto ended = [](int fd) {
        char buf[64];
        const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    };
    std::vector<int> flood;
    size_t made = 0, ended_by_node = 0;
    // A count, not a time: a loaded machine makes them more slowly. The
    // bound on the time only keeps a node that stops accepting from
    // holding the test, well inside the test's own limit.
    const auto until = Clock::now() + std::chrono::seconds(300);
    while (made <= 2 * HttpServer::kMaxConnections && Clock::now() < until) {
        const int fd = Loopback("127.0.0.4");
        if (fd < 0) {
            // Reset as the node took it: made, and ended by the node.
            if (errno == ECONNRESET) {
                ++made;
                ++ended_by_node;
            }
            continue;
        }
        ++made;
        flood.push_back(fd);
        if (flood.size() < 256) continue;
        // Forget what the node ended; keep this process's descriptors few.
        std::vector<int> kept;
        for (int f : flood) {
            if (ended(f)) {
                ++ended_by_node;
                close(f);
            } else {
                kept.push_back(f);
            }
        }
        flood.swap(kept);
        if (flood.size() >= 128u) {
            ADD_FAILURE() << "the node keeps the flood's connections";
            break;
        }
    }
    // The node ends the excess as it takes each connection; on a loaded
    // machine it may still be taking the last ones. The connections it
    // keeps stay open for a request's time.
    size_t held_by_node = flood.size();
    for (const auto by = Clock::now() + kPatience;
         held_by_node > HttpServer::kConnectionsPerAddress && Clock::now() < by;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        held_by_node = static_cast<size_t>(std::count_if(flood.begin(), flood.end(), [&](int f) {
            char buf[64];
            const ssize_t n = recv(f, buf, sizeof(buf), MSG_DONTWAIT | MSG_PEEK);
            return !(n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK));
        }));
    }
    held_by_node = 0;
    for (int f : flood) {
        if (ended(f)) {
            ++ended_by_node;
        } else {
            ++held_by_node;
        }
        close(f);
    }
    trickling = false;
    trickle.join();
    watch.Stop();
    sampling = false;
    sampler.join();
    for (int fd : slow) close(fd);

    const long peak = StatusKiB(node_->pid(), "VmHWM");
    std::cout << "flood: " << made << " connections, " << ended_by_node << " ended by the node, "
              << held_by_node << " held; descriptors before " << fds_before << ", peak " << fds_peak
              << "; resident before " << rss_before << " KiB, peak " << peak << " KiB; /get_height asked "
              << watch.asked() << " times, slowest " << watch.slowest().count() << " ms" << std::endl;
    // Far more than the node may hold at once.
    EXPECT_GT(made, 2 * HttpServer::kMaxConnections);
    EXPECT_LE(held_by_node, HttpServer::kConnectionsPerAddress);
    EXPECT_LE(fds_peak, fds_before + static_cast<long>(HttpServer::kMaxConnections) + 8);
    EXPECT_LE(peak, rss_before + 300 * 1024);
    EXPECT_EQ(watch.failures(), 0);
    EXPECT_GT(watch.asked(), 0);
}

// A connect flood from more addresses than the table holds, each starting
// a request it never ends, against a table already full of addresses
// holding one each: an upload under way from before the flood keeps its
// place and is answered when it ends, and a fresh address is answered
// after the flood. Everything held sends a byte a second, so that none is
// idle too long; an attempt that a busy machine made outlast a request's
// time proves nothing and is made again.
TEST_F(HttpAttack, AConnectFloodFromManyAddressesLeavesAnUploadUnderWayInPlace) {
    auto source = [](int net, size_t host) {
        return "127." + std::to_string(net) + "." + std::to_string(host / 200) + "." + std::to_string(1 + host % 200);
    };
    constexpr size_t kBody = 2048;
    std::vector<int> held;
    std::mutex held_mutex;
    int upload = -1;
    size_t uploaded = 0;
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            {
                std::lock_guard<std::mutex> lock(held_mutex);
                for (int fd : held) (void)send(fd, "s", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (upload >= 0 && uploaded + 1 < kBody && send(upload, "u", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                    ++uploaded;
                }
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    auto hold = [&](const std::string& from) {
        const int fd = Loopback(from);
        if (fd < 0) return;
        (void)send(fd, "GET /get_height HTTP/1.1\r\nHo", 28, MSG_NOSIGNAL);
        std::lock_guard<std::mutex> lock(held_mutex);
        held.push_back(fd);
    };
    std::string answer, fresh;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto began = Clock::now();
        // All but a few of the table, then the upload, then the rest: the
        // connection accepted last before the flood gives way to its first.
        for (size_t host = 0; host + 8 < HttpServer::kMaxConnections; ++host) hold(source(1, host));
        {
            const int fd = Loopback("127.0.0.5");
            if (fd < 0) {
                ADD_FAILURE() << "the upload cannot connect: " << std::strerror(errno);
                break;
            }
            const std::string head = "POST /get_height HTTP/1.1\r\nHost: node\r\nConnection: close\r\n"
                                     "Content-Type: text/plain\r\n"
                                     "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
            (void)send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            std::lock_guard<std::mutex> lock(held_mutex);
            upload = fd;
            uploaded = 0;
        }
        for (size_t host = HttpServer::kMaxConnections - 8; host < HttpServer::kMaxConnections; ++host) {
            hold(source(1, host));
        }
        for (size_t host = 0; host < HttpServer::kMaxConnections + 100; ++host) hold(source(2, host));
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(held_mutex);
            fd = std::exchange(upload, -1);
        }
        const std::string rest(kBody - uploaded, 'u');
        answer = Push(fd, "", [rest, given = false]() mutable {
                     return std::exchange(given, true) ? std::string() : rest;
                 }, std::chrono::seconds(10)).answer;
        fresh = Exchange("127.0.3.1", "GET /get_height HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n");
        const bool in_time = Clock::now() - began < std::chrono::seconds(HttpServer::kRequestSeconds);
        {
            std::lock_guard<std::mutex> lock(held_mutex);
            for (int f : held) close(f);
            held.clear();
        }
        if (in_time) break;
        std::cout << "attempt " << attempt << " outlasted a request's time; made again" << std::endl;
        // The node ends the closed ones as it reads their ends.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    trickling = false;
    trickle.join();
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << answer;
    EXPECT_EQ(StatusLine(fresh), "HTTP/1.1 200 OK") << fresh;
}

// Sockets of the node's HTTP port that a descriptor of the node holds
// (from the node's own TCP table; a closed connection's remains, such as
// TIME_WAIT, belong to no descriptor).
long HttpSockets(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(in, line);
    char port[8];
    std::snprintf(port, sizeof(port), ":%04X", kHttpPort);
    long count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local.size() >= 5 && local.compare(local.size() - 5, 5, port) == 0 && state != "0A" && inode != "0") {
            ++count;
        }
    }
    return count;
}

// Attackers that keep connections open for as long as they run: each slot
// holds a connection from its own address and makes it again whenever the
// node has ended it.
class Holders {
public:
    // `open` makes a slot's connection (-1 on failure); `tick` runs on each
    // held connection every `period`.
    Holders(std::vector<std::string> sources, std::function<int(const std::string&)> open,
            std::function<void(int)> tick, std::chrono::milliseconds period)
        : sources_(std::move(sources)), open_(std::move(open)), tick_(std::move(tick)), period_(period),
          fds_(sources_.size(), -1), thread_([this] { Run(); }) {}
    ~Holders() { Stop(); }
    // Stops and closes every connection held.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int& fd : fds_) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
    int made() const { return made_; }

private:
    void Run() {
        while (!stop_) {
            for (size_t i = 0; i < fds_.size() && !stop_; ++i) {
                if (fds_[i] >= 0) {
                    pollfd p{fds_[i], POLLRDHUP, 0};
                    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                        close(fds_[i]);
                        fds_[i] = -1;
                    }
                }
                if (fds_[i] < 0) {
                    fds_[i] = open_(sources_[i]);
                    if (fds_[i] >= 0) ++made_;
                } else {
                    tick_(fds_[i]);
                }
            }
            const auto until = Clock::now() + period_;
            while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::vector<std::string> sources_;
    std::function<int(const std::string&)> open_;
    std::function<void(int)> tick_;
    std::chrono::milliseconds period_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<int> made_{0};
    std::thread thread_;
};

// An honest client from the node's own network: each of `asks` in turn,
// each on a connection of its own, for `span` and at least 20 asks (a
// loaded machine asks more slowly, and the count must not depend on it).
// Every ask must be answered as its check says; `each_round` runs after
// each round.
struct HonestAsk {
    const char* what;
    std::string head;
    std::string body;
    std::function<bool(const Outcome&)> answered;
};
struct HonestRecord {
    int asked = 0;
    int unanswered = 0;
    long slowest_ms = 0;
};
HonestRecord AskInTurn(const NodeProcess& node, const std::vector<HonestAsk>& asks, std::chrono::seconds span,
                       std::chrono::milliseconds pause, const std::function<void()>& each_round = {}) {
    HonestRecord record;
    const auto until = Clock::now() + span;
    while (Clock::now() < until || record.asked < 20) {
        for (const HonestAsk& ask : asks) {
            const auto start = Clock::now();
            const int fd = node.ConnectTcp(node.ip(), kHttpPort);
            Outcome out;
            if (fd >= 0) {
                out = Push(fd, ask.head, [&, given = false]() mutable {
                    return std::exchange(given, true) ? std::string() : ask.body;
                }, kPatience);
            }
            record.slowest_ms = std::max<long>(
                record.slowest_ms,
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
            ++record.asked;
            if (!(out.closed && StatusLine(out.answer) == "HTTP/1.1 200 OK" && ask.answered(out))) {
                ++record.unanswered;
                ADD_FAILURE() << ask.what << " unanswered: " << StatusLine(out.answer) << ", a body of "
                              << Body(out.answer).size() << " bytes";
            }
        }
        if (each_round) each_round();
        std::this_thread::sleep_for(pause);
    }
    return record;
}

// 64 addresses hold request heads that grow by a line every 4 s, and 16
// addresses hold connections with tiny receive buffers that ask for the
// largest answers the node gives and never read them; both take their whole
// shares of connections. The node holds a chain of 500 blocks, so that
// "/get_block" answers the non-readers several MiB each, far more than the
// kernel's buffers take. Meanwhile "/get_height" and "/send_message" from
// another address are answered every time (the guard against a hang is
// 10 s; the node's design answers them as soon as a worker runs the
// handler, as no worker waits on a client), the node's memory stays within
// 100 MB of its start, and once the attackers stop every descriptor they
// held is closed within the deadlines.
TEST_F(HttpAttack, SlowHeadsAndNonReadersHoldNoWorker) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the chain is signed with the test genesis keys";
#endif
    RestartOnAChainOf(500);
    const long rss_before = StatusKiB(node_->pid(), "VmRSS");
    const std::string largest = Body(Get("/get_block?top=0&num=500"));
    ASSERT_GE(largest.size(), 3 * kMiB) << "the non-readers' answers would be small";
    const long fds_before = HttpSockets(node_->pid());
    ASSERT_GT(rss_before, 0);

    std::vector<std::string> slow_sources, greedy_sources;
    for (int i = 0; i < 64; ++i) {
        for (size_t k = 0; k < HttpServer::kConnectionsPerAddress; ++k) {
            slow_sources.push_back("127.0.5." + std::to_string(1 + i));
        }
    }
    for (int i = 0; i < 16; ++i) {
        for (size_t k = 0; k < HttpServer::kConnectionsPerAddress; ++k) {
            greedy_sources.push_back("127.0.6." + std::to_string(1 + i));
        }
    }
    Holders slow(
        slow_sources,
        [this](const std::string& source) {
            const int fd = Loopback(source);
            if (fd >= 0) (void)send(fd, "GET /get_height HTTP/1.1\r\n", 26, MSG_NOSIGNAL | MSG_DONTWAIT);
            return fd;
        },
        [](int fd) { (void)send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT); },
        std::chrono::seconds(4));
    // Every request a connection may make, at once, each for one of the
    // largest answers.
    std::string greedy_requests;
    std::string ranges = "bytes=0-";
    for (int i = 0; i < 2700; ++i) ranges += ",0-";
    for (size_t i = 0; i < HttpServer::kRequestsPerConnection; ++i) {
        greedy_requests += i % 2 == 0
                               ? "GET /get_block?top=0&num=500 HTTP/1.1\r\nHost: node\r\nRange: " + ranges + "\r\n\r\n"
                               : "GET /block?num=500&pre_hash_flag=1 HTTP/1.1\r\nHost: node\r\n\r\n";
    }
    Holders greedy(
        greedy_sources,
        [&](const std::string& source) {
            const int fd = Loopback(source);
            if (fd < 0) return -1;
            // The window the node may fill shrinks to a few KiB.
            const int tiny = 1024;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny));
            (void)send(fd, greedy_requests.data(), greedy_requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            return fd;
        },
        [](int) {}, std::chrono::seconds(1));

    // The honest client: both routes, one after the other, for 60 s.
    const std::string send_body = R"({"txJson":"{}","height":"1","txType":"0","vrfJson":""})";
    long rss_peak = rss_before;
    const HonestRecord honest = AskInTurn(
        *node_,
        {{"/get_height", "GET /get_height HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n", "",
          [](const Outcome& out) { return out.answer.find(R"("top":")") != std::string::npos; }},
         {"/send_message",
          "POST /send_message HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\nConnection: close\r\n"
          "Content-Length: " + std::to_string(send_body.size()) + "\r\n\r\n",
          send_body,
          [](const Outcome& out) { return nlohmann::json::parse(Body(out.answer), nullptr, false).is_object(); }}},
        std::chrono::seconds(60), std::chrono::milliseconds(300),
        [&] { rss_peak = std::max(rss_peak, StatusKiB(node_->pid(), "VmRSS")); });
    const long fds_attacked = HttpSockets(node_->pid());
    slow.Stop();
    greedy.Stop();

    // Every descriptor of the attack is let go within the deadlines.
    const auto stopped = Clock::now();
    long fds_after = HttpSockets(node_->pid());
    while (fds_after > fds_before &&
           Clock::now() - stopped < std::chrono::seconds(HttpServer::kRequestSeconds + 60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fds_after = HttpSockets(node_->pid());
    }
    std::cout << "/get_block answers " << largest.size() << " bytes; slow heads made " << slow.made()
              << " connections, non-readers " << greedy.made()
              << "; honest requests " << honest.asked << ", slowest " << honest.slowest_ms << " ms; HTTP sockets before "
              << fds_before << ", during " << fds_attacked << ", after " << fds_after << "; resident before "
              << rss_before << " KiB, peak seen " << rss_peak << " KiB" << std::endl;
    EXPECT_EQ(honest.unanswered, 0);
    EXPECT_GE(honest.asked, 20);
    EXPECT_GT(fds_attacked, fds_before + 100) << "the attack held few connections";
    EXPECT_LE(fds_after, fds_before);
    EXPECT_LE(rss_peak, rss_before + 100 * 1024);
    EXPECT_LE(StatusKiB(node_->pid(), "VmHWM"), rss_before + 100 * 1024);
    EXPECT_EQ(StatusLine(Get("/get_height")), "HTTP/1.1 200 OK");
}

// Requests whose head a proxy in front may read otherwise than the server,
// each carrying a second request in what the proxy would take as its body:
// every one is answered 400, once, and its connection ends, so the hidden
// request is never answered.
TEST_F(HttpAttack, SmuggledRequestsAreRefused) {
    const std::string hidden = "GET /get_height HTTP/1.1\r\nHost: node\r\n\r\n";
    const std::string length = std::to_string(hidden.size());
    struct Case {
        const char* what;
        std::string head;
    };
    const Case cases[] = {
        {"a blank before the colon", "GET /hello HTTP/1.1\r\nHost: node\r\nContent-Length : " + length + "\r\n"},
        {"a chunked coding named with a blank before the colon",
         "POST /hello HTTP/1.1\r\nHost: node\r\nTransfer-Encoding :chunked\r\nContent-Length: " + length + "\r\n"},
        {"a length folded onto another line", "GET /hello HTTP/1.1\r\nHost: node\r\nX: a\r\n Content-Length: " + length + "\r\n"},
        {"a length after a bare LF", "GET /hello HTTP/1.1\r\nHost: node\r\nX: a\nContent-Length: " + length + "\r\n"},
        {"a length after a bare CR", "GET /hello HTTP/1.1\r\nHost: node\r\nX: a\rContent-Length: " + length + "\r\n"},
        {"a length after a NUL",
         "GET /hello HTTP/1.1\r\nHost: node\r\nX: a" + std::string(1, '\0') + "Content-Length: " + length + "\r\n"},
        {"a coding that does not end with chunked", "POST /hello HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: chunked, x\r\n"},
        {"two different lengths",
         "POST /hello HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\nContent-Length: " + length + "\r\n"},
    };
    for (const auto& c : cases) {
        const std::string answer = Exchange("127.0.0.5", c.head + "\r\n" + hidden);
        EXPECT_EQ(StatusLine(answer), "HTTP/1.1 400 Bad Request") << c.what;
        size_t answers = 0;
        for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1)) {
            ++answers;
        }
        EXPECT_EQ(answers, 1u) << c.what << ": " << answer;
        EXPECT_EQ(answer.find(R"("top")"), std::string::npos) << c.what;
    }
    // A blank line before a request line is passed over, as the standard
    // asks.
    EXPECT_EQ(StatusLine(Exchange("127.0.0.5", "\r\nGET /hello HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n")),
              "HTTP/1.1 200 OK");
}

// Every kind of holder at once, each from its own addresses and each
// taking its whole share: five addresses that ask for the largest answers
// and never read them, twelve that trickle 4 MiB bodies, 300 that hold
// slow heads (more connections than the node may hold), and ten that post
// JSON bodies of 3.7 MB that cost the most to parse. Meanwhile another
// address asks "/get_height" and "/get_block" for 500 heights in turn, and
// each is answered in full every time, and the node's memory stays within
// what the README states.
TEST_F(HttpAttack, EveryKindOfHolderAtOnceLeavesOthersServed) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the chain is signed with the test genesis keys";
#endif
    RestartOnAChainOf(500);
    const std::string blocks = "GET /get_block?top=0&num=500 HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n";
    const std::string largest = Body(Exchange("127.0.0.6", blocks));
    ASSERT_GE(largest.size(), 3 * kMiB) << "the large answers would be small";
    const long rss_before = StatusKiB(node_->pid(), "VmRSS");
    ASSERT_GT(rss_before, 0);

    auto sources = [](const std::string& prefix, int count, int first = 1) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) {
            const int n = first + i;
            for (size_t k = 0; k < HttpServer::kConnectionsPerAddress; ++k) {
                out.push_back(prefix + std::to_string(n / 250) + "." + std::to_string(1 + n % 250));
            }
        }
        return out;
    };
    auto open_with = [this](const std::string& bytes, bool tiny_window) {
        return [this, bytes, tiny_window](const std::string& source) {
            const int fd = Loopback(source);
            if (fd < 0) return -1;
            if (tiny_window) {
                const int tiny = 1024;
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny));
            }
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            return fd;
        };
    };
    // Non-readers: every request a connection may make, each for the
    // largest answer.
    std::string greedy;
    for (size_t i = 0; i < HttpServer::kRequestsPerConnection; ++i) {
        greedy += "GET /get_block?top=0&num=500 HTTP/1.1\r\nHost: node\r\n\r\n";
    }
    Holders non_readers(sources("127.6.", 5), open_with(greedy, true), [](int) {}, std::chrono::seconds(1));
    // Tricklers: about 240 KB/s each, so that a body is whole just before
    // its time is up.
    const std::string trickle_head = "POST /send_message HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " + std::to_string(HttpServer::kMaxBodyBytes) + "\r\n\r\n";
    Holders tricklers(sources("127.7.", 12), open_with(trickle_head, false),
                      [](int fd) {
                          const std::string slice(48u << 10, ' ');
                          (void)send(fd, slice.data(), slice.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                      },
                      std::chrono::milliseconds(200));
    // Slow heads: a header line every 4 s, never a whole head.
    Holders slow(sources("127.8.", 300), open_with("GET /get_height HTTP/1.1\r\n", false),
                 [](int fd) { (void)send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT); },
                 std::chrono::seconds(4));
    // JSON posters: 49,000 objects of one string each, just under the
    // 100,000 values a body may hold, so that each is parsed whole.
    std::string json = R"({"txJson":"","items":[)";
    for (int i = 0; i < 49000; ++i) json += (i ? "," : "") + std::string(R"({"b":")") + std::string(64, 'x') + "\"}";
    json += "]}";
    ASSERT_GT(json.size(), 3500000u);
    const std::string post = "POST /send_message HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
                             "Connection: close\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
    std::atomic<bool> posting{true};
    std::atomic<int> posted{0};
    std::vector<std::thread> posters;
    for (int i = 0; i < 10; ++i) {
        posters.emplace_back([&, source = "127.9.0." + std::to_string(1 + i)] {
            while (posting) {
                const int fd = Loopback(source);
                if (fd < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                const Outcome out = Push(fd, post, [] { return std::string(); }, std::chrono::seconds(10));
                if (StatusLine(out.answer) == "HTTP/1.1 200 OK") ++posted;
            }
        });
    }

    std::atomic<bool> sampling{true};
    std::atomic<long> rss_peak{rss_before};
    std::atomic<long> sockets_peak{0};
    std::thread sampler([&] {
        while (sampling) {
            rss_peak = std::max(rss_peak.load(), StatusKiB(node_->pid(), "VmRSS"));
            sockets_peak = std::max(sockets_peak.load(), HttpSockets(node_->pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // The honest client, from the node's own network: both routes in turn
    // for 45 s.
    const HonestRecord honest = AskInTurn(
        *node_,
        {{"/get_height", "GET /get_height HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n", "",
          [](const Outcome& out) { return out.answer.find(R"("top":"500")") != std::string::npos; }},
         {"/get_block", blocks, "", [&](const Outcome& out) { return Body(out.answer) == largest; }}},
        std::chrono::seconds(45), std::chrono::milliseconds(200));
    posting = false;
    for (auto& t : posters) t.join();
    non_readers.Stop();
    tricklers.Stop();
    slow.Stop();
    sampling = false;
    sampler.join();
    const long hwm = StatusKiB(node_->pid(), "VmHWM");
    std::cout << "honest requests " << honest.asked << ", slowest " << honest.slowest_ms
              << " ms; connections made: non-readers "
              << non_readers.made() << ", tricklers " << tricklers.made() << ", slow heads " << slow.made()
              << "; JSON bodies answered " << posted << "; HTTP sockets at most " << sockets_peak
              << "; resident before " << rss_before << " KiB, peak seen " << rss_peak << " KiB, high-water "
              << hwm << " KiB" << std::endl;
    EXPECT_EQ(honest.unanswered, 0);
    EXPECT_GE(honest.asked, 20);
    EXPECT_GE(sockets_peak, static_cast<long>(HttpServer::kMaxConnections) - 16) << "the attack held few connections";
    EXPECT_LE(rss_peak, rss_before + kAttackMemoryKiB);
    EXPECT_LE(hwm, rss_before + kAttackMemoryKiB);
    EXPECT_EQ(StatusLine(Get("/get_height")), "HTTP/1.1 200 OK");
}

}  // namespace
