// Whole-process test harness: runs node processes, each in its own network
// and mount namespace (private /tmp, loopback up, a veth link with a private
// 10.x address), in a fresh working directory under the build tree. Nodes
// may join a Lan (a bridge in a namespace of its own) to reach each other.
// Nothing a node sends can leave the machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zavtest {

using namespace std::chrono_literals;

// The node executable of this build tree.
std::string NodeBinary();

// A new, empty directory under <build>/test-work/, unique per call. Removed
// (with the node's output files beside it) when the test program ends with
// every test passed.
std::string MakeTestDir(const std::string& name);

// The built-in default config.json as the node writes it (a copy to edit).
nlohmann::json DefaultConfig();
// Writes `doc` as config.json into `dir` (pretty-printed, indent 4).
void WriteConfig(const std::string& dir, const nlohmann::json& doc);

// The keys of the test genesis block (ZAV_TEST_GENESIS builds): the owner's
// key under <dir>/cert/ and the keys of its 237 recipients under
// <dir>/recipients/.
std::string GenesisKeyDir();
// The recipient key files in ascending address order: entry k is the key of
// the block's output k + 1 (node k of a network test holds key k).
std::vector<std::string> GenesisRecipientKeys();
// Copies a key file into <workdir>/cert/ (created owner-only), so that the
// node started there owns that account.
void InstallKey(const std::string& workdir, const std::string& key_file);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

class NodeProcess;
// Everything a node logged so far (the files under <workdir>/logs).
std::string NodeLog(const std::string& workdir);
std::string NodeLog(const NodeProcess& node);
// Waits until the node's log says it listens for peers (a node registers
// with its seeds once, when it starts: they must listen by then). False when
// it ended or the time ran out.
bool WaitListening(NodeProcess& node, std::chrono::milliseconds timeout = 60s);
// The last `bytes` bytes of a text (for failure reports).
std::string Tail(const std::string& text, size_t bytes = 4000);

// What a node printed, less the clock check with which its chain service
// starts in a namespace (the local time, NTP time 0, "time check fail").
// The text unchanged when it does not begin with that check.
std::string WithoutClockCheck(const std::string& out);
// What a node printed, with the count of its worker-pool warm-up line
// ("ThreadNumber:<n>") taken out when it lies in 1..265: a pool thread that
// ran no warm-up task (likelier on a busy machine) is not counted, so the
// figure is not fixed. Other text is unchanged.
std::string WithoutWarmUpCount(const std::string& out);

// A private Ethernet segment: a bridge inside a network namespace of its own.
// Nodes started with `lan` set join it with their own 10.77.x.y address.
class Lan {
public:
    Lan();
    ~Lan();
    Lan(const Lan&) = delete;
    Lan& operator=(const Lan&) = delete;

    // True when the bridge is up.
    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The next free host address of the segment (10.77.0.2, 10.77.0.3, ...).
    std::string NextAddress();
    // An address of the probes' own range (10.77.128.2 to 10.77.128.254,
    // then again from the start): probes come and go, nodes stay. Probes
    // may be started from several threads at once.
    std::string NextProbeAddress();
    int prefix() const { return 16; }

    // The Ethernet address of the Lan's host `ip`, derived from it, so that
    // every member knows every other one's without asking (with many nodes
    // and probes the neighbour tables would otherwise overflow and drop
    // entries in use).
    static std::string MacOf(const std::string& ip);
    // Shell lines that give the link `dev` its derived Ethernet address and
    // a permanent neighbour entry for every address the Lan hands out.
    static std::string StaticNeighbours(const std::string& ip, const std::string& dev);

private:
    pid_t pid_ = -1;
    int next_host_ = 2;
    std::mutex probe_mutex_;
    int next_probe_ = 2;
};

struct NodeOptions {
    // Working directory of the node; MakeTestDir() result by default.
    std::string workdir;
    std::vector<std::string> args;
    // Address of the node's own veth end (ignored when `lan` is set: the Lan
    // hands one out).
    std::string ip = "10.231.0.2";
    Lan* lan = nullptr;
    // With `lan` set: join it with `ip` as given instead of a new address
    // (a node restarted where an earlier run of it stood).
    bool keep_ip = false;
    // Shell commands run inside the namespaces just before the node starts
    // (for example to prepare /tmp/my_pid_file).
    std::string setup;
    // Executable to run; the node binary by default.
    std::string program;
    // Written as config.json into the working directory before the start
    // when it is an object (for example DefaultConfig() with seeds set).
    nlohmann::json config;
    // Keep the namespaces alive after the node ends (see PathAfterExit).
    bool keep_namespace = false;
    // With `lan` set: take an address of the Lan's probe range.
    bool probe = false;
};

struct ExitStatus {
    bool exited = false;  // false: ended by a signal
    int code = 0;         // exit status (0..255) or the signal number
};

class NodeProcess {
public:
    explicit NodeProcess(NodeOptions options);
    ~NodeProcess();  // kills a node still running
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    bool Start();
    pid_t pid() const { return pid_; }
    const std::string& workdir() const { return options_.workdir; }
    const std::string& ip() const { return options_.ip; }

    // Standard input of the node.
    bool Write(const std::string& text);
    void CloseStdin();

    bool Signal(int sig);
    // The exit status once the process ended within `timeout`. The default
    // leaves room for a whole stop (SIGTERM closes the store, at most 60 s)
    // on a busy machine.
    std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout = 90s);
    bool Running();

    std::string Stdout() const;
    std::string Stderr() const;
    // Waits until standard output contains `text`.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 30s) const;

    // Waits until the node has written its own address into its
    // config.json, which the network does at the end of start-up when the
    // file leaves "ip" empty (as DefaultConfig() does). False when the node
    // ended or the time ran out.
    bool WaitAddressWritten(std::chrono::milliseconds timeout = 60s);

    // A path as the node sees it (its private /tmp included); valid while
    // the node runs.
    std::string PathInNode(const std::string& path) const;
    // A path as the node saw it, readable after it ended (with
    // keep_namespace set).
    std::string PathAfterExit(const std::string& path) const;
    // A TCP connection opened from inside the node's network namespace,
    // from the address `source` when one is given (any 127.x.y.z serves for
    // the loopback network); -1 on failure, with errno as the failing call
    // left it (ECONNRESET: the peer took the connection and reset it before
    // connect returned). The caller owns the descriptor.
    int ConnectTcp(const std::string& ip, uint16_t port, const std::string& source = "") const;
    // Runs a shell command inside the node's namespaces; its exit status.
    int RunInNode(const std::string& command) const;

private:
    pid_t KeeperPid() const;

    NodeOptions options_;
    std::string out_path_;
    std::string err_path_;
    std::string keeper_file_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<ExitStatus> status_;
};

// Runs the node with `args` in a fresh namespace and working directory
// (prepared by `prepare`, if given) and waits for it to end.
struct RunResult {
    std::optional<ExitStatus> status;
    std::string out;
    std::string err;
    std::string workdir;
};
RunResult RunNode(const std::vector<std::string>& args, const std::string& workdir,
                  const std::string& setup = "", std::chrono::milliseconds timeout = 60s);

// The registration probe of this build tree (tests/harness/net_probe.cpp).
std::string ProbeBinary();

// What one registration of a probe got back: the entries of the answer
// (the answering node's own entry first) as (id, dotted public address).
struct ProbeAnswer {
    bool answered = false;
    std::vector<std::pair<std::string, std::string>> nodes;
    // The addresses of the entries after the first, sorted.
    std::vector<std::string> PeerAddresses() const;
};

// Registers with the node at `ip` from a probe on `lan`, as Network::Probe.
std::vector<ProbeAnswer> Probe(Lan& lan, const std::string& ip, bool nodelist = true, int registrations = 1);

// Nodes on one Lan, each in its own namespaces with its own address and a
// config.json naming that address and its seeds.
class Network {
public:
    Network() = default;
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    bool ok() const { return lan_.ok(); }
    Lan& lan() { return lan_; }

    // Starts a node with the given seed addresses; `setup` runs in its
    // namespaces first (as in NodeOptions); the keys of `extra` are set in
    // its config.json; `args` are its command-line options. Null when it
    // does not start.
    NodeProcess* StartNode(const std::vector<std::string>& seeds, const std::string& setup = "",
                           const nlohmann::json& extra = nlohmann::json::object(),
                           const std::vector<std::string>& args = {});
    std::vector<std::unique_ptr<NodeProcess>>& nodes() { return nodes_; }

    // Registers with the node at `ip` from a probe in namespaces of its own
    // (a new address), asking for the node list or not; with
    // `registrations` 2 the probe keeps its first connection and registers
    // again over a second one. One answer per registration, in order.
    // Several threads may probe at once.
    std::vector<ProbeAnswer> Probe(const std::string& ip, bool nodelist = true, int registrations = 1);

private:
    Lan lan_;
    std::vector<std::unique_ptr<NodeProcess>> nodes_;
};

}  // namespace zavtest
