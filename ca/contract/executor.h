// ca/contract/: contract execution on the EVM engine (executor), the
// engine's view of the chain for one transaction (host), and the store
// check's re-run of a deploy or call (run_check), which it registers with
// the rules. It stands on the rules alone; the builder completes and signs
// what a run gives (TxHelper's contract builders).
//
// Contract runs: Evmone deploys or calls a contract once on the EVM engine
// against chain state, through a fresh ZavHost, on a thread of its own, and
// writes what the run changed (storage trie records, the previous latest
// transaction of each changed contract, logs, self-destructs) into the
// transaction's "TxInfo" object. A run never writes the database.
//
// What decides a run is the same on every node: its gas, at most the
// sender's balance and never more than kMaxRunGas, and the memory cap of
// the engine's host. The 10 s wall clock, memory that runs out, a thread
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

// The gas of a run of the sender: its UTXO balance, at most kMaxRunGas.
// False when the store cannot give the balance.
bool RunGas(const std::string& sender, int64_t& gas);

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

// The account every deployment runs in: 00 01 02 and 17 zero bytes.
evmc::address DeployPlaceholderAddress();

// Runs the creation code (hex text) from the sender (Base58) whose EVM
// address is ownerEvmAddr (40 hex digits); output gets the lower-case hex
// of the deployed code, gasCost the gas used.
int DeployContract(const std::string& fromAddr, const std::string& ownerEvmAddr, const std::string& code,
                   std::string& output, ZavHost& host, int64_t& gasCost);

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

// Adds one input per owner of the outputs selected for the payers, signed
// when sign is set, else naming a contract owner in contractAddr; total gets
// the selected value. 0, -6, -7, -8, or the selection's code minus 100.
int genVin(const std::vector<std::string>& payers, CTxUtxo& utxo, std::vector<std::string>& spentHashes,
           uint64_t& total, bool sign);

// Turns the run's value transfers, gas cost and tip into the transaction's
// inputs and outputs (signed or not). The transaction carries its type and
// data already. 0, -3, -4, -5, -9, -10, -11.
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
