// Base58 (Bitcoin alphabet) and Base58Check addresses: a version byte, the
// hash160 of the public key bytes and a 4-byte double-SHA-256 checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Address version byte. kBase58Ver_All (99) means "either" and is accepted
// by CheckBase58Addr only.
enum Base58Ver {
    kBase58Ver_Normal = 0,
    kBase58Ver_MultiSign = 5,
    kBase58Ver_All = 99,
};

extern "C" {
// Writes the text (no terminating NUL) and sets *size to its length; 0, or
// -1 with *size = 0 when it does not fit.
int base58_encode(const unsigned char* in, size_t in_len, char* out, size_t* size);
// Sets *size to the number of bytes written; 0, or -1 with *size = 0 for a
// character outside the alphabet or an output that does not fit.
int base58_decode(const char* in, size_t in_len, unsigned char* out, size_t* size);
// Base58Check of the version byte followed by the payload, NUL-terminated.
// On success *size is the text length plus 1; when the buffer is too small
// it returns false with *size holding the size needed.
bool b58check_enc(char* out, size_t* size, uint8_t version, const void* payload, size_t length);
// Address of the hash160 of data with the given version byte; same buffer
// contract as b58check_enc.
bool GetBase58Addr(char* out, size_t* size, uint8_t version, const void* data, size_t length);
}

// Address text of the public key bytes (empty only if encoding failed).
std::string GetBase58Addr(std::string_view pub, Base58Ver ver = kBase58Ver_Normal);
// True when text is a well-formed 33- or 34-character address of version
// ver (0, 5, or 99 for either) with a matching checksum.
bool CheckBase58Addr(std::string_view text, Base58Ver ver = kBase58Ver_Normal);
