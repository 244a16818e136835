// A process killed outright (SIGKILL, at a moment picked at random) while it
// writes the chain store loses nothing it committed and leaves nothing
// half-written: after every kill the store opens, and its contents equal
// those the same writer had after some whole block. The writer then goes on
// from where the store stands. A node started on the grown store opens it,
// and a node killed during its first start leaves a store that the next
// start completes.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "block.pb.h"
#include "ca/rules/chain_rules.h"
#include "common/global.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/test_chain.h"
#include "tests/harness/time_units.h"
#include "tests/harness/wait.h"
#include "transaction.pb.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"

namespace zavtest {

namespace {

const uint64_t kT0 = global::ca::kGenesisTime + 5 * 86400 * kSecond + 12 * 3600 * kSecond;

std::string WriterBinary() { return std::string(ZAV_BINARY_DIR) + "/tests/process/crash_writer"; }

void SignWith(const Account& key, const std::string& bytes, CSign* out) {
    std::string signature;
    key.Sign(getsha256hash(bytes), signature);
    out->set_sign(signature);
    out->set_pub(key.GetPubStr());
}

// A chain above the test genesis block: coins minted to three accounts,
// then transfers among them in every block, a stake and an investment, and
// their withdrawal. No transaction spends an output of its own block, so
// the chain can be rolled back block by block as well.
class ChainBuilder {
public:
    std::vector<CBlock> Build(int blocks) {
        genesis_.ParseFromString(Hex2Str(global::ca::kGenesisBlockRaw));
        top_ = genesis_;
        Account* keys[] = {&a_, &b_, &c_};

        CTransaction mint = Tx(static_cast<uint32_t>(global::ca::kTxTypeGenesis), nullptr, {});
        for (Account* k : keys) AddOut(mint, k->GetBase58(), 1000000);
        mint.set_type(global::ca::kGenesisTransactionType);
        Seal(mint);
        for (Account* k : keys) wallet_[k->GetBase58()].pending = {{mint.hash(), 1000000}};
        Extend({mint});

        const std::string A = a_.GetBase58(), B = b_.GetBase58(), C = c_.GetBase58();
        std::string stake, invest;
        for (int h = 2; h <= blocks; ++h) {
            std::vector<CTransaction> txs;
            // The owner of this block's stake, investment or withdrawal
            // makes no transfer beside it.
            const Account* busy = nullptr;
            if (h == 4) {
                stake = Spend(a_, 2, {{global::ca::kVirtualStakeAddr, 1000}},
                              R"({"TxInfo":{"StakeAmount":1000,"StakeType":"Net"}})");
                busy = &a_;
            } else if (h == 6) {
                invest = Spend(b_, 4, {{global::ca::kVirtualInvestAddr, 500}},
                               R"({"TxInfo":{"BonusAddr":")" + A + R"(","InvestAmount":500,"InvestType":"Normal"}})");
                busy = &b_;
            } else if (h == blocks - 2) {
                Spend(a_, 3, {}, R"({"TxInfo":{"UnstakeUtxo":")" + stake + R"("}})", {stake, 1000});
                busy = &a_;
            } else if (h == blocks - 1) {
                Spend(b_, 5, {},
                      R"({"TxInfo":{"BonusAddr":")" + A + R"(","DisinvestUtxo":")" + invest + R"("}})",
                      {invest, 500});
                busy = &b_;
            }
            if (busy != nullptr) txs.push_back(Last());
            // A pays B, B pays C, C pays A: up to three owners, three
            // transfers, each spending what it held before this block.
            const std::pair<const Account*, std::pair<std::string, int64_t>> transfers[] = {
                {&a_, {B, 100 + h}}, {&b_, {C, 50 + h}}, {&c_, {A, 70 + h}}};
            for (const auto& [from, to] : transfers) {
                if (from == busy) continue;
                Spend(*from, 1, {to});
                txs.push_back(Last());
            }
            Extend(txs);
        }
        return chain_;
    }

private:
    // Outputs (transaction hash, value) an account holds: those of earlier
    // blocks, and those of the block being built.
    struct Purse {
        std::vector<std::pair<std::string, int64_t>> settled, pending;
    };

    static void AddOut(CTransaction& tx, const std::string& addr, int64_t value) {
        auto* out = tx.mutable_utxo()->add_vout();
        out->set_addr(addr);
        out->set_value(value);
    }
    static void Seal(CTransaction& tx) { tx.set_hash(ca_algorithm::CalcTransactionHash(tx)); }

    // Outpoints are (transaction hash, index); a returned stake or
    // investment is named with index 1.
    CTransaction Tx(uint32_t tx_type, const Account* from,
                    const std::vector<std::pair<std::string, uint32_t>>& outpoints, const std::string& data = "") {
        CTransaction tx;
        tx.set_time(kT0 + serial_);
        tx.set_n(serial_++);
        tx.set_type(global::ca::kTransactionType);
        tx.set_consensus(global::ca::kConsensus);
        tx.set_txtype(tx_type);
        tx.set_data(data);
        if (from != nullptr) {
            tx.mutable_utxo()->add_owner(from->GetBase58());
            CTxInput* vin = tx.mutable_utxo()->add_vin();
            for (const auto& [hash, n] : outpoints) {
                auto* prevout = vin->add_prevout();
                prevout->set_hash(hash);
                prevout->set_n(n);
            }
            SignWith(*from, vin->SerializeAsString(), vin->mutable_vinsign());
        }
        return tx;
    }

    // The owner spends everything it held before this block (plus a
    // returned stake or investment), pays `to`, burns 10 as gas and keeps
    // the change.
    std::string Spend(const Account& from, uint32_t tx_type, const std::vector<std::pair<std::string, int64_t>>& to,
                      const std::string& data = "", std::pair<std::string, int64_t> returned = {}) {
        Purse& purse = wallet_[from.GetBase58()];
        std::vector<std::pair<std::string, uint32_t>> outpoints;
        if (!returned.first.empty()) outpoints.emplace_back(returned.first, 1);
        int64_t held = 0;
        for (const auto& [hash, value] : purse.settled) {
            outpoints.emplace_back(hash, 0);
            held += value;
        }
        CTransaction tx = Tx(tx_type, &from, outpoints, data);
        int64_t change = held + returned.second - 10;
        for (const auto& [addr, value] : to) {
            AddOut(tx, addr, value);
            change -= value;
        }
        AddOut(tx, from.GetBase58(), change);
        AddOut(tx, global::ca::kVirtualBurnGasAddr, 10);
        Seal(tx);
        purse.settled.clear();
        purse.pending.emplace_back(tx.hash(), change);
        for (const auto& [addr, value] : to) {
            auto it = wallet_.find(addr);
            if (it != wallet_.end()) it->second.pending.emplace_back(tx.hash(), value);
        }
        last_ = tx;
        return tx.hash();
    }
    const CTransaction& Last() const { return last_; }

    void Extend(const std::vector<CTransaction>& txs) {
        CBlock block;
        block.set_height(top_.height() + 1);
        block.set_prevhash(top_.hash());
        block.set_time(kT0 + serial_++);
        for (const auto& tx : txs) *block.add_txs() = tx;
        block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
        block.set_hash(ca_algorithm::CalcBlockHash(block));
        SignWith(a_, block.hash(), block.add_sign());
        chain_.push_back(block);
        top_ = block;
        for (auto& [addr, purse] : wallet_) {
            purse.settled.insert(purse.settled.end(), purse.pending.begin(), purse.pending.end());
            purse.pending.clear();
        }
    }

    Account a_{kBase58Ver_Normal}, b_{kBase58Ver_Normal}, c_{kBase58Ver_Normal};
    std::map<std::string, Purse> wallet_;
    CBlock genesis_, top_;
    CTransaction last_;
    std::vector<CBlock> chain_;
    uint32_t serial_ = 1;
};

void WriteChain(const std::string& path, const std::vector<CBlock>& chain) {
    std::ofstream out(path, std::ios::binary);
    for (const CBlock& block : chain) {
        const std::string raw = block.SerializeAsString();
        const uint32_t len = static_cast<uint32_t>(raw.size());
        out.write(reinterpret_cast<const char*>(&len), 4);
        out << raw;
    }
}

// The top height recorded in a content file; -1 when there is none.
int TopOf(const std::string& contents) {
    const std::string key = Str2Hex("blktop_") + " ";
    for (size_t at = 0; at < contents.size();) {
        size_t end = contents.find('\n', at);
        if (end == std::string::npos) end = contents.size();
        if (contents.compare(at, key.size(), key) == 0) {
            return std::stoi(Hex2Str(contents.substr(at + key.size(), end - at - key.size())));
        }
        at = end + 1;
    }
    return -1;
}

struct WriterRun {
    std::optional<ExitStatus> status;
    std::string out;
    std::chrono::milliseconds took{};
};

WriterRun Writer(const std::string& workdir, std::vector<std::string> args) {
    NodeOptions o;
    o.workdir = workdir;
    o.program = WriterBinary();
    o.args = std::move(args);
    NodeProcess p(o);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(p.Start());
    WriterRun r;
    r.status = p.Wait(120s);
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    r.out = p.Stdout();
    return r;
}

// Where kills are aimed, in microseconds from some mark. How long the work
// takes depends on how busy the machine is, so a kill that came after the
// work had ended, or before it had begun, is not counted: it moves the
// window (the next kills come earlier, or later) and the caller repeats it.
class KillWindow {
public:
    KillWindow(int64_t lo, int64_t hi) : lo_(std::max<int64_t>(lo, 0)), hi_(std::max(hi, lo_)) {}
    int64_t Draw(std::mt19937& rng) {
        last_ = std::uniform_int_distribution<int64_t>(lo_, hi_)(rng);
        return last_;
    }
    // The last kill came after the work had ended: the work ends before it.
    // A late kill in the lower half also moves the low end down, so that a
    // window measured on a slow run still reaches a faster one.
    void Late() {
        hi_ = last_;
        lo_ = std::min(lo_, hi_ / 2);
    }
    // The last kill came before the work had begun: the work begins after
    // it. An early kill in the upper half widens the window to twice its
    // time, so that a window measured on a quick run still reaches the work
    // when a loaded machine makes it start later.
    void Early() {
        lo_ = last_;
        hi_ = std::max(hi_, 2 * lo_ + 1);
    }

private:
    int64_t lo_, hi_, last_ = 0;
};

// A bound on the rounds of a kill test, so that a writer that never reaches
// the work fails instead of running on: far more than the misses a loaded
// machine causes once the window has moved.
constexpr int kMaxKillRounds = 200;

int64_t Number(const std::string& out, const std::string& label) {
    const size_t at = out.find(label + " ");
    return at == std::string::npos ? -1 : std::stoll(out.substr(at + label.size() + 1));
}

class Crash : public ::testing::Test {
protected:
    static constexpr int kBlocks = 120;

    static void SetUpTestSuite() {
        files_ = new std::string(MakeTestDir("crash-files"));
        chain_ = new std::vector<CBlock>(ChainBuilder().Build(kBlocks));
        WriteChain(*files_ + "/chain.bin", *chain_);
        // The contents after every whole block, from a run that is not
        // interrupted.
        const std::string snaps = *files_ + "/reference";
        std::filesystem::create_directories(snaps);
        WriterRun r = Writer(MakeTestDir("crash-reference"), {"apply", *files_ + "/chain.bin", snaps});
        ASSERT_TRUE(r.status && r.status->exited && r.status->code == 0) << r.out;
        reference_ = new std::vector<std::string>();
        for (size_t h = 0; h <= chain_->size(); ++h) {
            reference_->push_back(ReadFile(snaps + "/" + std::to_string(h)));
            ASSERT_EQ(TopOf(reference_->back()), static_cast<int>(h));
        }
        // How long opening and saving take here, to time the kills.
        r = Writer(MakeTestDir("crash-timing"), {"apply", *files_ + "/chain.bin"});
        ASSERT_TRUE(r.status && r.status->exited && r.status->code == 0) << r.out;
        open_us_ = Number(r.out, "saving");
        took_us_ = Number(r.out, "took");
        std::cout << "open " << open_us_ << " us, " << kBlocks << " blocks " << took_us_ - open_us_ << " us\n";
        ASSERT_GT(open_us_, 0) << r.out;
    }
    static void TearDownTestSuite() {
        delete chain_;
        delete files_;
        delete reference_;
    }

    // Opens the store of `workdir` as a node would and returns its contents.
    static std::string Contents(const std::string& workdir) {
        const std::string file = *files_ + "/contents";
        WriterRun r = Writer(workdir, {"dump", file});
        EXPECT_TRUE(r.status && r.status->exited && r.status->code == 0) << r.out;
        return ReadFile(file);
    }

    // The contents must be those after some whole block; its height.
    static int ExpectWholeBlock(const std::string& contents) {
        const int top = TopOf(contents);
        EXPECT_GE(top, 0);
        if (top < 0 || top >= static_cast<int>(reference_->size())) return -1;
        EXPECT_TRUE(contents == (*reference_)[top])
            << "contents at top " << top << " differ from the reference:\n"
            << Differences(contents, (*reference_)[top]);
        return top;
    }

    // The records that differ, by key ("-" only here, "+" only there).
    static std::string Differences(const std::string& here, const std::string& there) {
        auto records = [](const std::string& contents) {
            std::map<std::string, std::string> out;
            std::istringstream in(contents);
            std::string key, value;
            while (in >> key >> value) out[Hex2Str(key)] = value;
            return out;
        };
        const auto a = records(here), b = records(there);
        std::string out;
        int shown = 0;
        for (const auto& [key, value] : a) {
            auto it = b.find(key);
            if (it != b.end() && it->second == value) continue;
            out += (it == b.end() ? "- " : "~ ") + key + "\n";
            if (++shown == 20) return out + "...\n";
        }
        for (const auto& [key, value] : b) {
            if (a.count(key) != 0) continue;
            out += "+ " + key + "\n";
            if (++shown == 20) return out + "...\n";
        }
        return out;
    }

    static inline std::string* files_ = nullptr;
    static inline std::vector<CBlock>* chain_ = nullptr;
    static inline std::vector<std::string>* reference_ = nullptr;
    static inline int64_t open_us_ = 0, took_us_ = 0;
};

TEST_F(Crash, KilledWriterLosesNoCommittedBlock) {
    const std::string dir = MakeTestDir("crash-writer");
    std::mt19937 rng(20261214);
    int top = 0, while_saving = 0, round = 0;
    // Kills after the first save are aimed within a share (per mille) of
    // the time the blocks still to save took when measured.
    KillWindow share(0, 333);
    // At least 20 kills, and on until 8 have landed in the writing: a kill
    // that let the chain complete is not counted and aims the next earlier.
    for (; round < kMaxKillRounds && (round < 20 || while_saving < 8); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (top == kBlocks) {
            // The kills came late enough to let the chain complete: the
            // rounds still owed start again on an empty store.
            std::filesystem::remove_all(dir);
            std::filesystem::create_directories(dir);
            top = 0;
        }
        // Every fourth kill anywhere in the start and the open (recovery
        // included), the others in the first third of the blocks still to
        // save, so that the chain is not complete before the last round.
        std::string kill_after;
        const bool in_open = round % 4 == 0;
        if (in_open) {
            kill_after = std::to_string(std::uniform_int_distribution<int64_t>(0, open_us_)(rng));
        } else {
            const int64_t rest = (took_us_ - open_us_) * (kBlocks - top) / kBlocks;
            kill_after = "+" + std::to_string(rest * share.Draw(rng) / 1000);
        }
        WriterRun r = Writer(dir, {"apply", *files_ + "/chain.bin", "-", kill_after});
        ASSERT_TRUE(r.status);

        const int now = ExpectWholeBlock(Contents(dir));
        // What was reported saved is there; the store never goes back.
        const size_t saved = r.out.rfind("saved ");
        if (saved != std::string::npos) {
            EXPECT_GE(now, std::stoi(r.out.substr(saved + 6))) << r.out;
        }
        EXPECT_GE(now, top);
        if (!r.status->exited && r.out.find("saving ") != std::string::npos) ++while_saving;
        if (r.status->exited && !in_open) share.Late();
        top = now;
    }
    std::cout << "kills while blocks were saved: " << while_saving << " of " << round << ", top " << top << "\n";
    EXPECT_GE(while_saving, 8) << "the kills missed the writing";

    // Going on from where the store stands ends at the full chain.
    WriterRun r = Writer(dir, {"apply", *files_ + "/chain.bin"});
    ASSERT_TRUE(r.status && r.status->code == 0) << r.out;
    EXPECT_EQ(ExpectWholeBlock(Contents(dir)), kBlocks);

    // A node opens the grown store, and a kill of the node changes nothing.
    NodeOptions o;
    o.workdir = dir;
    o.args = {"-m"};
    o.config = DefaultConfig();
    NodeProcess node(o);
    ASSERT_TRUE(node.Start());
    EXPECT_TRUE(node.WaitForOutput("Block top: " + std::to_string(kBlocks) + "\n")) << node.Stdout();
    node.Signal(SIGKILL);
    ASSERT_TRUE(node.Wait());
    EXPECT_EQ(ExpectWholeBlock(Contents(dir)), kBlocks);
}

// Kills while blocks are rolled back. Every ten removed blocks are one
// batch, so the store stands where an uninterrupted rollback stood after
// one of its batches; the next run goes on rolling back from there, and a
// chain saved again on top ends as it was.
TEST_F(Crash, KilledRollbackLeavesWholeBatches) {
    constexpr int kTo = 20;
    const std::string dir = MakeTestDir("crash-rollback");
    auto grow = [&] {
        WriterRun r = Writer(dir, {"apply", *files_ + "/chain.bin"});
        ASSERT_TRUE(r.status && r.status->code == 0) << r.out;
        EXPECT_EQ(ExpectWholeBlock(Contents(dir)), kBlocks);
    };
    // The contents after each batch of an uninterrupted rollback (a
    // rollback keeps the sum hash of a segment it cuts, recomputed, where
    // saving the chain up to that height had none yet).
    grow();
    std::map<int, std::string> batches{{kBlocks, (*reference_)[kBlocks]}};
    int64_t rolling_us = 0;
    for (int t = kBlocks - 10; t >= kTo; t -= 10) {
        WriterRun r = Writer(dir, {"rollback", std::to_string(t)});
        ASSERT_TRUE(r.status && r.status->code == 0) << r.out;
        rolling_us += Number(r.out, "took") - Number(r.out, "rolling");
        batches[t] = Contents(dir);
        ASSERT_EQ(TopOf(batches[t]), t);
    }
    std::cout << "rollback of " << kBlocks - kTo << " blocks: " << rolling_us << " us\n";

    std::mt19937 rng(13101);
    int top = kTo, while_rolling = 0, round = 0;
    // A kill that came after the rollback ended is repeated, aimed earlier,
    // until six have landed during it.
    KillWindow window(0, rolling_us);
    for (; round < kMaxKillRounds && (round < 10 || while_rolling < 6); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (top == kTo) {
            grow();
            top = kBlocks;
        }
        const std::string kill_after = "+" + std::to_string(window.Draw(rng));
        WriterRun r = Writer(dir, {"rollback", std::to_string(kTo), kill_after});
        ASSERT_TRUE(r.status);
        const std::string contents = Contents(dir);
        const int now = TopOf(contents);
        ASSERT_EQ(batches.count(now), 1u) << "the store stands at " << now << ", not after a whole batch";
        EXPECT_TRUE(contents == batches[now]) << "contents at " << now << " differ:\n"
                                              << Differences(contents, batches[now]);
        EXPECT_LE(now, top);
        if (!r.status->exited) {
            ++while_rolling;
        } else {
            EXPECT_EQ(now, kTo) << r.out;
            window.Late();
        }
        top = now;
    }
    std::cout << "kills while blocks were rolled back: " << while_rolling << " of " << round << "\n";
    EXPECT_GE(while_rolling, 6);
}

// Kills while the block pool replaces the stored top block by one that
// comes before it in the block order and spends what it spends: it
// journals both, rolls the loser back and saves the winner in a batch of
// its own. The store stands before, after the rollback's batch (with the
// journal), or after the save; the replacement run again from there, the
// journal settled first as a start does, ends as the uninterrupted one did.
TEST_F(Crash, KilledDoubleSpendReplacementLeavesWholeBatches) {
#ifndef ZAV_TEST_GENESIS
    GTEST_SKIP() << "the chain is paid by the test genesis owner";
#endif
    constexpr uint64_t kTop = 30, kAt = kTop;
    const Chains chains(kTop);
    WriteChain(*files_ + "/main.bin", chains.Main());
    WriteChain(*files_ + "/rival.bin", {chains.Rival(kAt)});

    // The stored chain, kept to start every round from.
    const std::string pristine = MakeTestDir("crash-replace-main");
    WriterRun r = Writer(pristine, {"apply", *files_ + "/main.bin"});
    ASSERT_TRUE(r.status && r.status->code == 0) << r.out;
    // Where the store may stand: the chain, after each batch of the
    // rollback (the losers are the blocks kAt .. kTop, highest first), and
    // after the winner's save.
    std::map<std::string, std::string> states{{"chain", Contents(pristine)}};
    const std::string dir = MakeTestDir("crash-replace");
    auto restore = [&] {
        std::filesystem::remove_all(dir + "/data.db");
        std::filesystem::copy(pristine + "/data.db", dir + "/data.db", std::filesystem::copy_options::recursive);
    };
    restore();
    for (uint64_t t = kTop - 10; t > kAt - 1; t -= 10) {
        ASSERT_EQ(Writer(dir, {"rollback", std::to_string(t)}).status->code, 0);
        states["rolled back to " + std::to_string(t)] = Contents(dir);
    }
    ASSERT_EQ(Writer(dir, {"rollback", std::to_string(kAt - 1)}).status->code, 0);
    states["rolled back to " + std::to_string(kAt - 1)] = Contents(dir);
    restore();
    r = Writer(dir, {"replace", *files_ + "/rival.bin"});
    ASSERT_TRUE(r.status && r.status->code == 0) << r.out;
    const std::string replaced = Contents(dir);
    ASSERT_EQ(TopOf(replaced), static_cast<int>(kAt));
    states["replaced"] = replaced;
    // From the first committed batch to the end: what a kill can cut.
    const int64_t window_us = Number(r.out, "took") - Number(r.out, "first batch");
    ASSERT_GT(window_us, 0) << r.out;
    std::cout << "replacement of " << kTop - kAt + 1 << " blocks: " << Number(r.out, "took") - Number(r.out, "replacing")
              << " us, " << window_us << " us of them after the first batch\n";

    // The settlement journal names what a kill after the rollback leaves to
    // settle again at the next start: the state is read without it, and a
    // rolled-back state must carry it.
    const std::string journal_key = Str2Hex("settlejournal_") + " ";
    auto journaled = [&](const std::string& contents) {
        return contents.rfind(journal_key, 0) == 0 || contents.find("\n" + journal_key) != std::string::npos;
    };
    auto state_of = [&](const std::string& contents) {
        std::string plain;
        std::istringstream lines(contents);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(journal_key, 0) != 0) plain += line + "\n";
        for (const auto& [name, state] : states)
            if (state == plain) return name;
        return std::string();
    };
    std::mt19937 rng(14111);
    // Kills that found the replacement unfinished; one that came after it
    // ended is repeated, aimed earlier.
    int landed = 0, round = 0;
    std::map<std::string, int> seen;
    KillWindow window(0, window_us);
    for (; round < kMaxKillRounds && (round < 10 || landed < 4); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        restore();
        // From the rollback's first batch on, where the store changes.
        const std::string kill_after = "@" + std::to_string(window.Draw(rng));
        r = Writer(dir, {"replace", *files_ + "/rival.bin", kill_after});
        ASSERT_TRUE(r.status);
        const std::string state = state_of(Contents(dir));
        ASSERT_FALSE(state.empty()) << "the store stands at " << TopOf(Contents(dir))
                                    << ", not before, between or after the batches";
        ++seen[state];
        if (state.rfind("rolled back", 0) == 0) EXPECT_TRUE(journaled(Contents(dir))) << state;
        if (r.status->exited) {
            EXPECT_EQ(state, "replaced") << r.out;
            window.Late();
            continue;
        }
        ++landed;
        // The next start finds the winner again and ends where an
        // uninterrupted replacement ends.
        r = Writer(dir, {"replace", *files_ + "/rival.bin"});
        EXPECT_TRUE(r.status && r.status->code == 0) << r.out;
        EXPECT_EQ(state_of(Contents(dir)), "replaced");
        EXPECT_FALSE(journaled(Contents(dir)));
    }
    std::cout << "kills during the replacement: " << landed << " of " << round << "; the store stood";
    for (const auto& [state, n] : seen) std::cout << " " << n << "x " << state << ",";
    std::cout << "\n";
    EXPECT_GE(landed, 4);
}

// A node started with its menu on a default config; `o` then names its
// working directory, for the starts after each kill.
std::unique_ptr<NodeProcess> StartWithMenu(NodeOptions& o) {
    o.args = {"-m"};
    o.config = DefaultConfig();
    auto node = std::make_unique<NodeProcess>(o);
    if (!node->Start()) return nullptr;
    o.workdir = node->workdir();
    return node;
}

// The key files of a working directory after a kill: every name is an
// address's key file (no temporary file of an interrupted write is left
// once a node has started there), and their number.
size_t ExpectOnlyKeyFiles(const std::string& workdir) {
    size_t keys = 0;
    for (const auto& entry : std::filesystem::directory_iterator(workdir + "/cert")) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.size() > 8 && name.ends_with(".private") && name[0] == '1') << name;
        ++keys;
    }
    return keys;
}

// Kills while the console makes new accounts (each key written to a
// temporary file that is then renamed): the next start removes what a cut
// write left, loads every key file (a file that did not load would be
// named on standard error) and runs on.
TEST_F(Crash, KilledKeyCreationLeavesWholeKeys) {
    constexpr int kPerRound = 200;
    NodeOptions o;
    auto node = StartWithMenu(o);
    ASSERT_NE(node, nullptr);
    const std::string menu = "Please input your choice: \n";
    ASSERT_TRUE(node->WaitForOutput(menu)) << node->Stdout() << node->Stderr();

    // One uninterrupted round, for how long making the keys takes.
    const auto start = std::chrono::steady_clock::now();
    node->Write("10\n2\n" + std::to_string(kPerRound) + "\n");
    ASSERT_TRUE(node->WaitForOutput("Successfully generated account ", 120s)) << node->Stdout();
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    size_t keys = ExpectOnlyKeyFiles(o.workdir);
    ASSERT_EQ(keys, 1u + kPerRound);
    std::cout << kPerRound << " keys: " << took << " us\n";
    node->Write("0\n");  // back to the main menu, where every start begins

    std::mt19937 rng(3103);
    int cut = 0, round = 0, leftovers = 0;
    // A kill before the first key or after the last is repeated, aimed
    // later or earlier, until three have cut the keys' making.
    KillWindow window(0, took);
    for (; round < kMaxKillRounds && (round < 4 || cut < 3); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        node->Write("10\n2\n" + std::to_string(kPerRound) + "\n");
        std::this_thread::sleep_for(std::chrono::microseconds(window.Draw(rng)));
        node->Signal(SIGKILL);
        ASSERT_TRUE(node->Wait());
        for (const auto& entry : std::filesystem::directory_iterator(o.workdir + "/cert"))
            if (entry.path().filename().string().starts_with(".key-")) ++leftovers;

        node = std::make_unique<NodeProcess>(o);
        ASSERT_TRUE(node->Start());
        ASSERT_TRUE(node->WaitForOutput(menu)) << node->Stdout() << node->Stderr();
        EXPECT_EQ(node->Stderr().find("key file"), std::string::npos) << node->Stderr();
        const size_t now = ExpectOnlyKeyFiles(o.workdir);
        EXPECT_GE(now, keys);
        EXPECT_LE(now, keys + kPerRound);
        if (now > keys && now < keys + kPerRound) ++cut;
        if (now == keys) window.Early();
        if (now == keys + kPerRound) window.Late();
        keys = now;
    }
    std::cout << "kills amid the keys: " << cut << " of " << round << ", temporary files left by them: " << leftovers
              << "\n";
    EXPECT_GE(cut, 3);
    node->Signal(SIGKILL);
    node->Wait();
}

// Kills while the console exports the default account's key again and
// again (each export written to a temporary file, flushed and renamed over
// the last): after every kill the export file is the one there before or
// a whole new export, never a part, and the next start sweeps what a cut
// write left.
TEST_F(Crash, KilledKeyExportLeavesTheLastExportWhole) {
    constexpr int kPerRound = 20;
    const std::string kDone = "You can also view above in file:";
    NodeOptions o;
    auto node = StartWithMenu(o);
    ASSERT_NE(node, nullptr);
    const std::string file = o.workdir + "/account_private_key.txt";
    const std::string menu = "Please input your choice: \n";
    ASSERT_TRUE(node->WaitForOutput(menu)) << node->Stdout() << node->Stderr();
    const std::string out = node->Stdout();
    const size_t at = out.find("zavnode runs: account ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string account = out.substr(at + 22, out.find(',', at) - at - 22);
    std::string batch = "10\n";
    for (int i = 0; i < kPerRound; ++i) batch += "5\n" + account + "\n";
    const auto exports = [&](const NodeProcess& n) {
        const std::string text = n.Stdout();
        int count = 0;
        for (size_t p = text.find(kDone); p != std::string::npos; p = text.find(kDone, p + 1)) ++count;
        return count;
    };
    // A whole export: its 50 lines, the account's address among them.
    const auto whole = [&](const std::string& text) {
        return std::count(text.begin(), text.end(), '\n') == 50 &&
               text.find("Base58 addr: " + account + "\n") != std::string::npos &&
               text.find("Private key: ") != std::string::npos;
    };
    const auto leftovers = [&] {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(o.workdir))
            if (entry.path().filename().string().starts_with(".account_private_key.txt.")) ++n;
        return n;
    };

    // One uninterrupted round, for how long the exports take.
    const auto start = std::chrono::steady_clock::now();
    node->Write(batch);
    ASSERT_TRUE(zavtest::WaitUntil([&] { return exports(*node) == kPerRound; })) << node->Stdout();
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(whole(ReadFile(file)));
    node->Write("0\n");  // back to the main menu, where every start begins

    std::mt19937 rng(3104);
    int cut = 0, round = 0;
    // A kill before the first export or after the last is repeated, aimed
    // later or earlier, until three have cut an export's file short.
    KillWindow window(0, took);
    for (; round < kMaxKillRounds && (round < 4 || cut < 3); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        node->Write(batch);
        std::this_thread::sleep_for(std::chrono::microseconds(window.Draw(rng)));
        node->Signal(SIGKILL);
        ASSERT_TRUE(node->Wait());
        const int done = exports(*node);
        EXPECT_TRUE(whole(ReadFile(file))) << ReadFile(file).size() << " bytes";
        if (leftovers() > 0) ++cut;
        else if (done == 0) window.Early();
        else if (done == kPerRound) window.Late();

        node = std::make_unique<NodeProcess>(o);
        ASSERT_TRUE(node->Start());
        ASSERT_TRUE(node->WaitForOutput(menu)) << node->Stdout() << node->Stderr();
        EXPECT_EQ(leftovers(), 0);
        EXPECT_TRUE(whole(ReadFile(file)));
    }
    std::cout << "kills amid an export's write: " << cut << " of " << round << "\n";
    EXPECT_GE(cut, 3);
    node->Signal(SIGKILL);
    node->Wait();
}

TEST_F(Crash, NodeKilledDuringItsFirstStartStartsCleanly) {
    std::mt19937 rng(41516);
    // Over the whole start: keys, store, chain service, network, and the
    // address written back into config.json last.
    std::uniform_int_distribution<int> delay(0, 2500);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        NodeOptions o;
        o.config = DefaultConfig();
        {
            NodeProcess node(o);
            ASSERT_TRUE(node.Start());
            o.workdir = node.workdir();
            std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
            node.Signal(SIGKILL);
            ASSERT_TRUE(node.Wait());
        }
        NodeProcess again(o);
        ASSERT_TRUE(again.Start());
        ASSERT_TRUE(again.WaitAddressWritten()) << again.Stdout() << again.Stderr();
        again.Signal(SIGTERM);
        auto status = again.Wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0) << again.Stdout() << again.Stderr();
        EXPECT_EQ(ExpectWholeBlock(Contents(o.workdir)), 0);
        EXPECT_EQ(ExpectOnlyKeyFiles(o.workdir), 1u);
    }
}

}  // namespace
}  // namespace zavtest
