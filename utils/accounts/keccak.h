// Keccak-256 as Ethereum uses it (original Keccak padding 0x01, not the
// SHA3-256 padding 0x06). Debian's OpenSSL 3.0 does not offer it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using Keccak256Digest = std::array<uint8_t, 32>;

Keccak256Digest Keccak256(const uint8_t* data, size_t size);
inline Keccak256Digest Keccak256(std::string_view data) {
    return Keccak256(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

// The digest read as one big-endian number in lower-case hex without leading
// zeros ("0" for an all-zero digest).
std::string Keccak256Hex(const uint8_t* data, size_t size);
