// The store check's re-run of a deploy or call: the contract room's part of
// the chain rules, registered with them at start.
#include <algorithm>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/contract/executor.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/contract_runs.h"
#include "ca/rules/txinfo_number.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/evm_utils.h"

namespace Evmone {

namespace {

// A member of a "TxInfo" object; null when absent.
nlohmann::json MemberOrNull(const nlohmann::json& info, const char* key)
{
    const auto it = info.find(key);
    return it == info.end() ? nlohmann::json() : *it;
}

// A contract transaction's inputs are unsigned but for the sender's, so they
// must be laid out exactly as the re-execution implies over the outputs they
// name: the same owners, and the same inputs once the signatures are left
// aside. The owner signatures
// (multiSign) must come from exactly the owners that are not contracts.
bool SameUnsignedInputs(const CTxUtxo& received, const CTxUtxo& rebuilt)
{
    if (received.owner_size() != rebuilt.owner_size() || received.vin_size() != rebuilt.vin_size()) return false;
    for (int i = 0; i < received.owner_size(); ++i)
    {
        if (received.owner(i) != rebuilt.owner(i)) return false;
    }
    for (int i = 0; i < received.vin_size(); ++i)
    {
        CTxInput a = received.vin(i), b = rebuilt.vin(i);
        a.clear_vinsign();
        b.clear_vinsign();
        if (a.SerializeAsString() != b.SerializeAsString()) return false;
    }
    std::set<std::string> contracts;
    for (const CTxInput& vin : received.vin())
    {
        if (!vin.contractaddr().empty()) contracts.insert(vin.contractaddr());
    }
    std::vector<std::string> owners, signers;
    for (const std::string& owner : received.owner())
    {
        if (contracts.count(owner) == 0) owners.push_back(owner);
    }
    for (const CSign& sign : received.multisign()) signers.push_back(GetBase58Addr(sign.pub(), kBase58Ver_Normal));
    std::sort(owners.begin(), owners.end());
    std::sort(signers.begin(), signers.end());
    return owners == signers;
}

// The outputs the transaction's inputs name, by owner: the sender's for its
// signed input, a contract's for an input naming it. Each owner has one
// input of at most as many outputs as a builder names, and each output (a
// transaction and a holder) is named once. Nothing is read here: the store
// is asked only once the names hold together. 0 or -3; values are left 0.
int NameInputs(const CTxUtxo& utxo, const std::string& sender, NamedInputs& named)
{
    std::set<std::string> seen;
    for (const CTxInput& vin : utxo.vin())
    {
        std::string owner = vin.contractaddr();
        if (owner.empty())
        {
            // Only the sender signs an input of a contract transaction.
            if (GetBase58Addr(vin.vinsign().pub(), kBase58Ver_Normal) != sender) return -3;
            owner = sender;
        }
        if (named.count(owner) != 0 || vin.prevout_size() == 0 ||
            static_cast<uint64_t>(vin.prevout_size()) > SpendableOutputs::kMaxVinSize)
            return -3;
        std::vector<SpendableUtxo>& outputs = named[owner];
        outputs.reserve(static_cast<size_t>(vin.prevout_size()));
        for (const CTxPrevOutput& prevout : vin.prevout())
        {
            // Outputs are known by transaction and holder; a builder names
            // each with index 0. One transaction may have left outputs with
            // several holders (a call paying a contract leaves one with the
            // contract and one with its sender), so each holder may name it.
            if (prevout.n() != 0 || !seen.insert(prevout.hash() + "_" + owner).second) return -3;
            SpendableUtxo u;
            u.addr = owner;
            u.hash = prevout.hash();
            u.n = prevout.n();
            outputs.push_back(std::move(u));
        }
    }
    return 0;
}

// Reads the value of every named output, each held unspent by its owner:
// 0, -3, or ca_algorithm::kTxCannotDecideNow.
int ReadNamedValues(DBReader& reader, NamedInputs& named)
{
    for (auto& [owner, outputs] : named)
    {
        for (SpendableUtxo& u : outputs)
        {
            std::string text;
            const DBStatus found = reader.GetUtxoValueByUtxoHashs(u.hash, owner, text);
            if (found == DB_ERROR) return ca_algorithm::kTxCannotDecideNow;
            if (found != DB_SUCCESS || !ca_algorithm::AddValueText(u.value, text))
            {
                ERRORLOG("input {} is no output of {}", u.hash, owner);
                return -3;
            }
        }
    }
    return 0;
}

// Runs a deploy or call once more against the store, on the balances of
// the outputs it names (never the live output set), and requires the
// transaction to carry exactly what that run implies: the same outputs and
// unsigned inputs, and data that is the run's "TxInfo" text to the byte
// (output text, storage, previous transactions, logs and self-destructs,
// and nothing else). The run may use no more gas than the transaction
// claims it used: one that would is stopped there, as its outputs could
// not match. A run this node could not finish decides nothing
// (ca_algorithm::kTxCannotDecideNow).
int VerifyContractRunOnce(const CTransaction& tx, const nlohmann::json& info)
{
    const bool isCall = tx.txtype() == global::ca::kTxTypeCallContract;
    const CTxUtxo& utxo = tx.utxo();

    const auto senderVin = std::find_if(utxo.vin().begin(), utxo.vin().end(),
                                        [](const CTxInput& vin) { return vin.contractaddr().empty(); });
    if (senderVin == utxo.vin().end()) return -65;
    const std::string vinHash = ca_algorithm::HashWithout(*senderVin, {CTxInput::kVinSignFieldNumber});
    if (ca_algorithm::VerifySign(senderVin->vinsign(), vinHash) != 0) return -65;
    const std::string sender = GetBase58Addr(senderVin->vinsign().pub(), kBase58Ver_Normal);

    const std::string ownerEvmAddr = info.contains("OwnerEvmAddr") ? info.at("OwnerEvmAddr").get<std::string>() : "";
    if (!evm_utils::isEvmAddrText(ownerEvmAddr) ||
        evm_utils::EvmAddrToBase58(evm_utils::stringToEvmAddr(ownerEvmAddr)) != sender)
    {
        ERRORLOG("OwnerEvmAddr {} is not the sender {}", ownerEvmAddr, sender);
        return -99;
    }
    if (info.at("VmType").get<int>() != global::ca::VmType::EVM) return -26;

    // How the inputs name outputs is settled before the store is asked
    // anything about them.
    NamedInputs named;
    if (const int ret = NameInputs(utxo, sender, named); ret != 0) return ret;
    // No run may use more than the ceiling: a claim above it cannot be a
    // run's gas cost.
    const uint64_t claimed = ca_algorithm::ClaimedRunGas(tx);
    if (claimed > static_cast<uint64_t>(kMaxRunGas))
    {
        ERRORLOG("contract transaction {} claims {} gas, more than a run may use", tx.hash(), claimed);
        return -3;
    }

    // Only a live contract spends without a signature; checked before the
    // run, which is by far the dearest part.
    DBReader db_reader;
    for (const CTxInput& vin : utxo.vin())
    {
        if (vin.contractaddr().empty()) continue;
        std::string deployHash;
        const DBStatus found = db_reader.GetContractDeployUtxoByContractAddr(vin.contractaddr(), deployHash);
        if (found == DB_ERROR) return ca_algorithm::kTxCannotDecideNow;
        if (found != DB_SUCCESS)
        {
            ERRORLOG("input of {} names no live contract", vin.contractaddr());
            return -3;
        }
    }
    // The run sees the balances of the outputs the transaction spends, and
    // nothing else; the sender's must pay at least the claim.
    const int read = ReadNamedValues(db_reader, named);
    if (read != 0) return read;
    ZavHost host;
    host.use_named_balances = true;
    if (!NamedTotals(named, host.named_balances) || host.named_balances[sender] < claimed)
    {
        ERRORLOG("the inputs of contract transaction {} cannot pay its claim of {} gas", tx.hash(), claimed);
        return -3;
    }
    host.set_gas_budget(static_cast<int64_t>(claimed));
    int64_t gasCost = 0;
    std::string output;
    const std::string deployerAddr = isCall ? info.at("DeployerAddr").get<std::string>() : std::string();
    const uint64_t tip = isCall ? ca_algorithm::TxInfoAmount(info.at("contractTip")) : 0;
    if (isCall)
    {
        const int ret = CallContract(sender, ownerEvmAddr, deployerAddr, info.at("DeployHash").get<std::string>(),
                                             info.at("Input").get<std::string>(), output, host, gasCost,
                                             ca_algorithm::TxInfoAmount(info.at("contractTransfer")));
        if (ret == kCannotDecideNow) return ca_algorithm::kTxCannotDecideNow;
        if (ret != 0)
        {
            ERRORLOG("VM failed to call contract!");
            return ret - 700;
        }
    }
    else
    {
        const int ret = DeployContract(sender, ownerEvmAddr, info.at("Code").get<std::string>(), output, host,
                                       gasCost, ConstructorAddress(sender, named.at(sender).front()));
        if (ret == kCannotDecideNow) return ca_algorithm::kTxCannotDecideNow;
        if (ret != 0)
        {
            ERRORLOG("VM failed to deploy contract!");
            return ret - 600;
        }
    }

    // The whole "TxInfo" the run implies, laid out as the builder lays it
    // out: what the transaction names as the run's inputs, the run's output
    // and what the run changed.
    nlohmann::json rebuiltInfo;
    rebuiltInfo["Version"] = 0;
    rebuiltInfo["OwnerEvmAddr"] = ownerEvmAddr;
    rebuiltInfo["VmType"] = global::ca::VmType::EVM;
    if (isCall)
    {
        rebuiltInfo["DeployerAddr"] = deployerAddr;
        rebuiltInfo["DeployHash"] = info.at("DeployHash").get<std::string>();
        rebuiltInfo["Input"] = info.at("Input").get<std::string>();
        rebuiltInfo["Output"] = output;
        rebuiltInfo["contractTip"] = tip;
        rebuiltInfo["contractTransfer"] = ca_algorithm::TxInfoAmount(info.at("contractTransfer"));
    }
    else
    {
        rebuiltInfo["Code"] = info.at("Code").get<std::string>();
        rebuiltInfo["Output"] = output;
        rebuiltInfo["Info"] = MemberOrNull(info, "Info");
    }
    const int exported = ContractInfoAdd(host, rebuiltInfo, tx.txtype());
    if (exported == kCannotDecideNow) return ca_algorithm::kTxCannotDecideNow;
    if (exported != 0)
    {
        ERRORLOG("the results of contract transaction {} cannot be reproduced", tx.hash());
        return -29;
    }

    // A contract's outputs are spent only when the run read its balance
    // (paying from them reads it): no caller may churn what it did not use.
    for (const auto& [owner, outputs] : named)
    {
        if (owner != sender && host.balance_reads.count(owner) == 0)
        {
            ERRORLOG("contract transaction {} spends outputs of {}, which its run did not use", tx.hash(), owner);
            return -3;
        }
    }

    CTransaction rebuilt;
    rebuilt.set_type(global::ca::kTransactionType);
    rebuilt.set_data(tx.data());
    std::vector<std::string> spentHashes;
    int ret = GenCallOutTx(sender, deployerAddr, host.transfers, gasCost, rebuilt, tip, named, spentHashes, false);
    if (ret == -3) return ca_algorithm::kTxCannotDecideNow;  // the deployer list could not be read
    if (ret < 0)
    {
        ERRORLOG("GenCallOutTx fail !!! ret:{}", ret);
        return -3;
    }
    ret = VerifyUtxo(tx, rebuilt);
    if (ret < 0)
    {
        ERRORLOG("VerifyUtxo fail !!! ret:{}", ret);
        return -3;
    }
    if (!SameUnsignedInputs(utxo, rebuilt.utxo()))
    {
        ERRORLOG("the inputs of contract transaction {} are not those its run implies", tx.hash());
        return -3;
    }

    // What the owner signed is what the run implies, to the byte: the
    // output, storage, previous transactions, logs and self-destructs, and
    // nothing beside them.
    if (ca_algorithm::TxInfoText(rebuiltInfo) != tx.data())
    {
        for (const auto& [key, value] : rebuiltInfo.items())
        {
            if (MemberOrNull(info, key.c_str()) != value)
                ERRORLOG("\"{}\" of contract transaction {} differs from its run", key, tx.hash());
        }
        ERRORLOG("the data of contract transaction {} is not what its run implies", tx.hash());
        return -29;
    }
    return 0;
}

int VerifyContractRun(const CTransaction& tx, const nlohmann::json& info)
{
    try
    {
        return VerifyContractRunOnce(tx, info);
    }
    catch (const std::bad_alloc&)
    {
        ERRORLOG("contract transaction {} not checked: out of memory", tx.hash());
        return ca_algorithm::kTxCannotDecideNow;
    }
}

}  // namespace

void RegisterContractRunCheck() { ca_algorithm::RegisterContractRunCheck(VerifyContractRun); }

}  // namespace Evmone
