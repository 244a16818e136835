// SHA-256 hash texts, double SHA-256 and hash160 (RIPEMD-160 of SHA-256):
// the digests that name transactions, blocks and addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// 64 lower-case hex characters of SHA-256 over every byte of the input.
std::string getsha256hash(std::string_view data);

// SHA-256 of SHA-256 into a 32-byte buffer.
void bu_Hash(void* out32, const void* data, size_t length);
// The first 4 bytes of the double SHA-256 as one word, in memory order.
void bu_Hash4(uint32_t* out, const void* data, size_t length);
// RIPEMD-160 of SHA-256 into a 20-byte buffer.
void bu_Hash160(void* out20, const void* data, size_t length);
// The hash160 as 40 lower-case hex characters.
std::string GetMd160(std::string_view data);
