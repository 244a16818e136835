// A self-contained host that keeps the whole world in memory, with the
// accounting of a standard chain: balances move with value, storage writes
// report their status against the value at the start of the transaction,
// warm and cold accesses are tracked, nested calls and creates run on the
// node's engine and a failed frame rolls its changes back. It serves the
// engine's benchmark and tests; it knows no precompiles (calls to them do
// nothing and succeed).
#pragma once

#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "evm/evmc.h"

namespace zavevm {

class MemoryHost : public evmc::Host {
public:
    struct Slot {
        evmc::bytes32 current;
        evmc::bytes32 original;  // value at the start of the transaction
    };
    struct Account {
        uint64_t nonce = 0;
        evmc::bytes32 balance;
        evmc::bytes code;
        std::unordered_map<evmc::bytes32, Slot> storage;
    };
    struct Log {
        evmc::address creator;
        evmc::bytes data;
        std::vector<evmc::bytes32> topics;
    };

    explicit MemoryHost(evmc_revision rev = EVMC_CANCUN);

    std::unordered_map<evmc::address, Account> accounts;
    evmc_tx_context tx_context{};
    std::vector<Log> logs;
    std::vector<std::pair<evmc::address, evmc::address>> selfdestructs;
    std::vector<evmc_message> nested_calls;  // every message that reached call(), input pointers cleared

    // Starts a transaction: stored values become the originals and only the
    // sender, the recipient and the precompile addresses are warm.
    void begin_transaction(const evmc_message& msg);
    // Ends it: accounts made in it that destroyed themselves are removed.
    void end_transaction();
    // Runs msg as a whole transaction (call or create).
    evmc::result transact(const evmc_message& msg);
    // Installs code at recipient and runs it on the engine as the outermost
    // call of a new transaction from sender.
    evmc::result run_code(const evmc::address& recipient, const evmc::address& sender, const evmc::bytes& code,
                          const evmc::bytes& input, int64_t gas, evmc_revision rev = EVMC_CANCUN,
                          uint32_t flags = 0);

    evmc::bytes32 storage_at(const evmc::address& addr, const evmc::bytes32& key) const;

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

private:
    struct Snapshot {
        std::unordered_map<evmc::address, Account> accounts;
        std::unordered_set<evmc::address> warm_accounts;
        std::set<std::pair<evmc::address, evmc::bytes32>> warm_slots;
        size_t logs;
        size_t selfdestructs;
    };
    Snapshot snapshot() const;
    void restore(Snapshot&& s);
    bool transfer(const evmc::address& from, const evmc::address& to, const evmc::bytes32& value);
    evmc::result create(const evmc_message& msg);

    evmc_revision rev_;
    evmc::VM vm_;
    std::unordered_set<evmc::address> warm_accounts_;
    std::set<std::pair<evmc::address, evmc::bytes32>> warm_slots_;
    std::unordered_set<evmc::address> created_;  // accounts made in this transaction
    size_t tx_selfdestructs_ = 0;                // first entry of selfdestructs made in it
};

}  // namespace zavevm
