// ZavHost: the contract engine's view of the UTXO chain for one contract
// transaction. Balances are UTXO sums corrected by the value moved earlier in
// the same run, code comes from the "Output" of a contract's deploy
// transaction, storage lives in each contract's trie. Every effect (storage
// writes, value moved, logs, self-destructs) is recorded in the host for the
// export into the transaction; the host never writes the database.
//
// No operation throws: a failure the engine cannot be told about (a trie
// node or store record that cannot be read) is recorded, the run is
// cancelled, and the executor reports a store failure instead of a result.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "evm/evmc.h"
#include "mpt/trie.h"

class CTransaction;

// What the chain database says about a deployed contract; shared by the
// host and the executor, which log and count the failures each their way.
namespace zavcontract {
// The deploy transaction of a live contract: 0; -1 the address is no
// contract (or its record cannot be read), -2 the transaction cannot be
// read, -3 it does not parse.
int ReadDeployTransaction(const std::string& contract, CTransaction& tx);
// The deployed code: "TxInfo"."Output" of the deploy transaction's data.
// Throws when the JSON or the hex cannot be read.
evmc::bytes DeployedCodeOf(const CTransaction& deployTx);
// The storage root the contract's latest transaction names ("" for a null
// "Storage"): 0; -1 no latest transaction recorded, -2 it cannot be read,
// -3 it does not parse, -4 its "Storage" or root key cannot be read.
int ReadStorageRoot(const std::string& contract, std::string& root);
}  // namespace zavcontract

struct storage_value {
    evmc::bytes32 value;
    bool dirty = false;
    int access_status = EVMC_ACCESS_COLD;
};

struct transferInfo {
    transferInfo() = default;
    transferInfo(std::string f, std::string t, uint64_t a) : from(std::move(f)), to(std::move(t)), amount(a) {}
    std::string from;  // Base58 addresses
    std::string to;
    uint64_t amount = 0;
};

struct ZavAccount {
    int nonce = 0;
    evmc::bytes code;
    evmc::bytes32 code_hash;
    evmc::bytes32 balance;  // always zero: balances come from the UTXO set
    std::unordered_map<evmc::bytes32, storage_value> storage;
    std::shared_ptr<trie> storage_trie = std::make_shared<trie>();
    // The trie was loaded from the contract's latest transaction in this run;
    // later calls of the contract keep it, so they see the run's writes.
    bool trie_loaded = false;

    void set_code(evmc::bytes c);
    // Replaces the trie: an empty one of the contract for an empty root,
    // else the stored one the root names. Throws TrieNodeError when the
    // root record cannot be read.
    void CreateTrie(const std::string& root, const std::string& contract);
};

class ZavHost : public evmc::Host {
public:
    struct log_record {
        evmc::address creator;
        evmc::bytes data;
        std::vector<evmc::bytes32> topics;
    };
    struct selfdestruct_record {
        evmc::address selfdestructed;
        evmc::address beneficiary;
    };

    static constexpr size_t kMaxAccessedAccounts = 200;
    static constexpr size_t kMaxRecordedCalls = 100;

    mutable std::unordered_map<evmc::address, ZavAccount> accounts;
    evmc_tx_context tx_context{};
    evmc::bytes32 block_hash{};
    evmc::result call_result{};
    mutable std::vector<int64_t> block_hash_requests;
    mutable std::vector<evmc::address> accessed_accounts;
    std::vector<evmc_message> calls;
    std::vector<evmc::bytes> call_inputs;
    std::vector<log_record> logs;
    std::vector<selfdestruct_record> selfdestructs;
    std::vector<transferInfo> transfers;
    std::map<std::string, uint64_t> sent_amounts;

    bool account_exists(const evmc::address& addr) const noexcept override;
    evmc::bytes32 get_storage(const evmc::address& addr, const evmc::bytes32& key) const noexcept override;
    evmc_storage_status set_storage(const evmc::address& addr, const evmc::bytes32& key,
                                    const evmc::bytes32& value) noexcept override;
    evmc::uint256be get_balance(const evmc::address& addr) const noexcept override;
    size_t get_code_size(const evmc::address& addr) const noexcept override;
    evmc::bytes32 get_code_hash(const evmc::address& addr) const noexcept override;
    size_t copy_code(const evmc::address& addr, size_t code_offset, uint8_t* buffer_data,
                     size_t buffer_size) const noexcept override;
    void selfdestruct(const evmc::address& addr, const evmc::address& beneficiary) noexcept override;
    evmc::result call(const evmc_message& msg) noexcept override;
    evmc_tx_context get_tx_context() const noexcept override;
    evmc::bytes32 get_block_hash(int64_t block_number) const noexcept override;
    void emit_log(const evmc::address& addr, const uint8_t* data, size_t data_size, const evmc::bytes32 topics[],
                  size_t num_topics) noexcept override;
    evmc_access_status access_account(const evmc::address& addr) noexcept override;
    evmc_access_status access_storage(const evmc::address& addr, const evmc::bytes32& key) noexcept override;

    // Notes the touch of an address and loads its code when it is a
    // contract. May throw (bad_alloc); the operations above catch.
    void record_account_access(const evmc::address& addr) const;

    // A host operation met a failure that invalidates the run (a storage
    // record that cannot be read); the run was cancelled. Its message.
    bool failed() const noexcept { return !failure_.empty(); }
    const std::string& failure() const noexcept { return failure_; }
    // Records the failure and cancels the run.
    void fail(const std::string& what) const noexcept;

private:
    evmc::result call_impl(const evmc_message& msg);
    mutable std::string failure_;
};
