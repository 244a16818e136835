// The EVM's 20-byte addresses and the chain's Base58Check addresses: the
// EVM address of an account or contract is the hash160 inside its version-0
// Base58 address, shown as lower-case hex or in the EIP-55 checksum form.
#pragma once

#include <string>

#include "evm/evmc.h"

namespace evm_utils {

// Lower-case hex (40 characters) of the hash160 of the bytes.
std::string generateEvmAddr(const std::string& pub);
evmc_address pubStrToEvmAddr(const std::string& pub);
// Exactly 40 hex digits of either case, nothing else (no "0x").
bool isEvmAddrText(const std::string& hex);
// The 20 bytes of a text that isEvmAddrText accepts; anything else logs an
// error and gives the zero address, so callers that must refuse bad text
// test it first.
evmc_address stringToEvmAddr(const std::string& hex);
std::string EvmAddrToString(const evmc_address& addr);
// Version-0 Base58Check address of the 20 bytes (no further hashing).
std::string EvmAddrToBase58(const evmc_address& addr);
std::string EvmAddrToBase58(const std::string& hex);
// Contract address: Base58 form of the hash160 of the text (the deployer's
// address followed by the deploying transaction's hash).
std::string generateContractAddr(const std::string& text);
// EIP-55 form of a lower-case hex address (no "0x").
std::string EvmAddrToChecksum(const std::string& hex);
// Upper-cases each character of addr whose nibble in hash is 8 or more.
std::string toChecksumAddress(const std::string& hash, const std::string& addr);
// "0x" + checksum form of the hash160 of the public key bytes.
std::string getEvmAddr(const std::string& pub);

}  // namespace evm_utils
