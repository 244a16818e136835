// ZavHost: the contract engine's view of the UTXO chain for one contract
// transaction. Balances are UTXO sums corrected by the value moved earlier in
// the same run (with named balances set: the value of the outputs the
// transaction spends, see named_balances), code comes from the "Output" of a contract's deploy
// transaction, storage lives in each contract's trie. Every effect (storage
// writes, value moved, logs, self-destructs) is recorded in the host for the
// export into the transaction; the host never writes the database.
//
// Value moves only with a CALL (from its sender to the called contract) and
// with a CREATE (to the address it creates); DELEGATECALL, CALLCODE and
// STATICCALL move none. A nested call that fails takes back every effect it
// and the calls below it recorded (storage writes, value moved, logs,
// self-destructs); the host keeps a journal for this.
//
// Everything the host keeps of a run counts against the run's memory cap
// (evmc::Host::hold); past it the run is stopped and fails, the same way on
// every node. A call's input is read where the caller holds it and is not
// kept.
//
// No operation throws. A failure that says nothing about the code (a record
// the store cannot give, memory that runs out) cancels the run
// (evmc::Host::cancel): the executor then reports that this node cannot
// decide, never a result.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ca/contract/records.h"
#include "evm/evmc.h"
#include "mpt/trie.h"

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
    // The first nested calls' messages, without their input.
    std::vector<evmc_message> calls;
    std::vector<log_record> logs;
    std::vector<selfdestruct_record> selfdestructs;
    std::vector<transferInfo> transfers;
    std::map<std::string, uint64_t> sent_amounts;

    // With use_named_balances set, the balance of an address (BALANCE,
    // SELFBALANCE, what a contract may pay from its own outputs) is its
    // entry here, 0 without one, never the live output set: the value of
    // the outputs the transaction itself spends. Those outputs are the
    // transaction's conflict keys, so no other transaction, in this block
    // or a sibling, can change what the run saw.
    // The account a deployment's constructor runs in (its storage is the
    // new contract's); deploying is set while it runs.
    evmc::address deploy_account{};
    bool deploying = false;

    // Whether value paid to the address by this run could never be spent:
    // the constructor's account while deploying (it holds no key, and the
    // contract's own address is known only once its transaction is), or a
    // contract this run destroyed. A payment there fails, as a creation
    // with value does.
    bool unspendable(const evmc::address& addr) const;

    bool use_named_balances = false;
    std::map<std::string, uint64_t> named_balances;
    // Every address (Base58) whose own balance the run read.
    mutable std::set<std::string> balance_reads;

    bool account_exists(const evmc::address& addr) const noexcept override;
    evmc::bytes32 get_storage(const evmc::address& addr, const evmc::bytes32& key) const noexcept override;
    evmc_storage_status set_storage(const evmc::address& addr, const evmc::bytes32& key,
                                    const evmc::bytes32& value) noexcept override;
    evmc::uint256be get_balance(const evmc::address& addr) const noexcept override;
    size_t get_code_size(const evmc::address& addr) const noexcept override;
    evmc::bytes32 get_code_hash(const evmc::address& addr) const noexcept override;
    size_t copy_code(const evmc::address& addr, size_t code_offset, uint8_t* buffer_data,
                     size_t buffer_size) const noexcept override;
    // Refused for a beneficiary nobody could spend from (unspendable), or
    // the contract itself holding value: nothing is recorded and the frame
    // fails, as a refused value transfer does.
    void selfdestruct(const evmc::address& addr, const evmc::address& beneficiary) noexcept override;
    // Whether the outermost frame had a self-destruct refused: the run fails.
    bool refused_outermost() const noexcept { return refused_outermost_; }
    evmc::result call(const evmc_message& msg) noexcept override;
    evmc_tx_context get_tx_context() const noexcept override;
    evmc::bytes32 get_block_hash(int64_t block_number) const noexcept override;
    void emit_log(const evmc::address& addr, const uint8_t* data, size_t data_size, const evmc::bytes32 topics[],
                  size_t num_topics) noexcept override;
    evmc_access_status access_account(const evmc::address& addr) noexcept override;
    evmc_access_status access_storage(const evmc::address& addr, const evmc::bytes32& key) noexcept override;

    // Every address the run looked up and found no live contract at, but
    // a precompile's or one the run itself created: no deploy can make a
    // contract at either, so neither is worth naming.
    std::vector<evmc::address> absent_lookups() const;

    // Notes the touch of an address and loads its code when it is a
    // contract. May throw (bad_alloc); the operations above catch.
    void record_account_access(const evmc::address& addr) const;

    // The account of addr, made (and counted) when the host has none.
    ZavAccount& account(const evmc::address& addr) const;
    // The Base58 address of addr (worked out once per run).
    const std::string& base58(const evmc::address& addr) const;

    // A host operation met a failure that invalidates the run (a storage
    // record that cannot be read); the run was cancelled. Its message.
    bool failed() const noexcept { return !failure_.empty(); }
    const std::string& failure() const noexcept { return failure_; }
    // Records the failure and cancels the run.
    void fail(const std::string& what) const noexcept;
    // Counts bytes the run now holds; past the memory cap the run is
    // stopped (it fails, on every node alike).
    void count(uint64_t bytes) const noexcept;

    // What a run is counted as holding, besides the engine's own: fixed
    // figures for the records, their containers and what exporting them
    // takes, so that every node counts alike.
    static constexpr uint64_t kAccountBytes = 512;
    static constexpr uint64_t kAddressBytes = 256;
    static constexpr uint64_t kSlotBytes = 128;
    static constexpr uint64_t kTrieWriteBytes = 1024;
    static constexpr uint64_t kLoadedRecordFactor = 2;  // per byte of a loaded trie record's text
    static constexpr uint64_t kLogBytes = 128;          // besides its data and topics
    static constexpr uint64_t kTransferBytes = 320;
    static constexpr uint64_t kSelfdestructBytes = 64;
    static constexpr uint64_t kUndoBytes = 128;

private:
    // What the run knows of an address: its Base58 form, whether it is a
    // contract (and its code), its UTXO balance.
    struct Known {
        std::string base58;
        bool looked_up = false;
        int status = 0;  // of zavcontract::LoadDeployedCode
        std::shared_ptr<const zavcontract::DeployedCode> code;  // null: no contract
        bool utxo_read = false;
        uint64_t utxo = 0;
    };
    Known& know(const evmc::address& addr) const;
    // The contract lookup of an address (once per run); throws
    // std::bad_alloc, cancels the run on a store failure.
    const Known& lookup(const evmc::address& addr) const;
    // The address's own balance (once per run): its named balance, or
    // its UTXO balance; 0 and the run cancelled when the store cannot give
    // it.
    uint64_t utxo_balance(const evmc::address& addr) const;

    // ---- The journal of the nested calls ----
    struct Undo {
        enum Kind { kStorage, kTransfer, kSent } kind;
        // kStorage: the slot as it was, and the trie's root when this was
        // the call's first write to the account.
        evmc::address addr;
        evmc::bytes32 key;
        storage_value slot;
        std::shared_ptr<trie> trie_of;
        mpt::nodePtr root;
        bool has_root = false;
        uint64_t bytes = 0;  // counted for the write
        // kTransfer: the entry as it was; kSent: the amount as it was.
        size_t index = 0;
        transferInfo entry;
        std::string sent_key;
        uint64_t sent = 0;
        bool sent_existed = false;
    };
    struct Mark {
        size_t journal, logs, selfdestructs, transfers;
        uint64_t serial;
    };
    // The frame (Mark::serial) that had a self-destruct refused, to fail
    // as it ends; the outermost frame has no mark.
    uint64_t refused_serial_ = 0;
    bool refused_outermost_ = false;
    void refuse_frame() noexcept;
    // Starts the journal of a nested call; ends it, taking back what the
    // call recorded when it failed.
    void begin_call();
    void end_call(bool failed) noexcept;
    void undo(const Undo& u) noexcept;
    // Records what a change to transfers entry i or to sent_amounts[key]
    // would lose (inside a nested call only).
    void journal_transfer(size_t i);
    void journal_sent(const std::string& key);
    bool in_nested_call() const noexcept { return !marks_.empty(); }

    evmc::result call_impl(const evmc_message& msg);
    // The value step of a message: false when the sender cannot pay.
    bool move_value(const evmc_message& msg, const std::string& to);

    // ---- The index of transfers ----
    // What each address received in the run, and which entries paying it
    // still carry an amount (in list order), so that a balance or a payment
    // passed on reads no more than the entries it uses. Entries appended
    // from outside the host are indexed when next needed.
    void sync_transfers() const;
    void index_add(size_t i) const;
    void index_remove(size_t i) const;
    void append_transfer(const std::string& from, const std::string& to, uint64_t amount);
    // Changes entry i to `entry`, keeping the index.
    void change_transfer(size_t i, const transferInfo& entry);

    mutable std::string failure_;
    mutable std::unordered_map<evmc::address, Known> known_;
    mutable std::unordered_set<evmc::address> accessed_set_;
    std::vector<Undo> journal_;
    std::vector<Mark> marks_;
    uint64_t serial_ = 0;
    // The call serial of each account's last root snapshot.
    std::unordered_map<evmc::address, uint64_t> snapshot_serial_;
    mutable std::unordered_map<std::string, uint64_t> received_;
    mutable std::unordered_map<std::string, std::set<size_t>> open_;
    mutable size_t indexed_ = 0;  // entries of transfers the index holds
    // The addresses destroyed in this run, with their number of records.
    std::unordered_map<evmc::address, size_t> destroyed_;
    // The addresses this run's creations went to (counted as held).
    std::unordered_set<evmc::address> created_;
};
