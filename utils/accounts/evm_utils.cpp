/*
 * Converts between the forms of a 20-byte address: raw bytes, hex text, Base58Check and mixed-case
 * checksum text. Addresses start as the hash160 of some input bytes, and the other forms are
 * derived from those 20 bytes or their hex.
 */
#include "utils/accounts/evm_utils.h"

#include <cctype>
#include <cstring>

#include "include/logging.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"
#include "utils/accounts/keccak.h"

namespace evm_utils {

namespace {

// A hash nibble of 8 or more upper-cases its address character.
bool IsHighNibble(char c) { return c != '\0' && std::strchr("89abcdefABCDEF", c) != nullptr; }

}  // namespace

std::string generateEvmAddr(const std::string& pub) { return GetMd160(pub); }

evmc_address pubStrToEvmAddr(const std::string& pub) {
    evmc_address addr{};
    bu_Hash160(addr.bytes, pub.data(), pub.size());
    return addr;
}

bool isEvmAddrText(const std::string& hex) {
    if (hex.size() != 2 * sizeof(evmc_address::bytes)) return false;
    for (char c : hex)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

evmc_address stringToEvmAddr(const std::string& hex) {
    evmc_address addr{};
    size_t count = 0;
    // The text test comes first, so the decoder sees exactly 40 hex digits; the count then
    // confirms that all 20 bytes were filled.
    if (!isEvmAddrText(hex) || !decode_hex(addr.bytes, sizeof addr.bytes, hex.c_str(), &count) ||
        count != sizeof addr.bytes) {
        ERRORLOG("not an EVM address: {}", hex);
        return {};
    }
    return addr;
}

std::string EvmAddrToString(const evmc_address& addr) {
    return Str2Hex(std::string(reinterpret_cast<const char*>(addr.bytes), sizeof addr.bytes));
}

std::string EvmAddrToBase58(const evmc_address& addr) {
    char buf[2048] = {};
    // Passed by pointer along with the buffer, so it has to hold the capacity before the call.
    size_t size = sizeof buf;
    if (!b58check_enc(buf, &size, kBase58Ver_Normal, addr.bytes, sizeof addr.bytes)) return {};
    return buf;
}

std::string EvmAddrToBase58(const std::string& hex) { return EvmAddrToBase58(stringToEvmAddr(hex)); }

std::string generateContractAddr(const std::string& text) { return EvmAddrToBase58(generateEvmAddr(text)); }

std::string EvmAddrToChecksum(const std::string& hex) {
    // The hash covers the characters of the text, not the 20 bytes, so an upper-case input would
    // yield a different checksum.
    std::string hash = Keccak256Hex(reinterpret_cast<const uint8_t*>(hex.data()), hex.size());
    // The digest text carries no leading zeros: restore them.
    if (hash.size() < 64) hash.insert(0, 64 - hash.size(), '0');
    return toChecksumAddress(hash, hex);
}

std::string toChecksumAddress(const std::string& hash, const std::string& addr) {
    std::string out = addr;
    // Position i of the hash decides position i of the address: 'a' under '9' becomes 'A', under
    // '7' it stays 'a', and digits never change. Nothing is lower-cased, so addr must arrive in
    // lower case.
    for (size_t i = 0; i < out.size() && i < hash.size(); ++i)
        if (IsHighNibble(hash[i])) out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
    return out;
}

std::string getEvmAddr(const std::string& pub) { return "0x" + EvmAddrToChecksum(generateEvmAddr(pub)); }

}  // namespace evm_utils
