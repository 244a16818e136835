/*
 * Builds the chain a contract test runs on and feeds the results of its runs back into it. Deploy
 * and Call run the engine on a fresh ZavHost, let ContractInfoAdd add the host's records to
 * "TxInfo", hash the result and pass it to Apply, which writes the records in one store
 * transaction. The next Call starts from those records, so the order of applied runs matters.
 * StoreRawDeploy writes a deploy without running anything. The functions that make a hash share
 * txCounter_, which keeps equal content apart.
 */
#include "tests/ca/contract/contract_chain.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "db/db_api.h"
#include "db/rocksdb.h"
#include "include/logging.h"
#include "transaction.pb.h"
#include "utils/accounts/evm_utils.h"
#include "utils/accounts/hash.h"

namespace catest {

evmc::address Addr::bytes() const { return evm_utils::stringToEvmAddr(evm); }

Addr MakeAddr(uint8_t b) {
    evmc::address a;
    std::memset(a.bytes, b, sizeof a.bytes);
    return AddrOfEvm(a);
}

Addr AddrOfEvm(const evmc::address& a) { return Addr{evm_utils::EvmAddrToString(a), evm_utils::EvmAddrToBase58(a)}; }

// Reading with >> stops at white space, so a newline at the end of the file stays out of the code.
// A file that cannot be opened gives an empty string, not an error here.
std::string Bin(const std::string& name) {
    std::ifstream in(std::string(ZAV_SOURCE_DIR) + "/tests/ca/fixtures/" + name + ".bin");
    std::string code;
    in >> code;
    return code;
}

// The number fills the word from its low end: Word(2) is 62 zeros and then "02".
std::string Word(uint64_t v) { return evmc::hex(evmc::bytes32{v}); }

// 24 zero digits and the address's 40 make the 64 digits of one word.
std::string Word(const Addr& a) { return std::string(24, '0') + a.evm; }

namespace {

// The size test comes first because size() - 8 would wrap around for a shorter key. Both
// "_rootHash" and an address followed by "_rootHash" match.
bool EndsWithRootHash(const std::string& key) {
    return key.size() >= 8 && key.compare(key.size() - 8, 8, "rootHash") == 0;
}

}  // namespace

void ContractChain::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps two processes running the same test at once out of each other's
    // directory.
    dir_ = std::filesystem::path(ZAV_BINARY_DIR) / "test-tmp" / "ca" /
           (std::string(info->test_suite_name()) + "." + info->name() + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "logs");
    // The working directory too: the node's key directory lives there.
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    ASSERT_TRUE(LogInit((dir_ / "logs").string(), false, "DEBUG"));
    ASSERT_TRUE(DBInit((dir_ / "data.db").string()));
}

void ContractChain::TearDown() {
    // The store and the log are shut down before the directory holding their files goes, and the
    // working directory is moved out of it first. With the error code, a failed removal does not
    // throw.
    DBDestory();
    LogFini();
    std::filesystem::current_path(oldCwd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string ContractChain::LogText() const {
    // Lines still buffered in the sink would be missing from the files read below.
    if (auto sink = GetSink(LOGMAIN)) sink->flush();
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "logs")) {
        std::ifstream in(entry.path());
        std::stringstream ss;
        ss << in.rdbuf();
        text += ss.str();
    }
    return text;
}

void ContractChain::GiveUtxo(const std::string& base58, uint64_t amount) {
    const std::string hash = getsha256hash("utxo" + std::to_string(++txCounter_));
    DBReadWriter writer;
    ASSERT_EQ(writer.SetUtxoHashsByAddress(base58, hash), DB_SUCCESS);
    ASSERT_EQ(writer.SetUtxoValueByUtxoHashs(hash, base58, std::to_string(amount)), DB_SUCCESS);
    ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
}

// A failed ASSERT returns from this function only, before the commit: the test is marked failed,
// but Deploy or Call still goes on to return its result.
void ContractChain::Apply(uint32_t txType, const std::string& txHash, const std::string& deployer,
                          const nlohmann::json& txInfo) {
    CTransaction tx;
    tx.set_type("Tx");
    tx.set_txtype(txType);
    tx.set_hash(txHash);
    tx.set_data(nlohmann::json{{"TxInfo", txInfo}}.dump());

    DBReadWriter writer;
    const std::string contract = evm_utils::generateContractAddr(deployer + txHash);
    if (txType == 7) {
        ASSERT_EQ(writer.SetContractDeployUtxoByContractAddr(contract, txHash), DB_SUCCESS);
    }
    for (const auto& [k, v] : txInfo.at("PrevHash").items()) {
        if (v.get<std::string>().empty()) continue;  // found no contract there: nothing moves
        std::string latest;
        ASSERT_EQ(writer.GetLatestUtxoByContractAddr(k, latest), DB_SUCCESS) << k;
        // The run must have started from the contract's current latest transaction. If another one
        // was applied in between, its records no longer fit the store.
        ASSERT_EQ(latest, v.get<std::string>());
        ASSERT_EQ(writer.SetLatestUtxoByContractAddr(k, txHash), DB_SUCCESS);
    }
    for (const auto& [k, v] : txInfo.at("selfdestructs").items())
        ASSERT_EQ(writer.RemoveContractDeployUtxoByContractAddr(k), DB_SUCCESS);
    // "PrevHash" does not list the new contract, so its first latest transaction, the deploy
    // itself, is set here.
    if (txType == 7) {
        ASSERT_EQ(writer.SetLatestUtxoByContractAddr(contract, txHash), DB_SUCCESS);
        ASSERT_EQ(writer.SetDeployUtxoByDeployerAddr(deployer, txHash), DB_SUCCESS);
        ASSERT_EQ(writer.SetDeployerAddr(deployer), DB_SUCCESS);
    }
    const auto& storage = txInfo.at("Storage");
    if (!storage.is_null()) {
        for (const auto& [k, v] : storage.items()) {
            // The root is not a trie record: a later run takes it from the "TxInfo" of the
            // contract's latest transaction.
            if (EndsWithRootHash(k)) continue;
            // A new contract's address depends on the transaction hash, which is unknown during
            // the run, so its keys start with a bare "_". Here "_" + root becomes address + "_" +
            // root. Keys of other contracts already carry their address.
            const std::string key = txType == 7 && k[0] == '_' ? contract + k : k;
            ASSERT_EQ(writer.SetMptValueByMptKey(key, v.get<std::string>()), DB_SUCCESS);
        }
    }
    ASSERT_EQ(writer.SetTransactionByHash(txHash, tx.SerializeAsString()), DB_SUCCESS);
    ASSERT_EQ(writer.SetBlockHashByTransactionHash(txHash, "block of " + txHash), DB_SUCCESS);
    ASSERT_EQ(writer.TransactionCommit(), DB_SUCCESS);
}

Contract ContractChain::Deploy(const Addr& sender, const std::string& code, RunResult* run) {
    RunResult local;
    // A failed run returns an empty Contract, so callers can test deployHash; ret and infoRet in
    // the caller's run tell which step failed.
    RunResult& r = run ? *run : local;
    ZavHost host;
    r.ret = Evmone::DeployContract(sender.base58, sender.evm, code, r.output, host, r.gas);
    r.transfers = host.transfers;
    if (r.ret != 0) return {};
    r.txInfo = {{"Code", code}, {"Output", r.output}, {"OwnerEvmAddr", sender.evm}, {"Version", 0}, {"VmType", 0}};
    r.infoRet = Evmone::ContractInfoAdd(host, r.txInfo, 7);
    if (r.infoRet != 0) return {};
    // Hashed only after ContractInfoAdd, so that the hash covers the exported storage too.
    r.txHash = getsha256hash("deploy" + std::to_string(++txCounter_) + r.txInfo.dump());
    Apply(7, r.txHash, sender.base58, r.txInfo);
    // Derived from the same deployer and hash text as in Apply, so the returned address names the
    // records written there.
    const evmc::address a = evm_utils::stringToEvmAddr(evm_utils::generateEvmAddr(sender.base58 + r.txHash));
    return Contract{AddrOfEvm(a), sender.base58, r.txHash};
}

RunResult ContractChain::Call(const Addr& sender, const Contract& c, const std::string& input, uint64_t value,
                        bool apply) {
    RunResult r;
    ZavHost host;
    r.ret = Evmone::CallContract(sender.base58, sender.evm, c.deployer, c.deployHash, input, r.output, host, r.gas,
                                 value);
    r.transfers = host.transfers;
    if (r.ret != 0) return r;
    r.txInfo = {{"DeployHash", c.deployHash}, {"DeployerAddr", c.deployer}, {"Input", input},
                {"Output", r.output},         {"OwnerEvmAddr", sender.evm}, {"Version", 0},
                {"VmType", 0}};
    r.infoRet = Evmone::ContractInfoAdd(host, r.txInfo, 8);
    // Without apply, txInfo is filled but txHash stays empty, and neither the store nor txCounter_
    // is written here, so several threads can make such calls at once.
    if (r.infoRet != 0 || !apply) return r;
    r.txHash = getsha256hash("call" + std::to_string(++txCounter_) + r.txInfo.dump());
    Apply(8, r.txHash, sender.base58, r.txInfo);
    return r;
}

// Bypasses Apply, so "TxInfo" needs no "PrevHash" or "selfdestructs", and trie records named in
// its "Storage" are not written. The checks are EXPECT because ASSERT cannot be used in a function
// that returns a value.
Contract ContractChain::StoreRawDeploy(const Addr& deployer, const nlohmann::json& txInfo) {
    const std::string hash = getsha256hash("raw" + std::to_string(++txCounter_) + txInfo.dump());
    CTransaction tx;
    tx.set_type("Tx");
    tx.set_txtype(7);
    tx.set_hash(hash);
    tx.set_data(nlohmann::json{{"TxInfo", txInfo}}.dump());
    const std::string contract = evm_utils::generateContractAddr(deployer.base58 + hash);
    DBReadWriter writer;
    EXPECT_EQ(writer.SetContractDeployUtxoByContractAddr(contract, hash), DB_SUCCESS);
    EXPECT_EQ(writer.SetLatestUtxoByContractAddr(contract, hash), DB_SUCCESS);
    EXPECT_EQ(writer.SetDeployUtxoByDeployerAddr(deployer.base58, hash), DB_SUCCESS);
    EXPECT_EQ(writer.SetTransactionByHash(hash, tx.SerializeAsString()), DB_SUCCESS);
    EXPECT_EQ(writer.SetBlockHashByTransactionHash(hash, "block of " + hash), DB_SUCCESS);
    EXPECT_EQ(writer.TransactionCommit(), DB_SUCCESS);
    const evmc::address a = evm_utils::stringToEvmAddr(evm_utils::generateEvmAddr(deployer.base58 + hash));
    return Contract{AddrOfEvm(a), deployer.base58, hash};
}

}  // namespace catest
