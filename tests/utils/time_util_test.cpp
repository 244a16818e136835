/*
 * Checks day counting, time formatting, IPv4 parsing, conversion between ticks and calendar
 * fields, and the SNTP client with its server list. Tests that need an answer start a
 * FakeNtpServer on loopback, which handles one request on its own thread, correctly or with one
 * chosen defect. The server is built first because the query needs its port, and its destructor
 * waits for the thread. Time zone and working directory belong to the whole process, so tests that
 * depend on them set them first.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "utils/clock/ntp.h"
#include "utils/clock/time_util.h"

using Clock = std::chrono::steady_clock;

TEST(TimeUtil, PeriodsCountUtcDaysFromGenesis) {
    TimeUtil t;
    // Times are in microseconds. The first two values are the first and last microsecond of day 0,
    // and the third is exactly 86400 seconds after the first.
    EXPECT_EQ(t.getPeriod(1689724800000000ULL), 0u);
    EXPECT_EQ(t.getPeriod(1689811199999999ULL), 0u);
    EXPECT_EQ(t.getPeriod(1689811200000000ULL), 1u);
    EXPECT_GT(t.getPeriod(1689724799000000ULL), 1000000000ULL);  // earlier times wrap
    // Takes microseconds but returns the start of the UTC day in seconds.
    EXPECT_EQ(t.getMorningTime(1689811199999999LL), 1689724800LL);
    EXPECT_EQ(t.formatUTCTimestamp(1689724800000000ULL), "2023/07/19 00:00:00");
    // formatTimestamp uses local time, so the zone is fixed to make the expected text the same on
    // every machine; tzset makes the C library read the new value.
    setenv("TZ", "Universal", 1);
    tzset();
    EXPECT_EQ(t.formatTimestamp(1689724800000000ULL), "2023-07-19 00:00:00");
    uint64_t now = t.getUTCTimestamp();
    EXPECT_GT(now, 1689724800000000ULL);
}

TEST(Ntp, Ipv4TextTest) {
    struct Case { const char* text; bool ok; uint32_t addr; } cases[] = {
        {"127.0.0.1", true, 0x7F000001}, {"1.2.3.4.anything", true, 0x01020304}, {"255.255.255.255", true, 0xFFFFFFFF},
        {"1.2.3.256", false, 0xFFFFFFFF}, {"1.2.3", false, 0xFFFFFFFF}, {"1.2.3.4x", false, 0xFFFFFFFF},
        {"pool.example", false, 0xFFFFFFFF}, {"", false, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        uint32_t addr = 0;
        EXPECT_EQ(ntp_check_ipv4(c.text, &addr), c.ok) << c.text;
        EXPECT_EQ(addr, c.addr) << c.text;
    }
    EXPECT_FALSE(ntp_check_ipv4(nullptr, nullptr));
}

TEST(Ntp, TimeContextRoundTrip) {
    setenv("TZ", "Universal", 1);
    tzset();
    // 2023-07-19 12:34:56.789 UTC, a Wednesday.
    uint64_t value = (1689724800ULL + 12 * 3600 + 34 * 60 + 56) * 10000000ULL + 789 * 10000ULL;
    // The value counts ticks of 100 ns, 10000000 to a second, so 789 ms adds 7890000 of them.
    ntp_tmctxt_t c{};
    ASSERT_TRUE(ntp_tmctxt_bv(value, &c));
    EXPECT_EQ(sizeof(c), 8u);
    EXPECT_EQ(c.year, 2023);
    EXPECT_EQ(c.month, 7u);
    EXPECT_EQ(c.day, 19u);
    // Weekdays count from Sunday as 0, which makes Wednesday 3.
    EXPECT_EQ(c.week, 3u);
    EXPECT_EQ(c.hour, 12u);
    EXPECT_EQ(c.minute, 34u);
    EXPECT_EQ(c.second, 56u);
    EXPECT_EQ(c.msec, 789u);
    EXPECT_EQ(ntp_time_value(&c), value);
}

namespace {
// kGood and kLong must be accepted. The middle values are answers to refuse at once, and the last
// two leave the client waiting until its time-out.
enum class Reply { kGood, kShort, kLong, kClientMode, kStratum0, kWrongOriginate, kSilent, kOtherSocket };

// A one-shot SNTP server on an ephemeral loopback port whose clock runs
// `ahead_s` seconds ahead of ours.
class FakeNtpServer {
public:
    FakeNtpServer(Reply reply, int ahead_s) : reply_(reply), ahead_s_(ahead_s) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port; getsockname then reads back which one it chose.
        a.sin_port = 0;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The receive limit of five seconds lets the thread end, and the destructor return, even
        // if no request ever comes.
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // Started last, because Serve uses the socket and the fields set above. The socket is
        // already bound, so a request sent before the thread runs waits in its queue.
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeNtpServer() {
        // The thread must finish before its socket is closed.
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    static void PutNow(unsigned char* p, int ahead_s) {
        timeval tv;
        gettimeofday(&tv, nullptr);
        // NTP seconds count from 1900, which is 2208988800 seconds before the Unix epoch.
        uint32_t s = htonl(static_cast<uint32_t>(tv.tv_sec + ahead_s + 2208988800LL));
        // The fraction is in units of 1/2^32 second: 500000 microseconds become 2147483648.
        uint32_t f = htonl(static_cast<uint32_t>(tv.tv_usec / 1e6 * 4294967296.0));
        memcpy(p, &s, 4);
        memcpy(p + 4, &f, 4);
    }

    void Serve() {
        unsigned char req[64];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd_, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n != 48 || reply_ == Reply::kSilent) return;
        unsigned char ans[60] = {};
        // The low three bits are the mode: 3 is a client, 4 a server.
        ans[0] = reply_ == Reply::kClientMode ? 0x23 : 0x24;
        ans[1] = reply_ == Reply::kStratum0 ? 0 : 2;
        // A server returns the client's transmit time, bytes 40 to 47 of the request, as the
        // originate time in bytes 24 to 31. The client can match answer and request by it, and
        // kWrongOriginate spoils its last byte.
        memcpy(ans + 24, req + 40, 8);
        if (reply_ == Reply::kWrongOriginate) ans[31] ^= 0x55;
        PutNow(ans + 32, ahead_s_);
        PutNow(ans + 40, ahead_s_);
        // 47 is one byte less than a full packet; 60 adds 12 bytes behind a complete one.
        size_t size = reply_ == Reply::kShort ? 47 : reply_ == Reply::kLong ? 60 : 48;
        int out = fd_;
        int other = -1;
        // The new socket gets a port of its own, so a correct answer arrives from a source the
        // client did not ask.
        if (reply_ == Reply::kOtherSocket) out = other = socket(AF_INET, SOCK_DGRAM, 0);
        sendto(out, ans, size, 0, reinterpret_cast<sockaddr*>(&from), len);
        if (other >= 0) close(other);
    }

    Reply reply_;
    int ahead_s_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};
}  // namespace

TEST(Ntp, ServerTwoSecondsAheadGivesTimeTwoSecondsAhead) {
    for (Reply r : {Reply::kGood, Reply::kLong}) {
        FakeNtpServer server(r, 2);
        TimeUtil t;
        // The server reads its clock between these two readings, however
        // long a busy machine makes the exchange take.
        const auto before = static_cast<int64_t>(t.getUTCTimestamp());
        // The space and carriage return around the address must be trimmed away for the query to
        // succeed.
        const auto ntp = static_cast<int64_t>(t.getNtpTimestampFrom({" 127.0.0.1\r"}, server.port(), 30000, 1));
        const auto after = static_cast<int64_t>(t.getUTCTimestamp());
        // The limits are in microseconds: two seconds ahead, with half a second of slack on either
        // side.
        EXPECT_GE(ntp, before + 1500000) << static_cast<int>(r);
        EXPECT_LE(ntp, after + 2500000) << static_cast<int>(r);
    }
}

TEST(Ntp, BadAnswersAreRefused) {
    for (Reply r : {Reply::kShort, Reply::kClientMode, Reply::kStratum0, Reply::kWrongOriginate}) {
        FakeNtpServer server(r, 2);
        // An odd starting value shows that a refused answer leaves the result untouched.
        uint64_t result = 12345;
        EXPECT_EQ(ntp_get_time("127.0.0.1", server.port(), 30000, &result), -1) << static_cast<int>(r);
        EXPECT_EQ(result, 12345u);
    }
}

TEST(Ntp, SilentOrForeignAnswerTimesOutInAboutASecond) {
    for (Reply r : {Reply::kSilent, Reply::kOtherSocket}) {
        FakeNtpServer server(r, 2);
        // A steady clock keeps the measured wait independent of changes to the system time.
        auto start = Clock::now();
        uint64_t result = 0;
        int ret = ntp_get_time("127.0.0.1", server.port(), 1000, &result);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_GT(ret, 0) << static_cast<int>(r);  // the system error number of the time-out
        // How much later than its second it ends depends on how busy the
        // machine is.
        EXPECT_GE(ms, 900);
    }
    TimeUtil t;
    EXPECT_EQ(t.getNtpTimestampFrom({}, 123), 0u);
}

TEST(Ntp, BadArguments) {
    uint64_t result = 0;
    EXPECT_EQ(ntp_get_time(nullptr, 123, 1000, &result), -1);
    EXPECT_EQ(ntp_get_time("127.0.0.1", 123, 0, &result), -1);
    EXPECT_EQ(ntp_get_time("127.0.0.1", 123, -1000, &result), -1);  // no socket without a time-out
    EXPECT_EQ(ntp_get_time("127.0.0.1", 123, 1000, nullptr), -1);
    ntp_exchange_t x{};
    EXPECT_EQ(ntp_query_server("not-an-address", 123, 1000, &x), -1);
    EXPECT_EQ(ntp_query_server("127.0.0.1", 123, -1, &x), -1);
}

TEST(TimeUtil, MissingServerFileGivesZero) {
    // mkdtemp writes the final name over the X letters, so this must be a writable array.
    char dir[] = ZAV_BINARY_DIR "/ntpconfXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    // The server file is opened by a relative name, so a fresh directory guarantees that it is
    // missing.
    ASSERT_EQ(chdir(dir), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(TimeUtil().getNtpTimestampConf(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unable to open ntp_server.conf\n");
    // A file without lines makes no query.
    { FILE* f = fopen("ntp_server.conf", "w"); fclose(f); }
    EXPECT_EQ(TimeUtil().getNtpTimestampConf(), 0u);
    unlink("ntp_server.conf");
    // Go back before removing the directory, so that later tests do not run in one that is gone.
    ASSERT_EQ(chdir(old), 0);
    rmdir(dir);
}
