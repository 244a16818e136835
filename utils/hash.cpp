/*
 * Wraps OpenSSL's SHA-256 and RIPEMD-160 into the digests used for text hashes, checksums and
 * addresses. Results are either lower-level bytes written to a caller's buffer or hex text made by
 * one shared helper. A RIPEMD-160 failure surfaces as an exception.
 */
#include "utils/hash.h"

#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "utils/hex_code.h"

namespace {

// RIPEMD-160 is fetched from the provider once; fetching per call would
// dominate the cost of hashing a 44-byte key.
const EVP_MD* Ripemd160() {
    // Initialisation of the static is thread-safe; if the fetch throws, the next call tries again.
    static EVP_MD* md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
        if (fetched == nullptr) throw std::runtime_error("RIPEMD-160 is not available");
        return fetched;
    }();
    return md;
}

std::string HexOf(const unsigned char* bytes, size_t length) {
    // One character beyond the digits is allocated and then cut off, so 20 bytes return as 40
    // characters.
    std::string text(length * 2 + 1, '\0');
    encode_hex(text.data(), bytes, length);
    text.resize(length * 2);
    return text;
}

}  // namespace

std::string getsha256hash(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return HexOf(digest, sizeof digest);
}

void bu_Hash(void* out32, const void* data, size_t length) {
    unsigned char first[SHA256_DIGEST_LENGTH];
    SHA256(static_cast<const unsigned char*>(data), length, first);
    // Hashes the first digest again; since that sits in a local array, the output may overlap the
    // input.
    SHA256(first, sizeof first, static_cast<unsigned char*>(out32));
}

void bu_Hash4(uint32_t* out, const void* data, size_t length) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    bu_Hash(digest, data, length);
    // Keeps the digest's first four bytes in memory order, so the integer's numeric value depends
    // on the host's byte order.
    std::memcpy(out, digest, sizeof *out);
}

void bu_Hash160(void* out20, const void* data, size_t length) {
    unsigned char sha[SHA256_DIGEST_LENGTH];
    SHA256(static_cast<const unsigned char*>(data), length, sha);
    unsigned int written = 0;
    if (EVP_Digest(sha, sizeof sha, static_cast<unsigned char*>(out20), &written, Ripemd160(), nullptr) != 1 ||
        written != 20)
        throw std::runtime_error("RIPEMD-160 failed");
}

std::string GetMd160(std::string_view data) {
    unsigned char h[20];
    bu_Hash160(h, data.data(), data.size());
    return HexOf(h, sizeof h);
}
