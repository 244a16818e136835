// The contract deploy and call builders. Each is built around one run of
// the contract: what the run changed travels in the transaction's "TxInfo",
// which every checking node runs again, so the run only reads the store.
#include "ca/contract/executor.h"
#include "ca/txbuild/tx_helper.h"
#include "common/global.h"
#include "include/logging.h"

namespace {

// The "TxInfo" keys both contract kinds start with.
nlohmann::json ContractTxInfo(const std::string& ownerEvmAddr)
{
    nlohmann::json txInfo;
    txInfo["Version"] = 0;
    txInfo["OwnerEvmAddr"] = ownerEvmAddr;
    txInfo["VmType"] = global::ca::VmType::EVM;
    return txInfo;
}

// Adds what the run changed; -1 when it cannot be exported.
int AddRunResults(const ZavHost& host, nlohmann::json& txInfo, global::ca::TxType txType)
{
    if (const int r = Evmone::ContractInfoAdd(host, txInfo, txType); r != 0)
    {
        DEBUGLOG("ContractInfoAdd error! ret:{}", r);
        return -1;
    }
    return 0;
}

}  // namespace

int TxHelper::CreateEvmDeployContractTransaction(const std::string& fromAddr, const std::string& ownerEvmAddr,
                                                 const std::string& code, uint64_t height,
                                                 const nlohmann::json& info, CTransaction& outTx,
                                                 vrfAgentType& type, Vrf& information)
{
    std::string output;
    ZavHost host;
    int64_t gasCost = 0;
    const int ret = Evmone::DeployContract(fromAddr, ownerEvmAddr, code, output, host, gasCost);
    if (ret != 0)
    {
        ERRORLOG("Evmone failed to deploy contract!");
        return ret - 10;
    }

    nlohmann::json txInfo = ContractTxInfo(ownerEvmAddr);
    txInfo["Code"] = code;
    txInfo["Output"] = output;
    txInfo["Info"] = info;
    if (AddRunResults(host, txInfo, global::ca::kTxTypeDeployContract) != 0) return -1;
    return Evmone::FillDeployOutTx(fromAddr, global::ca::kVirtualDeployContractAddr, host.transfers, txInfo, gasCost,
                                   height, outTx, type, information);
}

int TxHelper::CreateEvmCallContractTransaction(const std::string& fromAddr, const std::string& deployerAddr,
                                               const std::string& deployHash, const std::string& input,
                                               const std::string& ownerEvmAddr, uint64_t height,
                                               CTransaction& outTx, vrfAgentType& type, Vrf& information,
                                               uint64_t contractTip, uint64_t contractTransfer)
{
    std::string output;
    ZavHost host;
    int64_t gasCost = 0;
    const int ret = Evmone::CallContract(fromAddr, ownerEvmAddr, deployerAddr, deployHash, input, output, host,
                                         gasCost, contractTransfer);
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
    if (AddRunResults(host, txInfo, global::ca::kTxTypeCallContract) != 0) return -1;
    const int r = Evmone::FillCallOutTx(fromAddr, deployerAddr, host.transfers, txInfo, height, gasCost, outTx, type,
                                        information, contractTip);
    if (r != 0)
    {
        ERRORLOG("FillCallOutTx fail ret: {}", r);
        return r;
    }
    return 0;
}
