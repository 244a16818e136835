/*
 * Supplies the contract builders with bodies that do no work: the parameters are unnamed, so no
 * body can read or write one, and the result is a constant or nothing at all. The builders neither
 * call each other nor share state, so they may be called in any order and from several threads. A
 * zero result therefore says nothing about whether a transaction exists; only the caller's own
 * output object can show that.
 */
#include "api/interface_evm.h"

#include "ca/contract/executor.h"
#include "ca/contract/host.h"

namespace interface_evm {

// The output text and gas cost are not written even though the result is 0, so a caller that reads
// them afterwards sees its own starting values and must initialise them.
int DeployContract(const std::string&, const std::string&, const std::string&, std::string&, ZavHost&, int64_t&) {
    return 0;
}

int CallContract(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
                 std::string&, ZavHost&, int64_t&) {
    return 0;
}

void getStorage(const ZavHost&, nlohmann::json&) {}

int ContractInfoAdd(const ZavHost&, nlohmann::json&, global::ca::TxType) { return 0; }

int FillCallOutTx(const std::string&, const std::string&, const std::vector<std::pair<std::string, uint64_t>>&,
                  const nlohmann::json&, uint64_t, int64_t, CTransaction&, TxHelper::vrfAgentType&, Vrf&, void*) {
    return 0;
}

// Here the gas cost comes before the height, the reverse of FillCallOutTx. Both are integers that
// convert silently, so swapped arguments would still compile.
int FillDeployOutTx(const std::string&, const std::string&, const std::vector<std::pair<std::string, uint64_t>>&,
                    const nlohmann::json&, int64_t, uint64_t, CTransaction&, TxHelper::vrfAgentType&, Vrf&, void*) {
    return 0;
}

int CreateEvmDeployContractTransaction(const std::string&, const std::string&, const std::string&, uint64_t,
                                       const nlohmann::json&, CTransaction&, TxHelper::vrfAgentType&, Vrf&, void*) {
    return 0;
}

std::pair<int, std::string> ReplaceCreateEvmCallContractTransaction(const std::string&, const std::string&,
                                                                    const std::string&, const std::string&,
                                                                    const std::string&, uint64_t, CTransaction&,
                                                                    TxHelper::vrfAgentType&, Vrf&, void*) {
    return {0, std::string()};
}

}  // namespace interface_evm

namespace {

// The API's engine run: the node's one engine run, at the London rules
// (revision 9), with its time limit.
[[maybe_unused]] int ExecuteByEvmone(const evmc_message& message, const evmc::bytes& code, ZavHost& host,
                                     std::string& output, int64_t& gasCost) {
    return Evmone::ExecuteByEvmone(message, code, host, output, gasCost, EVMC_LONDON);
}

}  // namespace
