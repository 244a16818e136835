/*
 * Sends transactions from several node consoles in rounds and checks in a chain database whether
 * they landed. ChainView runs the zav_chainview program and parses its lines into a View; Console
 * finds prompts in a node's output and writes the answers; ChainWatch compares successive views to
 * tell how long the chain has been quiet. RunRound joins them: it waits for a quiet chain, sends
 * from the pending members at once, polls until their accounts show the result, and repeats for
 * those still missing. The read position of a Console and the hashes a ChainWatch has seen carry
 * over from round to round.
 */
#include "tests/harness/net_rounds.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <thread>

#include "tests/harness/wait.h"

namespace zavtest {

const std::string kMenuPrompt = "Please input your choice: \n";

namespace {

std::vector<std::string> SplitComma(const std::string& text) {
    std::vector<std::string> out;
    // A dash stands for an empty list, since an empty field would vanish between the spaces and
    // shift the fields after it.
    if (text == "-") return out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

std::string OneLine(std::string text, size_t bytes) {
    if (text.size() > bytes) text.resize(bytes);
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

// What a console said besides its menu, on one line.
std::string Said(const std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        // Menu lines are empty ones, rules made of "=", the prompt, and entries that start with a
        // digit and have their first dot among the first three characters: "12. x" is dropped,
        // "1234.5" is kept.
        const bool menu = line.empty() || line.find_first_not_of("= ") == std::string::npos ||
                          line.find("Please input your choice") != std::string::npos ||
                          (std::isdigit(static_cast<unsigned char>(line[0])) && line.find('.') != std::string::npos &&
                           line.find('.') <= 2);
        if (!menu) out += (out.empty() ? "" : " | ") + line;
    }
    return OneLine(out, 300);
}

}  // namespace

// Returns the first match or null. The pointer goes into txs, so it holds only as long as this
// View lives and txs is not changed.
const View::Tx* View::FindTx(const std::function<bool(const Tx&)>& match) const {
    for (const Tx& tx : txs)
        if (match(tx)) return &tx;
    return nullptr;
}

size_t View::BlocksAt(uint64_t h) const {
    const auto it = heights.find(h);
    return it == heights.end() ? 0 : it->second.size();
}

View ChainView(const std::string& db, const std::vector<std::string>& extra, uint64_t from) {
    std::string cmd = std::string(ZAV_BINARY_DIR) + "/zav_chainview " + db + " --from " + std::to_string(from);
    for (const auto& arg : extra) cmd += " " + arg;
    cmd += " 2>/dev/null";
    View view;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return view;
    std::string text;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) text.append(buf, n);
    // A failed run gives an empty View, dropping what was already printed, so that half an output
    // is not taken for the state of the chain.
    if (pclose(pipe) != 0) return View{};
    std::istringstream lines(text);
    std::string line;
    // Holds indexes rather than pointers, because push_back may move the elements of view.txs.
    std::map<std::string, size_t> txIndex;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "top") {
            in >> view.top;
        } else if (kind == "height") {
            uint64_t h = 0;
            in >> h;
            auto& list = view.heights[h];
            std::string hash;
            while (in >> hash) list.push_back(hash);
        } else if (kind == "block") {
            View::Block b;
            // word swallows the labels between the values, so the reads here and below depend on
            // the order of the fields in the program's lines.
            std::string hash, word, signers;
            in >> b.height >> hash >> word >> b.prev >> word >> b.signs >> signers >> word >> b.valid;
            b.signers = SplitComma(signers);
            view.blocks[hash] = b;
        } else if (kind == "tx") {
            View::Tx t;
            std::string word, owners;
            in >> t.height >> t.block >> t.hash >> word >> t.txtype >> word >> owners >> word >> t.identity >> word >>
                t.verifysign;
            t.owners = SplitComma(owners);
            // Taken before the push_back, so it is the index of the new entry. If the same hash is
            // printed again, as for a second block at one height, the "out" lines after it go to
            // the later entry.
            txIndex[t.hash] = view.txs.size();
            view.txs.push_back(t);
        } else if (kind == "out") {
            std::string hash, addr;
            int64_t value = 0;
            in >> hash >> addr >> value;
            // An output whose transaction has not been listed before it is dropped.
            if (txIndex.count(hash)) view.txs[txIndex[hash]].outs.emplace_back(addr, value);
        } else if (kind == "addr") {
            std::string addr, word;
            View::Account a;
            in >> addr >> word >> a.balance >> word >> a.stake >> word >> a.invested;
            view.accounts[addr] = a;
        } else if (kind == "contract") {
            std::array<std::string, 3> c;
            in >> c[0] >> c[1] >> c[2];
            view.contracts.push_back(c);
        } else if (kind == "storage") {
            std::string contract, slot, value;
            in >> contract >> slot >> value;
            // The key is contract and slot with one space between them; lookups must build it the
            // same way.
            view.storage[contract + " " + slot] = value;
        }
    }
    return view;
}

namespace {
std::vector<std::string> AddrArgs(const std::vector<std::string>& addresses) {
    std::vector<std::string> args;
    for (const auto& a : addresses) args.insert(args.end(), {"--addr", a});
    return args;
}
}  // namespace

std::map<std::string, View::Account> Holdings(const std::string& db, const std::vector<std::string>& addresses) {
    // Starts at height 2^40, far above any test chain, because only the accounts of the View are
    // used.
    return ChainView(db, AddrArgs(addresses), uint64_t{1} << 40).accounts;
}

// Looks for the text after the last match and moves read past it, so prompts must be waited for in
// the order they appear, and output before the match counts as read. On a timeout read stays where
// it was.
bool Console::Shown(const std::string& text, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (true) {
        const std::string out = io.output();
        const size_t at = out.find(text, read);
        if (at != std::string::npos) {
            read = at + text.size();
            return true;
        }
        // Tested after the search, so even a zero timeout looks at the output once.
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool Console::Answer(const std::string& prompt, const std::string& answer) {
    return Shown(prompt) && io.write(answer + "\n");
}

int64_t Console::Balance() {
    // Leaves read just behind the label; the wait for the line end that follows makes sure the
    // whole number has been printed.
    if (!Answer(kMenuPrompt, "7") || !Shown("Balance: ")) return -1;
    if (!Shown("\n", kPatience)) return -1;
    const std::string out = io.output();
    // read now stands behind the line end, so searching backwards finds the label of this line. 9
    // is the length of "Balance: ", and read - 1 is the position of the line end.
    const size_t begin = out.rfind("Balance: ", read) + 9;
    std::string coins = out.substr(begin, read - 1 - begin);
    const size_t dot = coins.find('.');
    // Requires exactly eight decimals, so that dropping the dot gives the amount in units of
    // 10^-8: "12.50000000" has 11 characters with the dot at 2, 11 - 2 = 9, and becomes
    // 1250000000.
    if (dot == std::string::npos || coins.size() - dot != 9) return -1;
    coins.erase(dot, 1);
    return std::stoll(coins);
}

std::string Console::Unread() const {
    const std::string out = io.output();
    return read < out.size() ? out.substr(read) : std::string();
}

// A dialogue begins at the menu prompt, so the console must print its menu after the last text
// matched. The prompts must equal the console's text, line end included, or Answer times out.
Dialogue StakeDialogue(const std::string& coins) {
    return {{kMenuPrompt, "2"}, {"Please enter the amount to stake:\n", coins}};
}
Dialogue InvestDialogue(const std::string& from, const std::string& to, const std::string& coins) {
    return {{kMenuPrompt, "4"},
            {"Please enter your addr:\n", from},
            {"Please enter the addr you want to delegate to:\n", to},
            {"Please enter the amount to delegate:\n", coins}};
}
Dialogue TransferDialogue(const std::string& from, const std::string& to, const std::string& coins) {
    return {{kMenuPrompt, "1"}, {"input FromAddr :\n", from}, {"input ToAddr :\n", to}, {"input amount :\n", coins}};
}

// Entry i of the result belongs to dialogue i and is empty when all its prompts were answered. A
// console may appear once in the list, since its thread moves the read position without a lock.
std::vector<std::string> SendAll(const std::vector<std::pair<Console*, Dialogue>>& dialogues) {
    std::vector<std::string> errors(dialogues.size());
    std::vector<std::thread> threads;
    threads.reserve(dialogues.size());
    for (size_t i = 0; i < dialogues.size(); ++i) {
        threads.emplace_back([&, i] {
            Console& c = *dialogues[i].first;
            for (const auto& [prompt, answer] : dialogues[i].second) {
                if (!c.Answer(prompt, answer)) {
                    errors[i] = "does not show \"" + OneLine(prompt, 80) + "\"";
                    return;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    return errors;
}

// The quiet time runs from the moment a read first sees a block, not from the block's own time, so
// last_change_ is as exact as the reads are frequent.
View ChainWatch::Read(const std::vector<std::string>& extra) {
    // From the last top on: a new top and a further block at the old top
    // both show as a hash not seen before.
    const View v = ChainView(db_, extra, top_ > 0 ? static_cast<uint64_t>(top_) : 1);
    if (v.top < 0) return v;  // unreadable: nothing learnt
    bool fresh = v.top > top_;
    // The insertion must run for every hash, even when fresh is already true; a hash left out
    // would look new at the next read and prolong the wait.
    for (const auto& [h, hashes] : v.heights)
        for (const auto& hash : hashes) fresh |= seen_.insert(hash).second;
    if (!known_) {
        // The first read cannot tell how old the latest block is, so the quiet time starts now. On
        // a chain with just its genesis block the time set an hour back lets WaitIdle return at
        // once.
        known_ = true;
        // Only the genesis block: the chain has been idle since it was made.
        last_change_ = v.top == 0 ? Clock::now() - std::chrono::hours(1) : Clock::now();
    } else if (fresh) {
        last_change_ = Clock::now();
    }
    top_ = std::max(top_, v.top);
    return v;
}

void ChainWatch::WaitIdle(std::ostream& log) {
    bool said = false;
    while (true) {
        Read();
        // Two seconds more than the 30 s window. Any new block seen by Read moves last_change_,
        // and the wait starts over.
        const auto idle = last_change_ + std::chrono::seconds(32);
        const auto now = Clock::now();
        if (now >= idle) return;
        if (!said) {
            log << "waiting for the idle window (no new block for 30 s)" << std::endl;
            said = true;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(idle - now, std::chrono::seconds(2)));
    }
}

// Returns the indexes of the stores that did not satisfy ok in time; an empty result is success.
std::vector<size_t> WaitStores(const std::vector<std::string>& dbs, const std::vector<std::string>& extra,
                               uint64_t from, const std::function<bool(const View&)>& ok,
                               std::chrono::seconds limit) {
    const auto by = Clock::now() + limit;
    std::vector<size_t> left;
    for (size_t i = 0; i < dbs.size(); ++i) left.push_back(i);
    while (true) {
        // A store that has passed once is not read again, so ok should test something that stays
        // true as the chain grows.
        std::vector<size_t> still;
        for (size_t i : left)
            if (!ok(ChainView(dbs[i], extra, from))) still.push_back(i);
        left = still;
        if (left.empty() || Clock::now() >= by) return left;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

RoundOutcome RunRound(ChainWatch& watch, const std::vector<RoundMember>& members, const Round& round,
                      std::ostream& log) {
    RoundOutcome outcome;
    std::vector<size_t> pending;
    std::vector<std::string> addresses;
    for (size_t i = 0; i < members.size(); ++i) {
        // pending holds indexes into members, which keep their meaning as the list shrinks from
        // one attempt to the next.
        pending.push_back(i);
        addresses.push_back(members[i].address);
    }
    const std::vector<std::string> addrArgs = AddrArgs(addresses);
    // The first sending is not a retry: with resends 2 a member sends up to three times.
    for (int attempt = 0; attempt <= round.resends && !pending.empty(); ++attempt) {
        watch.WaitIdle(log);
        if (attempt == 0) {
            log << round.name << " round: sending from " << pending.size() << " nodes at once" << std::endl;
        } else {
            log << round.name << " round, retry " << attempt << " of " << round.resends << ": sending again from";
            for (size_t i : pending) log << " " << members[i].name;
            log << std::endl;
            outcome.resent += static_cast<int>(pending.size());
        }
        std::vector<std::pair<Console*, Dialogue>> dialogues;
        for (size_t i : pending) dialogues.emplace_back(members[i].console, round.dialogue(members[i]));
        const std::vector<std::string> errors = SendAll(dialogues);
        // errors follows the order of pending, so entry j belongs to member pending[j], not to
        // member j.
        for (size_t j = 0; j < pending.size(); ++j) {
            if (errors[j].empty()) continue;
            const std::string what = members[pending[j]].name + " " + errors[j];
            log << round.name << " round: " << what << std::endl;
            // Errors add up over all attempts and stay even if a later one lands. A member whose
            // dialogue failed is still looked for below, as the database decides what landed.
            outcome.error += (outcome.error.empty() ? "" : "; ") + what;
        }
        // Landed, or lost: a round's blocks come within seconds of the
        // sending; once the chain stayed quiet 20 s (and 60 s passed), what
        // is missing will not come.
        const auto sent = Clock::now();
        std::vector<size_t> missing = pending;
        while (true) {
            const View v = watch.Read(addrArgs);
            // An unreadable database leaves the list as it is. In a readable one, a member without
            // an account entry counts as not landed.
            if (v.top >= 0) {
                std::vector<size_t> still;
                for (size_t i : missing) {
                    const auto it = v.accounts.find(members[i].address);
                    if (it == v.accounts.end() || !round.held(members[i], it->second)) still.push_back(i);
                }
                missing = still;
            }
            const auto now = Clock::now();
            if (missing.empty() || now - sent > std::chrono::seconds(180)) break;
            // Both conditions must hold: with the last block seen 30 s after the sending it gives
            // up at 60 s, with one seen at 50 s at 70 s. The 180 s above end the wait even if
            // blocks keep coming.
            if (now - sent >= std::chrono::seconds(60) && now - watch.last_change() >= std::chrono::seconds(20)) break;
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        if (!missing.empty()) {
            log << round.name << " round: " << pending.size() - missing.size() << " of " << pending.size()
                << " landed; not landed:";
            for (size_t i : missing) log << " " << members[i].name;
            log << std::endl;
            for (size_t i : missing) {
                // Unread starts after the last prompt matched, so this is what the console replied
                // to the final answer, or what it showed instead of the expected prompt.
                const std::string said = Said(members[i].console->Unread());
                if (!said.empty()) log << "  " << members[i].name << "'s console: " << said << std::endl;
            }
        } else {
            log << round.name << " round: all " << pending.size() << " landed" << std::endl;
        }
        // Members that landed drop out here, so a retry does not send their transaction twice.
        // What is left after the last attempt becomes outcome.missing.
        pending = missing;
    }
    outcome.missing = pending;
    return outcome;
}

}  // namespace zavtest
