/*
 * Computes Keccak-256 with a sponge: input is XORed into a 25-lane state block by block, the
 * permutation mixes the state after each block, and the first 32 bytes become the digest. The
 * padding byte is 0x01, so results differ from standard SHA3-256, which uses 0x06.
 */
#include "utils/keccak.h"

#include <cstring>

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and lane permutation of the rho and pi steps, walked
// along the pi cycle starting from lane 1.
constexpr int kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                          27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                         15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// Needs n from 1 to 63, since n = 0 would shift by 64, which is undefined; the rotation table
// stays within that range.
inline uint64_t Rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

void KeccakF1600(uint64_t st[25]) {
    for (int round = 0; round < 24; ++round) {
        uint64_t bc[5];
        // Theta: take the parity of each column before any lane changes, then mix two neighbouring
        // parities into every lane.
        for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
        for (int i = 0; i < 5; ++i) {
            uint64_t t = bc[(i + 4) % 5] ^ Rotl(bc[(i + 1) % 5], 1);
            for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
        }
        // One saved lane is carried along the cycle: lane 1 rotated by 1 lands in lane 10, whose
        // old value rotated by 3 lands in lane 7. Lane 0 does not move.
        uint64_t t = st[1];
        for (int i = 0; i < 24; ++i) {
            int j = kPi[i];
            uint64_t tmp = st[j];
            st[j] = Rotl(t, kRho[i]);
            t = tmp;
        }
        for (int j = 0; j < 25; j += 5) {
            // Chi needs the row's old values, so they are copied before being overwritten.
            for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
            for (int i = 0; i < 5; ++i) st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
        }
        st[0] ^= kRoundConstants[round];
    }
}

inline uint64_t LoadLE64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);  // x86-64 is little-endian, as the lanes are
    return v;
}

}  // namespace

Keccak256Digest Keccak256(const uint8_t* data, size_t size) {
    constexpr size_t kRate = 136;
    uint64_t st[25] = {};
    // Leaves 0 to 135 bytes, so there is always room for padding; a 136-byte input gets a second
    // block of padding alone.
    while (size >= kRate) {
        for (size_t i = 0; i < kRate / 8; ++i) st[i] ^= LoadLE64(data + 8 * i);
        KeccakF1600(st);
        data += kRate;
        size -= kRate;
    }
    uint8_t last[kRate] = {};
    if (size) std::memcpy(last, data, size);
    last[size] ^= 0x01;
    // With 135 bytes left, both markers fall on the same byte and combine to 0x81.
    last[kRate - 1] ^= 0x80;
    for (size_t i = 0; i < kRate / 8; ++i) st[i] ^= LoadLE64(last + 8 * i);
    KeccakF1600(st);

    Keccak256Digest out;
    std::memcpy(out.data(), st, 32);
    return out;
}

std::string Keccak256Hex(const uint8_t* data, size_t size) {
    static const char* kDigits = "0123456789abcdef";
    Keccak256Digest d = Keccak256(data, size);
    std::string hex;
    hex.reserve(64);
    for (uint8_t b : d) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0xf]);
    }
    // Leading zeros are dropped, so a digest starting with byte 0x0a gives 63 characters; an
    // all-zero one gives "0". Callers needing fixed width must pad.
    size_t first = hex.find_first_not_of('0');
    return first == std::string::npos ? "0" : hex.substr(first);
}
