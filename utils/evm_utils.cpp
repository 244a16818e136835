/*
 * Derives 20-byte addresses from public keys and converts them between raw bytes, hex, checksummed
 * hex and Base58Check. Key hashing is delegated to the Hash160 helpers, and the Base58 route for
 * hex input first parses it back to bytes. The functions keep no state between calls.
 */
#include "utils/evm_utils.h"

#include <cctype>
#include <cstring>

#include "include/logging.h"
#include "utils/base58.h"
#include "utils/hash.h"
#include "utils/hex_code.h"
#include "utils/keccak.h"

namespace evm_utils {

namespace {

int NibbleOf(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string generateEvmAddr(const std::string& pub) { return GetMd160(pub); }

evmc_address pubStrToEvmAddr(const std::string& pub) {
    evmc_address addr{};
    bu_Hash160(addr.bytes, pub.data(), pub.size());
    return addr;
}

// Accepts exactly 40 hex digits of either case, with or without 0x. Anything else is logged and
// yields the all-zero address, which is also what forty zeros parse to.
evmc_address stringToEvmAddr(const std::string& hex) {
    evmc_address addr{};
    std::string_view text(hex);
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.size() != 2 * sizeof addr.bytes) {
        ERRORLOG("not an EVM address: {}", hex);
        return {};
    }
    for (size_t i = 0; i < sizeof addr.bytes; ++i) {
        const int high = NibbleOf(text[2 * i]);
        const int low = NibbleOf(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            ERRORLOG("not an EVM address: {}", hex);
            return {};
        }
        // The first digit is the high half: "7f" gives 7 << 4 | 15 = 127.
        addr.bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return addr;
}

std::string EvmAddrToString(const evmc_address& addr) {
    return Str2Hex(std::string(reinterpret_cast<const char*>(addr.bytes), sizeof addr.bytes));
}

std::string EvmAddrToBase58(const evmc_address& addr) {
    char buf[2048] = {};
    size_t size = sizeof buf;
    // The size goes in as the buffer's capacity; a failed encoding becomes an empty string.
    if (!b58check_enc(buf, &size, kBase58Ver_Normal, addr.bytes, sizeof addr.bytes)) return {};
    return buf;
}

std::string EvmAddrToBase58(const std::string& hex) { return EvmAddrToBase58(stringToEvmAddr(hex)); }

std::string generateContractAddr(const std::string& text) { return EvmAddrToBase58(generateEvmAddr(text)); }

std::string EvmAddrToChecksum(const std::string& hex) {
    // The digest covers the characters exactly as passed, so a prefix or different letter case
    // would change the result.
    std::string hash = Keccak256Hex(reinterpret_cast<const uint8_t*>(hex.data()), hex.size());
    // The digest text carries no leading zeros: restore them.
    if (hash.size() < 64) hash.insert(0, 64 - hash.size(), '0');
    return toChecksumAddress(hash, hex);
}

std::string toChecksumAddress(const std::string& hash, const std::string& addr) {
    std::string out = addr;
    for (size_t i = 0; i < out.size() && i < hash.size(); ++i)
        if (NibbleOf(hash[i]) >= 8) out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
    return out;
}

// The prefix is added last, so that it is neither hashed nor shifts the digit positions.
std::string getEvmAddr(const std::string& pub) { return "0x" + EvmAddrToChecksum(generateEvmAddr(pub)); }

}  // namespace evm_utils
