/*
 * Reads the system clock and NTP servers, and turns microsecond counts into dates, day numbers and
 * text. An NTP request runs from getTimestamp through getNtpTimestamp and getNtpTimestampFrom to
 * ntp_get_time, and 0 means "no answer" at each step until getTimestamp falls back to the system
 * clock. Two process-wide replacements, one for the clock and one for the NTP source, are asked
 * first by getUTCTimestamp and getNtpTimestamp. The remaining methods are plain arithmetic and
 * formatting on the values passed in.
 */
#include "utils/clock/time_util.h"

#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>

#include "include/logging.h"
#include "utils/clock/ntp.h"
#include "utils/text/string_util.h"

namespace {
constexpr int kNtpPort = 123;
constexpr int kNtpTimeoutMs = 1000;
constexpr int kNtpTries = 3;

// A replaced clock or NTP source. The flag keeps the common path (nothing
// replaced) to one atomic load.
struct Replacement {
    std::atomic<bool> set{false};
    std::mutex mutex;
    std::shared_ptr<const std::function<uint64_t()>> fn;

    void Set(std::function<uint64_t()> f) {
        std::lock_guard<std::mutex> lock(mutex);
        // An empty function becomes a null pointer, not a pointer to an empty function, because
        // callers test only the pointer and calling an empty std::function throws.
        fn = f ? std::make_shared<const std::function<uint64_t()>>(std::move(f)) : nullptr;
        set = fn != nullptr;
    }
    std::shared_ptr<const std::function<uint64_t()>> Get() {
        if (!set.load(std::memory_order_acquire)) return nullptr;
        // The flag may still read true while another thread is restoring the real source, so the
        // result can be null even here. The returned shared_ptr keeps the function alive while the
        // caller runs it outside the lock.
        std::lock_guard<std::mutex> lock(mutex);
        return fn;
    }
};
Replacement test_clock;
Replacement test_ntp;
}  // namespace

void TimeUtil::SetClockForTest(std::function<uint64_t()> clock) { test_clock.Set(std::move(clock)); }
void TimeUtil::SetNtpSourceForTest(std::function<uint64_t()> source) { test_ntp.Set(std::move(source)); }

const std::vector<std::string>& TimeUtil::NtpServers() {
    static const std::vector<std::string> servers = {
        "ntp1.aliyun.com",         "ntp2.aliyun.com",         "ntp3.aliyun.com",         "ntp4.aliyun.com",
        "ntp5.aliyun.com",         "ntp6.aliyun.com",         "ntp7.aliyun.com",         "time1.cloud.tencent.com",
        "time2.cloud.tencent.com", "time3.cloud.tencent.com", "time4.cloud.tencent.com", "time5.cloud.tencent.com",
    };
    return servers;
}

uint64_t TimeUtil::getUTCTimestamp() {
    if (auto clock = test_clock.Get()) return (*clock)();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t TimeUtil::getNtpTimestampFrom(const std::vector<std::string>& servers, int port, int timeout_ms, int tries) {
    if (servers.empty()) return 0;
    for (int i = 0; i < tries; ++i) {
        // Drawn with replacement, so the same server may be asked more than once within the tries.
        // The name is copied because trimming must not alter the caller's list.
        std::string host = servers[static_cast<size_t>(rand()) % servers.size()];
        StringUtil::Trim(host, true, true);
        uint64_t value = 0;
        // ntp_get_time delivers 100-nanosecond units; ten of them make a microsecond, so
        // 16897248000000000 becomes 1689724800000000.
        if (ntp_get_time(host.c_str(), port, timeout_ms, &value) == 0) return value / 10;
    }
    return 0;
}

uint64_t TimeUtil::getNtpTimestamp(bool /*set*/) {
    if (auto source = test_ntp.Get()) return (*source)();
    return getNtpTimestampFrom(NtpServers(), kNtpPort, kNtpTimeoutMs, kNtpTries);
}

uint64_t TimeUtil::getTimestamp() {
    uint64_t t = getNtpTimestamp(false);
    return t != 0 ? t : getUTCTimestamp();
}

uint64_t TimeUtil::getNtpTimestampConf() {
    std::ifstream in("./ntp_server.conf");
    if (!in.is_open()) {
        std::cout << "unable to open ntp_server.conf" << std::endl;
        return 0;
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // An empty file gives an empty list, for which getNtpTimestampFrom returns 0 without any
    // request.
    return getNtpTimestampFrom(lines, kNtpPort, kNtpTimeoutMs, kNtpTries);
}

bool TimeUtil::setLocalTime(uint64_t time_us) {
    struct timeval tv;
    // settimeofday wants whole seconds and the remainder apart: 1500000 becomes 1 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(time_us / 1000000ULL);
    tv.tv_usec = static_cast<suseconds_t>(time_us % 1000000ULL);
    std::cout << "sec:" << tv.tv_sec << std::endl;
    std::cout << "usec:" << tv.tv_usec << std::endl;
    return settimeofday(&tv, nullptr) == 0;
}

void TimeUtil::testNtpDelay() {
    for (const auto& host : NtpServers()) {
        uint64_t value = 0;
        // Calls the client directly, so a source set by SetNtpSourceForTest has no effect here.
        // Successful exchanges are printed by the callee.
        int ret = ntp_get_time_test(host.c_str(), kNtpPort, kNtpTimeoutMs, &value);
        if (ret != 0) ERRORLOG("{} return error code :{}", host, ret);
    }
}

std::string TimeUtil::formatTimestamp(uint64_t time_us) {
    time_t sec = static_cast<time_t>(time_us / 1000000ULL);
    struct tm tm {};
    localtime_r(&sec, &tm);
    char buf[128] = {};
    strftime(buf, sizeof(buf), "%F %T", &tm);
    return buf;
}

std::string TimeUtil::formatUTCTimestamp(uint64_t time_us) {
    time_t sec = static_cast<time_t>(time_us / 1000000ULL);
    struct tm tm {};
    gmtime_r(&sec, &tm);
    char buf[128] = {};
    strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

// Takes microseconds but returns seconds: 1689728400000000 (01:00 UTC on 2023-07-19) gives
// 1689724800.
int64_t TimeUtil::getMorningTime(int64_t time_us) {
    time_t sec = static_cast<time_t>(time_us / 1000000);
    struct tm tm {};
    gmtime_r(&sec, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // timegm: the day starts at UTC midnight whatever the process time zone.
    return static_cast<int64_t>(timegm(&tm));
}

// Whole days are counted by integer division: 1689811200000000 is 86400 s after the start and
// gives 1, while one microsecond less still gives 0.
uint64_t TimeUtil::getPeriod(uint64_t time_us) { return (time_us / 1000000ULL - 1689724800ULL) / 86400ULL; }

std::string TimeUtil::GetDate(int days) {
    // Signed arithmetic, so that a negative `days` moves the date forward.
    int64_t sec = static_cast<int64_t>(getNtpTimestamp(false) / 1000000ULL) - static_cast<int64_t>(days) * 86400;
    time_t t = static_cast<time_t>(sec);
    struct tm tm {};
    gmtime_r(&t, &tm);
    return std::to_string(tm.tm_year + 1900) + "." + std::to_string(tm.tm_mon + 1) + "." + std::to_string(tm.tm_mday);
}
