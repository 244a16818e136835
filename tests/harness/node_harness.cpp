/*
 * Runs the node and the network probe as child processes in network and mount namespaces of their
 * own, joined by a bridge that a Lan keeps in a further namespace. NodeProcess::Start builds a
 * shell script that sets up the interfaces and then turns into the program, so one process id
 * serves for signals, waiting and entering the namespaces. Standard output and error go to files
 * beside the working directory, and tests learn about progress by reading these files and the logs
 * again and again. Directories are registered as they are made and are searched for sanitizer
 * reports when the test program ends.
 */
#include "tests/harness/node_harness.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/global.h"
#include "tests/harness/wait.h"

namespace fs = std::filesystem;

namespace zavtest {
namespace {

// Every process the harness starts dies with the test that started it.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd, int in_fd, int out_fd,
            int err_fd) {
    // The argument array is built before fork: in a program with several threads the child may
    // only make async-signal-safe calls until exec, and allocating memory is not one of them.
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // For this signal the kernel takes the thread that forked as the parent, so a process started
    // from a short-lived thread is killed when that thread ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no signal will come any more; the changed parent
    // id gives that case away.
    if (getppid() != parent) _exit(127);
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    // The copies dup2 made at 0 to 2 do not carry close-on-exec and survive; closing the rest
    // keeps a child from holding another node's pipe ends open.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execvp(cargv[0], cargv.data());
    // Reached only when exec failed. 127 is the shell's status for a command not found, and _exit
    // skips the exit handlers and stream buffers inherited from the test.
    _exit(127);
}

// Polls every 10 ms, and even a zero timeout checks once. A returned status means the process is
// reaped and its id may be used again, so the caller must keep it. An empty result means either
// still running or that waitpid failed, for instance because the process is not our child.
std::optional<ExitStatus> WaitPid(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) return ExitStatus{true, WEXITSTATUS(status)};
            if (WIFSIGNALED(status)) return ExitStatus{false, WTERMSIG(status)};
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

std::atomic<int> g_dir_counter{0};

// Node working directories are large (a chain store alone takes some
// hundred MiB on disk), and every run makes new ones: those of a test
// program whose tests all passed are removed when it ends; a failure keeps
// them for a look.
std::mutex g_dirs_mutex;
std::vector<std::string> g_dirs;

// A process built with the sanitizers that meets undefined behaviour, a bad
// memory access or a leak prints a report to its standard error and ends; a
// node's standard error is a file of the test's, so the report would go
// unseen whenever the test does not look at the node's exit.
bool HoldsSanitizerReport(const std::string& text) {
    for (const char* mark : {": runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"})
        if (text.find(mark) != std::string::npos) return true;
    return false;
}

// Looks for sanitizer reports first and asks Passed() afterwards: a report found here counts as a
// failure, so the directories it came from are kept.
class RemoveTestDirs : public ::testing::Environment {
public:
    void TearDown() override {
        {
            // The inner block releases the lock before the second lock below; the mutex is not
            // recursive, so holding it would deadlock.
            std::lock_guard<std::mutex> lock(g_dirs_mutex);
            for (const auto& dir : g_dirs) {
                // A directory in which no process ran has no such file; ReadFile then gives an
                // empty string, which holds no report.
                const std::string err = ReadFile(dir + ".stderr");
                if (HoldsSanitizerReport(err))
                    ADD_FAILURE() << "sanitizer report of a process run in " << dir << ":\n" << err;
            }
        }
        if (!::testing::UnitTest::GetInstance()->Passed()) return;
        std::lock_guard<std::mutex> lock(g_dirs_mutex);
        for (const auto& dir : g_dirs) {
            // With an error code the removals do not throw, so a file that is absent or cannot be
            // deleted does not disturb the end of the run.
            std::error_code ec;
            fs::remove_all(dir, ec);
            for (const char* suffix : {".stdout", ".stderr", ".keeper"}) fs::remove(dir + suffix, ec);
            // The secondary instance through which a test read a running
            // node's store (tests/harness/test_chain.h).
            fs::remove_all(dir + ".secondary", ec);
        }
        g_dirs.clear();
    }
};

// Registered during static initialization, before the tests run. GoogleTest owns the environment
// and deletes it, so it has to come from new.
[[maybe_unused]] auto* const g_remove_test_dirs =
    ::testing::AddGlobalTestEnvironment(new RemoveTestDirs);

// Two processes share a namespace when these inode numbers are equal. 0 stands for unreadable, for
// instance because the process is gone.
ino_t NamespaceId(const std::string& proc, const char* kind) {
    struct stat st {};
    if (stat((proc + "/ns/" + kind).c_str(), &st) != 0) return 0;
    return st.st_ino;
}

// True once `pid` runs in network and mount namespaces other than ours, so
// that nothing done "inside the node" can touch this machine's own network.
bool InOwnNamespaces(pid_t pid) {
    // Just after Spawn the child still shares our namespaces until unshare has done its work, so a
    // false here can also mean "not yet".
    const std::string proc = "/proc/" + std::to_string(pid);
    for (const char* kind : {"net", "mnt"}) {
        ino_t theirs = NamespaceId(proc, kind);
        if (theirs == 0 || theirs == NamespaceId("/proc/self", kind)) return false;
    }
    return true;
}

}  // namespace

std::string NodeBinary() { return std::string(ZAV_BINARY_DIR) + "/zavnode"; }

// The process id separates test programs running at once and the counter separates calls within
// one: "node" in process 4711 gives node-4711-0, then node-4711-1 if nothing else asked in
// between. Removing the path first clears what an earlier process with the same id left.
std::string MakeTestDir(const std::string& name) {
    fs::path dir = fs::path(ZAV_BINARY_DIR) / "test-work" /
                   (name + "-" + std::to_string(getpid()) + "-" + std::to_string(g_dir_counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::lock_guard<std::mutex> lock(g_dirs_mutex);
    g_dirs.push_back(dir.string());
    return dir.string();
}

nlohmann::json DefaultConfig() { return nlohmann::json::parse(global::kConfigJson); }

void WriteConfig(const std::string& dir, const nlohmann::json& doc) {
    WriteFile(dir + "/config.json", doc.dump(4));
}

std::string GenesisKeyDir() { return std::string(ZAV_SOURCE_DIR) + "/tests/data/genesis"; }

std::vector<std::string> GenesisRecipientKeys() {
    std::vector<std::string> keys;
    // The iterator's order is unspecified; without the sort below, an index into the result could
    // mean another key on another machine.
    for (const auto& entry : fs::directory_iterator(GenesisKeyDir() + "/recipients")) {
        keys.push_back(entry.path().string());
    }
    // "<address>.private": the dot sorts below every Base58 character, so
    // file names sort as their addresses do.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The key keeps its file name, and an existing one of that name is overwritten. Permissions are
// replaced outright, since those from the umask or the copied source may be wider: 0700 for the
// directory, 0600 for the key.
void InstallKey(const std::string& workdir, const std::string& key_file) {
    const fs::path cert = fs::path(workdir) / "cert";
    fs::create_directories(cert);
    fs::permissions(cert, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path target = cert / fs::path(key_file).filename();
    fs::copy_file(key_file, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
}

// Only the failed check with the 1970 Ntp time is removed; output showing any other Ntp time comes
// back whole. The cut takes the match's length off the front, so it counts on ^ holding the match
// at position 0.
std::string WithoutClockCheck(const std::string& out) {
    static const std::regex check("^UTC Time: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"
                                  "Ntp Time: 1970/01/01 00:00:00\ntime check fail\n");
    std::smatch m;
    if (!std::regex_search(out, m, check)) return out;
    return out.substr(static_cast<size_t>(m.length(0)));
}

// Takes out just the digits, so "ThreadNumber:17" becomes "ThreadNumber:" and the line itself can
// still be compared. A count of 0 or 266 is out of range and stays in, where a comparison will
// show it.
std::string WithoutWarmUpCount(const std::string& out) {
    static const std::regex line("(^|\n)ThreadNumber:([0-9]{1,3})\n");
    std::smatch m;
    if (!std::regex_search(out, m, line)) return out;
    // The node's worker pools hold 265 threads in all.
    constexpr int kPoolThreads = 265;
    const int count = std::stoi(m[2].str());
    if (count < 1 || count > kPoolThreads) return out;
    const auto at = static_cast<size_t>(m.position(2));
    return out.substr(0, at) + out.substr(at + static_cast<size_t>(m.length(2)));
}

// A file that does not exist reads as empty, without an error. KeeperPid, WaitAddressWritten and
// the polling of output rely on this, as they may look before the file is there.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The error code makes a logs directory that is not there yet give empty text, so callers can poll
// from the start. Files are joined in directory order, which need not be the order of time.
std::string NodeLog(const std::string& workdir) {
    std::string text;
    const std::filesystem::path logs = std::filesystem::path(workdir) / "logs";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logs, ec)) text += ReadFile(entry.path().string());
    return text;
}

std::string NodeLog(const NodeProcess& node) { return NodeLog(node.workdir()); }

// The log is read before the process is checked, so a node that logged the line and then ended
// still counts as having listened. One that ended without it fails at once instead of using up the
// timeout.
bool WaitListening(NodeProcess& node, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (NodeLog(node).find("epoll loop start success!") == std::string::npos) {
        if (!node.Running() || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string Tail(const std::string& text, size_t bytes) {
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// ---------------------------------------------------------------------------

Lan::Lan() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Under set -e "ready" is printed only once the bridge is up. The exec makes the sleeper the
    // very process we spawned; it holds the namespace open, and killing it gives the namespace up.
    const std::string script =
        "set -e; ip link set lo up; ip link add br0 type bridge; ip link set br0 up;"
        " echo ready; exec sleep 1000000";
    pid_t pid = Spawn({"unshare", "--net", "/bin/sh", "-c", script}, "", -1, fds[1], -1);
    // Our copy of the write end must go before the read: otherwise a script that failed early
    // would never produce end of file and the read would block for good.
    close(fds[1]);
    char buf[16] = {0};
    ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
    close(fds[0]);
    if (n > 0 && std::string(buf).rfind("ready", 0) == 0) {
        pid_ = pid;
    } else if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

Lan::~Lan() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string Lan::NextAddress() {
    int host = next_host_++;
    return "10.77." + std::to_string(host / 256) + "." + std::to_string(host % 256);
}

// Goes round from 254 back to 2, so an address returns after 253 probes; the probe that had it
// before must have ended by then.
std::string Lan::NextProbeAddress() {
    std::lock_guard<std::mutex> lock(probe_mutex_);
    const int host = next_probe_;
    next_probe_ = next_probe_ == 254 ? 2 : next_probe_ + 1;
    return "10.77.128." + std::to_string(host);
}

std::string Lan::MacOf(const std::string& ip) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char mac[32] = {0};
    if (std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return "";
    std::snprintf(mac, sizeof(mac), "02:%02x:%02x:%02x:%02x:%02x", a & 0xff, b & 0xff, c & 0xff, d & 0xff,
                  0x5a);
    return mac;
}

// Permanent entries spare the nodes address resolution, whose broadcasts would reach every port of
// the bridge. They hold only while each interface on the bridge uses the address MacOf gives it.
std::string Lan::StaticNeighbours(const std::string& ip, const std::string& dev) {
    // The address changes while the link is down; the entries go in once
    // it is up.
    std::string script = "ip link set " + dev + " address " + MacOf(ip) + "\nip link set " + dev + " up\n";
    std::string batch;
    // The node range as far as tests go (10.77.0.x and 10.77.1.x) and the
    // probe range.
    for (const int net : {0, 1, 128}) {
        for (int host = net == 0 ? 2 : 0; host <= (net == 128 ? 254 : 255); ++host) {
            const std::string other = "10.77." + std::to_string(net) + "." + std::to_string(host);
            if (other == ip) continue;
            batch += "neigh replace " + other + " lladdr " + MacOf(other) + " dev " + dev + " nud permanent\n";
        }
    }
    // One ip process reads all entries, 764 for an address within the ranges, instead of one
    // process per entry. The quoted delimiter stops the shell from expanding anything in them.
    script += "ip -batch - <<'ZAV_NEIGH'\n" + batch + "ZAV_NEIGH\n";
    return script;
}

// ---------------------------------------------------------------------------

NodeProcess::NodeProcess(NodeOptions options) : options_(std::move(options)) {
    if (options_.workdir.empty()) options_.workdir = MakeTestDir("node");
    if (options_.program.empty()) options_.program = NodeBinary();
    // The address is drawn here and not in Start, so that a caller can put ip() into the
    // configuration before the node runs, as Network::StartNode does.
    if (options_.lan && !options_.keep_ip)
        options_.ip = options_.probe ? options_.lan->NextProbeAddress() : options_.lan->NextAddress();
    out_path_ = options_.workdir + ".stdout";
    err_path_ = options_.workdir + ".stderr";
    keeper_file_ = options_.workdir + ".keeper";
}

// -1 when no keeper was asked for or the script has not written its id yet.
pid_t NodeProcess::KeeperPid() const {
    if (!options_.keep_namespace) return -1;
    std::string text = ReadFile(keeper_file_);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Goes through the keeper's view of the file system, which still has the node's private /tmp once
// the node is gone. Without a keeper the path names no existing process, so opening it fails.
std::string NodeProcess::PathAfterExit(const std::string& path) const {
    return "/proc/" + std::to_string(KeeperPid()) + "/root" + path;
}

NodeProcess::~NodeProcess() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    // The keeper was started by the node's shell and is not our child, so it can be killed but not
    // waited for. Left alone it would hold the namespaces for up to 600 s.
    if (pid_t keeper = KeeperPid(); keeper > 0) kill(keeper, SIGKILL);
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool NodeProcess::Start() {
    // Anything but a JSON object leaves the directory's config.json alone, which is how a file
    // written before Start stays in force.
    if (options_.config.is_object()) WriteConfig(options_.workdir, options_.config);
    // The node runs as the last command of this script, in the namespaces
    // that `unshare` created for it; its process id is the one we spawned.
    std::string script = "set -e\n"
                         "mount -t tmpfs -o mode=1777 tmpfs /tmp\n"
                         "ip link set lo up\n";
    if (options_.lan) {
        const std::string hub = std::to_string(options_.lan->pid());
        // $$ is the shell's process id, so shell 4711 names its end zh4711. These ends all meet in
        // the hub's namespace, where names must differ. The end is moved there first and then
        // attached to br0 from inside.
        script += "h=zh$$\n"
                  "ip link add eth0 type veth peer name $h\n"
                  "ip link set $h netns " + hub + "\n"
                  "nsenter --net=/proc/" + hub + "/ns/net ip link set $h master br0 up\n"
                  "ip addr add " + options_.ip + "/" + std::to_string(options_.lan->prefix()) +
                  " dev eth0\n" +
                  Lan::StaticNeighbours(options_.ip, "eth0") +
                  "ip link set eth0 up\n";
    } else {
        // Without a Lan both ends of the pair stay in the node's namespace: the node has an
        // interface that is up and carries its address, but reaches nobody.
        script += "ip link add zv0 type veth peer name zv1\n"
                  "ip addr add " + options_.ip + "/24 dev zv0\n"
                  "ip link set zv0 up\n"
                  "ip link set zv1 up\n";
    }
    if (options_.keep_namespace) {
        // A sleeper that keeps the namespaces (and the private /tmp) alive
        // after the node ends, so tests can look at what it left behind.
        script += "sleep 600 </dev/null >/dev/null 2>&1 &\n"
                  "echo $! > " + keeper_file_ + "\n";
    }
    // Runs after the interfaces exist and still under set -e: a setup command that fails ends the
    // script, and its status is then seen as the node's.
    script += options_.setup + "\n";
    // The word after the script in sh -c becomes $0, here "zavnode", so "$@" begins with the
    // program. The quotes keep arguments with spaces whole.
    script += "exec \"$@\"\n";

    std::vector<std::string> argv = {"unshare", "--net", "--mount", "/bin/sh", "-c", script,
                                     "zavnode", options_.program};
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());

    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = Spawn(argv, options_.workdir, in[0], out, err);
    close(in[0]);
    close(out);
    close(err);
    stdin_fd_ = in[1];
    // True only says that the fork worked. The script may still fail, so wait with WaitListening
    // or WaitAddressWritten before using the node.
    return pid_ > 0;
}

bool NodeProcess::Write(const std::string& text) {
    if (stdin_fd_ < 0) return false;
    size_t done = 0;
    // A pipe may take only part of the text, and a signal may interrupt the call; the loop goes on
    // from the first byte not yet written.
    while (done < text.size()) {
        ssize_t n = write(stdin_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The node reads end of file from here on. The -1 makes a second call harmless and a later Write
// return false.
void NodeProcess::CloseStdin() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
}

// Once a status is stored the process is reaped and its id may belong to a stranger, so nothing is
// sent any more.
bool NodeProcess::Signal(int sig) { return pid_ > 0 && !status_ && kill(pid_, sig) == 0; }

std::optional<ExitStatus> NodeProcess::Wait(std::chrono::milliseconds timeout) {
    // The kernel hands out an exit status once; later calls answer from the stored one.
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    status_ = WaitPid(pid_, timeout);
    return status_;
}

// Not a mere look: if the node has ended, this reaps it and stores the status that a later Wait
// returns.
bool NodeProcess::Running() { return pid_ > 0 && !Wait(0ms); }

std::string NodeProcess::Stdout() const { return ReadFile(out_path_); }
std::string NodeProcess::Stderr() const { return ReadFile(err_path_); }

// Searches everything printed since the start, so text shown before the call counts too. It does
// not notice the node ending; the last look after the loop catches text that came during the final
// sleep.
bool NodeProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Stdout().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return Stdout().find(text) != std::string::npos;
}

bool NodeProcess::WaitAddressWritten(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The file may be caught half written. With exceptions off, broken JSON gives a discarded
        // value, which is no object, and the loop tries again.
        auto doc = nlohmann::json::parse(ReadFile(options_.workdir + "/config.json"), nullptr, false);
        if (doc.is_object() && doc.value("ip", "") == options_.ip) return true;
        if (!Running()) return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Follows the node's own mounts, so "/tmp/x" means the file in its private tmpfs. It works only
// while the node runs; PathAfterExit serves afterwards.
std::string NodeProcess::PathInNode(const std::string& path) const {
    return "/proc/" + std::to_string(pid_) + "/root" + path;
}

// Returns a connected socket that the caller must close, or -1 with errno set. A node that is
// absent or not yet in its own namespaces gives ESRCH.
int NodeProcess::ConnectTcp(const std::string& ip, uint16_t port, const std::string& source) const {
    int result = -1;
    int failure = ESRCH;
    if (pid_ <= 0 || !InOwnNamespaces(pid_)) {
        errno = failure;
        return -1;
    }
    // setns changes only the calling thread; the socket keeps the namespace.
    // errno is the worker's own, so its last value is handed back.
    std::thread worker([&] {
        int ns = open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) {
            failure = errno;
            return;
        }
        int joined = setns(ns, CLONE_NEWNET);
        // Saved before close, which may change errno.
        failure = errno;
        close(ns);
        if (joined != 0) return;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            failure = errno;
            return;
        }
        sockaddr_in addr{}, from{};
        addr.sin_family = from.sin_family = AF_INET;
        addr.sin_port = htons(port);
        // A given source is bound with port 0, so the kernel picks the port. The bind must come
        // before connect, which would otherwise choose the local address itself.
        if ((!source.empty() && (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
                                 bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0)) ||
            inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
            connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            failure = errno;
            close(fd);
            return;
        }
        result = fd;
    });
    worker.join();
    if (result < 0) errno = failure;
    return result;
}

// Gives the command's exit status, or -1 when it could not be run or died from a signal. The
// namespace check comes first because nsenter would otherwise run the command in our own network.
// There is no timeout, and output goes to the test's own streams.
int NodeProcess::RunInNode(const std::string& command) const {
    if (pid_ <= 0 || !InOwnNamespaces(pid_)) return -1;
    const std::string p = "/proc/" + std::to_string(pid_) + "/ns/";
    pid_t pid = Spawn({"nsenter", "--net=" + p + "net", "--mount=" + p + "mnt", "/bin/sh", "-c",
                       command},
                      "", -1, -1, -1);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RunResult RunNode(const std::vector<std::string>& args, const std::string& workdir,
                  const std::string& setup, std::chrono::milliseconds timeout) {
    NodeOptions options;
    options.workdir = workdir;
    options.args = args;
    options.setup = setup;
    NodeProcess node(options);
    RunResult result;
    result.workdir = node.workdir();
    if (!node.Start()) return result;
    node.CloseStdin();
    // Left empty when the node outlives the timeout; the output so far is still returned, and the
    // node is killed when it goes out of scope.
    result.status = node.Wait(timeout);
    result.out = node.Stdout();
    result.err = node.Stderr();
    return result;
}

std::string ProbeBinary() { return std::string(ZAV_BINARY_DIR) + "/zav_net_probe"; }

// Leaves out the first node listed, so an answer with one node or none gives an empty list.
// Sorting makes results comparable whatever order the nodes came in.
std::vector<std::string> ProbeAnswer::PeerAddresses() const {
    std::vector<std::string> out;
    for (size_t i = 1; i < nodes.size(); ++i) out.push_back(nodes[i].second);
    std::sort(out.begin(), out.end());
    return out;
}

NodeProcess* Network::StartNode(const std::vector<std::string>& seeds, const std::string& setup,
                                const nlohmann::json& extra, const std::vector<std::string>& args) {
    NodeOptions o;
    o.workdir = MakeTestDir("peer");
    o.lan = &lan_;
    o.setup = setup;
    o.args = args;
    auto node = std::make_unique<NodeProcess>(o);
    nlohmann::json config = DefaultConfig();
    config["ip"] = node->ip();
    config["server"] = seeds;
    // Applied last, so keys in `extra` win even over ip and server. The update is shallow: a
    // nested object replaces the default one as a whole.
    config.update(extra);
    WriteConfig(node->workdir(), config);
    if (!node->Start()) return nullptr;
    // The network owns the node. The pointer handed out stays valid as the vector grows, because
    // only the unique_ptr moves.
    nodes_.push_back(std::move(node));
    return nodes_.back().get();
}

std::vector<ProbeAnswer> Network::Probe(const std::string& ip, bool nodelist, int registrations) {
    // Qualified because the member of the same name hides the free function.
    return zavtest::Probe(lan_, ip, nodelist, registrations);
}

std::vector<ProbeAnswer> Probe(Lan& lan, const std::string& ip, bool nodelist, int registrations) {
    NodeOptions o;
    o.lan = &lan;
    o.probe = true;
    o.program = ProbeBinary();
    // The port comes from the default configuration, so a node set to listen elsewhere is not
    // reached.
    o.args = {ip, std::to_string(DefaultConfig()["server_port"].get<int>()), nodelist ? "1" : "0",
              std::to_string(registrations)};
    NodeProcess probe(o);
    std::vector<ProbeAnswer> answers;
    if (!probe.Start()) return answers;
    probe.CloseStdin();
    probe.Wait(kPatience + 30s);
    std::istringstream lines(probe.Stdout());
    std::string word;
    while (lines >> word) {
        if (word == "answer" || word == "noanswer") {
            answers.emplace_back();
            answers.back().answered = word == "answer";
        } else if (word == "node" && !answers.empty()) {
            std::string id, address;
            lines >> id >> address;
            answers.back().nodes.emplace_back(id, address);
        }
    }
    return answers;
}

}  // namespace zavtest
