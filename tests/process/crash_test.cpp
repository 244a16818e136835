// A process killed outright (SIGKILL, at a moment picked at random) while it
// writes the chain store loses nothing it committed and leaves nothing
// half-written: after every kill the store opens, and its contents equal
// those the same writer had after some whole block. The writer then goes on
// from where the store stands. A node started on the grown store opens it,
// and a node killed during its first start leaves a store that the next
// start completes.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "block.pb.h"
#include "ca/rules/chain_rules.h"
#include "common/global.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/time_units.h"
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
// their withdrawal.
class ChainBuilder {
public:
    std::vector<CBlock> Build(int blocks) {
        genesis_.ParseFromString(Hex2Str(global::ca::kGenesisBlockRaw));
        top_ = genesis_;
        Account* keys[] = {&a_, &b_, &c_};
        for (Account* k : keys) wallet_[k->GetBase58()] = {};

        CTransaction mint = Tx(static_cast<uint32_t>(global::ca::kTxTypeGenesis), nullptr, {});
        for (Account* k : keys) AddOut(mint, k->GetBase58(), 1000000);
        mint.set_type(global::ca::kGenesisTransactionType);
        Seal(mint);
        for (Account* k : keys) wallet_[k->GetBase58()] = {{mint.hash()}, 1000000};
        Extend({mint});

        const std::string A = a_.GetBase58(), B = b_.GetBase58();
        std::string stake, invest;
        for (int h = 2; h <= blocks; ++h) {
            std::vector<CTransaction> txs;
            if (h == 4) {
                stake = Spend(a_, 2, {{global::ca::kVirtualStakeAddr, 1000}},
                              R"({"TxInfo":{"StakeAmount":1000,"StakeType":"Net"}})");
                txs.push_back(Last());
            } else if (h == 6) {
                invest = Spend(b_, 4, {{global::ca::kVirtualInvestAddr, 500}},
                               R"({"TxInfo":{"BonusAddr":")" + A + R"(","InvestAmount":500,"InvestType":"Normal"}})");
                txs.push_back(Last());
            } else if (h == blocks - 2) {
                Spend(a_, 3, {}, R"({"TxInfo":{"UnstakeUtxo":")" + stake + R"("}})", {stake, 1000});
                txs.push_back(Last());
            } else if (h == blocks - 1) {
                Spend(b_, 5, {},
                      R"({"TxInfo":{"BonusAddr":")" + A + R"(","DisinvestUtxo":")" + invest + R"("}})",
                      {invest, 500});
                txs.push_back(Last());
            }
            // A pays B, B pays C, C pays A: three owners, three transfers.
            Spend(a_, 1, {{B, 100 + h}});
            txs.push_back(Last());
            Spend(b_, 1, {{c_.GetBase58(), 50 + h}});
            txs.push_back(Last());
            Spend(c_, 1, {{A, 70 + h}});
            txs.push_back(Last());
            Extend(txs);
        }
        return chain_;
    }

private:
    struct Purse {
        std::vector<std::string> outpoints;  // hashes of the transactions that pay it
        int64_t balance = 0;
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

    // The owner spends everything it holds (plus a returned stake or
    // investment), pays `to`, burns 10 as gas and keeps the change.
    std::string Spend(const Account& from, uint32_t tx_type, const std::vector<std::pair<std::string, int64_t>>& to,
                      const std::string& data = "", std::pair<std::string, int64_t> returned = {}) {
        Purse& purse = wallet_[from.GetBase58()];
        std::vector<std::pair<std::string, uint32_t>> outpoints;
        if (!returned.first.empty()) outpoints.emplace_back(returned.first, 1);
        for (const auto& hash : purse.outpoints) outpoints.emplace_back(hash, 0);
        CTransaction tx = Tx(tx_type, &from, outpoints, data);
        int64_t change = purse.balance + returned.second - 10;
        for (const auto& [addr, value] : to) {
            AddOut(tx, addr, value);
            change -= value;
        }
        AddOut(tx, from.GetBase58(), change);
        AddOut(tx, global::ca::kVirtualBurnGasAddr, 10);
        Seal(tx);
        for (const auto& [addr, value] : to) {
            auto it = wallet_.find(addr);
            if (it == wallet_.end()) continue;
            it->second.outpoints.push_back(tx.hash());
            it->second.balance += value;
        }
        purse = {{tx.hash()}, change};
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
        EXPECT_EQ(contents, (*reference_)[top]) << "contents at top " << top << " differ from the reference";
        return top;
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
    // At least 20 kills; on a loaded machine more of them may miss the
    // writing, so it goes on (up to 60) until 8 have landed in it.
    for (; round < 60 && (round < 20 || while_saving < 8); ++round) {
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
        if (round % 4 == 0) {
            kill_after = std::to_string(std::uniform_int_distribution<int64_t>(0, open_us_)(rng));
        } else {
            const int64_t rest = (took_us_ - open_us_) * (kBlocks - top) / kBlocks / 3;
            kill_after = "+" + std::to_string(std::uniform_int_distribution<int64_t>(0, rest)(rng));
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

TEST_F(Crash, NodeKilledDuringItsFirstStartStartsCleanly) {
    std::mt19937 rng(41516);
    std::uniform_int_distribution<int> delay(0, 1500);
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
    }
}

}  // namespace
}  // namespace zavtest
