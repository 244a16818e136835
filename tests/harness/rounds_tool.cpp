// zav_rounds: the transaction rounds of scripts/devnet.sh, on the network
// directory it keeps (node-K/console.fifo, console.out, data.db, cert/), by
// the same code as the many-node network run (tests/harness/net_rounds.h).
//
//   zav_rounds up DIR N             stake 1,000 and invest 10,000 coins on
//                                   every node, missing ones sent again;
//                                   then every node's store shows them all
//   zav_rounds tx DIR N K ADDR AMOUNT
//                                   transfer from node K; landed or lost
//
// Exit status 0 when everything landed on every node, 1 when not (the nodes
// are named), 2 for bad arguments.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/net_rounds.h"
#include "tests/harness/node_harness.h"

using namespace zavtest;
namespace fs = std::filesystem;

namespace {

std::string NodeDir(const std::string& dir, int k) { return dir + "/node-" + std::to_string(k); }

// The account of node K: the key file installed in its cert/.
std::string NodeAddress(const std::string& dir, int k) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(NodeDir(dir, k) + "/cert", ec))
        if (entry.path().extension() == ".private") return entry.path().stem().string();
    return "";
}

// Node K's console: its standard input is the FIFO (the node holds it open
// for reading and writing), its output the file console.out.
Console NodeConsole(const std::string& dir, int k) {
    const std::string wd = NodeDir(dir, k);
    Console c;
    c.io.write = [fifo = wd + "/console.fifo"](const std::string& text) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;  // no node reads it
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fd);
        return done == text.size();
    };
    c.io.output = [out = wd + "/console.out"] { return ReadFile(out); };
    // The console waits at the menu it showed last.
    const std::string shown = c.io.output();
    const size_t at = shown.rfind(kMenuPrompt);
    c.read = at == std::string::npos ? 0 : at;
    return c;
}

// Coins as the console takes them ("0.5") in units; -1 when not a number
// with at most 8 decimals.
int64_t Units(const std::string& coins) {
    const size_t dot = coins.find('.');
    const std::string whole = coins.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : coins.substr(dot + 1);
    if (whole.empty() || whole.size() > 10 || frac.size() > 8) return -1;
    for (char c : whole + frac)
        if (c < '0' || c > '9') return -1;
    frac.resize(8, '0');
    return std::stoll(whole) * static_cast<int64_t>(kUnitsPerCoin) + std::stoll(frac);
}

int Up(const std::string& dir, int n) {
    std::vector<Console> consoles;
    std::vector<RoundMember> members;
    std::vector<std::string> dbs, addrs;
    for (int k = 0; k < n; ++k) consoles.push_back(NodeConsole(dir, k));
    for (int k = 0; k < n; ++k) {
        const std::string addr = NodeAddress(dir, k);
        if (addr.empty()) {
            std::cerr << "node " << k << ": no key in " << NodeDir(dir, k) << "/cert" << std::endl;
            return 1;
        }
        members.push_back({&consoles[k], addr, "node " + std::to_string(k)});
        dbs.push_back(NodeDir(dir, k) + "/data.db");
        addrs.insert(addrs.end(), {"--addr", addr});
    }
    const uint64_t stake = 1000 * kUnitsPerCoin, invest = 10000 * kUnitsPerCoin;
    ChainWatch watch(dbs[0]);
    Round stakeRound{"stake", [](const RoundMember&) { return StakeDialogue("1000"); },
                     [&](const RoundMember&, const View::Account& a) { return a.stake >= stake; }};
    Round investRound{"invest",
                      [](const RoundMember& m) { return InvestDialogue(m.address, m.address, "10000"); },
                      [&](const RoundMember&, const View::Account& a) { return a.invested >= invest; }};
    std::cout << "stake round: 1,000 coins on every node" << std::endl;
    const RoundOutcome staked = RunRound(watch, members, stakeRound, std::cout);
    std::cout << "invest round: 10,000 coins in every node's own address" << std::endl;
    const RoundOutcome invested = RunRound(watch, members, investRound, std::cout);
    int status = 0;
    if (!staked.ok() || !invested.ok()) {
        // What node 0's store shows for each node.
        std::vector<std::string> plain;
        for (const auto& m : members) plain.push_back(m.address);
        const auto held = Holdings(dbs[0], plain);
        for (int k = 0; k < n; ++k) {
            const auto it = held.find(members[k].address);
            const bool s = it != held.end() && it->second.stake >= stake;
            const bool i = it != held.end() && it->second.invested >= invest;
            if (!s || !i)
                std::cout << "node " << k << " (" << members[k].address << ") holds "
                          << (s ? "its stake" : "no stake") << " and " << (i ? "its investment" : "no investment")
                          << std::endl;
        }
        status = 1;
    }
    // Every node's own store shows every stake and investment.
    const std::vector<size_t> behind = WaitStores(
        dbs, addrs, uint64_t{1} << 40,
        [&](const View& v) {
            for (const auto& m : members) {
                const auto it = v.accounts.find(m.address);
                if (it == v.accounts.end() || it->second.stake < stake || it->second.invested < invest) return false;
            }
            return true;
        },
        std::chrono::seconds(status == 0 ? 120 : 1));
    if (status == 0 && !behind.empty()) {
        std::cout << "not every stake and investment on the store of node";
        for (size_t k : behind) std::cout << " " << k;
        std::cout << " after 120 s" << std::endl;
        status = 1;
    }
    if (status == 0) std::cout << "every node holds its stake and its investment, on every node" << std::endl;
    return status;
}

// The line with which a console refused a transfer at once (its answer
// to a bad amount, the builder's or the hand-over's code), or empty.
std::string ConsoleRefusal(const std::string& said) {
    static const char* const kRefusals[] = {"Transaction result,ret:", "CreateTxTransaction error!!",
                                            "input amount error", "multi-sign co-signer accounts not found",
                                            "db get top failed!!"};
    for (const char* refusal : kRefusals) {
        if (const size_t at = said.find(refusal); at != std::string::npos) {
            return said.substr(at, said.find('\n', at) - at);
        }
    }
    return "";
}

int Tx(const std::string& dir, int n, int k, const std::string& to, const std::string& amount) {
    const int64_t units = Units(amount);
    if (units <= 0) {
        std::cerr << "amount '" << amount << "' is not coins with at most 8 decimals" << std::endl;
        return 2;
    }
    const std::string from = NodeAddress(dir, k);
    std::vector<std::string> dbs;
    for (int j = 0; j < n; ++j) dbs.push_back(NodeDir(dir, j) + "/data.db");
    ChainWatch watch(dbs[k]);
    // Below 46 qualified nodes only the idle road works.
    if (n < 46) watch.WaitIdle(std::cout);
    const int64_t before = watch.Read().top;
    Console console = NodeConsole(dir, k);
    const std::vector<std::string> errors = SendAll({{&console, TransferDialogue(from, to, amount)}});
    if (!errors[0].empty()) {
        std::cout << "node " << k << "'s console " << errors[0] << std::endl;
        return 1;
    }
    std::cout << "sent from node " << k << " (" << from << "): " << amount << " to " << to << std::endl;
    const auto holds = [&](const View& v) {
        return v.FindTx([&](const View::Tx& t) {
            if (t.owners.size() != 1 || t.owners[0] != from) return false;
            for (const auto& [addr, value] : t.outs)
                if (addr == to && value == units) return true;
            return false;
        });
    };
    const uint64_t from_h = static_cast<uint64_t>(std::max<int64_t>(before, 0)) + 1;
    const auto by = Clock::now() + std::chrono::seconds(90);
    const View::Tx* landed = nullptr;
    View v;
    while (true) {
        v = ChainView(dbs[k], {}, from_h);
        landed = holds(v);
        if (landed != nullptr || Clock::now() >= by) break;
        // The node refused it at once (its console prints the code).
        if (const std::string refusal = ConsoleRefusal(console.Unread()); !refusal.empty()) {
            std::cout << "REFUSED by node " << k << ": " << refusal << std::endl;
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    if (const std::string refusal = ConsoleRefusal(console.Unread()); landed == nullptr && !refusal.empty()) {
        std::cout << "REFUSED by node " << k << ": " << refusal << std::endl;
        return 1;
    }
    if (landed == nullptr) {
        std::cout << "LOST: no block holds the transfer 90 s after it was sent; node " << k
                  << "'s console since: " << console.Unread() << std::endl;
        return 1;
    }
    std::cout << "landed: tx " << landed->hash << " in block " << landed->block << " at height " << landed->height
              << std::endl;
    const std::vector<size_t> missing = WaitStores(
        dbs, {}, from_h, [&](const View& w) { return holds(w) != nullptr; }, std::chrono::seconds(60));
    if (!missing.empty()) {
        std::cout << "not on the store of node";
        for (size_t j : missing) std::cout << " " << j;
        std::cout << " after 60 s" << std::endl;
        return 1;
    }
    std::cout << "on every node's store (" << n << ")" << std::endl;
    return 0;
}

bool Count(const char* text, int lo, int hi, int& out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    int n = 0, k = 0;
    if (cmd == "up" && argc == 4 && Count(argv[3], 1, 1000, n)) return Up(argv[2], n);
    if (cmd == "tx" && argc == 7 && Count(argv[3], 1, 1000, n) && Count(argv[4], 0, n - 1, k))
        return Tx(argv[2], n, k, argv[5], argv[6]);
    std::cerr << "usage: zav_rounds up DIR N | tx DIR N K ADDR AMOUNT" << std::endl;
    return 2;
}
