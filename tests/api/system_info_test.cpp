// The probes of the system information page over prepared files.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "api/system_info.h"
#include "tests/harness/node_harness.h"

using zavtest::MakeTestDir;
using zavtest::ReadFile;
using zavtest::WriteFile;

namespace {

// Must be exactly as long as the heading line the probes print, since the expected texts below are
// joined from it and compared character by character.
const std::string kRule(79, '=');

// Puts `samples` into the file `path` one after another: the next one each
// time a reader has closed it, so a probe that reads the file twice (with
// a wait in between) sees it change.
class Samples {
public:
    // `samples` needs at least one element, or at(0) throws. The first one is written before the
    // watch is added, because inotify can only watch a path that exists.
    Samples(const std::string& path, std::vector<std::string> samples) {
        WriteFile(path, samples.at(0));
        fd_ = inotify_init1(IN_CLOEXEC);
        // IN_CLOSE_NOWRITE reports the closing of a descriptor opened for reading only. The
        // thread's own writes close a writable descriptor and so do not wake it.
        EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_CLOSE_NOWRITE), 0);
        // Started last, as the thread reads fd_ through `this`. Path and samples are captured by
        // value because the constructor's parameters are gone while the thread still runs.
        writer_ = std::thread([this, path, samples = std::move(samples)] {
            for (size_t i = 1; i < samples.size(); ++i) {
                pollfd p{fd_, POLLIN, 0};
                // If no reader closes the file within 10 seconds the thread gives up, so the join
                // in the destructor cannot hang the test.
                if (poll(&p, 1, 10000) != 1) return;
                // One read may take several queued events at once, so closes that come close
                // together count as one step to the next sample.
                char events[4096];
                if (read(fd_, events, sizeof(events)) <= 0) return;
                WriteFile(path, samples[i]);
            }
        });
    }
    ~Samples() {
        // The thread may still be polling fd_, so it has to end before the descriptor is closed.
        writer_.join();
        close(fd_);
    }

private:
    int fd_ = -1;
    std::thread writer_;
};

TEST(SystemInfo, Memory) {
    const std::string dir = MakeTestDir("sysinfo");
    const std::string meminfo = dir + "/meminfo";
    WriteFile(meminfo,
              "MemTotal:        2000 kB\n"
              "MemFree:          500 kB\n"
              "MemAvailable:     500 kB\n"
              "Buffers:          100 kB\n"
              "Cached:           200 kB\n"
              "HugePages_Total:    0\n"
              "SwapCached:         0 kB\n"
              "SwapTotal:       1024 kB\n"
              "SwapFree:        1024 kB\n");
    EXPECT_EQ(getFileLine(meminfo), 9);
    EXPECT_EQ(getFileLine(dir + "/missing"), -1);

    std::string out;
    // The number of lines, 9 here, is handed on as the limit of lines to parse, which lets the
    // probe reach SwapFree at the end.
    get_mem_occupy(getFileLine(meminfo), out, meminfo);
    // Usage is (2000 - 500) / 2000 = 75 %. The HugePages_Total line leaves no trace in the answer,
    // and the lines after it are still read.
    EXPECT_EQ(out,
              "MemTotal:\t2000\nMemFree:\t500\nMemAvailable:\t500\nMemBuffers:\t100\nMemCached:\t200\n"
              "SwapCached:\t0\nSwapTotal:\t1024\nSwapFree:\t1024\nMemory usage:\t75.000000%\n");

    // The line limit counts every line that holds a word and a number.
    out.clear();
    // The limit of 2 ends before MemAvailable, which then counts as 0: (2000 - 0) / 2000 = 100 %.
    // The 500 read from MemFree does not stand in for it.
    get_mem_occupy(2, out, meminfo);
    EXPECT_EQ(out, "MemTotal:\t2000\nMemFree:\t500\nMemory usage:\t100.000000%\n");

    // A kernel without "MemAvailable:" reads as full.
    WriteFile(meminfo, "MemTotal: 2000 kB\nbroken line\nMemFree: 10 kB\n");
    out.clear();
    // The line without a number is passed over and MemFree behind it is still printed. Taking
    // MemFree for the usage would give 99.5 %, not 100 %.
    get_mem_occupy(getFileLine(meminfo), out, meminfo);
    EXPECT_EQ(out, "MemTotal:\t2000\nMemFree:\t10\nMemory usage:\t100.000000%\n");

    out.clear();
    // An unreadable file adds the error text alone, with no usage line after it.
    get_mem_occupy(5, out, dir + "/missing");
    EXPECT_EQ(out, "-1 meminfo fopen error");

    const std::pair<std::string, std::string> disks[] = {{"1\n", "Disk type:\tHDD"}, {"0\n", "Disk type:\tSSD"}};
    for (const auto& [content, text] : disks) {
        WriteFile(dir + "/rotational", content);
        out.clear();
        getDisktype(out, dir + "/rotational");
        EXPECT_EQ(out, text);
    }
    // The earlier "x" stays in front of the error: the probe appends to `out`, which is why the
    // other cases clear it first.
    out = "x";
    getDisktype(out, dir + "/missing");
    EXPECT_EQ(out, "x-1 Disk rotational open error");
}

TEST(SystemInfo, CpuLoadBetweenTwoSamples) {
    const std::string dir = MakeTestDir("sysinfo");
    WriteFile(dir + "/stat",
              "cpu  10 0 10 80 0 0 0 0 0 0\n"
              "cpu0 1 2 3 4 5 6 7 0 0 0\n"
              "cpu1 0 0 0 100\n"
              "intr 1 2 3\n");
    const auto stats = ReadCpuStats(dir + "/stat");
    // The "intr" line gives no entry, leaving the total and two processors. It is an ASSERT
    // because the checks below index into the result.
    ASSERT_EQ(stats.size(), 3u);
    EXPECT_EQ(stats[0].idle, 80u);
    EXPECT_EQ(stats[1].user, 1u);
    EXPECT_EQ(stats[1].softirq, 7u);
    EXPECT_EQ(stats[2].idle, 100u);
    // The cpu1 line stops after its fourth number, the idle time; the fields it lacks read as 0.
    EXPECT_EQ(stats[2].softirq, 0u);

    // cpu0 spends 100 with 25 idle (75 %), cpu1 200 with 150 idle (25 %).
    const std::string first = "cpu 0 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0\ncpu1 0 0 0 0 0 0 0\n";
    // cpu0 adds up to 50 + 20 + 25 + 5 = 100 and cpu1 to 10 + 40 + 150 = 200. The expected 50.0 %
    // is the plain mean of 75 and 25; weighting by time would give 125 / 300, about 41.7 %. The
    // total line stays at zero and so cannot supply the figure.
    const std::string second = "cpu 0 0 0 0 0 0 0\ncpu0 50 0 20 25 5 0 0\ncpu1 10 0 40 150 0 0 0\n";
    WriteFile(dir + "/cpuinfo",
              "processor\t: 0\nmodel name\t: Test CPU @ 2GHz\ncpu MHz\t\t: 2400.123\n"
              "processor\t: 1\nmodel name\t: Test CPU @ 2GHz\ncpu MHz\t\t: fast\n");
    SystemInfoSources sources;
    sources.cpuinfo = dir + "/cpuinfo";
    sources.stat = dir + "/stat.samples";
    // Long enough for the Samples thread to replace the file between the two reads. If both reads
    // saw the first sample, no time would have passed and the usage would be 0.0 %.
    sources.wait = std::chrono::milliseconds(500);
    {
        // Must be made before the probe is called, since its constructor writes the file the probe
        // reads first.
        Samples samples(sources.stat, {first, second});
        EXPECT_EQ(api_get_cpu_info(sources), kRule +
                                                 "\nget_cpu_info\nCPU Usage: 50.0%\nCPU Frequency: 2.400 GHZ\n"
                                                 "CPU Model: Test CPU @ 2GHz\nCPU Cores: 2");
    }

    CPUStat still;
    still.idle = 5;
    EXPECT_EQ(CalcCpuUsage(still, still), 0.0);  // no time passed: no load, not NaN
    EXPECT_EQ(CpuLoad({still}, {still}), 0.0);   // no processor lines
    // The double nearest to 0.05 lies slightly above it, so one decimal rounds up.
    EXPECT_EQ(FormatFixed(0.05, 1), "0.1");
    EXPECT_EQ(FormatFixed(2.5, 3), "2.500");
}

TEST(SystemInfo, Network) {
    const std::string dir = MakeTestDir("sysinfo");
    const std::string head =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n"
        "    lo:     900      9    0    0    0     0          0         0      900       9    0    0    0     0 "
        "      0          0\n";
    // The received bytes are the first number after the colon and the sent bytes the ninth, with
    // seven other counters between them.
    auto eth0 = [&](uint64_t rx, uint64_t tx) {
        return head + "  eth0: " + std::to_string(rx) + " 10 0 0 0 0 0 0 " + std::to_string(tx) +
               " 20 0 0 0 0 0 0\n";
    };
    WriteFile(dir + "/dev", eth0(1000, 2000));
    EXPECT_EQ(ReadNetDevBytes("eth0", dir + "/dev"), std::make_pair(uint64_t{1000}, uint64_t{2000}));
    // An unknown interface and a missing file both read as a pair of zeros, so a caller cannot
    // tell them from an idle interface.
    EXPECT_EQ(ReadNetDevBytes("eth1", dir + "/dev"), std::make_pair(uint64_t{0}, uint64_t{0}));
    EXPECT_EQ(ReadNetDevBytes("eth0", dir + "/missing"), std::make_pair(uint64_t{0}, uint64_t{0}));
    // Any line that holds the name counts; the first one wins.
    WriteFile(dir + "/dev", "vpeth0: 7 0 0 0 0 0 0 0 8 0\n  eth0: 1 0 0 0 0 0 0 0 2 0\n");
    EXPECT_EQ(ReadNetDevBytes("eth0", dir + "/dev"), std::make_pair(uint64_t{7}, uint64_t{8}));

    std::filesystem::create_directories(dir + "/class/eth0/device");
    WriteFile(dir + "/class/eth0/device/modalias", "virtio:d00000001v00001AF4\nsecond\n");
    // Only the first line of modalias is returned. The directory is passed with its trailing
    // slash.
    EXPECT_EQ(GetNicModelInfo("eth0", dir + "/class/"), "virtio:d00000001v00001AF4");
    EXPECT_EQ(GetNicModelInfo("eth1", dir + "/class/"), "");
    EXPECT_EQ(GetMacAddress("no-such-if"), "");
    EXPECT_EQ(GetMacAddress("lo"), "00:00:00:00:00:00");

    // 1,250,000 bytes received and 125,000 sent in the wait: 10 and 1 Mbit/s.
    SystemInfoSources sources;
    sources.netdev = dir + "/dev.samples";
    sources.sys_class_net = dir + "/class/";
    sources.wait = std::chrono::milliseconds(500);
    {
        // The differences are 1,250,000 and 125,000 bytes; times 8 bits and divided by 1,000,000
        // they give 10.00 and 1.00.
        Samples samples(sources.netdev, {eth0(1000, 2000), eth0(1251000, 127000)});
        const std::string text = get_net_rate(sources);
        // rfind with position 0 tests for a prefix. The prefix stops before the MAC address, which
        // depends on the machine, and the last line is checked on its own.
        EXPECT_EQ(text.rfind(kRule + "\nget_net_rate\nDownload speed: 10.00 Mbps\nUpload speed: 1.00 Mbps\n"
                                     "Interface: eth0\nMAC Address: ",
                             0),
                  0u)
            << text;
        EXPECT_EQ(text.substr(text.rfind('\n')), "\nModel Info: virtio:d00000001v00001AF4");
    }
    EXPECT_EQ(FormatMbps(0), "0.00 Mbps");
    EXPECT_EQ(FormatMbps(1.235), "1.24 Mbps");
}

TEST(SystemInfo, OsClockAndProcesses) {
    const std::string dir = MakeTestDir("sysinfo");
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    const std::string kernel = std::string(names.sysname) + " " + names.release + " " + names.version;
    WriteFile(dir + "/os-release", "NAME=\"Test OS\"\nVERSION_ID=\"1\"\n");
    // The kernel text and the content of the file are joined with nothing between them. The kernel
    // part comes from uname, so the check holds on any machine.
    EXPECT_EQ(GetOsVersion(dir + "/os-release"), kernel + "NAME=\"Test OS\"\nVERSION_ID=\"1\"\n");
    EXPECT_EQ(GetOsVersion(dir + "/missing"), kernel);

    // A difference of exactly 1000 either way is still normal. Beyond it t2 - t1 is printed with
    // its sign: 6001 - 5000 = 1001 is slow, 6000 - 7001 = -1001 is fast.
    const std::tuple<uint64_t, uint64_t, std::string> clocks[] = {
        {5000, 5000, "normal\n"},
        {5000, 6000, "normal\n"},
        {6000, 5000, "normal\n"},
        {5000, 6001, "1001microsecondslow\n"},
        {7001, 6000, "-1001microsecondfast\n"},
    };
    for (const auto& [t1, t2, text] : clocks) EXPECT_EQ(ClockCheckText(t1, t2), text) << t1 << " " << t2;
    // The outcome depends on the machine's load; the form does not.
    const std::string time = api_time();
    EXPECT_EQ(std::count(time.begin(), time.end(), '\n'), 5) << time;
    const std::string end = "\ntime check======================\n";
    EXPECT_EQ(time.substr(time.size() - end.size()), end) << time;

    // A process directory: numeric names only, ascending by number.
    const std::string proc = dir + "/proc";
    auto process = [&](const std::string& pid, const std::string& status, const std::string& cmdline) {
        std::filesystem::create_directories(proc + "/" + pid);
        WriteFile(proc + "/" + pid + "/status", status);
        WriteFile(proc + "/" + pid + "/cmdline", cmdline);
    };
    // With an empty command line the process is listed by its name in brackets.
    process("20", "Name:\tkthreadd\nUid:\t0\t0\t0\t0\nPPid:\t2\n", "");
    // The first Uid number, 1000, is printed and not the second, 1001. The length 15 is needed
    // because a string built from the bare literal would end at the first NUL byte.
    process("3", "Name:\tsh\nPPid:\t1\nUid:\t1000\t1001\t1000\t1000\n", std::string("/bin/sh\0-c\0x y\0", 15));
    // Numeric, yet the expected list leaves process 0 out, as it does the directory "self".
    process("0", "Name:\tnone\n", "none");
    std::filesystem::create_directories(proc + "/self");
    // The NUL bytes between arguments become blanks, and the one at the end leaves no trailing
    // blank.
    EXPECT_EQ(get_process_info(proc), kRule +
                                          "\nget_process_info\nUID PID PPID CMD\n\n"
                                          "1000 3 1 /bin/sh -c x y\n\n"
                                          "0 20 2 [kthreadd]\n\n");
    EXPECT_EQ(get_process_info(dir + "/missing"), "-1");

    // Without an argument the real process list is read, in which the running test must find
    // itself and its parent.
    const std::string real = get_process_info();
    EXPECT_NE(real.find(" " + std::to_string(getpid()) + " " + std::to_string(getppid()) + " "), std::string::npos);
    EXPECT_NE(real.find("test_api"), std::string::npos);
}

TEST(SystemInfo, SectionsInOrder) {
    const std::string dir = MakeTestDir("sysinfo");
    SystemInfoSources sources;
    sources.meminfo = dir + "/meminfo";
    sources.rotational = dir + "/rotational";
    sources.cpuinfo = dir + "/cpuinfo";
    sources.stat = dir + "/stat";
    sources.netdev = dir + "/dev";
    sources.sys_class_net = dir + "/class/";
    sources.os_release = dir + "/os-release";
    sources.proc = dir + "/proc";
    // No file changes here, so there is nothing to wait for between the paired reads.
    sources.wait = std::chrono::milliseconds(0);
    // Just these two sources exist; the other sections must still appear, with zeros, empty values
    // or their error text.
    WriteFile(sources.meminfo, "MemTotal: 100 kB\nMemAvailable: 25 kB\n");
    WriteFile(sources.os_release, "ID=test\n");
    const std::string text = SystemInfoText(sources);

    size_t at = 0;
    for (const std::string& part : std::vector<std::string>{kRule + "\nget_mem_occupy\nMemTotal:\t100\nMemAvailable:\t25\nMemory usage:\t75.000000%\n"
                  "-1 Disk rotational open error\n",
          kRule + "\nget_cpu_info\nCPU Usage: 0.0%\nCPU Frequency: 0.000 GHZ\nCPU Model: \nCPU Cores: 0\n",
          kRule + "\nget_net_rate\nDownload speed: 0.00 Mbps\nUpload speed: 0.00 Mbps\nInterface: eth0\n",
          "\nModel Info: \n", kRule + "\napi_get_system_info\nOS Version: ", "ID=test\n\n", "time check",
          std::string("-1\n")}) {
        // Each search starts where the last match ended, which enforces the order while letting
        // machine-dependent text, such as the MAC address, stand between the parts.
        const size_t found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n---\n" << text;
        at = found + part.size();
    }
    // Nothing may follow the last part, the "-1" of the missing process directory.
    EXPECT_EQ(at, text.size());
}

}  // namespace
