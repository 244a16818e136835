// An idle chain for contract runs: a real store in a directory under the
// build tree, UTXO balances read from it, the test contracts compiled from
// fixtures/contracts.sol, and a small stand-in for block saving that writes
// a contract transaction's records the way applying its block does. The
// stand-in's transaction hashes cover the transaction's "TxInfo", as a real
// hash covers the whole transaction: the node keeps what it read of a
// transaction by its hash.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/contract/executor.h"

namespace catest {

// Selectors of the Counter fixture contract's functions.
inline constexpr const char* kInc = "371303c0";
inline constexpr const char* kCount = "06661abd";
inline constexpr const char* kSetExtra = "a234fb5b";
inline constexpr const char* kSpin = "f0acd7d5";
inline constexpr const char* kFail = "a9cc4718";

// An address as both the engine and the chain name it.
struct Addr {
    std::string evm;     // 40 lower-case hex digits
    std::string base58;  // version-0 Base58Check
    evmc::address bytes() const;
};
// A fixed address whose 20 bytes all are b.
Addr MakeAddr(uint8_t b);
Addr AddrOfEvm(const evmc::address& a);

// Creation code of a fixture contract (hex text).
std::string Bin(const std::string& name);
// ABI call data: selector (8 hex digits) and 32-byte words.
std::string Word(uint64_t v);
std::string Word(const Addr& a);

struct RunResult {
    int ret = 0;
    std::string output;
    int64_t gas = 0;
    nlohmann::json txInfo;  // the run's "TxInfo" keys after ContractInfoAdd
    int infoRet = 0;
    std::vector<transferInfo> transfers;
    std::string txHash;  // of the transaction applied to the store
};

struct Contract {
    Addr addr;
    std::string deployer;
    std::string deployHash;
};

class ContractChain : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Gives the address one unspent output of the amount.
    void GiveUtxo(const std::string& base58, uint64_t amount);
    // Deploys the creation code from the sender and, on success, applies
    // the transaction to the store.
    Contract Deploy(const Addr& sender, const std::string& code, RunResult* run = nullptr);
    // Calls the contract; applies the transaction when the run succeeded.
    RunResult Call(const Addr& sender, const Contract& c, const std::string& input, uint64_t value = 0,
             bool apply = true);
    // Writes the records of a contract transaction as saving its block does.
    void Apply(uint32_t txType, const std::string& txHash, const std::string& deployer, const nlohmann::json& txInfo);
    // Stores a deploy transaction with the given "TxInfo" as-is and records
    // it as the deployer's contract; returns the contract.
    Contract StoreRawDeploy(const Addr& deployer, const nlohmann::json& txInfo);
    std::string LogText() const;

    std::filesystem::path dir_, oldCwd_;
    int txCounter_ = 0;
};

}  // namespace catest
