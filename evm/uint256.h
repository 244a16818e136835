// 256-bit unsigned integer of four 64-bit limbs, the word of the EVM stack.
// Everything wraps modulo 2^256; division by zero gives zero, as the EVM
// defines it. Signed operations read the word as two's complement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace zavevm {

using u128 = unsigned __int128;

struct uint256 {
    uint64_t w[4];  // w[0] is the least significant limb

    constexpr uint256() noexcept : w{0, 0, 0, 0} {}
    constexpr uint256(uint64_t v) noexcept : w{v, 0, 0, 0} {}
    constexpr uint256(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3) noexcept : w{w0, w1, w2, w3} {}

    // Limb by limb: the stack slots are written 8 bytes at a time by the
    // arithmetic, and reading them back in the same width lets the CPU
    // forward the stores instead of stalling on a wider load.
    constexpr uint256(const uint256& o) noexcept : w{o.w[0], o.w[1], o.w[2], o.w[3]} {}
    constexpr uint256& operator=(const uint256& o) noexcept {
        w[0] = o.w[0];
        w[1] = o.w[1];
        w[2] = o.w[2];
        w[3] = o.w[3];
        return *this;
    }

    constexpr bool is_zero() const noexcept { return (w[0] | w[1] | w[2] | w[3]) == 0; }
    // True when the value fits in 64 bits.
    constexpr bool fits64() const noexcept { return (w[1] | w[2] | w[3]) == 0; }
    constexpr bool negative() const noexcept { return (w[3] >> 63) != 0; }
};

constexpr bool operator==(const uint256& a, const uint256& b) noexcept {
    return ((a.w[0] ^ b.w[0]) | (a.w[1] ^ b.w[1]) | (a.w[2] ^ b.w[2]) | (a.w[3] ^ b.w[3])) == 0;
}
constexpr bool operator!=(const uint256& a, const uint256& b) noexcept { return !(a == b); }

constexpr bool operator<(const uint256& a, const uint256& b) noexcept {
    if (a.w[3] != b.w[3]) return a.w[3] < b.w[3];
    if (a.w[2] != b.w[2]) return a.w[2] < b.w[2];
    if (a.w[1] != b.w[1]) return a.w[1] < b.w[1];
    return a.w[0] < b.w[0];
}
constexpr bool operator>(const uint256& a, const uint256& b) noexcept { return b < a; }
constexpr bool operator<=(const uint256& a, const uint256& b) noexcept { return !(b < a); }
constexpr bool operator>=(const uint256& a, const uint256& b) noexcept { return !(a < b); }

inline bool slt(const uint256& a, const uint256& b) noexcept {
    const bool na = a.negative(), nb = b.negative();
    if (na != nb) return na;
    return a < b;
}

inline uint256 operator+(const uint256& a, const uint256& b) noexcept {
    uint256 r;
#if defined(__x86_64__)
    unsigned char c = _addcarry_u64(0, a.w[0], b.w[0], reinterpret_cast<unsigned long long*>(&r.w[0]));
    c = _addcarry_u64(c, a.w[1], b.w[1], reinterpret_cast<unsigned long long*>(&r.w[1]));
    c = _addcarry_u64(c, a.w[2], b.w[2], reinterpret_cast<unsigned long long*>(&r.w[2]));
    _addcarry_u64(c, a.w[3], b.w[3], reinterpret_cast<unsigned long long*>(&r.w[3]));
#else
    u128 t = u128{a.w[0]} + b.w[0];
    r.w[0] = static_cast<uint64_t>(t);
    t = u128{a.w[1]} + b.w[1] + static_cast<uint64_t>(t >> 64);
    r.w[1] = static_cast<uint64_t>(t);
    t = u128{a.w[2]} + b.w[2] + static_cast<uint64_t>(t >> 64);
    r.w[2] = static_cast<uint64_t>(t);
    r.w[3] = a.w[3] + b.w[3] + static_cast<uint64_t>(t >> 64);
#endif
    return r;
}

inline uint256 operator-(const uint256& a, const uint256& b) noexcept {
    uint256 r;
#if defined(__x86_64__)
    unsigned char c = _subborrow_u64(0, a.w[0], b.w[0], reinterpret_cast<unsigned long long*>(&r.w[0]));
    c = _subborrow_u64(c, a.w[1], b.w[1], reinterpret_cast<unsigned long long*>(&r.w[1]));
    c = _subborrow_u64(c, a.w[2], b.w[2], reinterpret_cast<unsigned long long*>(&r.w[2]));
    _subborrow_u64(c, a.w[3], b.w[3], reinterpret_cast<unsigned long long*>(&r.w[3]));
#else
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const uint64_t d = a.w[i] - b.w[i];
        const uint64_t b1 = a.w[i] < b.w[i];
        r.w[i] = d - borrow;
        borrow = b1 | (d < borrow);
    }
#endif
    return r;
}

inline uint256 operator~(const uint256& a) noexcept { return {~a.w[0], ~a.w[1], ~a.w[2], ~a.w[3]}; }
inline uint256 operator-(const uint256& a) noexcept { return ~a + uint256{1}; }
inline uint256 operator&(const uint256& a, const uint256& b) noexcept {
    return {a.w[0] & b.w[0], a.w[1] & b.w[1], a.w[2] & b.w[2], a.w[3] & b.w[3]};
}
inline uint256 operator|(const uint256& a, const uint256& b) noexcept {
    return {a.w[0] | b.w[0], a.w[1] | b.w[1], a.w[2] | b.w[2], a.w[3] | b.w[3]};
}
inline uint256 operator^(const uint256& a, const uint256& b) noexcept {
    return {a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]};
}

inline uint256 operator*(const uint256& a, const uint256& b) noexcept {
    uint256 r;
    for (int i = 0; i < 4; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 4 - i; ++j) {
            const u128 t = u128{a.w[i]} * b.w[j] + r.w[i + j] + carry;
            r.w[i + j] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
    }
    return r;
}

// The full 512-bit product, least significant limb first.
inline void mul_full(const uint256& a, const uint256& b, uint64_t out[8]) noexcept {
    for (int i = 0; i < 8; ++i) out[i] = 0;
    for (int i = 0; i < 4; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 4; ++j) {
            const u128 t = u128{a.w[i]} * b.w[j] + out[i + j] + carry;
            out[i + j] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
        out[i + 4] = carry;
    }
}

// Shifts; a shift of 256 or more gives zero.
inline uint256 shl(const uint256& x, unsigned n) noexcept {
    if (n >= 256) return {};
    uint256 r;
    const unsigned limbs = n / 64, bits = n % 64;
    for (int i = 3; i >= static_cast<int>(limbs); --i) {
        const int s = i - static_cast<int>(limbs);
        uint64_t v = x.w[s] << bits;
        if (bits != 0 && s > 0) v |= x.w[s - 1] >> (64 - bits);
        r.w[i] = v;
    }
    return r;
}

inline uint256 shr(const uint256& x, unsigned n) noexcept {
    if (n >= 256) return {};
    uint256 r;
    const unsigned limbs = n / 64, bits = n % 64;
    for (unsigned i = 0; i + limbs < 4; ++i) {
        const unsigned s = i + limbs;
        uint64_t v = x.w[s] >> bits;
        if (bits != 0 && s < 3) v |= x.w[s + 1] << (64 - bits);
        r.w[i] = v;
    }
    return r;
}

// Arithmetic right shift: the sign bit fills in.
inline uint256 sar(const uint256& x, unsigned n) noexcept {
    if (!x.negative()) return shr(x, n);
    if (n >= 256) return ~uint256{};
    return ~shr(~x, n);
}

// Number of significant bits (0 for zero).
inline unsigned bit_length(const uint256& x) noexcept {
    for (int i = 3; i >= 0; --i)
        if (x.w[i] != 0) return static_cast<unsigned>(i * 64 + 64 - __builtin_clzll(x.w[i]));
    return 0;
}

// Remainder of the number u (ulimbs limbs, least significant first) by m;
// quotient written to q when given (room for ulimbs limbs). m must not be 0.
void divmod_wide(const uint64_t* u, int ulimbs, const uint256& m, uint64_t* q, uint256& rem) noexcept;

inline void udivrem(const uint256& a, const uint256& b, uint256& q, uint256& r) noexcept {
    if (b.is_zero()) {
        q = {};
        r = {};
        return;
    }
    if (a.fits64() && b.fits64()) {
        q = uint256{a.w[0] / b.w[0]};
        r = uint256{a.w[0] % b.w[0]};
        return;
    }
    if (a < b) {
        q = {};
        r = a;
        return;
    }
    q = {};
    divmod_wide(a.w, 4, b, q.w, r);
}

inline uint256 operator/(const uint256& a, const uint256& b) noexcept {
    uint256 q, r;
    udivrem(a, b, q, r);
    return q;
}
inline uint256 operator%(const uint256& a, const uint256& b) noexcept {
    uint256 q, r;
    udivrem(a, b, q, r);
    return r;
}

inline uint256 sdiv(const uint256& a, const uint256& b) noexcept {
    if (b.is_zero()) return {};
    const bool na = a.negative(), nb = b.negative();
    const uint256 q = (na ? -a : a) / (nb ? -b : b);
    return na != nb ? -q : q;
}

inline uint256 smod(const uint256& a, const uint256& b) noexcept {
    if (b.is_zero()) return {};
    const bool na = a.negative();
    const uint256 r = (na ? -a : a) % (b.negative() ? -b : b);
    return na ? -r : r;
}

inline uint256 addmod(const uint256& a, const uint256& b, const uint256& m) noexcept {
    if (m.is_zero()) return {};
    const uint256 s = a + b;
    const uint64_t carry = s < a ? 1 : 0;
    if (carry == 0 && a < m && b < m) return s < m ? s : s - m;
    const uint64_t u[5] = {s.w[0], s.w[1], s.w[2], s.w[3], carry};
    uint256 r;
    divmod_wide(u, 5, m, nullptr, r);
    return r;
}

inline uint256 mulmod(const uint256& a, const uint256& b, const uint256& m) noexcept {
    if (m.is_zero()) return {};
    uint64_t p[8];
    mul_full(a, b, p);
    uint256 r;
    divmod_wide(p, 8, m, nullptr, r);
    return r;
}

inline uint256 exp(uint256 base, uint256 e) noexcept {
    uint256 r{1};
    const unsigned bits = bit_length(e);
    for (unsigned i = 0; i < bits; ++i) {
        if ((e.w[i / 64] >> (i % 64)) & 1) r = r * base;
        if (i + 1 < bits) base = base * base;
    }
    return r;
}

// Extends the sign of the low (b + 1) bytes of x over the whole word.
inline uint256 signextend(const uint256& b, const uint256& x) noexcept {
    if (!b.fits64() || b.w[0] >= 31) return x;
    const unsigned bit = static_cast<unsigned>(b.w[0]) * 8 + 7;
    const unsigned limb = bit / 64, off = bit % 64;
    uint256 r = x;
    const uint64_t keep = (uint64_t{2} << off) - 1;  // bits 0..off (all ones when off == 63)
    const bool neg = (x.w[limb] >> off) & 1;
    r.w[limb] = neg ? (x.w[limb] | ~keep) : (x.w[limb] & keep);
    for (unsigned i = limb + 1; i < 4; ++i) r.w[i] = neg ? ~uint64_t{0} : 0;
    return r;
}

// Byte i of x counted from the most significant end; 0 for i >= 32.
inline uint256 byte_of(const uint256& i, const uint256& x) noexcept {
    if (!i.fits64() || i.w[0] >= 32) return {};
    const unsigned pos = 31 - static_cast<unsigned>(i.w[0]);
    return uint256{(x.w[pos / 8] >> (8 * (pos % 8))) & 0xff};
}

inline uint64_t load64be(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline void store64be(uint8_t* p, uint64_t v) noexcept {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

inline uint256 load_be32(const uint8_t* p) noexcept {
    return {load64be(p + 24), load64be(p + 16), load64be(p + 8), load64be(p)};
}
inline void store_be32(uint8_t* p, const uint256& v) noexcept {
    store64be(p, v.w[3]);
    store64be(p + 8, v.w[2]);
    store64be(p + 16, v.w[1]);
    store64be(p + 24, v.w[0]);
}
// The n-byte (1 to 32) immediate of a PUSH at p. Reads 32 bytes from p:
// the code buffer is padded for it.
inline uint256 load_push(const uint8_t* p, size_t n) noexcept {
    if (n <= 8) return uint256{load64be(p) >> (64 - 8 * n)};
    return shr(load_be32(p), static_cast<unsigned>(8 * (32 - n)));
}

// n (at most 32) bytes big-endian, read as the low end of a word.
inline uint256 load_be(const uint8_t* p, size_t n) noexcept {
    uint8_t buf[32] = {};
    std::memcpy(buf + 32 - n, p, n);
    return load_be32(buf);
}

}  // namespace zavevm
