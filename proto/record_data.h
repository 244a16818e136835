// JSON texts carried inside chain records: the `data` of a transaction (one
// object under "TxInfo") and the `data` of a VRF record. Both are written
// compactly (no spaces) with the keys of every object in ascending byte
// order, because the bytes enter transaction hashes and gas.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// {"TxInfo":<txInfo>} as compact text with sorted keys. Throws
// nlohmann::json::type_error when a text inside is not valid UTF-8.
std::string MakeTxInfoData(const nlohmann::json& txInfo);

// The "TxInfo" object of a transaction's data. False (txInfo untouched) when
// data is not JSON, not an object, or has no "TxInfo" object. Never throws.
bool ParseTxInfo(const std::string& data, nlohmann::json& txInfo);

// The data of each transaction kind, as the builders write it.
std::string StakeTxData(uint64_t stakeAmount, const std::string& stakeType);
std::string UnstakeTxData(const std::string& unstakeUtxo);
std::string InvestTxData(const std::string& bonusAddr, uint64_t investAmount, const std::string& investType);
std::string DisinvestTxData(const std::string& bonusAddr, const std::string& disinvestUtxo);
std::string DeclarationTxData(const std::string& multiSignPub, const std::vector<std::string>& signAddrList,
                              uint64_t signThreshold);
// bonusAddrList is the number of outputs of the claim, not a list.
std::string BonusTxData(uint64_t bonusAmount, uint64_t bonusAddrList);

// VRF record data. Packager choice: {"hash","percentage":0,"range":0} over
// the reference block's hash.
std::string VrfPackagerData(const std::string& blockHash);
// Flow-signer choice: {"hash","targetAddr"}.
std::string VrfFlowSignerData(const std::string& txHash, const std::string& targetAddr);
// Verifier choice of a block proposal: {"hash","range":0}.
std::string VrfVerifierData(const std::string& blockHash);
// The packager-choice data with "txhash" added, as a block proposal carries
// it. False when data is not a JSON object. Never throws.
bool VrfDataAddTxHash(const std::string& data, const std::string& txHash, std::string& out);
