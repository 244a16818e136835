/*
 * Asks an NTP server for the time over UDP and corrects the local clock reading by the measured
 * offset, without setting the system clock. A host name is resolved to IPv4 addresses, which are
 * queried in turn until one gives a valid answer; the four times of that exchange yield the
 * result. Times are handled as 64-bit counts of 100 ns since 1970, with helpers that convert to
 * and from timevals, NTP timestamps and calendar fields. Failures come back as non-zero codes,
 * either negative or an errno value.
 */
#include "utils/clock/ntp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr uint32_t kNtpUnixOffset = 2208988800U;  // seconds from 1900 to 1970
constexpr size_t kPacketSize = 48;

uint64_t TimevalToValue(int64_t sec, int64_t usec) {
    // 1 s and 500000 us become 15000000.
    return static_cast<uint64_t>(sec) * 10000000ULL + static_cast<uint64_t>(usec) * 10ULL;
}

ntp_timestamp_t TimevalToTimestamp(const ntp_timeval_t& tv) {
    ntp_timestamp_t ts;
    ts.seconds = static_cast<uint32_t>(tv.tv_sec + kNtpUnixOffset);
    // The fraction counts in units of 1/2^32 second, so 500000 us become 2147483648.
    ts.fraction = static_cast<uint32_t>(static_cast<double>(tv.tv_usec) / 1000.0 * 4294967.296);
    return ts;
}

uint64_t TimestampToValue(const ntp_timestamp_t& ts) {
    // Covers the all-zero timestamp and anything else before 1970, where the subtraction below
    // would wrap.
    if (ts.seconds < kNtpUnixOffset) return 0;
    // Truncates, as the way out does, so a round trip can lose a microsecond: 1 us becomes
    // fraction 4294, which reads back as 0.
    auto usec = static_cast<uint64_t>(static_cast<double>(ts.fraction) / 4294967.296 * 1000.0);
    return static_cast<uint64_t>(ts.seconds - kNtpUnixOffset) * 10000000ULL + usec * 10ULL;
}

void PutTimestamp(unsigned char* p, const ntp_timestamp_t& ts) {
    // NTP fields travel in network byte order; memcpy avoids any alignment demand on the packet
    // buffer.
    uint32_t s = htonl(ts.seconds), f = htonl(ts.fraction);
    memcpy(p, &s, 4);
    memcpy(p + 4, &f, 4);
}

ntp_timestamp_t GetTimestamp(const unsigned char* p) {
    uint32_t s, f;
    memcpy(&s, p, 4);
    memcpy(&f, p + 4, 4);
    return ntp_timestamp_t{ntohl(s), ntohl(f)};
}

// Closes the socket on every return path. A "return errno" takes its value before the destructor
// runs, so close cannot alter it.
class SocketGuard {
public:
    explicit SocketGuard(int fd) : fd_(fd) {}
    ~SocketGuard() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

int GetTime(const char* host, int port, int timeout_ms, uint64_t* result, ntp_exchange_t* used,
            std::string* used_addr) {
    // A negative time-out would leave the socket without one, and a silent
    // server would then hold the caller for good.
    if (host == nullptr || result == nullptr || timeout_ms <= 0) return -1;
    std::vector<std::string> addrs;
    if (ntp_check_ipv4(host, nullptr)) {
        addrs.emplace_back(host);
    } else {
        int ret = ntp_resolve_host(host, AF_INET, &addrs);
        if (ret != 0) return ret;
    }
    if (addrs.empty()) return -1;
    // Holds the code of the latest attempt: the first success ends the loop, and if every address
    // fails the caller gets the last error. The time-out applies to each address anew, so several
    // silent servers add up.
    int ret = -1;
    for (const auto& addr : addrs) {
        ntp_exchange_t x{};
        ret = ntp_query_server(addr.c_str(), port, timeout_ms, &x);
        if (ret != 0) continue;
        // Averaging both directions cancels the travel time if it is equal each way. With t1 = 0,
        // t2 = 60, t3 = 70 and t4 = 30 the offset is (60 + 40) / 2 = 50 and the result 80. The
        // casts to signed matter because either difference may be negative.
        int64_t offset = (static_cast<int64_t>(x.t2 - x.t1) + static_cast<int64_t>(x.t3 - x.t4)) / 2;
        *result = static_cast<uint64_t>(static_cast<int64_t>(x.t4) + offset);
        if (used) *used = x;
        if (used_addr) *used_addr = addr;
        break;
    }
    return ret;
}

void PrintValue(const char* label, uint64_t value) {
    ntp_tmctxt_t c{};
    ntp_tmctxt_bv(value, &c);
    printf("\t%s : %04d-%02d-%02d_%02d-%02d-%02d.%03d\n", label, c.year, c.month, c.day, c.hour, c.minute, c.second,
           c.msec);
}

}  // namespace

extern "C" {

uint64_t ntp_gettimevalue(void) {
    ntp_timeval_t tv;
    ntp_gettimeofday(&tv);
    return TimevalToValue(tv.tv_sec, tv.tv_usec);
}

void ntp_gettimeofday(ntp_timeval_t* tv) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_usec;
}

bool ntp_tmctxt_bv(uint64_t value, ntp_tmctxt_t* ctx) {
    // Splits the value into whole seconds and a rest, and fills the fields in local time. 15000000
    // gives second 1 and msec 500; anything finer than a millisecond is dropped.
    time_t sec = static_cast<time_t>(value / 10000000ULL);
    struct tm tm {};
    localtime_r(&sec, &tm);
    ctx->year = static_cast<uint16_t>(tm.tm_year + 1900);
    ctx->month = tm.tm_mon + 1;
    ctx->day = tm.tm_mday;
    ctx->week = tm.tm_wday;
    ctx->hour = tm.tm_hour;
    ctx->minute = tm.tm_min;
    ctx->second = tm.tm_sec;
    ctx->msec = (value % 10000000ULL) / 10000ULL;
    return true;
}

bool ntp_tmctxt_tv(const ntp_timeval_t* tv, ntp_tmctxt_t* ctx) {
    return ntp_tmctxt_bv(TimevalToValue(tv->tv_sec, tv->tv_usec), ctx);
}

bool ntp_tmctxt_ts(const ntp_timestamp_t* ts, ntp_tmctxt_t* ctx) { return ntp_tmctxt_bv(TimestampToValue(*ts), ctx); }

uint64_t ntp_time_value(const ntp_tmctxt_t* ctx) {
    // The fields are read as local time, week is ignored, and a date that mktime cannot represent
    // gives 0.
    struct tm tm {};
    tm.tm_year = ctx->year - 1900;
    tm.tm_mon = ctx->month - 1;
    tm.tm_mday = ctx->day;
    tm.tm_hour = ctx->hour;
    tm.tm_min = ctx->minute;
    tm.tm_sec = ctx->second;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) return 0;
    return TimevalToValue(t, static_cast<int64_t>(ctx->msec) * 1000);
}

bool ntp_check_ipv4(const char* text, uint32_t* addr) {
    if (addr) *addr = 0xFFFFFFFFU;
    if (text == nullptr) return false;
    uint32_t value = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (*p < '0' || *p > '9') return false;
        unsigned n = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + static_cast<unsigned>(*p - '0');
            // Checked after each digit, so a long run of digits cannot overflow n.
            if (n > 255) return false;
            ++p;
        }
        value = (value << 8) | n;
        if (part < 3) {
            if (*p != '.') return false;
            ++p;
        }
    }
    if (*p != '\0' && *p != '.') return false;
    if (addr) *addr = value;
    return true;
}

// The exchange is filled in as the steps proceed, so its contents are complete only when 0 is
// returned.
int ntp_query_server(const char* addr, int port, int timeout_ms, ntp_exchange_t* xchg) {
    if (addr == nullptr || xchg == nullptr || timeout_ms <= 0) return -1;
    SocketGuard sock(socket(AF_INET, SOCK_DGRAM, 0));
    if (sock.get() < 0) return -1;
    struct timeval tv;
    // 1500 ms becomes 1 s and 500000 us. When the wait runs out, recv fails and its errno is
    // returned.
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr, &dest.sin_addr) != 1) return -1;
    // A connected socket only receives datagrams from the server asked.
    if (connect(sock.get(), reinterpret_cast<sockaddr*>(&dest), sizeof(dest)) != 0) return errno;

    unsigned char packet[kPacketSize] = {};
    packet[0] = 0x1B;  // leap 0, version 3, mode 3 (client)
    packet[1] = 0;
    packet[2] = 4;
    packet[3] = 0xFA;
    const unsigned char one[4] = {0x00, 0x01, 0x00, 0x00};
    memcpy(packet + 4, one, 4);
    memcpy(packet + 8, one, 4);
    ntp_timeval_t now;
    ntp_gettimeofday(&now);
    // The local value comes straight from the clock, free of the rounding of the packet form.
    xchg->t1 = TimevalToValue(now.tv_sec, now.tv_usec);
    const ntp_timestamp_t t1 = TimevalToTimestamp(now);
    PutTimestamp(packet + 24, t1);
    // The transmit time comes back as the answer's originate time, which
    // ties the answer to this request.
    PutTimestamp(packet + 40, t1);
    // Keeps the exact bytes sent, because the same buffer receives the answer.
    unsigned char sent_transmit[8];
    memcpy(sent_transmit, packet + 40, 8);

    if (send(sock.get(), packet, kPacketSize, 0) < 0) return errno;

    memset(packet, 0, sizeof(packet));
    ssize_t n = recv(sock.get(), packet, kPacketSize, 0);
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < kPacketSize) return -1;
    // Taken before the answer is checked, so that this work does not count as travel time.
    xchg->t4 = ntp_gettimevalue();

    const int mode = packet[0] & 0x07;
    const int stratum = packet[1];
    // Mode 4 marks a server's answer. Stratum 0 carries a refusal message instead of a time, and
    // 16 means the server is not synchronised.
    if (mode != 4 || stratum < 1 || stratum > 15) return -1;
    // Bytes 24 to 31 hold the originate time, which a server copies from the request; a late
    // answer to another request differs here.
    if (memcmp(packet + 24, sent_transmit, 8) != 0) return -1;

    xchg->t2 = TimestampToValue(GetTimestamp(packet + 32));
    xchg->t3 = TimestampToValue(GetTimestamp(packet + 40));
    return 0;
}

int ntp_get_time(const char* host, int port, int timeout_ms, uint64_t* result) {
    return GetTime(host, port, timeout_ms, result, nullptr, nullptr);
}

int ntp_get_time_test(const char* host, int port, int timeout_ms, uint64_t* result) {
    ntp_exchange_t x{};
    std::string addr;
    int ret = GetTime(host, port, timeout_ms, result, &x, &addr);
    if (ret != 0) return ret;
    printf("%s\n", std::string(40, '=').c_str());
    printf("\n  %s -> %s\n\n", host, addr.c_str());
    PrintValue("time1", x.t1);
    PrintValue("time2", x.t2);
    PrintValue("time3", x.t3);
    PrintValue("time4", x.t4);
    PrintValue("timev", *result);
    PrintValue("timec", ntp_gettimevalue());
    // Round trip less the time spent in the server, in ms after dividing by 10000: with the four
    // times at 0, 60, 70 and 30 ms it is 30 - 10 = 20 ms.
    long long delay = (static_cast<long long>(x.t4 - x.t1) - static_cast<long long>(x.t3 - x.t2)) / 10000;
    printf("\tdelay : %lldms\n", delay);
    return 0;
}

}  // extern "C"

int ntp_resolve_host(const char* host, int family, std::vector<std::string>* addrs) {
    if (host == nullptr || addrs == nullptr) return -1;
    addrinfo hints{};
    hints.ai_family = family;
    // Without a socket type, getaddrinfo would list the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int ret = getaddrinfo(host, nullptr, &hints, &res);
    if (ret != 0) return ret;
    // Results are appended, so success is judged by growth and not by the list being non-empty.
    size_t before = addrs->size();
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != family) continue;
        char text[INET6_ADDRSTRLEN] = {};
        // Any family other than AF_INET is read as IPv6.
        const void* src = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        if (inet_ntop(family, src, text, sizeof(text))) addrs->emplace_back(text);
    }
    freeaddrinfo(res);
    return addrs->size() > before ? 0 : -3;
}
