// The contract builders behind the API's contract routes. The node does not
// build contract transactions for wallets: every operation here builds
// nothing, leaves its arguments as they are and reports success, so a
// contract request that passes its handler's checks is answered with an
// empty tx_ack. Contracts are deployed and called from the console, which
// signs with the node's own keys.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/txbuild/tx_helper.h"
#include "common/global.h"
#include "transaction.pb.h"

class ZavHost;

namespace interface_evm {

int DeployContract(const std::string& fromAddr, const std::string& code, const std::string& input,
                   std::string& output, ZavHost& host, int64_t& gasCost);
int CallContract(const std::string& fromAddr, const std::string& ownerEvmAddr, const std::string& deployerAddr,
                 const std::string& deployHash, const std::string& input, std::string& output, ZavHost& host,
                 int64_t& gasCost);
void getStorage(const ZavHost& host, nlohmann::json& storage);
int ContractInfoAdd(const ZavHost& host, nlohmann::json& txInfo, global::ca::TxType txType);
int FillCallOutTx(const std::string& fromAddr, const std::string& toAddr,
                  const std::vector<std::pair<std::string, uint64_t>>& transfers, const nlohmann::json& txInfo,
                  uint64_t height, int64_t gasCost, CTransaction& outTx, TxHelper::vrfAgentType& type,
                  Vrf& information, void* ack);
int FillDeployOutTx(const std::string& fromAddr, const std::string& toAddr,
                    const std::vector<std::pair<std::string, uint64_t>>& transfers, const nlohmann::json& txInfo,
                    int64_t gasCost, uint64_t height, CTransaction& outTx, TxHelper::vrfAgentType& type,
                    Vrf& information, void* ack);
int CreateEvmDeployContractTransaction(const std::string& fromAddr, const std::string& ownerEvmAddr,
                                       const std::string& code, uint64_t height, const nlohmann::json& contractInfo,
                                       CTransaction& outTx, TxHelper::vrfAgentType& type, Vrf& information,
                                       void* ack);
// The pair's text carries a refusal; (0, "") here.
std::pair<int, std::string> ReplaceCreateEvmCallContractTransaction(
    const std::string& fromAddr, const std::string& deployerAddr, const std::string& deployHash,
    const std::string& input, const std::string& ownerEvmAddr, uint64_t height, CTransaction& outTx,
    TxHelper::vrfAgentType& type, Vrf& information, void* ack);

}  // namespace interface_evm
