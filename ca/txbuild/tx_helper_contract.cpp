// The contract deploy and call builders. Each is built around one run of
// the contract: what the run changed travels in the transaction's "TxInfo",
// which every checking node runs again, so the run only reads the store.
// The run's outputs become signed inputs and outputs here (FillCallOutTx,
// FillDeployOutTx), with the packager choice of every other builder.
#include "ca/contract/executor.h"
#include "ca/rules/clock.h"
#include "ca/txbuild/packager.h"
#include "ca/txbuild/tx_helper.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/hash.h"

namespace {

// The "TxInfo" keys both contract kinds start with.
nlohmann::json ContractTxInfo(const std::string& ownerEvmAddr)
{
    // Keys both builders must write belong here; each caller then adds its own to the returned
    // object before handing it to AddRunResults.
    nlohmann::json txInfo;
    txInfo["Version"] = 0;
    txInfo["OwnerEvmAddr"] = ownerEvmAddr;
    txInfo["VmType"] = global::ca::VmType::EVM;
    return txInfo;
}

// Adds what the run changed; -1 when it cannot be exported.
int AddRunResults(const ZavHost& host, nlohmann::json& txInfo, global::ca::TxType txType)
{
    // The export writes into the caller's txInfo. Its own code reaches only the log, since callers
    // get a flat -1 for any nonzero result.
    if (const int r = Evmone::ContractInfoAdd(host, txInfo, txType); r != 0)
    {
        DEBUGLOG("ContractInfoAdd error! ret:{}", r);
        return -1;
    }
    return 0;
}

}  // namespace

namespace Evmone {

namespace {

// Shared tail of both builders. It sets type and data, lets GenCallOutTx build inputs and outputs,
// settles time and packager, then signs and hashes. That order matters: the signature and the hash
// must see every other field already in place. On failure tx is left partly filled, so a caller
// must drop it on any nonzero result.
int FillOutTx(const std::string& fromAddr, const std::string& toAddr, uint32_t txType,
              const std::vector<transferInfo>& transfers, const NamedInputs& named, const nlohmann::json& txInfo,
              uint64_t height, int64_t gasCost, CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& vrf,
              uint64_t contractTip)
{
    if (toAddr.empty()) return -1;
    // A nonzero tip is accepted only when the sender is also the receiving address. Deploys pass 0
    // and never stop here.
    if (contractTip != 0 && fromAddr != toAddr) return -2;

    // Two separate type fields exist: this one is the same for both contract kinds, while
    // set_txtype further down carries the 7 or 8 that tells them apart.
    tx.set_type(global::ca::kTransactionType);
    tx.set_data(TxHelper::TxInfoData(txInfo));

    std::vector<std::string> spentHashes;
    const int r = GenCallOutTx(fromAddr, toAddr, transfers, gasCost, tx, contractTip, named, spentHashes, true);
    // Only negative results count as failure. The detailed code goes to the log and the caller
    // sees -3.
    if (r < 0)
    {
        ERRORLOG("GenCallOutTx fail !!! ret:{}", r);
        return -3;
    }

    // Read once and reused for the packager kind, the transaction's time and the packager seed. A
    // second reading could differ and leave the seed disagreeing with the time stored in the
    // transaction.
    const uint64_t now = ca_clock::Now();
    TxHelper::GetTxStartIdentity({}, height, now, type);
    // An undecided kind falls back to the default, so it takes the branch below that names this
    // node's own account. Since type is a reference, the caller sees the replaced value too.
    if (type == TxHelper::vrfAgentType_unknow) type = TxHelper::vrfAgentType_defalut;
    if (TxHelper::AddMutilSign(fromAddr, tx) != 0) return -11;
    tx.set_time(now);

    if (type == TxHelper::vrfAgentType_defalut || type == TxHelper::vrfAgentType_local)
    {
        tx.set_identity(MagicSingleton<AccountManager>::GetInstance()->GetDefaultBase58Addr());
    }
    else
    {
        std::string input;
        // The seed joins the spent hashes in order, then the time in decimal: "ab" and "cd" at
        // 1700 give "abcd1700". Another order of hashes would give another seed.
        for (const auto& h : spentHashes) input += h;
        input += std::to_string(now);
        std::string packager;
        const int p = GetBlockPackager(packager, input, vrf);
        if (p != 0)
        {
            ERRORLOG("GetBlockPackager fail ret: {}", p);
            // Shifted by 300 to stand apart from the small codes above: a packager result of -2
            // comes back as -302.
            return p - 300;
        }
        tx.set_identity(packager);
    }
    tx.set_version(0);
    tx.set_txtype(txType);
    tx.set_consensus(global::ca::kConsensus);
    // The sender signs the whole transaction, its packager and data named.
    if (TxHelper::AddOwnerSigns(tx) != 0) return -11;
    // Hashed last, over the serialized bytes with the signatures included. Changing a field after
    // this would leave the hash stale.
    tx.set_hash(getsha256hash(tx.SerializeAsString()));
    return 0;
}

}  // namespace

int FillCallOutTx(const std::string& fromAddr, const std::string& deployerAddr,
                  const std::vector<transferInfo>& transfers, const NamedInputs& named,
                  const nlohmann::json& txInfo, uint64_t height,
                  int64_t gasCost, CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& vrf, uint64_t contractTip)
{
    // Stricter than the check in FillOutTx, which refuses only an empty address.
    if (!CheckBase58Addr(deployerAddr, kBase58Ver_All))
    {
        ERRORLOG("not a deployer address: {}", deployerAddr);
        return -1;
    }
    return FillOutTx(fromAddr, deployerAddr, 8, transfers, named, txInfo, height, gasCost, tx, type, vrf,
                     contractTip);
}

// Takes gasCost before height, the reverse of FillCallOutTx and FillOutTx. Both are integers that
// convert silently, so swapped arguments would still compile.
int FillDeployOutTx(const std::string& fromAddr, const std::string& toAddr,
                    const std::vector<transferInfo>& transfers, const NamedInputs& named,
                    const nlohmann::json& txInfo, int64_t gasCost,
                    uint64_t height, CTransaction& tx, TxHelper::vrfAgentType& type, Vrf& vrf)
{
    return FillOutTx(fromAddr, toAddr, 7, transfers, named, txInfo, height, gasCost, tx, type, vrf, 0);
}

}  // namespace Evmone

int TxHelper::CreateEvmDeployContractTransaction(const std::string& fromAddr, const std::string& ownerEvmAddr,
                                                 const std::string& code, uint64_t height,
                                                 const nlohmann::json& info, CTransaction& outTx,
                                                 vrfAgentType& type, Vrf& information)
{
    std::string output;
    int64_t gasCost = 0;
    std::unique_ptr<ZavHost> ran;
    Evmone::NamedInputs named;
    // The callback reads named by reference, so the inputs must be chosen before it runs. The
    // contract's address is derived from the sender's first spent entry, which is why the same
    // named inputs are later passed on to build the transaction.
    const int ret = Evmone::RunOnNamedInputs(
        fromAddr,
        [&](ZavHost& host) {
            const auto spent = named.find(fromAddr);
            if (spent == named.end() || spent->second.empty()) return -1;  // nothing to pay with
            return Evmone::DeployContract(fromAddr, ownerEvmAddr, code, output, host, gasCost,
                                          Evmone::ConstructorAddress(fromAddr, spent->second.front()));
        },
        ran, named);
    if (ret != 0)
    {
        ERRORLOG("Evmone failed to deploy contract!");
        // A run result of -1 becomes -11, a number FillOutTx also returns when signing fails; the
        // log line tells the two apart.
        return ret - 10;
    }

    nlohmann::json txInfo = ContractTxInfo(ownerEvmAddr);
    txInfo["Code"] = code;
    txInfo["Output"] = output;
    txInfo["Info"] = info;
    // Must follow the run, whose host holds the changes, and precede the fill, which copies txInfo
    // into the transaction. Keys added later would not travel.
    if (AddRunResults(*ran, txInfo, global::ca::kTxTypeDeployContract) != 0) return -1;
    return Evmone::FillDeployOutTx(fromAddr, global::ca::kVirtualDeployContractAddr, ran->transfers, named, txInfo,
                                   gasCost, height, outTx, type, information);
}

int TxHelper::CreateEvmCallContractTransaction(const std::string& fromAddr, const std::string& deployerAddr,
                                               const std::string& deployHash, const std::string& input,
                                               const std::string& ownerEvmAddr, uint64_t height,
                                               CTransaction& outTx, vrfAgentType& type, Vrf& information,
                                               uint64_t contractTip, uint64_t contractTransfer)
{
    std::string output;
    int64_t gasCost = 0;
    std::unique_ptr<ZavHost> ran;
    Evmone::NamedInputs named;
    const int ret = Evmone::RunOnNamedInputs(
        fromAddr,
        [&](ZavHost& host) {
            // contractTransfer takes part in the run itself, whereas contractTip does not: it is
            // only recorded in txInfo and handed to the output builder.
            return Evmone::CallContract(fromAddr, ownerEvmAddr, deployerAddr, deployHash, input, output, host,
                                        gasCost, contractTransfer);
        },
        ran, named);
    if (ret != 0)
    {
        ERRORLOG("Evmone failed to call contract!");
        return ret - 10;
    }

    nlohmann::json txInfo = ContractTxInfo(ownerEvmAddr);
    txInfo["DeployerAddr"] = deployerAddr;
    txInfo["DeployHash"] = deployHash;
    txInfo["Input"] = input;
    txInfo["Output"] = output;
    txInfo["contractTip"] = contractTip;
    txInfo["contractTransfer"] = contractTransfer;
    // ran is dereferenced without a null check, relying on a zero ret to mean that the host was
    // handed over.
    if (AddRunResults(*ran, txInfo, global::ca::kTxTypeCallContract) != 0) return -1;
    const int r = Evmone::FillCallOutTx(fromAddr, deployerAddr, ran->transfers, named, txInfo, height, gasCost,
                                        outTx, type, information, contractTip);
    if (r != 0)
    {
        ERRORLOG("FillCallOutTx fail ret: {}", r);
        // Passed on unshifted, so callers can meet -1, -2, -3, -11 or a packager code lowered by
        // 300.
        return r;
    }
    return 0;
}
