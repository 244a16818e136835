/*
 * Turns 16 to 32 bytes of entropy into a phrase of list words, and a phrase back into entropy.
 * Both directions work on one big-endian bit string, the entropy followed by the first bits of its
 * SHA-256, cut into 11-bit word indexes. The check rebuilds that string from the words, then
 * hashes the entropy part again and compares the checksum bits.
 */
#include "utils/accounts/bip39.h"

#include <cstring>
#include <string_view>

#include <openssl/sha.h>

namespace {

constexpr int kWordCount = 2048;
constexpr size_t kMaxWordLength = 10;

// Bit i of a big-endian bit string.
int BitAt(const uint8_t* bits, int i) { return (bits[i / 8] >> (7 - i % 8)) & 1; }

// Only turns bits on, so the buffer must start zeroed.
void SetBit(uint8_t* bits, int i) { bits[i / 8] |= static_cast<uint8_t>(1u << (7 - i % 8)); }

int WordIndex(std::string_view word) {
    for (int i = 0; i < kWordCount; ++i)
        if (word == bip39_wordlist[i]) return i;
    return -1;
}

}  // namespace

extern "C" int mnemonic_from_data(const uint8_t* data, int len, char* out, int out_size) {
    if (len % 4 != 0 || len < 16 || len > 32) return 0;
    std::memset(out, 0, static_cast<size_t>(out_size));

    uint8_t bits[33] = {};
    std::memcpy(bits, data, static_cast<size_t>(len));
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(data, static_cast<size_t>(len), digest);
    bits[len] = digest[0];

    // Every 4 bytes bring 32 bits plus one checksum bit, which is three words: 16 bytes give 132
    // bits and 12 words, so just the top 4 bits of the digest byte are used.
    const int words = len * 3 / 4;
    int pos = 0;
    for (int w = 0; w < words; ++w) {
        int index = 0;
        for (int b = 0; b < 11; ++b) index = (index << 1) | BitAt(bits, w * 11 + b);
        const char* word = bip39_wordlist[index];
        const int wlen = static_cast<int>(std::strlen(word));
        if (pos + wlen + 1 > out_size) return 0;
        std::memcpy(out + pos, word, static_cast<size_t>(wlen));
        pos += wlen;
        out[pos++] = w + 1 < words ? ' ' : '\0';
    }
    return words;
}

extern "C" int mnemonic_check(const char* mnemonic, uint8_t* entropy, int* entropy_len) {
    if (mnemonic == nullptr) return 0;
    const std::string_view text(mnemonic);
    int words = 1;
    for (char c : text)
        if (c == ' ') ++words;
    if (words != 12 && words != 18 && words != 24) return 0;

    uint8_t bits[33] = {};
    int bit = 0;
    size_t start = 0;
    for (int w = 0; w < words; ++w) {
        // There is one word more than there are spaces, so start never passes the end of the text.
        // A doubled or trailing space yields an empty word, which the lookup refuses.
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(start, end - start);
        if (word.size() > kMaxWordLength) return 0;
        const int index = WordIndex(word);
        if (index < 0) return 0;
        for (int b = 10; b >= 0; --b, ++bit)
            if ((index >> b) & 1) SetBit(bits, bit);
        start = end + 1;
    }

    const int len = words * 4 / 3;
    std::memcpy(entropy, bits, static_cast<size_t>(len));
    *entropy_len = len;

    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(bits, static_cast<size_t>(len), digest);
    // For 12 words len is 16, checkBits is 4 and the mask 0xf0; for 24 words the whole byte
    // counts.
    const int checkBits = len / 4;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - checkBits));
    return (digest[0] & mask) == (bits[len] & mask) ? 1 : 0;
}
