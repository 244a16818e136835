/*
 * Vets a wallet's deploy or call request and passes it to the EVM transaction builders. Both
 * handlers take the same path: check the addresses, decode the key and tie it to the sender, read
 * the chain top, settle the contract type, then build. The untyped pointers are cast without a
 * check, so the caller must pass the matching request type. Each refusal returns at once, and "0"
 * comes back only after the builder itself reported 0.
 */
#include "api/contract_rpc.h"

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "api/envelope_text.h"
#include "utils/text/json_bounds.h"
#include "api/interface/tx.h"
#include "api/interface_evm.h"
#include "ca/ca.h"
#include "db/db_api.h"
#include "transaction.pb.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/evm_utils.h"

namespace {

// The decoder skips foreign characters rather than failing, so malformed text gives other or no
// bytes. The match in KeyOfAddress is what refuses it.
std::string DecodePub(const std::string& pubstr) {
    return Base64().Decode(pubstr.data(), static_cast<int>(pubstr.size()));
}

// A request may only speak for the address its key belongs to.
bool KeyOfAddress(const std::string& pub, const std::string& addr) {
    // A failed decode arrives as an empty string; it must not go on to have an address derived
    // from it.
    if (pub.empty()) return false;
    // One key yields an address under each of the two version values, and either is accepted.
    return GetBase58Addr(pub, kBase58Ver_Normal) == addr || GetBase58Addr(pub, kBase58Ver_MultiSign) == addr;
}

// "file:line" of the refusing test, then the text.
std::string Located(const char* text, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    // The defaults are evaluated where Located is called, so each refusal carries its own line;
    // called through a wrapper, it would name the wrapper's. No separator is added: "x.cpp:50" and
    // "unkown" give "x.cpp:50unkown".
    return std::string(file) + ":" + std::to_string(line) + text;
}

}  // namespace

std::string handle__deploy_contract_rpc(void* req, void* ack) {
    const auto* request = static_cast<const deploy_contract_req*>(req);
    if (!CheckBase58Addr(request->addr, kBase58Ver_All)) return "base58 error!";
    const std::string pub = DecodePub(request->pubstr);
    if (!KeyOfAddress(pub, request->addr)) return "pubstr does not match addr";

    DBReader reader;
    uint64_t top = 0;
    // The builder gets top + 1, the height after the current top. Going on after a failed read
    // would build for height 1.
    if (reader.GetBlockTop(top) != DB_SUCCESS) return "db get top failed!!";

    // stoi reads leading digits only, so "0abc" counts as 0; text without a number or beyond int's
    // range throws to the caller.
    const int contractType = std::stoi(request->nContractType);
    contract_info info;
    if (!info.paseFromJson(request->info)) return "contract_info pase fail";
    const nlohmann::json infoJson = info.paseToString();
    if (contractType != 0) return "unknow error";

    std::string code = request->contract;
    // Only data with the "0x" prefix is appended, without it: code "6080" and data "0x00ff" give
    // "608000ff". Any other data is left out.
    if (request->data != "0" && request->data.rfind("0x", 0) == 0) code += request->data.substr(2);

    const std::string evmAddr = evm_utils::generateEvmAddr(pub);
    CTransaction tx;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType_defalut;
    Vrf vrf;
    const int r =
        interface_evm::CreateEvmDeployContractTransaction(request->addr, evmAddr, code, top + 1, infoJson, tx, type, vrf, ack);
    if (r != 0) return "Failed to create DeployContract transaction! The error code is:" + std::to_string(r);
    return "0";
}

std::string handle__call_contract_rpc(void* req, void* ack) {
    const auto* request = static_cast<const call_contract_req*>(req);
    if (!CheckBase58Addr(request->addr, kBase58Ver_All)) return Located("Input addr error!");
    if (!CheckBase58Addr(request->deployer, kBase58Ver_All)) return Located("Input addr error!");
    const std::string pub = DecodePub(request->pubstr);
    if (!KeyOfAddress(pub, request->addr)) return Located("pubstr does not match addr");

    std::string input = request->args;
    // The prefix is optional: "0x1234" and "1234" both reach the builder as "1234".
    if (input.rfind("0x", 0) == 0) input.erase(0, 2);

    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS) return Located("db get top failed!!");
    std::string raw;
    // The call names its contract by the hash of the deploying transaction, whose stored data
    // tells the virtual machine type.
    if (reader.GetTransactionByHash(request->deployutxo, raw) != DB_SUCCESS) {
        return Located("get contract transaction failed!!");
    }
    CTransaction deployTx;
    if (!deployTx.ParseFromString(raw)) return Located("contract transaction parse failed!!");

    const nlohmann::json data = json_bounds::Parse(deployTx.data());
    const nlohmann::json& vmType = data.at("TxInfo").at("VmType");
    // Tested before get, which would cut a fraction to an integer (1.5 to 1) and let it pass as a
    // type.
    if (!vmType.is_number_integer()) throw std::invalid_argument("VmType is not an integer");
    if (vmType.get<int64_t>() != global::ca::VmType::EVM) return Located("unkown");

    const std::string evmAddr = evm_utils::generateEvmAddr(pub);
    CTransaction tx;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType_defalut;
    Vrf vrf;
    const auto [code, message] = interface_evm::ReplaceCreateEvmCallContractTransaction(
        request->addr, request->deployer, request->deployutxo, input, evmAddr, top + 1, tx, type, vrf, ack);
    // The code only decides success; the text the wallet sees is the builder's message.
    if (code != 0) return Located("Create call contract transaction failed! ret:") + message;
    return "0";
}
