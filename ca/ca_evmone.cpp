/*
 * Runs contract deployments and calls in the EVM and turns their effects into the JSON of a
 * transaction. DeployContract and CallContract build the message, prepare the caller's ZavHost and
 * pass both to ExecuteByEvmone, which runs the engine on its own thread under a time limit. The
 * host collects accounts, logs, transfers and self-destructs during the run. ContractInfoAdd then
 * exports them, with getStorage saving the tries, so it must get the same host after the run has
 * returned.
 */
#include "ca/ca_evmone.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <boost/thread/thread.hpp>

#include "common/magic_singleton.h"
#include "db/db_api.h"
#include "transaction.pb.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/evm_utils.h"

namespace {

// Wall-clock limit for waiting on one run, nested calls included.
constexpr auto kRunLimit = std::chrono::seconds(10);

// Stack of the thread a run executes on. Nested calls stay on that thread,
// each level going through the host and a new engine frame. 1024 levels
// (the engine's depth limit) through the real host, with the trie and store
// reads of the deepest one, were measured to need 2 MiB in an optimised
// build; unoptimised builds take several times more per level, so this
// keeps a wide reserve. Only the pages a run touches are ever mapped.
constexpr size_t kRunStackSize = size_t{64} << 20;

// The engine counts gas in a signed 64-bit number, so a larger balance is capped; a plain cast of
// 2^63 would turn negative, while here it gives 9223372036854775807.
int64_t gasOf(uint64_t balance) {
    return balance > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(balance);
}

// The sender's whole UTXO balance is the gas of a run (0 when unreadable).
int64_t runGas(const std::string& sender) {
    uint64_t balance = 0;
    // Drops whatever a failed read may have left in balance; the run then starts with no gas.
    if (GetUtxoBalance(sender, balance) != 0) balance = 0;
    return gasOf(balance);
}

void setOrigin(ZavHost& host, const evmc_address& origin) {
    // Clears the whole context first, so no field survives from an earlier use of the host; only
    // the origin is filled in here.
    host.tx_context = evmc_tx_context{};
    host.tx_context.tx_origin = origin;
}

// Runs the message on a thread of its own and waits for it at most the run
// limit. On time-out the run is cancelled and waited for, so the host and
// the code outlive it.
int ExecuteByEvmone(const evmc_message& message, const evmc::bytes& code, ZavHost& host, std::string& output,
                    int64_t& gasCost) {
    evmc::VM vm{evmc_create_evmone()};
    if (!vm) return -1;
    if (vm.abi_version() != EVMC_ABI_VERSION) return -2;

    // The worker captures these locals, the message, the code and the host by reference, so every
    // way out after the thread has started must join it first.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    evmc::result result;
    boost::thread worker;
    try {
        // Boost threads are used here because std::thread offers no way to choose the stack size.
        boost::thread::attributes attrs;
        attrs.set_stack_size(kRunStackSize);
        worker = boost::thread(attrs, [&] {
            // The engine runs outside the lock, which is taken only to publish the result;
            // otherwise the waiting side could not get the mutex back when its time is up.
            evmc::result r = vm.execute(host, EVMC_CANCUN, message, code.data(), code.size());
            std::lock_guard<std::mutex> lock(mutex);
            result = std::move(r);
            done = true;
            cv.notify_all();
        });
    } catch (const std::exception& e) {
        ERRORLOG("cannot start the contract thread: {}", e.what());
        return -1;
    }

    bool finished;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a run that ends before the wait begins as well as spurious
        // wake-ups.
        finished = cv.wait_for(lock, kRunLimit, [&] { return done; });
    }
    if (!finished) {
        ERRORLOG("\033[31mEvmone execution failed timeout!\033[0m");
        // The join has no limit of its own: the caller waits until the run notices the
        // cancellation. A run that completes in that gap still counts as timed out.
        host.cancel();
        worker.join();
        return -3;
    }
    // done may be seen while the worker is still leaving its lambda; after the join nothing else
    // touches the mutex, the result or the host.
    worker.join();

    // Checked before the engine's status, because a run that hit a store failure counts as failed
    // whatever status it ended with.
    if (host.failed()) {
        ERRORLOG("contract run failed on the store: {}", host.failure());
        return Evmone::kStoreFailure;
    }
    DEBUGLOG("Evmone execution Result: {}", static_cast<int>(result.status_code));
    if (result.status_code != EVMC_SUCCESS) {
        ERRORLOG("\033[31mEvmone execution failed! gas_left:{}\033[0m", result.gas_left);
        // A failed run hands back its raw output bytes, such as revert data, whereas a successful
        // one gives hex text. gasCost is left as the caller set it.
        output.assign(reinterpret_cast<const char*>(result.output_data),
                      result.output_data != nullptr ? result.output_size : 0);
        DEBUGLOG("Output: {}", output);
        return -4;
    }
    // With 1000000 gas given and 979000 left, the cost is 21000.
    gasCost = message.gas - result.gas_left;
    output = evmc::hex(evmc::bytes_view(result.output_data, result.output_data ? result.output_size : 0));
    DEBUGLOG("Output: {}", output);
    return 0;
}

}  // namespace

namespace Evmone {

// Stands in as recipient during a deployment, since the contract's real address is derived from
// the deploy hash. ContractInfoAdd compares against the same value, so both must keep using this
// function.
evmc::address DeployPlaceholderAddress() {
    evmc::address a{};
    a.bytes[1] = 1;
    a.bytes[2] = 2;
    return a;
}

// fromAddr only decides how much gas the run gets; the contract sees ownerEvmAddr as sender and
// origin. On success output holds, as hex, the code that the creation code returned.
int DeployContract(const std::string& fromAddr, const std::string& ownerEvmAddr, const std::string& code,
                   std::string& output, ZavHost& host, int64_t& gasCost) {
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
    // The creation code is passed to the engine as the code to execute, so the message carries no
    // input data.
    message.kind = EVMC_CREATE;
    message.gas = runGas(fromAddr);
    message.recipient = DeployPlaceholderAddress();
    message.sender = evm_utils::stringToEvmAddr(ownerEvmAddr);
    setOrigin(host, message.sender);

    const int r = ExecuteByEvmone(message, creation, host, output, gasCost);
    DEBUGLOG("evm execute ret: {}", r);
    return r;
}

// Goes from the cheapest check to the run: the address text, the deploy record, the deployed code,
// the storage root, then the engine. Each failing lookup has its own negative code.
int CallContract(const std::string& fromAddr, const std::string& ownerEvmAddr, const std::string& deployerAddr,
                 const std::string& deployHash, const std::string& input, std::string& output, ZavHost& host,
                 int64_t& gasCost, const uint64_t& contractTransfer) {
    if (!evm_utils::isEvmAddrText(ownerEvmAddr)) {
        ERRORLOG("not an EVM address: {}", ownerEvmAddr);
        return kBadOwnerEvmAddr;
    }
    DBReader reader;
    std::vector<std::string> deploys;
    if (reader.GetDeployUtxoByDeployerAddr(deployerAddr, deploys) != DB_SUCCESS) {
        ERRORLOG("GetDeployUtxoByDeployerAddr failed!");
        return -1;
    }
    // The hash must be among this deployer's own deployments, because the contract address below
    // is derived from the pair.
    if (std::find(deploys.begin(), deploys.end(), deployHash) == deploys.end()) {
        ERRORLOG("Transaction has not been deployed at this address!");
        return -2;
    }
    const std::string contract = evm_utils::generateContractAddr(deployerAddr + deployHash);
    std::cout << "ContractAddress:" << contract << std::endl;

    CTransaction deployTx;
    switch (zavcontract::ReadDeployTransaction(contract, deployTx)) {
        case 0:
            break;
        case -1:
            ERRORLOG("GetContractDeployUtxoByContractAddr failed!");
            return -3;
        case -2:
            ERRORLOG("GetTransactionByHash failed!");
            return -4;
        default:
            ERRORLOG("Transaction Parse failed!");
            return -5;
    }
    evmc::bytes code, inputBytes;
    try {
        // at() throws on a missing key, so malformed JSON, a missing "Output" and bad hex in
        // either the code or the input all end as -7; only an empty "Output" gives -6.
        const auto data = nlohmann::json::parse(deployTx.data());
        const std::string deployed = data.at("TxInfo").at("Output").get<std::string>();
        if (deployed.empty()) return -6;
        code = evmc::from_hex(deployed);
        inputBytes = evmc::from_hex(input);
    } catch (const std::bad_alloc&) {
        // Running out of memory is passed on rather than reported as an unreadable deploy
        // transaction.
        throw;
    } catch (const std::exception&) {
        ERRORLOG("can't parse deploy contract transaction");
        return -7;
    }

    evmc_message message{};
    message.kind = EVMC_CALL;
    message.gas = runGas(fromAddr);
    message.sender = evm_utils::stringToEvmAddr(ownerEvmAddr);
    // Derived from the same deployer and hash text as the contract address above, so the storage
    // lookup and the message refer to one contract.
    message.recipient = evm_utils::stringToEvmAddr(evm_utils::generateEvmAddr(deployerAddr + deployHash));
    // The message only points into inputBytes, which must stay unchanged until the run has ended.
    message.input_data = inputBytes.data();
    message.input_size = inputBytes.size();
    // The amount is stored big-endian in the last bytes of the 32: 256 sets byte 30 to 1 and
    // leaves byte 31 at 0.
    if (contractTransfer > 0) message.value = evmc::bytes32{contractTransfer};

    // Recorded before the run and also for an amount of 0; the entry stays in the host when a
    // later step fails.
    host.transfers.emplace_back(evm_utils::EvmAddrToBase58(message.sender),
                                evm_utils::EvmAddrToBase58(message.recipient), contractTransfer);
    setOrigin(host, message.sender);

    std::string root;
    switch (zavcontract::ReadStorageRoot(contract, root)) {
        case 0:
            break;
        case -1:
            ERRORLOG("GetLatestUtxoByContractAddr failed!");
            return -8;
        case -2:
            ERRORLOG("GetTransactionByHash failed!");
            return -9;
        case -3:
            ERRORLOG("parse failed!");
            return -10;
        default:
            ERRORLOG("Parsing failed!");
            return -11;
    }
    try {
        // The account must have its trie and code before the engine starts, so that the run sees
        // the contract's stored state.
        ZavAccount& account = host.accounts[message.recipient];
        account.CreateTrie(root, contract);
        account.set_code(code);
    } catch (const std::exception& e) {
        ERRORLOG("contract storage of {} cannot be loaded: {}", contract, e.what());
        return kStoreFailure;
    }

    // The run's code is returned as it is, so -1 to -4 can come from the lookups above or from the
    // run; the log tells them apart.
    const int r = ExecuteByEvmone(message, code, host, output, gasCost);
    DEBUGLOG("evm execute ret: {}", r);
    return r;
}

// Needs a trie on every account in the host. For contract C with root hash r it writes C_rootHash
// = r, C_r = the root record if there is a new one, and C_ plus the hash for each other new node.
void getStorage(const ZavHost& host, nlohmann::json& storage, std::set<evmc::address>& changed) {
    for (const auto& [addr, account] : host.accounts) {
        const std::shared_ptr<trie> t = account.storage_trie;
        // Saving comes before GetBlockStorage, which reports the outcome of the save.
        t->save();
        std::pair<std::string, std::string> rootEntry;
        std::map<std::string, std::string> others;
        t->GetBlockStorage(rootEntry, others);
        // A new root record means the contract's storage changed, also when
        // the root is the trie's only node.
        if (!rootEntry.second.empty()) changed.insert(addr);
        // A trie without a root hash has nothing to export.
        if (rootEntry.first.empty()) continue;
        storage[t->contract + "_rootHash"] = rootEntry.first;
        if (!rootEntry.second.empty()) storage[t->contract + "_" + rootEntry.first] = rootEntry.second;
        for (const auto& [hash, record] : others) storage[t->contract + "_" + hash] = record;
    }
}

// Fills "Storage", "PrevHash", "log" and "selfdestructs" in that order. A failure on the way
// returns -1 and leaves the parts already written in txInfo, so the caller must not use it then.
int ContractInfoAdd(const ZavHost& host, nlohmann::json& txInfo, uint32_t txType) {
    // A run that failed on the store has no trustworthy effects.
    if (host.failed()) {
        ERRORLOG("contract run failed on the store: {}", host.failure());
        return -1;
    }
    try {
        nlohmann::json storage;
        std::set<evmc::address> changed;
        getStorage(host, storage, changed);
        txInfo["Storage"] = storage;

        const evmc::address placeholder = DeployPlaceholderAddress();
        std::map<std::string, std::string> previous;
        DBReader reader;
        for (const auto& [addr, account] : host.accounts) {
            // The placeholder is no real contract address, so no latest transaction is looked up
            // for it; its storage has still been exported above.
            if (txType == 7 && addr == placeholder) continue;
            // Contracts that were only read get no "PrevHash" entry. A changed one with no latest
            // transaction on record makes the export fail.
            if (changed.count(addr) == 0) continue;
            const std::string& contract = account.storage_trie->contract;
            std::string latest;
            if (reader.GetLatestUtxoByContractAddr(contract, latest) != DB_SUCCESS) {
                ERRORLOG("GetLatestUtxo of ContractAddr {} fail", contract);
                return -1;
            }
            previous[contract] = latest;
        }
        txInfo["PrevHash"] = previous;

        // A run without logs adds no "log" key, and a log without topics has no "topics" key.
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
            std::string deployHash;
            if (reader.GetContractDeployUtxoByContractAddr(contract, deployHash) != DB_SUCCESS) {
                DEBUGLOG("GetContractDeployUtxoByContractAddr failed!, base58Addr:{}", contract);
                return -1;
            }
            // Keyed by contract, so one that destroyed itself twice in a run is listed once.
            destroyed[contract] = deployHash;
        }
        txInfo["selfdestructs"] = destroyed;
    } catch (const std::exception& e) {
        ERRORLOG("contract results cannot be exported: {}", e.what());
        return -1;
    }
    return 0;
}

// Gives the same contract-to-deploy-hash pairs as the export above, but stops silently at the
// first failed lookup and keeps the pairs already added.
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

// Prints the default account's Base58 address and the EVM address derived from its public key;
// without a default account it prints nothing.
void test_address_mapping() {
    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account) != 0) return;
    std::cout << "strFromAddr:" << account.GetBase58() << std::endl;
    std::cout << "EvmAddress:" << evm_utils::getEvmAddr(account.GetPubStr()) << std::endl;
}
