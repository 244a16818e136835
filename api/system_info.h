// "/system_info": a one-page picture of the machine the node runs on, read
// from the kernel's information files: memory and disk type, processor load
// and model, the rate of the interface "eth0", the operating system, a check
// of the system clock and the process list. No shell and no child process.
// Every file path and the sampling wait are fields of SystemInfoSources, so
// the probes can be pointed at prepared files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/http_message.h"

struct SystemInfoSources {
    std::string meminfo = "/proc/meminfo";
    std::string rotational = "/sys/block/sda/queue/rotational";
    std::string cpuinfo = "/proc/cpuinfo";
    std::string stat = "/proc/stat";
    std::string netdev = "/proc/net/dev";
    std::string sys_class_net = "/sys/class/net/";
    std::string os_release = "/etc/os-release";
    std::string proc = "/proc";
    // Between the two samples of the processor load and of the byte counts.
    std::chrono::milliseconds wait{1000};
};

// The route: the six sections of SystemInfoText with the real sources.
void get_all_system_info(const HttpRequest& req, HttpResponse& res);
// The six sections, each followed by a line break.
std::string SystemInfoText(const SystemInfoSources& sources = {});

// Line-break characters in the file, -1 when it cannot be opened.
int getFileLine(const std::string& meminfo = SystemInfoSources{}.meminfo);
// The memory lines (at most `lines` counted lines of the file) and the
// "Memory usage:" line; "-1 meminfo fopen error" when the file does not open.
void get_mem_occupy(int lines, std::string& out, const std::string& meminfo = SystemInfoSources{}.meminfo);
// Appends "Disk type:\tHDD" or "\tSSD", or "-1 Disk rotational open error".
void getDisktype(std::string& out, const std::string& rotational = SystemInfoSources{}.rotational);

struct CPUStat {
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
};
// The CPU section.
std::string api_get_cpu_info(const SystemInfoSources& sources = {});
// One record per "cpu" line of the file, in file order (the all-processor
// line first).
std::vector<CPUStat> ReadCpuStats(const std::string& stat = SystemInfoSources{}.stat);
// Busy share in percent between two samples of one processor; 0 when the
// counters did not move.
double CalcCpuUsage(const CPUStat& before, const CPUStat& after);
// The mean of CalcCpuUsage over the processor lines (all but the first) of
// the first sample that the second sample also holds; 0 without any.
double CpuLoad(const std::vector<CPUStat>& before, const std::vector<CPUStat>& after);
std::string FormatFixed(double number, int digits);

// The network section, always for "eth0".
std::string get_net_rate(const SystemInfoSources& sources = {});
// Received and transmitted bytes of the first line of the file that
// contains the name; 0 and 0 when there is none.
std::pair<uint64_t, uint64_t> ReadNetDevBytes(const std::string& name,
                                              const std::string& netdev = SystemInfoSources{}.netdev);
// "12.34 Mbps"
std::string FormatMbps(double rate);
// "aa:bb:cc:dd:ee:ff", or empty text.
std::string GetMacAddress(const std::string& name);
// The first line of the interface's modalias file, or empty text.
std::string GetNicModelInfo(const std::string& name,
                            const std::string& sys_class_net = SystemInfoSources{}.sys_class_net);

// The OS section.
std::string api_get_system_info(const SystemInfoSources& sources = {});
// Kernel name, release and version, then the os-release file as it stands.
std::string GetOsVersion(const std::string& os_release = SystemInfoSources{}.os_release);

// The clock check section.
std::string api_time();
// "normal", or the step between two readings with "slow" or "fast" when it
// is more than one millisecond.
std::string ClockCheckText(uint64_t t1, uint64_t t2);

// The process section: "UID PID PPID CMD" and one line per process in
// ascending pid, each line followed by an empty line; "-1" when the process
// directory cannot be read.
std::string get_process_info(const std::string& proc = SystemInfoSources{}.proc);
