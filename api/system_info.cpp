/*
 * Builds a plain-text report on the machine by reading kernel files and making a few system calls.
 * SystemInfoText runs the probes one after another and joins their texts; a source that cannot be
 * opened leaves an error text, zeros or a gap in its section, and the report goes on. Processor
 * load and network rate are differences between two readings, and each sleeps for sources.wait in
 * between, so a request takes at least two waits, 2 s by default. The probes share no changing
 * state, only the paths and the wait in SystemInfoSources.
 */
#include "api/system_info.h"

#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>
#include <thread>

#include "api/http_api.h"

namespace {

const std::string kRule(79, '=');

std::string SectionHead(const char* title) { return kRule + "\n" + title + "\n"; }

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen can be held as an
// empty File and fclose never gets null.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File Open(const std::string& path) { return File(std::fopen(path.c_str(), "r")); }

// ok tells a file that cannot be opened from an empty one, as both give empty text. The stream is
// read to its end without asking for a size, because files under /proc report a size of 0.
std::string ReadWhole(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::ostringstream text;
    if (ok) text << in.rdbuf();
    return text.str();
}

// Text after "key" and its ": " in a /proc/<pid>/status line, if it is one.
bool StatusField(const std::string& line, const char* key, std::string& value) {
    const size_t n = std::strlen(key);
    // The colon must follow the key at once, so a longer field name that begins with the key is
    // not taken for it. "PPid:\t1" with the key "PPid" gives "1".
    if (line.compare(0, n, key) != 0 || line.size() <= n || line[n] != ':') return false;
    const size_t start = line.find_first_not_of(" \t", n + 1);
    // A field with nothing but blanks after the colon still counts as found, with an empty value.
    value = start == std::string::npos ? std::string() : line.substr(start);
    return true;
}

}  // namespace

int getFileLine(const std::string& meminfo) {
    File f = Open(meminfo);
    if (!f) return -1;
    int lines = 0;
    // c is an int so that EOF stays distinct from a byte of value 255. A last line without a line
    // break is not counted.
    for (int c; (c = std::fgetc(f.get())) != EOF;) {
        if (c == '\n') ++lines;
    }
    return lines;
}

void get_mem_occupy(int lines, std::string& out, const std::string& meminfo) {
    File f = Open(meminfo);
    // SystemInfoText passes the -1 of getFileLine on as lines when the file does not open; this
    // return then answers before lines is used.
    if (!f) {
        out += "-1 meminfo fopen error";
        return;
    }
    // Pairs of the file's word and the printed label. Words are compared whole, so "SwapCached:"
    // is not taken for "Cached:".
    static const std::pair<const char*, const char*> kLabels[] = {
        {"MemTotal:", "MemTotal:"},     {"MemFree:", "MemFree:"},       {"MemAvailable:", "MemAvailable:"},
        {"Buffers:", "MemBuffers:"},    {"Cached:", "MemCached:"},      {"SwapCached:", "SwapCached:"},
        {"SwapTotal:", "SwapTotal:"},   {"SwapFree:", "SwapFree:"},
    };
    uint64_t total = 0, available = 0;
    char buf[511];
    int counted = 0;
    while (counted < lines && std::fgets(buf, sizeof(buf), f.get()) != nullptr) {
        // A counted line is a word followed by an unsigned number.
        char word[511];
        int used = 0;
        // %n stores how many characters were consumed and does not add to sscanf's return value,
        // so 1 is full success. The width 510 leaves room in word for the terminator.
        if (std::sscanf(buf, "%510s%n", word, &used) != 1) continue;
        const char* rest = buf + used;
        while (*rest == ' ' || *rest == '\t') ++rest;
        // strtoull would also accept a sign, so the first character must be a digit. Lines failing
        // this are skipped without using up the limit in lines.
        if (!std::isdigit(static_cast<unsigned char>(*rest))) continue;
        // Conversion stops at the first non-digit, which drops the unit: "MemTotal: 16000 kB" is
        // printed as "MemTotal:", a tab and 16000.
        const uint64_t value = std::strtoull(rest, nullptr, 10);
        ++counted;
        for (const auto& [key, label] : kLabels) {
            if (std::strcmp(word, key) != 0) continue;
            out += std::string(label) + "\t" + std::to_string(value) + "\n";
            if (std::strcmp(key, "MemTotal:") == 0) total = value;
            if (std::strcmp(key, "MemAvailable:") == 0) available = value;
        }
    }
    // Without a total there is no share to show; 0 stands in for NaN.
    const double usage =
        total == 0 ? 0.0 : 100.0 * (static_cast<double>(total) - static_cast<double>(available)) / total;
    // A total of 16000 with 4000 available gives 100 * 12000 / 16000, printed as 75.000000%.
    out += "Memory usage:\t" + FormatFixed(usage, 6) + "%\n";
}

void getDisktype(std::string& out, const std::string& rotational) {
    File f = Open(rotational);
    if (!f) {
        out += "-1 Disk rotational open error";
        return;
    }
    long value = 0;
    // The kernel's flag is 1 for a rotating disk and 0 otherwise. A file without a readable number
    // is treated as 0.
    if (std::fscanf(f.get(), "%ld", &value) != 1) value = 0;
    out += std::string("Disk type:\t") + (value != 0 ? "HDD" : "SSD");
}

std::vector<CPUStat> ReadCpuStats(const std::string& stat) {
    std::vector<CPUStat> stats;
    std::ifstream in(stat);
    std::string line;
    while (std::getline(in, line)) {
        // The prefix matches both the all-processor line "cpu" and the lines "cpu0", "cpu1" and so
        // on.
        if (line.compare(0, 3, "cpu") != 0) continue;
        std::istringstream fields(line);
        std::string label;
        CPUStat s;
        // A shorter line leaves the missing counters at 0. Columns after softirq are not read, so
        // they do not enter the total in CalcCpuUsage.
        fields >> label >> s.user >> s.nice >> s.system >> s.idle >> s.iowait >> s.irq >> s.softirq;
        stats.push_back(s);
    }
    return stats;
}

double CalcCpuUsage(const CPUStat& before, const CPUStat& after) {
    auto total = [](const CPUStat& s) { return s.user + s.nice + s.system + s.idle + s.iowait + s.irq + s.softirq; };
    // Both totals become doubles before the subtraction, so a counter that went back gives a
    // negative difference and does not wrap. Totals of 1000 and 1200 with idle at 800 and 950 give
    // 200 spent, 150 idle and a load of 25. Time in iowait counts as busy, since only idle is
    // taken off.
    const double spent = static_cast<double>(total(after)) - static_cast<double>(total(before));
    const double idle = static_cast<double>(after.idle) - static_cast<double>(before.idle);
    if (spent == 0) return 0.0;
    return 100.0 * (spent - idle) / spent;
}

double CpuLoad(const std::vector<CPUStat>& before, const std::vector<CPUStat>& after) {
    // With no line, or only the all-processor line, there is no processor to average, and the
    // divisor below would not be positive.
    if (before.size() < 2) return 0.0;
    double sum = 0;
    // Index 0 is the all-processor line and is left out. Processors are paired by position in the
    // two samples; loads of 20 and 40 give 30.
    for (size_t i = 1; i < before.size() && i < after.size(); ++i) sum += CalcCpuUsage(before[i], after[i]);
    return sum / static_cast<double>(before.size() - 1);
}

std::string FormatFixed(double number, int digits) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(digits) << number;
    return text.str();
}

std::string api_get_cpu_info(const SystemInfoSources& sources) {
    std::string text = SectionHead("get_cpu_info");
    int cores = 0;
    std::string model;
    double ghz = 0;
    std::ifstream in(sources.cpuinfo);
    std::string line;
    // Captures line by reference, so it reads the line the loop currently holds. It skips the
    // colon and one blank; the min keeps a line that ends at its colon from making substr throw.
    auto after_colon = [&line]() {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) return std::string();
        return line.substr(std::min(line.size(), colon + 2));
    };
    while (std::getline(in, line)) {
        if (line.rfind("processor", 0) == 0) {
            // One "processor" line stands for each logical processor. The model and frequency are
            // overwritten from block to block, so the last one is shown.
            ++cores;
        } else if (line.rfind("model name", 0) == 0) {
            model = after_colon();
        } else if (line.rfind("cpu MHz", 0) == 0) {
            const std::string value = after_colon();
            char* end = nullptr;
            const double mhz = std::strtod(value.c_str(), &end);
            // strtod leaves end at the start when there is no number, and the frequency found
            // earlier is then kept. 3400 MHz is shown as 3.400 GHZ.
            if (end != value.c_str()) ghz = mhz / 1000;
        }
    }

    // The counters run since boot, so only the difference over the wait tells the present load.
    // Both samples must come from the same file.
    const auto before = ReadCpuStats(sources.stat);
    std::this_thread::sleep_for(sources.wait);
    const auto after = ReadCpuStats(sources.stat);

    text += "CPU Usage: " + FormatFixed(CpuLoad(before, after), 1) + "%\n";
    text += "CPU Frequency: " + FormatFixed(ghz, 3) + " GHZ\n";
    text += "CPU Model: " + model + "\n";
    text += "CPU Cores: " + std::to_string(cores);
    return text;
}

std::pair<uint64_t, uint64_t> ReadNetDevBytes(const std::string& name, const std::string& netdev) {
    std::ifstream in(netdev);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(name) == std::string::npos) continue;
        std::istringstream words(line);
        std::string word;
        std::vector<std::string> fields;
        while (words >> word) fields.push_back(word);
        // A line with too few words gives 0 for the missing count instead of reading past the end
        // of fields.
        auto number = [&](size_t i) -> uint64_t {
            return i < fields.size() ? std::strtoull(fields[i].c_str(), nullptr, 10) : 0;
        };
        // label, received bytes, seven further receive counters, sent bytes
        return {number(1), number(9)};
    }
    return {0, 0};
}

std::string FormatMbps(double rate) { return FormatFixed(rate, 2) + " Mbps"; }

std::string GetMacAddress(const std::string& name) {
    // The socket only serves as a handle for the ioctl; nothing is sent through it.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return {};
    ifreq request{};
    // The request starts zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
    // terminated; a longer one is cut.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const int rc = ioctl(fd, SIOCGIFHWADDR, &request);
    // Closed before rc is judged, so success and failure both release the descriptor.
    close(fd);
    if (rc != 0) return {};
    const auto* b = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    // Six pairs of digits, five colons and the terminator make 18.
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

std::string GetNicModelInfo(const std::string& name, const std::string& sys_class_net) {
    // The name is appended directly, so sys_class_net must end with a slash. If the file does not
    // open, getline leaves line empty.
    std::ifstream in(sys_class_net + name + "/device/modalias");
    std::string line;
    std::getline(in, line);
    return line;
}

std::string get_net_rate(const SystemInfoSources& sources) {
    const std::string name = "eth0";
    const auto before = ReadNetDevBytes(name, sources.netdev);
    std::string text = SectionHead("get_net_rate");
    std::this_thread::sleep_for(sources.wait);
    const auto now = ReadNetDevBytes(name, sources.netdev);
    // Bytes become megabits: 2500000 more bytes give 20.00. The difference is not divided by the
    // wait, so the figure is a rate per second only while sources.wait is one second.
    const double down = 8.0 * static_cast<double>(now.first - before.first) / 1000000;
    const double up = 8.0 * static_cast<double>(now.second - before.second) / 1000000;
    text += "Download speed: " + FormatMbps(down) + "\n";
    text += "Upload speed: " + FormatMbps(up) + "\n";
    text += "Interface: " + name + "\n";
    text += "MAC Address: " + GetMacAddress(name) + "\n";
    text += "Model Info: " + GetNicModelInfo(name, sources.sys_class_net);
    return text;
}

std::string GetOsVersion(const std::string& os_release) {
    utsname names{};
    if (uname(&names) != 0) return "Error getting OS version";
    bool ok = false;
    // ok is not looked at: without the file, release is empty and the kernel's own fields are
    // still shown.
    const std::string release = ReadWhole(os_release, ok);
    return std::string(names.sysname) + " " + names.release + " " + names.version + release;
}

std::string api_get_system_info(const SystemInfoSources& sources) {
    return SectionHead("api_get_system_info") + "OS Version: " + GetOsVersion(sources.os_release) + "\n";
}

std::string ClockCheckText(uint64_t t1, uint64_t t2) {
    // The unsigned difference turned signed gives the step with its direction: 5000 then 3000
    // gives -2000 and "fast". A step of exactly 1000 either way is still "normal".
    const int64_t step = static_cast<int64_t>(t2 - t1);
    if (t2 > t1 + 1000) return std::to_string(step) + "microsecondslow\n";
    if (t1 > t2 + 1000) return std::to_string(step) + "microsecondfast\n";
    return "normal\n";
}

std::string api_time() {
    auto micros = [] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    const std::time_t now = std::time(nullptr);
    char when[64] = {};
    ctime_r(&now, when);
    // The text from ctime_r already ends with a line break, so none is added.
    std::string text = when;

    const uint64_t t1 = micros();
    text += std::to_string(t1) + "\n";
    // A resolver call between the two readings, as a small piece of real
    // work; its outcome does not matter.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    // There is a list to free only when the call succeeded.
    if (getaddrinfo(nullptr, "0", &hints, &found) == 0) freeaddrinfo(found);
    const uint64_t t2 = micros();
    text += std::to_string(t2) + "\n";
    text += ClockCheckText(t1, t2);
    text += "time check======================\n";
    return text;
}

std::string get_process_info(const std::string& proc) {
    const auto pids = ListProcessIds(proc);
    if (!pids) return "-1";
    std::string text = SectionHead("get_process_info") + "UID PID PPID CMD\n\n";
    for (const pid_t pid : *pids) {
        const std::string base = proc + "/" + std::to_string(pid);
        std::ifstream status(base + "/status");
        if (!status) continue;  // ended meanwhile
        std::string line, value, uid, ppid, name;
        while (std::getline(status, line)) {
            if (StatusField(line, "Uid", value)) {
                // The Uid line holds several ids and the first is the real user id:
                // "1000\t0\t0\t0" gives "1000".
                uid = value.substr(0, value.find_first_of(" \t"));
            } else if (StatusField(line, "PPid", value)) {
                ppid = value;
            } else if (StatusField(line, "Name", value)) {
                name = value;
            }
        }
        bool ok = false;
        std::string cmd = ReadWhole(base + "/cmdline", ok);
        // The arguments are NUL-terminated; the last terminator ends the
        // line, the others separate the words.
        while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
        for (char& c : cmd) {
            if (c == '\0') c = ' ';
        }
        // Kernel threads have an empty command line, and one that could not be read is empty too;
        // both show the bracketed name from the status file.
        if (cmd.empty()) cmd = "[" + name + "]";
        text += uid + " " + std::to_string(pid) + " " + ppid + " " + cmd + "\n\n";
    }
    return text;
}

std::string SystemInfoText(const SystemInfoSources& sources) {
    std::string memory = SectionHead("get_mem_occupy");
    get_mem_occupy(getFileLine(sources.meminfo), memory, sources.meminfo);
    getDisktype(memory, sources.rotational);

    std::string text;
    // The elements of a braced list are evaluated left to right, so the probes run in the order of
    // the page, and all have finished before the first section is appended.
    for (const std::string& section : {memory, api_get_cpu_info(sources), get_net_rate(sources),
                                       api_get_system_info(sources), api_time(), get_process_info(sources.proc)}) {
        text += section;
        text += "\n";
    }
    return text;
}

void get_all_system_info(const HttpRequest&, HttpResponse& res) {
    res.set_content(SystemInfoText(), "text/plain");
}
