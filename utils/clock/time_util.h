// utils/clock/: the node's clock (time_util) and the SNTP client it asks
// (ntp).
//
// TimeUtil: the node's clock. Every time of the node is microseconds since
// 1970-01-01 UTC from the system clock; NTP time is only read and compared,
// never written to the system clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TimeUtil {
public:
    // System clock in microseconds.
    uint64_t getUTCTimestamp();
    // NTP time in microseconds from the built-in public server list, 0 when
    // no server answered. The system clock is never set from the network:
    // the flag is accepted for callers and ignored.
    uint64_t getNtpTimestamp(bool set = false);
    // NTP time from up to `tries` servers picked at random from `servers`,
    // on the given UDP port; 0 when none answered.
    uint64_t getNtpTimestampFrom(const std::vector<std::string>& servers, int port, int timeout_ms = 1000,
                                 int tries = 3);
    // NTP time, or the system clock when no server answered.
    uint64_t getTimestamp();
    // As getNtpTimestamp, with the servers listed in "./ntp_server.conf".
    uint64_t getNtpTimestampConf();
    // Sets the system clock (requires the right to do so).
    bool setLocalTime(uint64_t time_us);
    // Queries every built-in server and logs the failures.
    void testNtpDelay();

    // "%F %T" in local time (the process runs in UTC).
    std::string formatTimestamp(uint64_t time_us);
    // "%Y/%m/%d %H:%M:%S" in UTC.
    std::string formatUTCTimestamp(uint64_t time_us);
    // Start of the UTC day of time_us, in seconds.
    int64_t getMorningTime(int64_t time_us);
    // Day number since 2023-07-19 00:00:00 UTC (wraps for earlier times).
    uint64_t getPeriod(uint64_t time_us);
    // UTC date of NTP time minus `days` days, as "Y.M.D" without leading zeros.
    std::string GetDate(int days);

    static const std::vector<std::string>& NtpServers();

    // Test seams, process-wide; an empty function restores the real one.
    // SetClockForTest replaces the system clock of getUTCTimestamp;
    // SetNtpSourceForTest replaces the exchange with the built-in servers
    // behind getNtpTimestamp (for example by getNtpTimestampFrom with the
    // test's own server list), so that no test reaches a public server.
    static void SetClockForTest(std::function<uint64_t()> clock);
    static void SetNtpSourceForTest(std::function<uint64_t()> source);
};
