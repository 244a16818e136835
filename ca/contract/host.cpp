#include "ca/contract/host.h"
#include "utils/text/json_bounds.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "db/db_api.h"
#include "ca/flow/tx_flow.h"
#include "include/logging.h"
#include "mpt/common_data.h"
#include "transaction.pb.h"
#include "utils/accounts/evm_utils.h"
#include "utils/accounts/keccak.h"

namespace {

// Block numbers asked for are only kept for inspection; a run with a large
// gas budget must not grow the list without bound.
constexpr size_t kMaxBlockHashRequests = 256;

bool isPrecompile(const evmc::address& a) {
    for (int i = 0; i < 19; ++i)
        if (a.bytes[i] != 0) return false;
    return a.bytes[19] >= 1 && a.bytes[19] <= 9;
}

// Low 64 bits of a 32-byte big-endian number.
uint64_t amountOf(const evmc::bytes32& v) {
    uint64_t a = 0;
    for (int i = 24; i < 32; ++i) a = (a << 8) | v.bytes[i];
    return a;
}

evmc::bytes32 wordOf(uint64_t amount) { return evmc::bytes32{amount}; }

// A stored slot value is always 64 hex digits; anything else is a damaged
// record and makes the storage below it unknown.
evmc::bytes32 wordOfText(const std::string& text) {
    bool ok = text.size() == 64;
    for (char c : text) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
    if (!ok) throw TrieNodeError("contract storage value malformed: " + text);
    return evmc::literals::internal::from_hex<evmc::bytes32>(text.c_str());
}

evmc::result failureResult() { return evmc::result(EVMC_FAILURE, 0); }

// The deployed code of a live contract: 0; -1 the address is no contract;
// -2 its deploy transaction or code cannot be read (logged).
int loadDeployedCode(const std::string& contract, evmc::bytes& code) {
    CTransaction deployTx;
    switch (zavcontract::ReadDeployTransaction(contract, deployTx)) {
        case 0:
            break;
        case -1:
            return -1;
        case -2:
            ERRORLOG("GetTransactionByHash failed!");
            return -2;
        default:
            ERRORLOG("Transaction Parse failed!");
            return -2;
    }
    try {
        code = zavcontract::DeployedCodeOf(deployTx);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        ERRORLOG("can't parse deploy contract transaction");
        return -2;
    }
    return 0;
}

}  // namespace

// ---- contract records ----

namespace zavcontract {

int ReadDeployTransaction(const std::string& contract, CTransaction& tx) {
    DBReader reader;
    std::string hash;
    if (reader.GetContractDeployUtxoByContractAddr(contract, hash) != DB_SUCCESS) return -1;
    std::string raw;
    if (reader.GetTransactionByHash(hash, raw) != DB_SUCCESS) return -2;
    if (!tx.ParseFromString(raw)) return -3;
    return 0;
}

evmc::bytes DeployedCodeOf(const CTransaction& deployTx) {
    const auto data = json_bounds::Parse(deployTx.data());
    return evmc::from_hex(data.at("TxInfo").at("Output").get<std::string>());
}

int ReadStorageRoot(const std::string& contract, std::string& root) {
    DBReader reader;
    std::string hash;
    if (reader.GetLatestUtxoByContractAddr(contract, hash) != DB_SUCCESS) return -1;
    std::string raw;
    if (reader.GetTransactionByHash(hash, raw) != DB_SUCCESS) return -2;
    CTransaction latest;
    if (!latest.ParseFromString(raw)) return -3;
    try {
        root.clear();
        const auto data = json_bounds::Parse(latest.data());
        const auto& storage = data.at("TxInfo").at("Storage");
        if (!storage.is_null()) {
            // A deploy names its root without the address it did not have yet.
            const std::string key = (latest.txtype() == 7 ? std::string() : contract) + "_rootHash";
            root = storage.at(key).get<std::string>();
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return -4;
    }
    return 0;
}

}  // namespace zavcontract

// ---- ZavAccount ----

void ZavAccount::set_code(evmc::bytes c) {
    code = std::move(c);
    const std::string h = Keccak256Hex(code.data(), code.size());
    const dev::bytes b = dev::fromHex(h, dev::WhenError::ReturnEmpty);
    std::memcpy(code_hash.bytes, b.data(), std::min(b.size(), sizeof(code_hash.bytes)));
}

void ZavAccount::CreateTrie(const std::string& root, const std::string& contract) {
    storage_trie = root.empty() ? std::make_shared<trie>(contract) : std::make_shared<trie>(root, contract);
    trie_loaded = true;
}

// ---- ZavHost ----

void ZavHost::fail(const std::string& what) const noexcept {
    try {
        if (failure_.empty()) failure_ = what.empty() ? std::string("store failure") : what;
        ERRORLOG("contract run cancelled: {}", what);
    } catch (...) {
        if (failure_.empty()) failure_ = "store failure";
    }
    const_cast<ZavHost*>(this)->cancel();
}

void ZavHost::record_account_access(const evmc::address& addr) const {
    if (accessed_accounts.empty()) accessed_accounts.reserve(kMaxAccessedAccounts);
    if (accessed_accounts.size() < kMaxAccessedAccounts) accessed_accounts.push_back(addr);

    const auto it = accounts.find(addr);
    if (it != accounts.end() && !it->second.code.empty()) return;

    const std::string base58 = evm_utils::EvmAddrToBase58(addr);
    evmc::bytes code;
    const int r = loadDeployedCode(base58, code);
    if (r == -1) DEBUGLOG("GetContractDeployUtxoByContractAddr failed!, failAddr:{}", base58);
    if (r != 0) return;
    if (!code.empty()) accounts[addr].set_code(std::move(code));
}

bool ZavHost::account_exists(const evmc::address& addr) const noexcept {
    try {
        record_account_access(addr);
        return accounts.count(addr) != 0;
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return false;
}

evmc::bytes32 ZavHost::get_storage(const evmc::address& addr, const evmc::bytes32& key) const noexcept {
    try {
        record_account_access(addr);
        const auto it = accounts.find(addr);
        if (it == accounts.end()) return {};
        const std::string stored = it->second.storage_trie->Get(evmc::hex(key));
        if (!stored.empty()) return wordOfText(stored);
        const auto s = it->second.storage.find(key);
        return s == it->second.storage.end() ? evmc::bytes32{} : s->second.value;
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return {};
}

evmc_storage_status ZavHost::set_storage(const evmc::address& addr, const evmc::bytes32& key,
                                         const evmc::bytes32& value) noexcept {
    try {
        record_account_access(addr);
        ZavAccount& account = accounts[addr];
        storage_value& s = account.storage[key];
        const std::string keyText = evmc::hex(key);
        const std::string stored = account.storage_trie->Get(keyText);
        if (stored.empty()) {
            // A slot the trie does not hold yet: it is added whatever the
            // value, and charged against the run's own earlier writes.
            account.storage_trie->Update(keyText, evmc::hex(value));
            evmc_storage_status status;
            if (s.value == value) {
                status = EVMC_STORAGE_UNCHANGED;
            } else if (s.dirty) {
                status = EVMC_STORAGE_MODIFIED_AGAIN;
            } else {
                s.dirty = true;
                status = evmc::is_zero(s.value) ? EVMC_STORAGE_ADDED
                         : !evmc::is_zero(value)  ? EVMC_STORAGE_MODIFIED
                                                  : EVMC_STORAGE_DELETED;
            }
            s.value = value;
            return status;
        }
        // A slot the trie holds is always charged as an added one.
        s.value = wordOfText(stored);
        if (s.value != value) account.storage_trie->Update(keyText, evmc::hex(value));
        s.dirty = true;
        return EVMC_STORAGE_ADDED;
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return EVMC_STORAGE_UNCHANGED;
}

evmc::uint256be ZavHost::get_balance(const evmc::address& addr) const noexcept {
    try {
        record_account_access(addr);
        const std::string base58 = evm_utils::EvmAddrToBase58(addr);
        uint64_t b = 0;
        if (GetBalanceByUtxo(base58, b) != 0) b = 0;
        for (const auto& t : transfers)
            if (t.to == base58) b += t.amount;
        const auto sent = sent_amounts.find(base58);
        if (sent != sent_amounts.end() && sent->second <= b) b -= sent->second;
        return wordOf(b);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return {};
}

size_t ZavHost::get_code_size(const evmc::address& addr) const noexcept {
    try {
        record_account_access(addr);
        const auto it = accounts.find(addr);
        return it == accounts.end() ? 0 : it->second.code.size();
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return 0;
}

evmc::bytes32 ZavHost::get_code_hash(const evmc::address& addr) const noexcept {
    try {
        record_account_access(addr);
        const auto it = accounts.find(addr);
        return it == accounts.end() ? evmc::bytes32{} : it->second.code_hash;
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return {};
}

size_t ZavHost::copy_code(const evmc::address& addr, size_t code_offset, uint8_t* buffer_data,
                          size_t buffer_size) const noexcept {
    try {
        record_account_access(addr);
        const auto it = accounts.find(addr);
        if (it == accounts.end() || code_offset >= it->second.code.size()) return 0;
        const size_t n = std::min(buffer_size, it->second.code.size() - code_offset);
        std::memcpy(buffer_data, it->second.code.data() + code_offset, n);
        return n;
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return 0;
}

void ZavHost::selfdestruct(const evmc::address& addr, const evmc::address& beneficiary) noexcept {
    try {
        record_account_access(addr);
        selfdestructs.push_back(selfdestruct_record{addr, beneficiary});
        const std::string from = evm_utils::EvmAddrToBase58(addr);
        const std::string to = evm_utils::EvmAddrToBase58(beneficiary);
        uint64_t amount = amountOf(get_balance(addr));
        // Value the contract received in this run goes on to the
        // beneficiary from its first payer; the rest of the balance is the
        // contract's own.
        for (auto& t : transfers) {
            if (t.amount == 0 || t.to != from) continue;
            amount = amount >= t.amount ? amount - t.amount : 0;
            t.to = to;
        }
        DEBUGLOG("fromAddr:{}, toAddr:{}, amount:{}", from, to, amount);
        transfers.emplace_back(from, to, amount);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
}

evmc::result ZavHost::call(const evmc_message& msg) noexcept {
    try {
        return call_impl(msg);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return failureResult();
}

evmc::result ZavHost::call_impl(const evmc_message& msg) {
    record_account_access(msg.recipient);

    if (calls.empty()) {
        calls.reserve(kMaxRecordedCalls);
        call_inputs.reserve(kMaxRecordedCalls);
    }
    if (calls.size() < kMaxRecordedCalls) {
        calls.push_back(msg);
        if (msg.input_size > 0) {
            // Both lists are reserved for their whole length: the listed
            // inputs never move.
            call_inputs.emplace_back(msg.input_data, msg.input_size);
            calls.back().input_data = call_inputs.back().data();
        }
    }

    for (const auto& d : selfdestructs) {
        if (d.selfdestructed == msg.code_address) {
            DEBUGLOG("Contract selfdestructs addr:{}", evm_utils::EvmAddrToBase58(msg.code_address));
            return failureResult();
        }
    }

    // Value: what the sender received earlier in this run is passed on from
    // its first payer; only the rest is paid from the sender's own outputs,
    // and those payments together may not exceed them.
    uint64_t v = amountOf(msg.value);
    const std::string from = evm_utils::EvmAddrToBase58(msg.sender);
    const std::string to = evm_utils::EvmAddrToBase58(msg.code_address);
    if (v > 0) {
        struct Take {
            size_t entry;
            uint64_t amount;
            bool covers_rest;  // the entry covered all that was still open
        };
        std::vector<Take> takes;
        uint64_t rest = v;
        for (size_t i = 0; i < transfers.size() && rest > 0; ++i) {
            const auto& e = transfers[i];
            if (e.amount == 0 || e.to != from) continue;
            if (rest <= e.amount) {
                takes.push_back(Take{i, rest, true});
                rest = 0;
            } else {
                takes.push_back(Take{i, e.amount, false});
                rest -= e.amount;
            }
        }
        if (rest > 0) {
            uint64_t b = 0;
            if (GetBalanceByUtxo(from, b) != 0) b = 0;
            const auto sent = sent_amounts.find(from);
            const uint64_t committed = sent == sent_amounts.end() ? 0 : sent->second;
            if (rest > b || committed > b - rest) {
                ERRORLOG("fromAddr:{}, balance:{} < amount:{} failed!", from, b, committed + rest);
                return failureResult();
            }
            sent_amounts[from] = committed + rest;
        }
        std::vector<transferInfo> passed;
        for (const Take& t : takes) {
            auto& e = transfers[t.entry];
            e.amount -= t.amount;
            if (t.covers_rest || e.from != to) passed.emplace_back(e.from, to, t.amount);
        }
        passed.emplace_back(from, to, rest);
        transfers.insert(transfers.end(), passed.begin(), passed.end());
    }

    if (msg.input_size == 0) {
        DEBUGLOG("empty input data, sender: {}, code_address: {}", from, to);
        return evmc::result(EVMC_SUCCESS, msg.gas);
    }

    const std::string& contract = to;
    evmc::bytes code;
    switch (loadDeployedCode(contract, code)) {
        case 0:
            break;
        case -1:
            DEBUGLOG("GetContractDeployUtxoByContractAddr failed!, base58Addr:{}", contract);
            return evmc::result(EVMC_SUCCESS, msg.gas);
        default:
            return failureResult();
    }

    if (msg.kind == EVMC_CALL) {
        DEBUGLOG("EVMC_CALL:");
        ZavAccount& account = accounts[msg.recipient];
        if (!account.trie_loaded) {
            std::string root;
            switch (zavcontract::ReadStorageRoot(contract, root)) {
                case 0:
                    break;
                case -1:
                    ERRORLOG("GetLatestUtxoByContractAddr failed!");
                    return failureResult();
                case -2:
                    ERRORLOG("GetTransactionByHash failed!");
                    return failureResult();
                case -3:
                    ERRORLOG("Transaction Parse failed!");
                    return failureResult();
                default:
                    ERRORLOG("Parsing failed!");
                    return failureResult();
            }
            account.CreateTrie(root, contract);
        }
    } else if (msg.kind == EVMC_DELEGATECALL) {
        DEBUGLOG("EVMC_DELEGATECALL:");
    }

    evmc::VM vm{evmc_create_evmone()};
    if (!vm || !vm.is_abi_compatible()) return failureResult();
    evmc::result r = vm.execute(*this, EVMC_CANCUN, msg, code.data(), code.size());
    DEBUGLOG("ContractAddress: {} , Result: {}", contract, static_cast<int>(r.status_code));
    if (r.status_code == EVMC_SUCCESS) {
        DEBUGLOG("Output:   {}\n", evmc::hex(evmc::bytes_view(r.output_data, r.output_size)));
    } else {
        ERRORLOG("\033[31mEvmone execution failed!\033[0m");
        DEBUGLOG("Output:   {}\n",
                 std::string(reinterpret_cast<const char*>(r.output_data), r.output_data ? r.output_size : 0));
    }
    return r;
}

evmc_tx_context ZavHost::get_tx_context() const noexcept { return tx_context; }

evmc::bytes32 ZavHost::get_block_hash(int64_t block_number) const noexcept {
    try {
        if (block_hash_requests.size() < kMaxBlockHashRequests) block_hash_requests.push_back(block_number);
    } catch (...) {
        fail("");
    }
    return block_hash;
}

void ZavHost::emit_log(const evmc::address& addr, const uint8_t* data, size_t data_size,
                       const evmc::bytes32 topics[], size_t num_topics) noexcept {
    try {
        log_record rec;
        rec.creator = addr;
        if (data_size > 0) rec.data.assign(data, data_size);
        rec.topics.assign(topics, topics + num_topics);
        logs.push_back(std::move(rec));
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
}

evmc_access_status ZavHost::access_account(const evmc::address& addr) noexcept {
    try {
        const bool accessed =
            std::find(accessed_accounts.begin(), accessed_accounts.end(), addr) != accessed_accounts.end();
        record_account_access(addr);
        return isPrecompile(addr) || accessed ? EVMC_ACCESS_WARM : EVMC_ACCESS_COLD;
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return EVMC_ACCESS_COLD;
}

evmc_access_status ZavHost::access_storage(const evmc::address& addr, const evmc::bytes32& key) noexcept {
    try {
        storage_value& s = accounts[addr].storage[key];
        const int old = s.access_status;
        s.access_status = EVMC_ACCESS_WARM;
        return static_cast<evmc_access_status>(old);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("");
    }
    return EVMC_ACCESS_COLD;
}
