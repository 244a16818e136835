// Contract runs on an idle chain: Solidity contracts deployed and called
// through the real host, their exported records applied to a real store.
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "tests/ca/contract/contract_chain.h"
#include "tests/harness/evm_asm.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/evm_utils.h"

namespace catest {

namespace {

constexpr uint64_t kRich = 1000000000000000ULL;  // 10^15 units: gas for everything

int ThreadCount() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// The thread count once it has come down to `expected`, or what it still
// is after 30 s. A joined thread may still be counted for a moment while
// the system finishes removing it, longer on a loaded machine.
int ThreadCountSettledAt(int expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int count = ThreadCount();
    while (count > expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = ThreadCount();
    }
    return count;
}

class EvmoneTest : public ContractChain {
protected:
    void SetUp() override {
        ContractChain::SetUp();
        caller = MakeAddr(0x11);
        GiveUtxo(caller.base58, kRich);
    }
    Addr caller;
};

}  // namespace

TEST_F(EvmoneTest, DeployExportsTheNewContractsStorageUnderItsEmptyName) {
    RunResult run;
    const Contract counter = Deploy(caller, Bin("Counter"), &run);
    ASSERT_EQ(run.ret, 0);
    ASSERT_EQ(run.infoRet, 0);
    EXPECT_GT(run.gas, 0);
    EXPECT_FALSE(run.output.empty());

    // count = 1 in a fresh trie: one root leaf, named without an address.
    const auto& storage = run.txInfo.at("Storage");
    ASSERT_TRUE(storage.is_object());
    ASSERT_EQ(storage.size(), 2u);
    const std::string root = storage.at("_rootHash");
    EXPECT_EQ(root.size(), 64u);
    EXPECT_TRUE(storage.contains("_" + root));
    // The placeholder account is never listed; nothing else changed.
    EXPECT_EQ(run.txInfo.at("PrevHash"), nlohmann::json::object());
    EXPECT_EQ(run.txInfo.at("selfdestructs"), nlohmann::json::object());
    EXPECT_FALSE(run.txInfo.contains("log"));

    // The transfer list stays empty for a deploy without value.
    EXPECT_TRUE(run.transfers.empty());
    EXPECT_FALSE(counter.deployHash.empty());
}

TEST_F(EvmoneTest, CounterLivesAcrossTransactions) {
    const Contract counter = Deploy(caller, Bin("Counter"));
    ASSERT_FALSE(counter.deployHash.empty());
    const std::string c = counter.addr.base58;

    // The contract's only slot changes: its trie is the root alone, and it
    // is still listed with the deploy as its latest transaction.
    RunResult inc = Call(caller, counter, kInc);
    ASSERT_EQ(inc.ret, 0);
    ASSERT_EQ(inc.infoRet, 0);
    EXPECT_EQ(inc.output, Word(2));
    const auto& storage = inc.txInfo.at("Storage");
    ASSERT_EQ(storage.size(), 2u);
    const std::string root = storage.at(c + "_rootHash");
    EXPECT_TRUE(storage.contains(c + "_" + root));
    EXPECT_EQ(inc.txInfo.at("PrevHash"), (nlohmann::json{{c, counter.deployHash}}));
    EXPECT_EQ(inc.txInfo.at("selfdestructs"), nlohmann::json::object());

    // The event: emitter, topics (signature, indexed sender) and data.
    const auto& log = inc.txInfo.at("log");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].at("creator"), counter.addr.evm);
    EXPECT_EQ(log[0].at("data"), Word(2));
    ASSERT_EQ(log[0].at("topics").size(), 2u);
    EXPECT_EQ(log[0].at("topics")[1], Word(caller));

    // The value of a call is listed even when it is 0.
    ASSERT_EQ(inc.transfers.size(), 1u);
    EXPECT_EQ(inc.transfers[0].from, caller.base58);
    EXPECT_EQ(inc.transfers[0].to, c);
    EXPECT_EQ(inc.transfers[0].amount, 0u);

    // A read-only call exports only the root it started from, and names
    // the latest transaction it read as a write does: it becomes the
    // contract's latest.
    RunResult read = Call(caller, counter, kCount);
    ASSERT_EQ(read.ret, 0);
    EXPECT_EQ(read.output, Word(2));
    EXPECT_EQ(read.txInfo.at("Storage"), (nlohmann::json{{c + "_rootHash", root}}));
    EXPECT_EQ(read.txInfo.at("PrevHash"), (nlohmann::json{{c, inc.txHash}}));

    // Later calls start from the root the latest call names.
    RunResult again = Call(caller, counter, kInc);
    ASSERT_EQ(again.ret, 0);
    EXPECT_EQ(again.output, Word(3));
    EXPECT_EQ(again.txInfo.at("PrevHash"), (nlohmann::json{{c, read.txHash}}));

    // A second slot turns the trie into extension, branch and leaves.
    RunResult extra = Call(caller, counter, std::string(kSetExtra) + Word(7));
    ASSERT_EQ(extra.ret, 0);
    EXPECT_EQ(extra.txInfo.at("Storage").size(), 5u);
    EXPECT_EQ(Call(caller, counter, kCount).output, Word(3));
    EXPECT_EQ(Call(caller, counter, "190024e0").output, Word(7));
}

TEST_F(EvmoneTest, SecondCallInOneRunSeesTheFirstCallsWrites) {
    const Contract counter = Deploy(caller, Bin("Counter"));
    const Contract twice = Deploy(caller, Bin("Twice"));
    ASSERT_FALSE(twice.deployHash.empty());

    RunResult run = Call(caller, twice, "356805e9" + Word(counter.addr));
    ASSERT_EQ(run.ret, 0);
    EXPECT_EQ(run.output, Word(3));  // 1, then 2, then 3
    // The called contract is named too, though its own storage was left
    // alone.
    EXPECT_EQ(run.txInfo.at("PrevHash"),
              (nlohmann::json{{counter.addr.base58, counter.deployHash}, {twice.addr.base58, twice.deployHash}}));
    EXPECT_EQ(run.txInfo.at("log").size(), 2u);
    EXPECT_EQ(Call(caller, counter, kCount).output, Word(3));
}

TEST_F(EvmoneTest, FailedRunsAndRefusedArguments) {
    const Contract counter = Deploy(caller, Bin("Counter"));

    // A revert: its data as raw text, the gas cost untouched.
    RunResult reverted = Call(caller, counter, kFail);
    EXPECT_EQ(reverted.ret, -4);
    EXPECT_NE(reverted.output.find("counter says no"), std::string::npos);
    EXPECT_EQ(reverted.gas, 0);

    struct Case {
        const char* what;
        std::string owner, deployer, hash, input;
        int ret;
    };
    const std::string good = caller.evm;
    const Case cases[] = {
        {"empty owner", "", counter.deployer, counter.deployHash, kInc, Evmone::kBadOwnerEvmAddr},
        {"39 digits", good.substr(1), counter.deployer, counter.deployHash, kInc, Evmone::kBadOwnerEvmAddr},
        {"0x prefix", "0x" + good, counter.deployer, counter.deployHash, kInc, Evmone::kBadOwnerEvmAddr},
        {"non-hex owner", "zz" + good.substr(2), counter.deployer, counter.deployHash, kInc,
         Evmone::kBadOwnerEvmAddr},
        {"never deployed", good, MakeAddr(0x77).base58, counter.deployHash, kInc, -1},
        {"other hash", good, counter.deployer, std::string(64, 'a'), kInc, -2},
        {"input not hex", good, counter.deployer, counter.deployHash, "37130zc0", -7},
        {"odd input", good, counter.deployer, counter.deployHash, "371303c", -7},
    };
    for (const auto& c : cases) {
        ZavHost host;
        std::string output;
        int64_t gas = 0;
        EXPECT_EQ(Evmone::CallContract(caller.base58, c.owner, c.deployer, c.hash, c.input, output, host, gas, 0),
                  c.ret)
            << c.what;
        EXPECT_TRUE(host.calls.empty()) << c.what;
    }

    for (const auto& [owner, code, ret] : std::vector<std::tuple<std::string, std::string, int>>{
             {"", Bin("Counter"), Evmone::kBadOwnerEvmAddr},
             {good + "0", Bin("Counter"), Evmone::kBadOwnerEvmAddr},
             {good, Bin("Counter") + "zz", Evmone::kBadCode},
             {good, Bin("Counter") + "0", Evmone::kBadCode}}) {
        ZavHost host;
        std::string output;
        int64_t gas = 0;
        EXPECT_EQ(Evmone::DeployContract(caller.base58, owner, code, output, host, gas), ret) << owner;
    }
}

TEST_F(EvmoneTest, OutputNoTransactionCanCarryFailsTheRun) {
    // 500,000 bytes give 1,000,000 hex digits, all a block can hold.
    for (const auto& [size, ret] : std::vector<std::pair<int, int>>{{500000, 0}, {500001, -4}}) {
        const Contract big = StoreRawDeploy(
            caller, {{"Output", AsmHex("PUSH " + std::to_string(size) + " PUSH 0 RETURN")}, {"Storage", nullptr}});
        RunResult run = Call(caller, big, "00", 0, false);
        EXPECT_EQ(run.ret, ret) << size;
        EXPECT_EQ(run.output.size(), ret == 0 ? 2u * size : 500000u) << size;
    }
}

TEST_F(EvmoneTest, BrokenDeployRecordsFailTheCall) {
    // The deployed code is empty: nothing runs.
    const Contract empty = StoreRawDeploy(caller, {{"Output", ""}, {"Storage", nullptr}});
    EXPECT_EQ(Call(caller, empty, kInc).ret, -6);

    // "Storage" without the deploy's root key, naming only another
    // contract's (a constructor that wrote nothing but looked at another
    // contract): its own storage starts empty.
    RunResult deploy;
    Deploy(caller, Bin("Counter"), &deploy);
    ASSERT_EQ(deploy.ret, 0);
    const std::string runtime = deploy.output;
    const Contract noRoot =
        StoreRawDeploy(caller, {{"Output", runtime}, {"Storage", {{"1Other_rootHash", std::string(64, 'a')}}}});
    const RunResult fromEmpty = Call(caller, noRoot, kInc);
    EXPECT_EQ(fromEmpty.ret, 0);
    EXPECT_EQ(fromEmpty.output, Word(1));

    // A null "Storage" starts from an empty trie named by the contract.
    const Contract fresh = StoreRawDeploy(caller, {{"Output", runtime}, {"Storage", nullptr}});
    RunResult first = Call(caller, fresh, kInc, 0, false);
    ASSERT_EQ(first.ret, 0);
    EXPECT_EQ(first.output, Word(1));
    EXPECT_TRUE(first.txInfo.at("Storage").contains(fresh.addr.base58 + "_rootHash"));

    // "Output" that is not hex.
    const Contract badHex = StoreRawDeploy(caller, {{"Output", "6080zz"}, {"Storage", nullptr}});
    EXPECT_EQ(Call(caller, badHex, kInc).ret, -7);
}

TEST_F(EvmoneTest, MissingStorageRecordsFailTheRunAndExportNothing) {
    const Contract counter = Deploy(caller, Bin("Counter"));
    RunResult extra = Call(caller, counter, std::string(kSetExtra) + Word(7));
    ASSERT_EQ(extra.ret, 0);

    // Drop the leaf records below the stored root: the slots behind them
    // are unknown, so the run must not count them as empty.
    const std::string c = counter.addr.base58;
    const std::string root = extra.txInfo.at("Storage").at(c + "_rootHash");
    {
        // Both leaf records (71 bytes each) go.
        DBReadWriter writer;
        int leaves = 0;
        for (const auto& [k, v] : extra.txInfo.at("Storage").items()) {
            if (v.get<std::string>().size() != 142) continue;
            ASSERT_EQ(writer.RemoveMptValueByMptKey(k), DB_SUCCESS);
            ++leaves;
        }
        ASSERT_EQ(leaves, 2);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    ZavHost host;
    std::string output;
    int64_t gas = 0;
    const int before = ThreadCount();
    EXPECT_EQ(Evmone::CallContract(caller.base58, caller.evm, counter.deployer, counter.deployHash, kInc, output,
                                   host, gas, 0),
              Evmone::kCannotDecideNow);
    EXPECT_TRUE(host.failed());
    EXPECT_EQ(gas, 0);
    nlohmann::json info;
    EXPECT_EQ(Evmone::ContractInfoAdd(host, info, 8), Evmone::kCannotDecideNow);
    EXPECT_FALSE(info.contains("Storage"));
    EXPECT_EQ(ThreadCountSettledAt(before), before);

    // Without the root record the call does not start at all.
    {
        DBReadWriter writer;
        ASSERT_EQ(writer.RemoveMptValueByMptKey(c + "_" + root), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    }
    ZavHost host2;
    EXPECT_EQ(Evmone::CallContract(caller.base58, caller.evm, counter.deployer, counter.deployHash, kCount, output,
                                   host2, gas, 0),
              Evmone::kCannotDecideNow);
}

TEST_F(EvmoneTest, ValueIsPassedOnFromItsFirstPayer) {
    const Contract payer = Deploy(caller, Bin("Payer"));
    const Addr d = MakeAddr(0x05);
    RunResult run = Call(caller, payer, "58843b36" + Word(d) + Word(200), 500, false);
    ASSERT_EQ(run.ret, 0);
    const std::string k = payer.addr.base58;
    ASSERT_EQ(run.transfers.size(), 3u);
    const std::vector<std::tuple<std::string, std::string, uint64_t>> want = {
        {caller.base58, k, 300}, {caller.base58, d.base58, 200}, {k, d.base58, 0}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(run.transfers[i].from, std::get<0>(want[i])) << i;
        EXPECT_EQ(run.transfers[i].to, std::get<1>(want[i])) << i;
        EXPECT_EQ(run.transfers[i].amount, std::get<2>(want[i])) << i;
    }

    // A contract paying twice from its own 1000 units: the second 600 is
    // beyond what is left, so the run fails.
    GiveUtxo(k, 1000);
    RunResult twice = Call(caller, payer, "a6513dc8" + Word(d) + Word(MakeAddr(0x06)) + Word(600), 0, false);
    EXPECT_EQ(twice.ret, -4);
    RunResult once = Call(caller, payer, "a6513dc8" + Word(d) + Word(MakeAddr(0x06)) + Word(400), 0, false);
    EXPECT_EQ(once.ret, 0);
}

TEST_F(EvmoneTest, DestroyedContractIsListedAndCannotBeCalledAgain) {
    const Contract payer = Deploy(caller, Bin("Payer"));
    const Contract killer = Deploy(caller, Bin("Killer"));
    const Addr beneficiary = MakeAddr(0x0b);
    RunResult run = Call(caller, killer, "4044cff0" + Word(payer.addr) + Word(beneficiary));
    ASSERT_EQ(run.ret, 0);
    EXPECT_EQ(run.output, Word(0));  // the second call failed
    EXPECT_EQ(run.txInfo.at("selfdestructs"), (nlohmann::json{{payer.addr.base58, payer.deployHash}}));

    // Applied, the contract is gone: a new call finds no deploy record.
    EXPECT_EQ(Call(caller, payer, "58843b36" + Word(beneficiary) + Word(0)).ret, -3);
}

TEST_F(EvmoneTest, NestedCallsGoAsDeepAsTheGasCeilingAllows) {
    // Each level passes on 63/64 of its gas: the ceiling's gas reaches a
    // few hundred levels through the real host and its thread; deeper
    // runs out of gas, the same on every node.
    const Contract deep = Deploy(caller, Bin("Deep"));
    RunResult run = Call(caller, deep, "008d7854" + Word(400), 0, false);
    ASSERT_EQ(run.ret, 0);
    EXPECT_EQ(run.output, Word(400));
    EXPECT_EQ(Call(caller, deep, "008d7854" + Word(1024), 0, false).ret, -4);
}

TEST_F(EvmoneTest, EndlessLoopEndsAtTheGasCeilingAndTheClockDecidesNothing) {
    const Contract counter = Deploy(caller, Bin("Counter"));
    const int before = ThreadCount();
    auto spin = [&](std::string& output, int64_t& gas, ZavHost& host) {
        return Evmone::CallContract(caller.base58, caller.evm, counter.deployer, counter.deployHash, kSpin, output,
                                    host, gas, 0);
    };
    {
        // The sender could pay far more: the ceiling ends the loop, a
        // failure of the run itself.
        ZavHost host;
        std::string output = "untouched";
        int64_t gas = 0;
        EXPECT_EQ(spin(output, gas, host), -4);
        EXPECT_FALSE(host.cancelled());
        EXPECT_EQ(gas, 0);
    }
    {
        // A machine too slow to finish in its time limit cannot decide.
        Evmone::SetRunTimeLimitForTest(std::chrono::milliseconds(1));
        ZavHost host;
        std::string output = "untouched";
        int64_t gas = 0;
        EXPECT_EQ(spin(output, gas, host), Evmone::kCannotDecideNow);
        Evmone::SetRunTimeLimitForTest(std::chrono::milliseconds(0));
        EXPECT_TRUE(host.cancelled());
        EXPECT_EQ(output, "untouched");
        EXPECT_EQ(gas, 0);
        nlohmann::json info;
        EXPECT_EQ(Evmone::ContractInfoAdd(host, info, 8), Evmone::kCannotDecideNow);
    }
    // The runs' threads have ended: nothing of them outlives the calls.
    EXPECT_EQ(ThreadCountSettledAt(before), before);
}

TEST_F(EvmoneTest, ConstructorThatCallsACounterLeavesItCallable) {
    // The deploy becomes the counter's latest transaction: the counter's
    // root is named under its own address there, not under the new
    // contract's empty name, which names the new contract's own storage
    // (slot 0 = 1000, where the counter keeps its count).
    const Contract counter = Deploy(caller, Bin("Counter"));
    RunResult deploy;
    const Contract other =
        Deploy(caller,
               AsmHex("PUSH 0x" + std::string(kInc) + " PUSH 224 SHL PUSH 0 MSTORE "
                      "PUSH 0 PUSH 0 PUSH 4 PUSH 0 PUSH 0 PUSH 0x" + counter.addr.evm + " GAS CALL POP "
                      "PUSH 1000 PUSH 0 SSTORE PUSH 0 PUSH 0 RETURN"),
               &deploy);
    ASSERT_EQ(deploy.ret, 0);
    ASSERT_FALSE(other.deployHash.empty());
    EXPECT_EQ(deploy.txInfo.at("PrevHash"), (nlohmann::json{{counter.addr.base58, counter.deployHash}}));
    EXPECT_TRUE(deploy.txInfo.at("Storage").contains(counter.addr.base58 + "_rootHash"));
    EXPECT_TRUE(deploy.txInfo.at("Storage").contains("_rootHash"));

    // The counter goes on from the state the constructor's call left.
    EXPECT_EQ(Call(caller, counter, kCount, 0, false).output, Word(2));
    RunResult inc = Call(caller, counter, kInc);
    ASSERT_EQ(inc.ret, 0);
    EXPECT_EQ(inc.output, Word(3));
    EXPECT_EQ(inc.txInfo.at("PrevHash"), (nlohmann::json{{counter.addr.base58, deploy.txHash}}));
    EXPECT_EQ(Call(caller, counter, kCount).output, Word(3));
}

TEST_F(EvmoneTest, RevertedInnerCallLeavesNothingInTheTransaction) {
    // R's outer call calls R again; the inner call writes slot 1, logs and
    // passes 7 of the value on, then reverts; the outer call writes slot 2,
    // logs and succeeds.
    const Addr plain = MakeAddr(0x0e);
    const Contract r = StoreRawDeploy(
        caller, {{"Output", AsmHex("PUSH 0 CALLDATALOAD PUSH 248 SHR :inner JUMPI "
                                   "PUSH 1 PUSH 0 MSTORE8 PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0 ADDRESS GAS CALL POP "
                                   "PUSH 9 PUSH 2 SSTORE PUSH 0 PUSH 0 LOG0 STOP "
                                   "@inner PUSH 42 PUSH 1 SSTORE PUSH 0x1234 PUSH 0 PUSH 0 LOG1 "
                                   "PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 7 PUSH 0x" + plain.evm + " GAS CALL POP "
                                   "PUSH 0 PUSH 0 REVERT")},
                  {"Storage", nullptr}});
    RunResult run = Call(caller, r, "00", 50);
    ASSERT_EQ(run.ret, 0);
    ASSERT_EQ(run.infoRet, 0);
    // Only the outer call's value, log and write.
    ASSERT_EQ(run.transfers.size(), 1u);
    EXPECT_EQ(run.transfers[0].to, r.addr.base58);
    EXPECT_EQ(run.transfers[0].amount, 50u);
    ASSERT_EQ(run.txInfo.at("log").size(), 1u);
    EXPECT_FALSE(run.txInfo.at("log")[0].contains("topics"));
    const std::string root = run.txInfo.at("Storage").at(r.addr.base58 + "_rootHash");
    const trie stored(root, r.addr.base58);
    EXPECT_EQ(stored.Get(Word(1)), "");
    EXPECT_EQ(stored.Get(Word(2)), Word(9));
}

TEST_F(EvmoneTest, NestedCallsReadTheirInputWhereTheCallerHoldsIt) {
    // 100 calls, each with all 8 MiB of its caller's memory as input: kept,
    // their inputs would hold 800 MiB; read where the caller holds them,
    // the run holds one copy.
    const Contract fan = StoreRawDeploy(
        caller, {{"Output", AsmHex("CALLDATASIZE PUSH 32 LT :callee JUMPI "
                                   "PUSH 1 PUSH 0x7fffe0 MSTORE PUSH 0 "
                                   "@loop PUSH 0 PUSH 0 PUSH 0x800000 PUSH 0 PUSH 0 ADDRESS PUSH 20000 CALL POP "
                                   "PUSH 1 ADD DUP1 PUSH 100 GT :loop JUMPI STOP "
                                   "@callee PUSH 0x7fffe0 CALLDATALOAD POP STOP")},
                  {"Storage", nullptr}});
    const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    ZavHost host;
    std::string output;
    int64_t gas = 0;
    ASSERT_EQ(Evmone::CallContract(caller.base58, caller.evm, fan.deployer, fan.deployHash, "00", output, host, gas, 0),
              0);
    const size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    EXPECT_GT(gas, 135'000'000);  // the 8 MiB of memory
    ASSERT_EQ(host.calls.size(), 100u);
    for (const evmc_message& m : host.calls) EXPECT_EQ(m.input_data, nullptr);
    EXPECT_LT(host.held(), uint64_t{1} << 20);
    EXPECT_LT(after - std::min(after, before), size_t{16} << 20);
}

TEST_F(EvmoneTest, AddressMappingPrintsTheDefaultAccountsTwoForms) {
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir_);  // keys go to this test's ./cert/
    testing::internal::CaptureStdout();
    test_address_mapping();
    const std::string printed = testing::internal::GetCapturedStdout();
    Account account;
    ASSERT_EQ(MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account), 0);
    MagicSingleton<AccountManager>::DesInstance();
    std::filesystem::current_path(old);
    EXPECT_EQ(printed, "strFromAddr:" + account.GetBase58() + "\nEvmAddress:" +
                           evm_utils::getEvmAddr(account.GetPubStr()) + "\n");
}

TEST_F(EvmoneTest, RunsOnSeveralThreadsKeepTheirOwnHosts) {
    const Contract counter = Deploy(caller, Bin("Counter"));
    const Contract deep = Deploy(caller, Bin("Deep"));
    std::vector<RunResult> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            results[i] = i % 2 ? Call(caller, counter, kInc, 0, false) : Call(caller, deep, "008d7854" + Word(i), 0, false);
        });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].ret, 0) << i;
        EXPECT_EQ(results[i].output, i % 2 ? Word(2) : Word(i)) << i;
    }
}

}  // namespace catest
