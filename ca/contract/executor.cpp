#include "ca/contract/executor.h"
#include "utils/text/json_bounds.h"
#include "ca/rules/amount.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/clock.h"
#include "ca/rules/tx_shape.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <boost/thread/thread.hpp>

#include "common/global.h"
#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "transaction.pb.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/evm_utils.h"
#include "utils/accounts/hash.h"

namespace {

constexpr std::chrono::milliseconds kRunLimit = std::chrono::seconds(10);
// A test build may lengthen the wall clock of every run of a node
// (ZAV_TEST_RUN_LIMIT_MS, up to 10 minutes), so that a test on a loaded
// machine meets no run that "cannot be decided now". The limit decides no
// verdict, only when a node may give one.
int64_t DefaultRunLimitMs() {
#ifdef ZAV_TEST_GENESIS
    if (const char* text = std::getenv("ZAV_TEST_RUN_LIMIT_MS")) {
        char* end = nullptr;
        const long long value = std::strtoll(text, &end, 10);
        if (end != text && *end == '\0' && value >= kRunLimit.count() && value <= 600'000) return value;
    }
#endif
    return kRunLimit.count();
}
std::atomic<int64_t> run_limit_ms{DefaultRunLimitMs()};
std::atomic<bool> stall_runs{false};

// Stack of the thread a run executes on. Nested calls stay on that thread,
// each level going through the host and a new engine frame. 1024 levels
// (the engine's depth limit) through the real host, with the trie and store
// reads of the deepest one, were measured to need about 2 MiB in an
// optimised build and 10 MiB in an unoptimised one; this keeps six times
// the larger figure. Only the pages a run touches are ever mapped.
constexpr size_t kRunStackSize = size_t{64} << 20;

// A "TxInfo" export larger than this cannot be carried by any transaction
// of a block.
constexpr size_t kMaxExportBytes = ca_algorithm::kMaxBlockSize;

void setOrigin(ZavHost& host, const evmc_address& origin) {
    host.tx_context = evmc_tx_context{};
    host.tx_context.tx_origin = origin;
}

}  // namespace

namespace Evmone {

void SetRunTimeLimitForTest(std::chrono::milliseconds limit) {
    run_limit_ms = limit.count() > 0 ? limit.count() : DefaultRunLimitMs();
}

void StallRunsForTest(bool stall) { stall_runs = stall; }

// Runs the message on a thread of its own and waits for it at most the run
// limit. On time-out the run is cancelled and waited for, so the host and
// the code outlive it.
int ExecuteByEvmone(const evmc_message& message, const evmc::bytes& code, ZavHost& host, std::string& output,
                    int64_t& gasCost, evmc_revision revision) {
    evmc::VM vm{evmc_create_evmone()};
    if (!vm || vm.abi_version() != EVMC_ABI_VERSION) {
        ERRORLOG("no contract engine");
        return kCannotDecideNow;
    }

    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool given_up = false;
    evmc::result result;
    boost::thread worker;
    try {
        boost::thread::attributes attrs;
        attrs.set_stack_size(kRunStackSize);
        worker = boost::thread(attrs, [&] {
            if (stall_runs) {
                // A run that cannot finish in its time, however fast the
                // machine: it ends, unrun, once the waiter has given up.
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait(lock, [&] { return given_up; });
                return;
            }
            evmc::result r = vm.execute(host, revision, message, code.data(), code.size());
            std::lock_guard<std::mutex> lock(mutex);
            result = std::move(r);
            done = true;
            cv.notify_all();
        });
    } catch (const std::exception& e) {
        ERRORLOG("cannot start the contract thread: {}", e.what());
        return kCannotDecideNow;
    }

    bool finished;
    {
        std::unique_lock<std::mutex> lock(mutex);
        finished = cv.wait_for(lock, std::chrono::milliseconds(run_limit_ms.load()), [&] { return done; });
        if (!finished) given_up = true;
    }
    if (!finished) {
        cv.notify_all();
        ERRORLOG("\033[31mEvmone execution failed timeout!\033[0m");
        host.cancel();
        worker.join();
        return kCannotDecideNow;
    }
    worker.join();

    // Cancelled: the machine could not finish (memory, a record that could
    // not be read). Stopped: the run broke its gas budget or memory cap, a
    // failure of the run itself.
    if (host.cancelled()) {
        ERRORLOG("contract run not finished: {}", host.failed() ? host.failure() : std::string("out of memory"));
        return kCannotDecideNow;
    }
    DEBUGLOG("Evmone execution Result: {}", static_cast<int>(result.status_code));
    // Output no transaction could carry (in hex, within a block) fails the
    // run as surely as any other bound: it is never written out.
    const size_t outputSize = result.output_data != nullptr ? result.output_size : 0;
    const bool tooLarge = outputSize > kMaxExportBytes / 2;
    if (result.status_code != EVMC_SUCCESS || host.stopped() || tooLarge || host.refused_outermost()) {
        ERRORLOG("\033[31mEvmone execution failed! gas_left:{}\033[0m", result.gas_left);
        if (host.stopped()) ERRORLOG("the run passed its gas budget or memory cap");
        if (tooLarge) ERRORLOG("the run returned {} bytes, more than a transaction can carry", outputSize);
        output.assign(reinterpret_cast<const char*>(result.output_data), std::min(outputSize, kMaxExportBytes / 2));
        DEBUGLOG("Output: {}", output);
        return -4;
    }
    gasCost = message.gas - result.gas_left;
    output = evmc::hex(evmc::bytes_view(result.output_data, outputSize));
    DEBUGLOG("Output: {}", output);
    return 0;
}

evmc::address DeployPlaceholderAddress() {
    evmc::address a{};
    a.bytes[1] = 1;
    a.bytes[2] = 2;
    return a;
}

evmc::address ConstructorAddress(const std::string& sender, const SpendableOutputs::Utxo& firstSpent) {
    return evm_utils::stringToEvmAddr(evm_utils::generateEvmAddr("constructor of " + sender + " spending " +
                                                                 firstSpent.hash + "_" +
                                                                 std::to_string(firstSpent.n)));
}

int DeployContract(const std::string& fromAddr, const std::string& ownerEvmAddr, const std::string& code,
                   std::string& output, ZavHost& host, int64_t& gasCost) {
    return DeployContract(fromAddr, ownerEvmAddr, code, output, host, gasCost, DeployPlaceholderAddress());
}

int DeployContract([[maybe_unused]] const std::string& fromAddr, const std::string& ownerEvmAddr,
                   const std::string& code, std::string& output, ZavHost& host, int64_t& gasCost,
                   const evmc::address& self) {
    if (!evm_utils::isEvmAddrText(ownerEvmAddr)) {
        ERRORLOG("not an EVM address: {}", ownerEvmAddr);
        return kBadOwnerEvmAddr;
    }
    evmc::bytes creation;
    try {
        creation = evmc::from_hex(code);
    } catch (const evmc::hex_error&) {
        ERRORLOG("contract code is not hex");
        return kBadCode;
    }

    evmc_message message{};
    message.kind = EVMC_CREATE;
    message.gas = kMaxRunGas;
    message.recipient = self;
    host.deploy_account = self;
    host.deploying = true;
    message.sender = evm_utils::stringToEvmAddr(ownerEvmAddr);
    setOrigin(host, message.sender);

    const int r = ExecuteByEvmone(message, creation, host, output, gasCost, EVMC_CANCUN);
    DEBUGLOG("evm execute ret: {}", r);
    return r;
}

int CallContract([[maybe_unused]] const std::string& fromAddr, const std::string& ownerEvmAddr,
                 const std::string& deployerAddr, const std::string& deployHash, const std::string& input,
                 std::string& output, ZavHost& host, int64_t& gasCost, const uint64_t& contractTransfer) {
    if (!evm_utils::isEvmAddrText(ownerEvmAddr)) {
        ERRORLOG("not an EVM address: {}", ownerEvmAddr);
        return kBadOwnerEvmAddr;
    }
    DBReader reader;
    std::vector<std::string> deploys;
    const DBStatus listed = reader.GetDeployUtxoByDeployerAddr(deployerAddr, deploys);
    if (listed != DB_SUCCESS) {
        ERRORLOG("GetDeployUtxoByDeployerAddr failed!");
        return listed == DB_NOT_FOUND || listed == DB_BAD_ARGUMENT ? -1 : kCannotDecideNow;
    }
    if (std::find(deploys.begin(), deploys.end(), deployHash) == deploys.end()) {
        ERRORLOG("Transaction has not been deployed at this address!");
        return -2;
    }
    const std::string contract = evm_utils::generateContractAddr(deployerAddr + deployHash);
    std::cout << "ContractAddress:" << contract << std::endl;

    std::shared_ptr<const zavcontract::DeployedCode> deployed;
    switch (zavcontract::LoadDeployedCode(contract, deployed)) {
        case 0:
            break;
        case zavcontract::kNotFound:
            ERRORLOG("GetContractDeployUtxoByContractAddr failed!");
            return -3;
        case zavcontract::kStoreError:
            ERRORLOG("GetTransactionByHash failed!");
            return kCannotDecideNow;
        default:
            ERRORLOG("Transaction Parse failed!");
            return -5;
    }
    if (!deployed->readable) {
        ERRORLOG("can't parse deploy contract transaction");
        return -7;
    }
    if (deployed->code.empty()) return -6;
    evmc::bytes inputBytes;
    try {
        inputBytes = evmc::from_hex(input);
    } catch (const evmc::hex_error&) {
        ERRORLOG("can't parse deploy contract transaction");
        return -7;
    }

    evmc_message message{};
    message.kind = EVMC_CALL;
    message.gas = kMaxRunGas;
    message.sender = evm_utils::stringToEvmAddr(ownerEvmAddr);
    message.recipient = evm_utils::stringToEvmAddr(evm_utils::generateEvmAddr(deployerAddr + deployHash));
    message.input_data = inputBytes.data();
    message.input_size = inputBytes.size();
    if (contractTransfer > 0) message.value = evmc::bytes32{contractTransfer};

    host.transfers.emplace_back(evm_utils::EvmAddrToBase58(message.sender),
                                evm_utils::EvmAddrToBase58(message.recipient), contractTransfer);
    setOrigin(host, message.sender);

    std::string root;
    switch (zavcontract::ReadStorageRoot(contract, root)) {
        case 0:
            break;
        case zavcontract::kNotFound:
            ERRORLOG("GetLatestUtxoByContractAddr failed!");
            return -8;
        case zavcontract::kStoreError:
            ERRORLOG("GetTransactionByHash failed!");
            return kCannotDecideNow;
        case zavcontract::kUnparsable:
            ERRORLOG("parse failed!");
            return -10;
        default:
            ERRORLOG("Parsing failed!");
            return -11;
    }
    try {
        ZavAccount& account = host.account(message.recipient);
        account.CreateTrie(root, contract);
        host.count(account.storage_trie->loadedBytes() * ZavHost::kLoadedRecordFactor);
        account.set_code(deployed->code);
    } catch (const std::exception& e) {
        ERRORLOG("contract storage of {} cannot be loaded: {}", contract, e.what());
        return kCannotDecideNow;
    }

    const int r = ExecuteByEvmone(message, deployed->code, host, output, gasCost, EVMC_CANCUN);
    DEBUGLOG("evm execute ret: {}", r);
    return r;
}

namespace {

// Adds text to an export and counts it; false once the export is larger
// than any transaction can carry.
bool Exported(size_t& bytes, size_t more) {
    bytes += more;
    return bytes <= kMaxExportBytes;
}

}  // namespace

void getStorage(const ZavHost& host, nlohmann::json& storage, std::set<evmc::address>& changed) {
    for (const auto& [addr, account] : host.accounts) {
        const std::shared_ptr<trie> t = account.storage_trie;
        t->save();
        std::pair<std::string, std::string> rootEntry;
        std::map<std::string, std::string> others;
        t->GetBlockStorage(rootEntry, others);
        // A new root record means the contract's storage changed, also when
        // the root is the trie's only node.
        if (!rootEntry.second.empty()) changed.insert(addr);
        if (rootEntry.first.empty()) continue;
        storage[t->contract + "_rootHash"] = rootEntry.first;
        if (!rootEntry.second.empty()) storage[t->contract + "_" + rootEntry.first] = rootEntry.second;
        for (const auto& [hash, record] : others) storage[t->contract + "_" + hash] = record;
    }
}

int ContractInfoAdd(const ZavHost& host, nlohmann::json& txInfo, uint32_t txType) {
    // A run this node could not finish has no effects anyone may use; a run
    // that broke its bounds failed.
    if (host.cancelled()) {
        ERRORLOG("contract run not finished: {}", host.failure());
        return kCannotDecideNow;
    }
    if (host.stopped()) return -1;
    try {
        // Before anything is built: what the tries will write cannot be
        // larger than what the run was counted as holding, and a run's
        // records beyond a block's size cannot be carried.
        size_t bytes = 0;
        for (const auto& log : host.logs) {
            if (!Exported(bytes, 2 * log.data.size() + 64 * log.topics.size() + 64)) return -1;
        }

        nlohmann::json storage;
        std::set<evmc::address> changed;
        getStorage(host, storage, changed);
        for (const auto& [key, value] : storage.items()) {
            if (!Exported(bytes, key.size() + value.get_ref<const std::string&>().size())) return -1;
        }
        txInfo["Storage"] = std::move(storage);

        std::map<std::string, std::string> previous;
        DBReader reader;
        // Names the contract with the latest transaction the store gives.
        auto name = [&](const std::string& contract) -> int {
            std::string latest;
            const DBStatus found = reader.GetLatestUtxoByContractAddr(contract, latest);
            if (found != DB_SUCCESS) {
                ERRORLOG("GetLatestUtxo of ContractAddr {} fail", contract);
                return found == DB_NOT_FOUND || found == DB_BAD_ARGUMENT ? -1 : kCannotDecideNow;
            }
            previous[contract] = latest;
            return 0;
        };
        // Every contract whose storage the run read or wrote names the
        // latest transaction it found: saving moves that record on, so a
        // read orders against every other run of the contract as a write
        // does (and shares its conflict key).
        const nlohmann::json& exported = txInfo["Storage"];
        for (const auto& [addr, account] : host.accounts) {
            if (txType == 7 && addr == host.deploy_account) continue;
            const std::string& contract = account.storage_trie->contract;
            if (changed.count(addr) == 0 && (contract.empty() || !exported.contains(contract + "_rootHash")))
                continue;
            if (const int named = name(contract); named != 0) return named;
        }
        // So is every other stored contract the run called or looked at
        // (its code, code size or hash), and every destroyed one it found
        // gone: a run that destroys it or moves its record on shares its
        // key and is ordered against this one. Its storage root goes along,
        // as saving makes this transaction the one that names it; a
        // contract with empty storage has none. An address that never held
        // a contract is named with "": a deploy making one there would
        // change what the run saw, and shares its key.
        std::vector<std::string> looked;
        for (const auto& [addr, account] : host.accounts) {
            if (txType == 7 && addr == host.deploy_account) continue;
            std::string contract = account.storage_trie->contract;
            if (contract.empty()) {
                if (account.code.empty()) continue;
                contract = evm_utils::EvmAddrToBase58(addr);
            }
            looked.push_back(std::move(contract));
        }
        for (const evmc::address& addr : host.absent_lookups()) {
            if (txType == 7 && addr == host.deploy_account) continue;
            std::string contract = evm_utils::EvmAddrToBase58(addr);
            if (previous.count(contract) != 0) continue;
            std::string latest;
            const DBStatus found = reader.GetLatestUtxoByContractAddr(contract, latest);
            if (found == DB_SUCCESS) {
                looked.push_back(std::move(contract));
                continue;
            }
            if (found != DB_NOT_FOUND && found != DB_BAD_ARGUMENT) return kCannotDecideNow;
            if (!Exported(bytes, contract.size() + 8)) return -1;
            previous[contract] = "";
        }
        for (const std::string& contract : looked) {
            if (previous.count(contract) != 0) continue;
            if (const int named = name(contract); named != 0) return named;
            std::string root;
            const int r = zavcontract::ReadStorageRoot(contract, root);
            if (r == zavcontract::kStoreError) return kCannotDecideNow;
            if (r != 0) return -1;
            if (root.empty()) continue;
            const std::string key = contract + "_rootHash";
            if (!Exported(bytes, key.size() + root.size())) return -1;
            nlohmann::json& stored = txInfo["Storage"];
            if (stored.is_null()) stored = nlohmann::json::object();
            stored[key] = root;
        }
        txInfo["PrevHash"] = previous;

        for (const auto& log : host.logs) {
            nlohmann::json entry;
            entry["creator"] = evm_utils::EvmAddrToString(log.creator);
            entry["data"] = evmc::hex(log.data);
            for (const auto& topic : log.topics) entry["topics"].push_back(evmc::hex(topic));
            txInfo["log"].push_back(entry);
        }

        std::map<std::string, std::string> destroyed;
        for (const auto& d : host.selfdestructs) {
            const std::string contract = evm_utils::EvmAddrToBase58(d.selfdestructed);
            if (destroyed.count(contract) != 0) continue;
            std::string deployHash;
            const DBStatus found = reader.GetContractDeployUtxoByContractAddr(contract, deployHash);
            if (found != DB_SUCCESS) {
                DEBUGLOG("GetContractDeployUtxoByContractAddr failed!, base58Addr:{}", contract);
                return found == DB_NOT_FOUND || found == DB_BAD_ARGUMENT ? -1 : kCannotDecideNow;
            }
            destroyed[contract] = deployHash;
        }
        txInfo["selfdestructs"] = destroyed;
    } catch (const std::bad_alloc&) {
        ERRORLOG("contract results cannot be exported: out of memory");
        return kCannotDecideNow;
    } catch (const TrieNodeError& e) {
        ERRORLOG("contract results cannot be exported: {}", e.what());
        return kCannotDecideNow;
    } catch (const std::exception& e) {
        ERRORLOG("contract results cannot be exported: {}", e.what());
        return -1;
    }
    return 0;
}

void getSelfdestructs(const ZavHost& host, nlohmann::json& value) {
    DBReader reader;
    for (const auto& d : host.selfdestructs) {
        const std::string contract = evm_utils::EvmAddrToBase58(d.selfdestructed);
        std::string deployHash;
        if (reader.GetContractDeployUtxoByContractAddr(contract, deployHash) != DB_SUCCESS) {
            DEBUGLOG("GetContractDeployUtxoByContractAddr failed!, base58Addr:{}", contract);
            return;
        }
        value[contract] = deployHash;
    }
}

}  // namespace Evmone

namespace Evmone {

namespace {

bool IsContract(DBReader& reader, const std::string& addr) {
    std::string latest;
    return reader.GetLatestUtxoByContractAddr(addr, latest) == DB_SUCCESS;
}

void AddOutput(CTxUtxo& utxo, const std::string& addr, int64_t value) {
    CTxOutput* out = utxo.add_vout();
    out->set_addr(addr);
    out->set_value(value);
}

}  // namespace

int SelectInputs(const std::vector<std::string>& owners, NamedInputs& named) {
    DBReader reader;
    for (const std::string& owner : owners) {
        std::vector<std::string> hashes;
        const DBStatus listed = reader.GetUtxoHashsByAddress(owner, hashes);
        if (listed == DB_NOT_FOUND) continue;  // holds nothing
        if (listed != DB_SUCCESS) return -1;
        SpendableOutputs::UtxoSelection selected;
        uint64_t total = 0;
        if (SpendableOutputs::FindUtxo({owner}, SpendableOutputs::kMaxVinSize, total, selected) != 0) return -1;
        if (selected.empty()) continue;
        named[owner].assign(selected.begin(), selected.end());
    }
    return 0;
}

bool NamedTotals(const NamedInputs& named, std::map<std::string, uint64_t>& totals) {
    for (const auto& [owner, outputs] : named) {
        uint64_t& total = totals[owner];
        for (const SpendableUtxo& u : outputs) {
            if (!ca_algorithm::AddAmount(total, u.value)) return false;
        }
    }
    return true;
}

int RunOnNamedInputs(const std::string& sender, const std::function<int(ZavHost&)>& run,
                     std::unique_ptr<ZavHost>& host, NamedInputs& named) {
    // Each round names at least one more contract; a run reads the
    // balances of a few hundred addresses at most.
    constexpr int kMaxRounds = 8;
    named.clear();
    if (SelectInputs({sender}, named) != 0) return kCannotDecideNow;
    std::set<std::string> asked{sender};
    DBReader reader;
    for (int round = 0; round < kMaxRounds; ++round) {
        host = std::make_unique<ZavHost>();
        host->use_named_balances = true;
        if (!NamedTotals(named, host->named_balances)) return -10;
        const int r = run(*host);
        if (r == kCannotDecideNow) return r;
        std::vector<std::string> wanted;
        for (const std::string& addr : host->balance_reads) {
            if (asked.count(addr) == 0 && IsContract(reader, addr)) wanted.push_back(addr);
        }
        // A run that failed on a balance it was not given runs again with it.
        if (wanted.empty() && r != 0) return r;
        if (wanted.empty()) {
            // A contract named in an earlier round and not read in this
            // one changed nothing this run saw.
            for (auto it = named.begin(); it != named.end();) {
                if (it->first != sender && host->balance_reads.count(it->first) == 0)
                    it = named.erase(it);
                else
                    ++it;
            }
            return 0;
        }
        if (SelectInputs(wanted, named) != 0) return kCannotDecideNow;
        asked.insert(wanted.begin(), wanted.end());
    }
    ERRORLOG("the contracts whose balance the run reads kept changing");
    return kUnsettledReads;
}

namespace {

// Adds the input of one owner spending its named outputs; total gets their
// value. 0, -6 (nothing named), -8 (cannot sign), -10 (the total passes the
// largest amount).
int AddInputs(DBReader& reader, const std::string& owner, const NamedInputs& named, CTxUtxo& utxo,
              std::vector<std::string>& spentHashes, uint64_t& total, bool sign) {
    const auto found = named.find(owner);
    if (found == named.end() || found->second.empty()) {
        ERRORLOG("\033[31mno outputs of {} are named\033[0m", owner);
        return -6;
    }
    total = 0;
    utxo.add_owner(owner);
    CTxInput* vin = utxo.add_vin();
    for (const SpendableUtxo& u : found->second) {
        if (!ca_algorithm::AddAmount(total, u.value)) return -10;
        CTxPrevOutput* prev = vin->add_prevout();
        prev->set_hash(u.hash);
        prev->set_n(u.n);
        spentHashes.push_back(u.hash);
    }
    vin->set_sequence(static_cast<uint32_t>(utxo.vin_size() - 1));
    if (sign) {
        // With the owner's key among the node's accounts, as the builder
        // signs every input.
        Account account;
        std::string signature;
        if (MagicSingleton<AccountManager>::GetInstance()->FindAccount(owner, account) != 0) {
            ERRORLOG("account {} doesn't exist", owner);
            return -8;
        }
        if (!account.Sign(getsha256hash(vin->SerializeAsString()), signature)) return -8;
        vin->mutable_vinsign()->set_sign(signature);
        vin->mutable_vinsign()->set_pub(account.GetPubStr());
    } else if (IsContract(reader, owner)) {
        // Only a contract's input names its owner: an ordinary owner's
        // input is the same whether it is signed or rebuilt unsigned.
        vin->set_contractaddr(owner);
    }
    return 0;
}

}  // namespace

int GenCallOutTx(const std::string& fromAddr, const std::string& toAddr,
                 const std::vector<transferInfo>& transfers, int64_t gasCost, CTransaction& tx, uint64_t contractTip,
                 const NamedInputs& named, std::vector<std::string>& spentHashes, bool sign) {
    DBReader reader;
    std::vector<std::string> deployers;
    const DBStatus st = reader.GetAllDeployerAddr(deployers);
    if (st != DB_SUCCESS && st != DB_NOT_FOUND) return -3;

    std::map<std::string, std::map<std::string, uint64_t>> payments;
    for (const auto& t : transfers) {
        DEBUGLOG("from:{}, to:{}, amount:{}", t.from, t.to, t.amount);
        if (t.amount != 0 && !ca_algorithm::AddAmount(payments[t.from][t.to], t.amount)) return -10;
    }

    CTxUtxo* utxo = tx.mutable_utxo();
    std::map<std::string, uint64_t> capacity;
    for (const auto& [payer, payees] : payments) {
        const bool signPayer = sign && !IsContract(reader, payer);
        const int r = AddInputs(reader, payer, named, *utxo, spentHashes, capacity[payer], signPayer);
        if (r < 0) {
            ERRORLOG("the inputs of {} cannot be added: {}", payer, r);
            return r == -10 ? -10 : -4;
        }
    }
    const uint64_t cost = gasCost > 0 ? static_cast<uint64_t>(gasCost) : 0;
    uint64_t need = contractTip;
    if (!ca_algorithm::AddAmount(need, cost)) return -10;
    if (payments.count(fromAddr) == 0) {
        const int r = AddInputs(reader, fromAddr, named, *utxo, spentHashes, capacity[fromAddr], sign);
        if (r < 0) {
            ERRORLOG("the inputs of {} cannot be added: {}", fromAddr, r);
            return r == -10 ? -10 : -5;
        }
    }
    // Owners whose balance the run only read: their outputs are spent and
    // given back whole, so that no other transaction can change what the
    // run saw.
    std::vector<std::string> readOnly;
    for (const auto& [owner, outputs] : named) {
        if (capacity.count(owner) != 0) continue;
        const int r = AddInputs(reader, owner, named, *utxo, spentHashes, capacity[owner],
                                sign && !IsContract(reader, owner));
        if (r < 0) return r == -10 ? -10 : -6;
        readOnly.push_back(owner);
    }
    for (const auto& [addr, amount] : capacity) DEBUGLOG("----- vin.addr:{}, vin.amount:{}", addr, amount);

    AddOutput(*utxo, global::ca::kVirtualDeployContractAddr, gasCost);
    if (contractTip != 0) AddOutput(*utxo, toAddr, static_cast<int64_t>(contractTip));
    for (const auto& [payer, payees] : payments) {
        for (const auto& [payee, amount] : payees) {
            AddOutput(*utxo, payee, static_cast<int64_t>(amount));
            if (capacity[payer] < amount) return -10;
            capacity[payer] -= amount;
        }
        if (payer != fromAddr) AddOutput(*utxo, payer, static_cast<int64_t>(capacity[payer]));
    }
    for (const std::string& owner : readOnly) AddOutput(*utxo, owner, static_cast<int64_t>(capacity[owner]));

    uint64_t gas = 0;
    const int g = GenerateGas(tx, utxo->vout_size() + 2, gas);
    if (g != 0) {
        ERRORLOG(" gas = 0 !");
        return -9;
    }
    if (contractTip != 0 && gas > contractTip) {
        ERRORLOG("contractTip {} < gas {}", contractTip, gas);
        return -11;
    }
    if (!ca_algorithm::AddAmount(need, gas) || capacity[fromAddr] < need) {
        ERRORLOG("The total cost = {} is less than the cost = {}", capacity[fromAddr], need);
        return -10;
    }
    capacity[fromAddr] -= need;
    AddOutput(*utxo, fromAddr, static_cast<int64_t>(capacity[fromAddr]));
    AddOutput(*utxo, global::ca::kVirtualBurnGasAddr, static_cast<int64_t>(gas));
    return 0;
}

int GenCallOutTx(const std::string& fromAddr, const std::string& toAddr,
                 const std::vector<transferInfo>& transfers, int64_t gasCost, CTransaction& tx, uint64_t contractTip,
                 std::vector<std::string>& spentHashes, bool sign) {
    std::set<std::string> owners{fromAddr};
    for (const auto& t : transfers) {
        if (t.amount != 0) owners.insert(t.from);
    }
    NamedInputs named;
    if (SelectInputs(std::vector<std::string>(owners.begin(), owners.end()), named) != 0) return -4;
    return GenCallOutTx(fromAddr, toAddr, transfers, gasCost, tx, contractTip, named, spentHashes, sign);
}

int VerifyUtxo(const CTransaction& received, const CTransaction& rebuilt) {
    if (received.utxo().vout_size() != rebuilt.utxo().vout_size()) return -1;
    auto joined = [](const CTransaction& tx) {
        std::string out;
        for (const auto& vout : tx.utxo().vout()) {
            DEBUGLOG("----- vout.addr:{}, vout.amount:{}", vout.addr(), vout.value());
            out += vout.SerializeAsString();
        }
        return out;
    };
    return joined(received) == joined(rebuilt) ? 0 : -2;
}

}  // namespace Evmone

void test_address_mapping() {
    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account) != 0) return;
    std::cout << "strFromAddr:" << account.GetBase58() << std::endl;
    std::cout << "EvmAddress:" << evm_utils::getEvmAddr(account.GetPubStr()) << std::endl;
}
