/*
 * Computes SHA-256, double SHA-256 and hash160 through OpenSSL, as raw bytes or hex. All of them
 * pass through one helper that reuses a digest context per thread, and a failing digest call
 * throws std::runtime_error instead of returning a code.
 */
#include "utils/accounts/hash.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "utils/text/hex_code.h"

namespace {

// Digests are fetched from the provider once; fetching per call would
// dominate the cost of hashing short texts such as keys and hash texts.
const EVP_MD* Fetch(const char* name) {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
    if (fetched == nullptr) throw std::runtime_error(std::string(name) + " is not available");
    return fetched;
}

const EVP_MD* Ripemd160() {
    // Initialised once even with several threads; if the fetch throws, the next call tries again.
    static const EVP_MD* md = Fetch("RIPEMD160");
    return md;
}

// One reusable digest context per thread: creating a context per call
// costs as much as hashing a short text.
void Sha256(const void* data, size_t length, unsigned char* out) {
    static const EVP_MD* md = Fetch("SHA256");
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Initialising again discards whatever an earlier use left in the context, including one that
    // failed halfway.
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), data, length) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out, nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
}

std::string HexOf(const unsigned char* bytes, size_t length) {
    // One character more than the digits need, cut off again after encoding.
    std::string text(length * 2 + 1, '\0');
    encode_hex(text.data(), bytes, length);
    text.resize(length * 2);
    return text;
}

}  // namespace

std::string getsha256hash(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    Sha256(data.data(), data.size(), digest);
    return HexOf(digest, sizeof digest);
}

void bu_Hash(void* out32, const void* data, size_t length) {
    unsigned char first[SHA256_DIGEST_LENGTH];
    // The input is fully read before out32 is written, so the two may overlap.
    Sha256(data, length, first);
    Sha256(first, sizeof first, static_cast<unsigned char*>(out32));
}

void bu_Hash4(uint32_t* out, const void* data, size_t length) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    bu_Hash(digest, data, length);
    // A plain copy, so the number depends on the host: bytes 01 02 03 04 read as 0x04030201 on a
    // little-endian machine.
    std::memcpy(out, digest, sizeof *out);
}

void bu_Hash160(void* out20, const void* data, size_t length) {
    unsigned char sha[SHA256_DIGEST_LENGTH];
    Sha256(data, length, sha);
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
