#include "evm/memory_host.h"

#include <algorithm>

#include "evm/interpreter.h"
#include "evm/uint256.h"
#include "utils/accounts/keccak.h"

namespace zavevm {

namespace {

constexpr size_t kMaxCodeSize = 24576;
constexpr int64_t kCodeDepositPerByte = 200;
constexpr uint64_t kPrecompileCount = 10;

bool is_precompile(const evmc::address& a) {
    for (int i = 0; i < 19; ++i)
        if (a.bytes[i] != 0) return false;
    return a.bytes[19] >= 1 && a.bytes[19] <= kPrecompileCount;
}

}  // namespace

MemoryHost::MemoryHost(evmc_revision rev) : rev_{rev}, vm_{evmc_create_evmone()} {}

void MemoryHost::begin_transaction(const evmc_message& msg) {
    for (auto& [addr, acc] : accounts)
        for (auto& [key, slot] : acc.storage) slot.original = slot.current;
    warm_accounts_.clear();
    warm_slots_.clear();
    created_.clear();
    tx_selfdestructs_ = selfdestructs.size();
    warm_accounts_.insert(msg.sender);
    warm_accounts_.insert(msg.recipient);
    for (uint64_t i = 1; i <= kPrecompileCount; ++i) warm_accounts_.insert(evmc::address{i});
}

void MemoryHost::end_transaction() {
    // Only an account made in the same transaction is really removed by its
    // SELFDESTRUCT (Cancun); any other just hands its balance on.
    for (size_t i = tx_selfdestructs_; i < selfdestructs.size(); ++i)
        if (created_.count(selfdestructs[i].first) != 0) accounts.erase(selfdestructs[i].first);
    created_.clear();
    tx_selfdestructs_ = selfdestructs.size();
}

evmc::result MemoryHost::transact(const evmc_message& msg) {
    begin_transaction(msg);
    evmc::result r = call(msg);
    end_transaction();
    return r;
}

evmc::result MemoryHost::run_code(const evmc::address& recipient, const evmc::address& sender,
                                  const evmc::bytes& code, const evmc::bytes& input, int64_t gas, evmc_revision rev,
                                  uint32_t flags) {
    accounts[recipient].code = code;
    evmc_message msg{};
    msg.kind = EVMC_CALL;
    msg.gas = gas;
    msg.recipient = recipient;
    msg.code_address = recipient;
    msg.sender = sender;
    msg.input_data = input.data();
    msg.input_size = input.size();
    msg.flags = flags;
    begin_transaction(msg);
    evmc::result r = vm_.execute(*this, rev, msg, code.data(), code.size());
    end_transaction();
    return r;
}

evmc::bytes32 MemoryHost::storage_at(const evmc::address& addr, const evmc::bytes32& key) const {
    const auto a = accounts.find(addr);
    if (a == accounts.end()) return {};
    const auto s = a->second.storage.find(key);
    return s == a->second.storage.end() ? evmc::bytes32{} : s->second.current;
}

bool MemoryHost::account_exists(const evmc::address& addr) const noexcept {
    const auto it = accounts.find(addr);
    if (it == accounts.end()) return false;
    const Account& a = it->second;
    return a.nonce != 0 || !evmc::is_zero(a.balance) || !a.code.empty();
}

evmc::bytes32 MemoryHost::get_storage(const evmc::address& addr, const evmc::bytes32& key) const noexcept {
    return storage_at(addr, key);
}

evmc_storage_status MemoryHost::set_storage(const evmc::address& addr, const evmc::bytes32& key,
                                            const evmc::bytes32& value) noexcept {
    Slot& s = accounts[addr].storage[key];
    if (s.current == value) return EVMC_STORAGE_UNCHANGED;
    evmc_storage_status status;
    if (s.original != s.current)
        status = EVMC_STORAGE_MODIFIED_AGAIN;
    else if (evmc::is_zero(s.original))
        status = EVMC_STORAGE_ADDED;
    else if (evmc::is_zero(value))
        status = EVMC_STORAGE_DELETED;
    else
        status = EVMC_STORAGE_MODIFIED;
    s.current = value;
    return status;
}

evmc::uint256be MemoryHost::get_balance(const evmc::address& addr) const noexcept {
    const auto it = accounts.find(addr);
    return it == accounts.end() ? evmc::bytes32{} : it->second.balance;
}

size_t MemoryHost::get_code_size(const evmc::address& addr) const noexcept {
    const auto it = accounts.find(addr);
    return it == accounts.end() ? 0 : it->second.code.size();
}

evmc::bytes32 MemoryHost::get_code_hash(const evmc::address& addr) const noexcept {
    if (!account_exists(addr)) return {};
    const auto& code = accounts.at(addr).code;
    const auto d = Keccak256(code.data(), code.size());
    evmc::bytes32 h;
    std::memcpy(h.bytes, d.data(), 32);
    return h;
}

size_t MemoryHost::copy_code(const evmc::address& addr, size_t code_offset, uint8_t* buffer_data,
                             size_t buffer_size) const noexcept {
    const auto it = accounts.find(addr);
    if (it == accounts.end() || code_offset >= it->second.code.size()) return 0;
    const size_t n = std::min(buffer_size, it->second.code.size() - code_offset);
    std::memcpy(buffer_data, it->second.code.data() + code_offset, n);
    return n;
}

bool MemoryHost::transfer(const evmc::address& from, const evmc::address& to, const evmc::bytes32& value) {
    const uint256 v = load_be32(value.bytes);
    if (v.is_zero()) return true;
    Account& f = accounts[from];
    const uint256 fb = load_be32(f.balance.bytes);
    if (fb < v) return false;
    store_be32(f.balance.bytes, fb - v);
    Account& t = accounts[to];
    store_be32(t.balance.bytes, load_be32(t.balance.bytes) + v);
    return true;
}

void MemoryHost::selfdestruct(const evmc::address& addr, const evmc::address& beneficiary) noexcept {
    selfdestructs.emplace_back(addr, beneficiary);
    const evmc::bytes32 all = get_balance(addr);
    if (addr != beneficiary)
        transfer(addr, beneficiary, all);
    else if (created_.count(addr) != 0)
        accounts[addr].balance = evmc::bytes32{};  // removed with the account: the balance is gone
}

MemoryHost::Snapshot MemoryHost::snapshot() const {
    return Snapshot{accounts, warm_accounts_, warm_slots_, logs.size(), selfdestructs.size()};
}

void MemoryHost::restore(Snapshot&& s) {
    accounts = std::move(s.accounts);
    warm_accounts_ = std::move(s.warm_accounts);
    warm_slots_ = std::move(s.warm_slots);
    logs.resize(s.logs);
    selfdestructs.resize(s.selfdestructs);
}

evmc::result MemoryHost::create(const evmc_message& msg) {
    Account& creator = accounts[msg.sender];
    const evmc::address addr = msg.kind == EVMC_CREATE
                                   ? create_address(msg.sender, creator.nonce)
                                   : create2_address(msg.sender, msg.create2_salt, msg.input_data, msg.input_size);
    ++creator.nonce;  // stays even when the creation fails
    warm_accounts_.insert(addr);
    Snapshot before = snapshot();
    const auto existing = accounts.find(addr);
    if (existing != accounts.end() && (existing->second.nonce != 0 || !existing->second.code.empty()))
        return evmc::result(EVMC_FAILURE, 0);
    if (!transfer(msg.sender, addr, msg.value)) return evmc::result(EVMC_FAILURE, 0);
    accounts[addr].nonce = 1;
    created_.insert(addr);

    evmc_message m = msg;
    m.recipient = addr;
    m.code_address = addr;
    const evmc::bytes init(msg.input_data ? msg.input_data : reinterpret_cast<const uint8_t*>(""), msg.input_size);
    m.input_data = nullptr;
    m.input_size = 0;
    evmc::result r = vm_.execute(*this, rev_, m, init.data(), init.size());
    if (r.status_code != EVMC_SUCCESS) {
        restore(std::move(before));
        return r;
    }
    const int64_t deposit = kCodeDepositPerByte * static_cast<int64_t>(r.output_size);
    if (r.output_size > kMaxCodeSize || (r.output_size != 0 && r.output_data[0] == 0xef) || r.gas_left < deposit) {
        restore(std::move(before));
        return evmc::result(EVMC_FAILURE, 0);
    }
    accounts[addr].code.assign(r.output_data, r.output_size);
    evmc::result ok(EVMC_SUCCESS, r.gas_left - deposit);
    ok.create_address = addr;
    return ok;
}

evmc::result MemoryHost::call(const evmc_message& msg) noexcept {
    try {
        evmc_message copy = msg;
        copy.input_data = nullptr;
        nested_calls.push_back(copy);
        if (msg.kind == EVMC_CREATE || msg.kind == EVMC_CREATE2) return create(msg);

        Snapshot before = snapshot();
        if (msg.kind == EVMC_CALL && !transfer(msg.sender, msg.recipient, msg.value))
            return evmc::result(EVMC_FAILURE, 0);
        if (is_precompile(msg.code_address)) return evmc::result(EVMC_SUCCESS, msg.gas);
        const auto it = accounts.find(msg.code_address);
        if (it == accounts.end() || it->second.code.empty()) return evmc::result(EVMC_SUCCESS, msg.gas);
        const evmc::bytes code = it->second.code;  // the map may rehash during the run
        evmc::result r = vm_.execute(*this, rev_, msg, code.data(), code.size());
        if (r.status_code != EVMC_SUCCESS) restore(std::move(before));
        return r;
    } catch (...) {
        return evmc::result(EVMC_OUT_OF_MEMORY, 0);
    }
}

evmc_tx_context MemoryHost::get_tx_context() const noexcept { return tx_context; }

evmc::bytes32 MemoryHost::get_block_hash(int64_t block_number) const noexcept {
    // Any fixed value per number will do for a world without a chain.
    const uint64_t n = static_cast<uint64_t>(block_number);
    const auto d = Keccak256(reinterpret_cast<const uint8_t*>(&n), sizeof(n));
    evmc::bytes32 h;
    std::memcpy(h.bytes, d.data(), 32);
    return h;
}

void MemoryHost::emit_log(const evmc::address& addr, const uint8_t* data, size_t data_size,
                          const evmc::bytes32 topics[], size_t num_topics) noexcept {
    logs.push_back(Log{addr, evmc::bytes(data ? data : reinterpret_cast<const uint8_t*>(""), data_size),
                       std::vector<evmc::bytes32>(topics, topics + num_topics)});
}

evmc_access_status MemoryHost::access_account(const evmc::address& addr) noexcept {
    return warm_accounts_.insert(addr).second ? EVMC_ACCESS_COLD : EVMC_ACCESS_WARM;
}

evmc_access_status MemoryHost::access_storage(const evmc::address& addr, const evmc::bytes32& key) noexcept {
    return warm_slots_.insert({addr, key}).second ? EVMC_ACCESS_COLD : EVMC_ACCESS_WARM;
}

}  // namespace zavevm
