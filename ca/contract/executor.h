// ca/contract/: contract execution on the EVM engine (executor), the
// engine's view of the chain for one transaction (host), and the store
// check's re-run of a deploy or call (run_check), which it registers with
// the rules. It stands on the rules alone; the builder completes and signs
// what a run gives (TxHelper's contract builders).
//
// Contract runs: Evmone deploys or calls a contract once on the EVM engine
// against chain state, through a fresh ZavHost, on a thread of its own, and
// writes what the run changed (storage trie records, the previous latest
// transaction of each contract it read or changed, logs, self-destructs)
// into the transaction's "TxInfo" object. A run never writes the database.
//
// What decides a run is the same on every node: its gas (kMaxRunGas), the
// memory cap of the engine's host, the contracts' latest records it names
// and, once built, the outputs its transaction spends (the balances it
// sees, ZavHost::named_balances). The 10 s wall clock, memory that runs out, a thread
// that does not start and a store record that cannot be read are this
// node's trouble: they give kCannotDecideNow, never a verdict on the
// transaction.
//
// Calling order for one contract transaction: an empty ZavHost;
// DeployContract or CallContract; on 0 the caller adds its own "TxInfo"
// keys; ContractInfoAdd with the same host; then the outputs from the host's
// transfers and the gas cost. A host serves one run only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/contract/host.h"
#include "ca/rules/outputs.h"
#include "ca_protomsg.pb.h"
#include "transaction.pb.h"

namespace Evmone {

// Codes of a run besides the engine's (-4 the run failed) and the call's
// lookups (-1 to -11): this node could not finish the run or read what it
// needed (nothing of the run may be used, and nothing follows from it
// about the transaction), the sender's EVM address is not 40 hex digits,
// the creation code is not hex.
inline constexpr int kCannotDecideNow = -20;
inline constexpr int kBadOwnerEvmAddr = -21;
inline constexpr int kBadCode = -22;

// The most gas one run may use, whatever the sender holds (the block's
// bound is ca_algorithm::kMaxBlockRunGas). The dearest operations per gas
// (KECCAK256 of one word) run at about 150 million gas per second on one
// core of a loaded machine, so a run at the ceiling takes about 1.3 s
// there, far inside the 10 s wall clock; see bench/contract_bench.
inline constexpr int64_t kMaxRunGas = 200'000'000;

// Every run starts with kMaxRunGas, whatever the sender holds, so that
// what the run sees of its gas (GAS, the share a nested call gets) is the
// same wherever and whenever it runs. What it used is its claim: the
// transaction pays that from the sender's own inputs, and a check run is
// stopped as soon as it passes the claim (ZavHost::set_gas_budget).

// One engine run of the message over the code at the given revision, on a
// thread of its own. Output gets the lower-case hex of the returned bytes
// (the raw bytes when the run failed), gasCost the gas used. 0, -4 the run
// failed (its code failed, it passed the host's gas budget or memory cap,
// or it returned more than a transaction can carry), or kCannotDecideNow (no engine, no thread, 10 s passed, memory ran
// out, the host could not read a record).
int ExecuteByEvmone(const evmc_message& message, const evmc::bytes& code, ZavHost& host, std::string& output,
                    int64_t& gasCost, evmc_revision revision);
// Test seam: the wall clock of a run (10 s, or what a test build's
// ZAV_TEST_RUN_LIMIT_MS sets; a zero duration restores it).
void SetRunTimeLimitForTest(std::chrono::milliseconds limit);
// Test seam: while set, every run waits at its start until its wall clock
// has passed, so that "the run did not finish in time" does not hang on
// the machine's speed.
void StallRunsForTest(bool stall);

// The account a deployment runs in outside a transaction: 00 01 02 and 17
// zero bytes.
evmc::address DeployPlaceholderAddress();
// The account the constructor of a deploy transaction runs in, its own:
// worked out from the sender and the first output the transaction spends,
// which no other transaction can spend. (The contract's address comes from
// the transaction's hash, which covers what the constructor did.)
evmc::address ConstructorAddress(const std::string& sender, const SpendableOutputs::Utxo& firstSpent);

// Runs the creation code (hex text) from the sender (Base58) whose EVM
// address is ownerEvmAddr (40 hex digits); output gets the lower-case hex
// of the deployed code, gasCost the gas used.
int DeployContract(const std::string& fromAddr, const std::string& ownerEvmAddr, const std::string& code,
                   std::string& output, ZavHost& host, int64_t& gasCost);
// The same with the constructor running in the account self.
int DeployContract(const std::string& fromAddr, const std::string& ownerEvmAddr, const std::string& code,
                   std::string& output, ZavHost& host, int64_t& gasCost, const evmc::address& self);

// Runs one call of the contract deployed by deployerAddr in deployHash with
// the input (hex text) and the value, from the sender.
int CallContract(const std::string& fromAddr, const std::string& ownerEvmAddr, const std::string& deployerAddr,
                 const std::string& deployHash, const std::string& input, std::string& output, ZavHost& host,
                 int64_t& gasCost, const uint64_t& contractTransfer);

// Commits every account trie of the host and adds its root hash and new
// records to storage (keys contract + "_" + hash, contract + "_rootHash");
// changed gets every account whose trie stored a new root record.
void getStorage(const ZavHost& host, nlohmann::json& storage, std::set<evmc::address>& changed);

// Adds "Storage", "PrevHash", "log" (when logs were emitted) and
// "selfdestructs" to the "TxInfo" object of a deploy (7) or call (8): 0; -1
// when a contract the run changed has no latest transaction, a destroyed
// one no deploy transaction, or the export is larger than a block may be;
// kCannotDecideNow when the run could not be finished or a record cannot
// be read.
int ContractInfoAdd(const ZavHost& host, nlohmann::json& txInfo, uint32_t txType);

// Adds (contract address, deploy transaction hash) of every self-destructed
// contract to value; stops at the first whose deploy cannot be read.
void getSelfdestructs(const ZavHost& host, nlohmann::json& value);

// ---- Outputs of a contract transaction ----

// One unspent output chosen for spending.
using SpendableUtxo = SpendableOutputs::Utxo;

// The outputs a contract transaction spends, by owner (Base58), in the
// order its inputs name them. They are all a run may see of balances: the
// sender's pay its gas, tip and value, a contract's are its balance.
using NamedInputs = std::map<std::string, std::vector<SpendableUtxo>>;

// Adds, for each owner, its largest outputs in the store (at most
// SpendableOutputs::kMaxVinSize): what a builder names. 0, or -1 when an
// owner's outputs cannot be read.
int SelectInputs(const std::vector<std::string>& owners, NamedInputs& named);

// The value each owner's named outputs hold; false when a total passes the
// largest amount.
bool NamedTotals(const NamedInputs& named, std::map<std::string, uint64_t>& totals);

// Runs a deploy or call (run, on a fresh host each time) as its builder
// names it: with the sender's outputs, then also those of every contract
// whose balance the run read, until the run reads no balance it was not
// given. host gets the last run, named the outputs it was given (only the
// sender's and those of the contracts it read). 0, the run's code, -23 when
// the contracts read kept changing, or kCannotDecideNow.
inline constexpr int kUnsettledReads = -23;
int RunOnNamedInputs(const std::string& sender, const std::function<int(ZavHost&)>& run,
                     std::unique_ptr<ZavHost>& host, NamedInputs& named);

// Turns the run's value transfers, gas cost and tip into the transaction's
// inputs and outputs (signed or not), spending exactly the named outputs:
// one input per payer (sorted), then the sender's, then those of each other
// named owner, whose whole value returns to it. The transaction carries its
// type and data already. 0, -3, -4, -5, -6, -8, -9, -10, -11.
int GenCallOutTx(const std::string& fromAddr, const std::string& toAddr,
                 const std::vector<transferInfo>& transfers, int64_t gasCost, CTransaction& tx, uint64_t contractTip,
                 const NamedInputs& named, std::vector<std::string>& spentHashes, bool sign);
// The same with the largest outputs of the payers and the sender in the
// store named.
int GenCallOutTx(const std::string& fromAddr, const std::string& toAddr,
                 const std::vector<transferInfo>& transfers, int64_t gasCost, CTransaction& tx, uint64_t contractTip,
                 std::vector<std::string>& spentHashes, bool sign);

// The outputs of both transactions must be equal, in order: 0, -1 (count)
// or -2 (content).
int VerifyUtxo(const CTransaction& received, const CTransaction& rebuilt);

// ---- The store check's re-run ----

// Hands the chain rules the last stage of a deploy's or call's store check
// (ca_algorithm::RegisterContractRunCheck): the run once more, its outputs
// rebuilt unsigned and compared with the transaction's. Called once where
// the node starts, and by every program that checks contract transactions;
// without it they are never decided.
void RegisterContractRunCheck();

}  // namespace Evmone

// Prints the default account's Base58 and EVM addresses.
void test_address_mapping();
