// A small SNTP client over UDP. Times are "time values": 100-nanosecond
// units since 1970-01-01 UTC.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {

struct ntp_timeval_t {
    int64_t tv_sec;
    int64_t tv_usec;
};

// Wire timestamp: seconds since 1900 and a 1/2^32 s fraction (host order).
struct ntp_timestamp_t {
    uint32_t seconds;
    uint32_t fraction;
};

// Broken-down local time packed into 8 bytes.
struct ntp_tmctxt_t {
    uint16_t year;
    uint16_t month : 6;
    uint16_t day : 6;
    uint16_t week : 4;  // 0 = Sunday
    uint32_t hour : 6;
    uint32_t minute : 6;
    uint32_t second : 6;
    uint32_t msec : 14;
};

// One query: T1 client send, T2 server receive, T3 server transmit, T4
// client receive.
struct ntp_exchange_t {
    uint64_t t1;
    uint64_t t2;
    uint64_t t3;
    uint64_t t4;
};

// Corrected time of host (name or dotted IPv4) in *result. 0 on success;
// -1 bad argument (a time-out of 0 or less included) / no address / socket
// failure / answer short or failing its checks; a positive errno for send or
// receive failures (time-out included); -3 no IPv4 address; a negative
// resolver code.
int ntp_get_time(const char* host, int port, int timeout_ms, uint64_t* result);
// As ntp_get_time, and prints the exchange on success.
int ntp_get_time_test(const char* host, int port, int timeout_ms, uint64_t* result);

uint64_t ntp_gettimevalue(void);
void ntp_gettimeofday(ntp_timeval_t* tv);
bool ntp_tmctxt_bv(uint64_t value, ntp_tmctxt_t* ctx);
bool ntp_tmctxt_tv(const ntp_timeval_t* tv, ntp_tmctxt_t* ctx);
bool ntp_tmctxt_ts(const ntp_timestamp_t* ts, ntp_tmctxt_t* ctx);
uint64_t ntp_time_value(const ntp_tmctxt_t* ctx);

// True when text starts with four dot-separated decimal numbers below 256,
// followed by its end or a dot; *addr (optional) gets the address in host
// order, or all ones when the test fails.
bool ntp_check_ipv4(const char* text, uint32_t* addr);
// One request to a dotted IPv4 address and one checked answer.
int ntp_query_server(const char* addr, int port, int timeout_ms, ntp_exchange_t* xchg);
}

// Appends the addresses of host in the given family; 0 when at least one.
int ntp_resolve_host(const char* host, int family, std::vector<std::string>* addrs);
