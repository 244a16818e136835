// Gas against time of contract runs through the node's own executor and
// host on a real store, for the operations that give the least work per
// unit of gas to the engine but the most to the host.
//
//   contract_bench [WORKLOAD...]
//
// Each workload is a contract (assembled here) whose call repeats one kind
// of operation until it has used all but a little of its gas, then stops:
// a successful run of Evmone::kMaxRunGas, called by Evmone::CallContract as
// the check of a transaction calls it. For each the report gives the run's
// time, its gas per second and what the run held (Host::held). Then a full
// block of the slowest workload's calls (their gas together
// ca_algorithm::kMaxBlockRunGas) goes through the full block check on the
// node's work pool. Run it pinned to the cores of the machine in question,
// e.g. `taskset -c 0,1 build-test/bench/contract_bench`.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/contract/executor.h"
#include "ca/ca.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/clock.h"
#include "ca/txbuild/tx_helper.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "db/db_api.h"
#include "db/rocksdb.h"
#include "tests/ca/rules/block_fixture.h"
#include "mpt/trie.h"
#include "tests/harness/evm_asm.h"
#include "utils/accounts/keccak.h"
#include "transaction.pb.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/evm_utils.h"
#include "utils/accounts/hash.h"

namespace {

using Clock = std::chrono::steady_clock;

// Stop looping once less than this is left, so that the run succeeds.
constexpr uint64_t kReserve = 60000;
constexpr uint64_t kRich = 1000000000000000ULL;

// One workload: its setup runs once, its body once per round of the loop.
struct Workload {
    std::string name;
    std::string setup;  // assembler text, stack empty before and after
    std::string body;   // the same
    std::string what;
};

// A plain address (no contract) that holds outputs; __CALLEE__ stands for a
// contract whose code stops at once.
const std::string kPlain = "0x00000000000000000000000000000000000000b0";

// Writes slots 0 .. 255, so that a lookup walks a trie of some depth.
const std::string kFill = "PUSH 0 @fill DUP1 DUP1 SSTORE PUSH 1 ADD DUP1 PUSH 256 GT :fill JUMPI POP";

std::vector<Workload> Workloads() {
    return {
        {"arith", "", "PUSH 1 PUSH 2 ADD PUSH 3 MUL POP", "arithmetic (engine only)"},
        {"sload", kFill, "PUSH 7 SLOAD POP PUSH 9 SLOAD POP PUSH 200 SLOAD POP PUSH 77 SLOAD POP",
         "SLOAD in a trie of 256 slots, warm (100)"},
        {"sstore", "", "PUSH 1 MLOAD DUP1 PUSH 1 ADD PUSH 1 MSTORE DUP1 SSTORE", "SSTORE of a new slot each round"},
        {"selfbalance", "", "SELFBALANCE POP SELFBALANCE POP SELFBALANCE POP SELFBALANCE POP SELFBALANCE POP",
         "SELFBALANCE (5)"},
        {"balance", "", "PUSH " + kPlain + " BALANCE POP PUSH " + kPlain + " BALANCE POP",
         "BALANCE of a plain address, warm (100)"},
        {"extcode", "", "PUSH " + kPlain + " EXTCODESIZE POP PUSH " + kPlain + " EXTCODEHASH POP",
         "EXTCODESIZE and EXTCODEHASH of a plain address, warm (100)"},
        {"call", "", "PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0 PUSH 0x__CALLEE__ PUSH 0xffff CALL POP",
         "CALL with 1 byte of input into a contract that stops, warm"},
        {"call_value", "", "PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 1 PUSH " + kPlain + " PUSH 0 CALL POP SELFBALANCE POP",
         "CALL with value 1 to a plain address, then SELFBALANCE"},
        {"log", "", "PUSH 0 PUSH 0 LOG0", "LOG0 without data (375)"},
        {"tstore", "", "PUSH 1 MLOAD DUP1 PUSH 1 ADD PUSH 1 MSTORE DUP1 TSTORE", "TSTORE of a new slot each round"},
        {"keccak", "", "PUSH 32 PUSH 0 KECCAK256 POP", "KECCAK256 of 32 bytes"},
        {"sload_cold", "",
         "PUSH 1 MLOAD DUP1 PUSH 1 ADD PUSH 1 MSTORE PUSH 64 MSTORE PUSH 32 PUSH 64 KECCAK256 SLOAD POP "
         "PUSH 1 MLOAD PUSH 20000 LT :end JUMPI",
         "SLOAD of a new slot in a stored trie of 65536 slots (2100), 20000 rounds"},
    };
}

// Stores a trie of `count` slots (keys the Keccak-256 of 0, 1, ...) as the
// contract's storage and a latest transaction naming its root.
void StoreTrie(const std::string& contract, uint64_t count) {
    trie t(contract);
    for (uint64_t i = 0; i < count; ++i) {
        const evmc::bytes32 word{i};
        const auto key = Keccak256(word.bytes, sizeof(word.bytes));
        t.Update(evmc::hex(evmc::bytes_view(key.data(), key.size())), evmc::hex(evmc::bytes32{i + 1}));
    }
    t.save();
    std::pair<std::string, std::string> root;
    std::map<std::string, std::string> others;
    t.GetBlockStorage(root, others);
    DBReadWriter writer;
    writer.SetMptValueByMptKey(contract + "_" + root.first, root.second);
    for (const auto& [hash, record] : others) writer.SetMptValueByMptKey(contract + "_" + hash, record);
    const std::string latest = getsha256hash("bench latest " + contract + root.first);
    CTransaction tx;
    tx.set_type(global::ca::kTransactionType);
    tx.set_txtype(global::ca::kTxTypeCallContract);
    tx.set_hash(latest);
    tx.set_data(nlohmann::json{{"TxInfo", {{"Storage", {{contract + "_rootHash", root.first}}}}}}.dump());
    writer.SetTransactionByHash(latest, tx.SerializeAsString());
    writer.SetBlockHashByTransactionHash(latest, "block of " + latest);
    writer.SetLatestUtxoByContractAddr(contract, latest);
    writer.TransactionCommit();
}

// The loop around a body: round after round while more than kReserve gas
// is left, then STOP.
std::string Program(const Workload& w, const std::string& callee) {
    std::string text =
        w.setup + " @top " + w.body + " PUSH " + std::to_string(kReserve) + " GAS GT :top JUMPI @end STOP";
    for (size_t at = text.find("__CALLEE__"); at != std::string::npos; at = text.find("__CALLEE__"))
        text.replace(at, 10, callee);
    return text;
}

struct Store {
    std::filesystem::path dir;
    int serial = 0;

    void Give(const std::string& base58, uint64_t amount) {
        const std::string hash = getsha256hash("bench utxo " + std::to_string(++serial));
        DBReadWriter writer;
        writer.SetUtxoHashsByAddress(base58, hash);
        writer.SetUtxoValueByUtxoHashs(hash, base58, std::to_string(amount));
        writer.TransactionCommit();
    }

    // A deployed contract with this runtime code and no storage; returns
    // its deploy hash.
    std::string Deploy(const std::string& deployer, const evmc::bytes& runtime) {
        DBReadWriter writer;
        const std::string hash =
            blockfix::DeployRaw(writer, deployer, evmc::hex(runtime), "bench " + std::to_string(++serial));
        writer.TransactionCommit();
        return hash;
    }
};

long RssKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Outcome {
    int ret = 0;
    int64_t gas = 0;
    double ms = 0;
    uint64_t held = 0;
    long grown = 0;  // heap memory the run holds at its end, KiB
};

// The heap memory the process holds now, KiB.
long HeapKib() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>((m.uordblks + m.hblkhd) >> 10);
}

Outcome RunOnce(const std::string& sender, const std::string& senderEvm, const std::string& deployer,
                const std::string& deployHash) {
    Outcome o;
    const long before = HeapKib();
    {
        ZavHost host;
        std::string output;
        const auto start = Clock::now();
        o.ret = Evmone::CallContract(sender, senderEvm, deployer, deployHash, "00", output, host, o.gas, 0);
        o.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        o.held = host.held();
        o.grown = HeapKib() - before;
    }
    return o;
}

// A block of calls of the contract, each by a sender of its own and each
// using about Evmone::kMaxRunGas, as many as ca_algorithm::kMaxBlockRunGas
// allows, goes through the full block check (VerifyBlock with every
// transaction's store check) on the node's work pool.
int CheckFullBlock(Store& store, const std::string& deployer, const evmc::bytes& runtime, const std::string& name) {
    const size_t calls = ca_algorithm::kMaxBlockRunGas / static_cast<uint64_t>(Evmone::kMaxRunGas);
    // Two calls of one contract conflict (each names the contract), so each
    // call of the block runs a copy of its own.
    std::vector<std::string> copies;
    for (size_t i = 0; i < calls; ++i) {
        copies.push_back(store.Deploy(deployer, runtime));
        store.Give(evm_utils::generateContractAddr(deployer + copies.back()), 1000000000);
    }
    const uint64_t now = ca_clock::Now();
    const std::vector<const Account*> flow = blockfix::FlowSigners();
    const std::vector<const Account*> signers = blockfix::BlockSigners();
    constexpr uint64_t kHeight = 1050;
    CBlock parent;
    std::vector<Account> senders;
    {
        DBReadWriter db;
        uint32_t serial = 0;
        for (const Account* signer : flow) blockfix::Qualify(db, signer->GetBase58(), now - 86400000000ULL, ++serial);
        for (size_t i = 0; i < calls; ++i) {
            senders.emplace_back(kBase58Ver_Normal);
            blockfix::Fund(db, senders.back().GetBase58(), kRich, ++serial);
        }
        blockfix::StoreBlock(db, blockfix::MakeBlock(kHeight - 10, getsha256hash("ref"), now - 100000000, {}, signers));
        parent = blockfix::MakeBlock(kHeight - 1, getsha256hash("grandparent"), now - 90000000, {}, signers);
        blockfix::StoreBlock(db, parent);
        db.SetBlockTop(static_cast<unsigned>(parent.height()));
        if (db.TransactionCommit() != DB_SUCCESS) return 1;
    }

    // Each sender builds its call as the console does, alone on an idle
    // chain (it packages its own transaction); the flow signers sign then.
    std::vector<CTransaction> txs;
    auto accounts = MagicSingleton<AccountManager>::GetInstance();
    ca_clock::SetForTest([now] { return now - 1000000; });
    for (size_t i = 0; i < senders.size(); ++i) {
        const Account& sender = senders[i];
        const std::string& deployHash = copies[i];
        accounts->AddAccount(sender);
        accounts->SetDefaultAccount(sender.GetBase58());
        CTransaction tx;
        TxHelper::vrfAgentType type;
        Vrf vrf;
        const int ret = TxHelper::CreateEvmCallContractTransaction(
            sender.GetBase58(), deployer, deployHash, "00", evm_utils::generateEvmAddr(sender.GetPubStr()), kHeight,
            tx, type, vrf, 0, 0);
        if (ret != 0) {
            std::cerr << "cannot build a call: " << ret << std::endl;
            return 1;
        }
        for (const Account* signer : std::vector<const Account*>{&sender}) {
            std::string sig;
            signer->Sign(tx.hash(), sig);
            CSign* s = tx.add_verifysign();
            s->set_pub(signer->GetPubStr());
            s->set_sign(sig);
        }
        for (const Account* signer : flow) {
            std::string sig;
            signer->Sign(tx.hash(), sig);
            CSign* s = tx.add_verifysign();
            s->set_pub(signer->GetPubStr());
            s->set_sign(sig);
        }
        txs.push_back(tx);
    }
    ca_clock::SetForTest({});
    const CBlock block = blockfix::MakeBlock(kHeight, parent.hash(), now, txs, signers);

    MagicSingleton<taskPool>::GetInstance()->taskPool_init();
    double best = 0;
    int result = 0;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        result = ca_algorithm::VerifyBlock(block, true, false, true, nullptr);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (run == 0 || ms < best) best = ms;
    }
    MagicSingleton<taskPool>::DesInstance();
    std::cout << "full block: " << calls << " calls of " << name << ", " << block.ByteSizeLong()
              << " bytes, checked in " << best << " ms (best of 3; VerifyBlock " << result << ") on "
              << std::thread::hardware_concurrency() << " processors" << std::endl;
    return result == 0 ? 0 : 1;
}

int Run(const std::vector<std::string>& only) {
    Store store;
    Account sender(kBase58Ver_Normal);
    const std::string senderEvm = evm_utils::generateEvmAddr(sender.GetPubStr());
    // The sender's Base58 address as its EVM address gives it.
    const std::string senderB58 = evm_utils::EvmAddrToBase58(evm_utils::stringToEvmAddr(senderEvm));
    const std::string deployer = sender.GetBase58();
    store.Give(senderB58, kRich);
    store.Give(evm_utils::EvmAddrToBase58(evm_utils::stringToEvmAddr(kPlain.substr(2))), 1000);

    const std::string calleeHash = store.Deploy(deployer, evmc::bytes{0x00});
    const std::string calleeEvm = evm_utils::generateEvmAddr(deployer + calleeHash);

    std::cout << "gas of each run: " << Evmone::kMaxRunGas << " (the ceiling); a block's runs together: "
              << ca_algorithm::kMaxBlockRunGas << std::endl;
    std::printf("%-12s %10s %10s %10s %10s %10s  %s\n", "workload", "ms", "Mgas/s", "gas used", "held KiB",
                "grown KiB", "what");
    std::string slowest;
    double slowestRate = 0;
    std::map<std::string, evmc::bytes> deployed;
    for (const Workload& w : Workloads()) {
        if (!only.empty() && std::find(only.begin(), only.end(), w.name) == only.end()) continue;
        const evmc::bytes runtime = Asm(Program(w, calleeEvm));
        const std::string hash = store.Deploy(deployer, runtime);
        const std::string contract = evm_utils::generateContractAddr(deployer + hash);
        store.Give(contract, 1000000000);  // for value it pays out
        if (w.name == "sload_cold") StoreTrie(contract, 65536);
        deployed[w.name] = runtime;
        RunOnce(senderB58, senderEvm, deployer, hash);  // warms the caches as a node's earlier runs do
        Outcome best;
        for (int i = 0; i < 3; ++i) {
            const Outcome o = RunOnce(senderB58, senderEvm, deployer, hash);
            if (i == 0 || o.ms < best.ms) best = o;
        }
        const double rate = best.ret == 0 ? best.gas / best.ms / 1000.0 : 0;
        const std::string ended = best.ret == 0 ? "" : " (run ended with " + std::to_string(best.ret) + ")";
        std::printf("%-12s %10.1f %10.1f %10lld %10llu %10ld  %s%s\n", w.name.c_str(), best.ms, rate,
                    static_cast<long long>(best.gas), static_cast<unsigned long long>(best.held >> 10), best.grown,
                    w.what.c_str(), ended.c_str());
        // The block is made of the slowest runs that reach the ceiling (a
        // run stopped at the memory cap, or one that stops early, does
        // not).
        if (best.ret == 0 && best.gas > Evmone::kMaxRunGas / 10 * 9 && (slowest.empty() || rate < slowestRate)) {
            slowest = w.name;
            slowestRate = rate;
        }
    }
    std::cout << "slowest per gas of the runs at the ceiling: " << slowest << ", "
              << Evmone::kMaxRunGas / slowestRate / 1e6 << " s; peak RSS " << RssKib() / 1024 << " MiB"
              << std::endl;
    if (slowest.empty()) return 0;
    return CheckFullBlock(store, deployer, deployed.at(slowest), slowest);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> only(argv + 1, argv + argc);
    const auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                     ("contract_bench_data-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    if (!DBInit("data.db")) {
        std::cerr << "cannot open the store in " << dir << std::endl;
        return 1;
    }
    // The rooms wired together as a started node has them: the block check
    // re-runs every contract.
    RegisterChainRooms();
    const int ret = Run(only);
    DBDestory();
    std::filesystem::current_path(dir.parent_path());
    std::filesystem::remove_all(dir);
    return ret;
}
