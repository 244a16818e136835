// Rounds of transactions on a network of nodes driven through their consoles,
// shared by the many-node network run and the devnet script's tool
// (zav_rounds), so that both send, wait and check the same way:
//   - ChainView: what zav_chainview prints about one node's store, parsed;
//   - Console: a node's console answered prompt by prompt;
//   - SendAll: several consoles' dialogues run at the same time;
//   - ChainWatch: the idle window (no new block for 30 s) seen on one store;
//   - RunRound: one transaction per node sent at once, its effect checked on
//     the chain, the missing ones sent again in the next idle windows.
// Below 46 qualified nodes only the idle road works: a round's transactions
// must all go out before the first of their blocks arrives.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zavtest {

using Clock = std::chrono::steady_clock;

// The prompt of the console's main menu.
extern const std::string kMenuPrompt;
constexpr uint64_t kUnitsPerCoin = 100000000;

// What zav_chainview printed about one store (see tests/tools/chainview.cpp).
struct View {
    int64_t top = -1;  // -1: the store could not be read
    std::map<uint64_t, std::vector<std::string>> heights;
    struct Block {
        uint64_t height = 0;
        std::string prev;
        int signs = 0;
        std::vector<std::string> signers;
        int valid = 0;  // signatures that verify
    };
    std::map<std::string, Block> blocks;
    struct Tx {
        uint64_t height = 0;
        std::string block;
        std::string hash;
        int txtype = 0;
        std::vector<std::string> owners;
        std::string identity;
        int verifysign = 0;
        std::vector<std::pair<std::string, int64_t>> outs;
    };
    std::vector<Tx> txs;  // ascending height
    struct Account {
        int64_t balance = 0;
        uint64_t stake = 0;
        uint64_t invested = 0;
    };
    std::map<std::string, Account> accounts;
    // (deployer, deploying hash, contract)
    std::vector<std::array<std::string, 3>> contracts;
    std::map<std::string, std::string> storage;  // "contract slot" -> value

    const Tx* FindTx(const std::function<bool(const Tx&)>& match) const;
    // The block count at height h (0 when none).
    size_t BlocksAt(uint64_t h) const;
};

// zav_chainview on the store `db` (a node's data.db), blocks from height
// `from`, with `extra` arguments (--addr A, --storage C S).
View ChainView(const std::string& db, const std::vector<std::string>& extra = {}, uint64_t from = 1);
// The accounts of `addresses` (balance, stake, investment) on store `db`.
std::map<std::string, View::Account> Holdings(const std::string& db, const std::vector<std::string>& addresses);

// One node's console, answered as an operator answers it: each prompt only
// once it is shown after what was read before.
struct ConsoleIo {
    std::function<bool(const std::string&)> write;  // types text
    std::function<std::string()> output;            // everything shown so far
};
struct Console {
    ConsoleIo io;
    size_t read = 0;

    bool Shown(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60));
    bool Answer(const std::string& prompt, const std::string& answer);
    // The balance line of menu entry 7, in units; -1 when not shown.
    int64_t Balance();
    // What was shown after the last prompt read.
    std::string Unread() const;
};

// A dialogue: (prompt, answer) in order.
using Dialogue = std::vector<std::pair<std::string, std::string>>;
Dialogue StakeDialogue(const std::string& coins);
Dialogue InvestDialogue(const std::string& from, const std::string& to, const std::string& coins);
Dialogue TransferDialogue(const std::string& from, const std::string& to, const std::string& coins);

// Runs every console's dialogue at the same time (one thread per console).
// Per dialogue: empty when every prompt was shown and answered, else the
// prompt that was not shown.
std::vector<std::string> SendAll(const std::vector<std::pair<Console*, Dialogue>>& dialogues);

// Watches one store for new blocks. A transaction takes the idle road when
// the newest block is more than 30 s older than it; a block is seen at most
// a few seconds after it was made, so 32 s after the last change seen is an
// idle window.
class ChainWatch {
public:
    explicit ChainWatch(std::string db) : db_(std::move(db)) {}
    const std::string& db() const { return db_; }
    // Reads the store from the last top seen on (with `extra` arguments)
    // and notes a change of its blocks.
    View Read(const std::vector<std::string>& extra = {});
    // A block was seen now (by a reader of other stores).
    void Saw() {
        known_ = true;
        last_change_ = Clock::now();
    }
    Clock::time_point last_change() const { return last_change_; }
    int64_t top() const { return top_; }
    // Waits until no new block came for 32 s; `log` says so when it waits.
    void WaitIdle(std::ostream& log);

private:
    std::string db_;
    int64_t top_ = -1;
    std::set<std::string> seen_;  // block hashes read
    bool known_ = false;
    Clock::time_point last_change_;
};

// Waits until every store in `dbs` satisfies `ok`; the stores that do not
// after `limit` (empty on success).
std::vector<size_t> WaitStores(const std::vector<std::string>& dbs, const std::vector<std::string>& extra,
                               uint64_t from, const std::function<bool(const View&)>& ok,
                               std::chrono::seconds limit);

// One round: every member sends one transaction; `held` tells from the
// member and its account whether its transaction landed.
struct RoundMember {
    Console* console = nullptr;
    std::string address;
    std::string name;  // how the log names it ("node 3")
};
struct Round {
    std::string name;  // "stake", "invest"
    std::function<Dialogue(const RoundMember&)> dialogue;
    std::function<bool(const RoundMember&, const View::Account&)> held;
    int resends = 3;  // how many more idle windows the missing ones get
};
struct RoundOutcome {
    std::vector<size_t> missing;  // members whose transaction never landed
    int resent = 0;               // transactions sent again
    std::string error;            // a console that did not answer
    bool ok() const { return missing.empty() && error.empty(); }
};
// Sends the round in the current idle window (waiting for one first), waits
// until every transaction landed on the watched store or the chain stays
// quiet, then sends the missing ones again in the next idle window, at most
// `round.resends` times; says on `log` what it sends and retries.
RoundOutcome RunRound(ChainWatch& watch, const std::vector<RoundMember>& members, const Round& round,
                      std::ostream& log);

}  // namespace zavtest
