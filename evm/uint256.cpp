#include "evm/uint256.h"

namespace zavevm {

namespace {

// (hi:lo) / d for hi < d, so that the quotient fits in 64 bits.
inline void div128(uint64_t hi, uint64_t lo, uint64_t d, uint64_t& q, uint64_t& r) noexcept {
#if defined(__x86_64__)
    __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d));
#else
    const u128 n = (u128{hi} << 64) | lo;
    q = static_cast<uint64_t>(n / d);
    r = static_cast<uint64_t>(n % d);
#endif
}

// Long division of u (m digits) by v (n digits, n >= 2, top digit not zero)
// in base 2^32 (Knuth, TAOCP vol. 2, 4.3.1, algorithm D). q gets m - n + 1
// digits, r gets n digits.
void knuth_divide(const uint32_t* u, int m, const uint32_t* v, int n, uint32_t* q, uint32_t* r) noexcept {
    constexpr uint64_t b = uint64_t{1} << 32;
    uint32_t un[17 + 1] = {};
    uint32_t vn[8] = {};
    const int s = __builtin_clz(v[n - 1]);  // normalise: top bit of the divisor set
    for (int i = n - 1; i > 0; --i)
        vn[i] = (v[i] << s) | static_cast<uint32_t>((uint64_t{v[i - 1]} >> (32 - s)) & (s ? 0xffffffffu : 0));
    vn[0] = v[0] << s;
    un[m] = static_cast<uint32_t>((uint64_t{u[m - 1]} >> (32 - s)) & (s ? 0xffffffffu : 0));
    for (int i = m - 1; i > 0; --i)
        un[i] = (u[i] << s) | static_cast<uint32_t>((uint64_t{u[i - 1]} >> (32 - s)) & (s ? 0xffffffffu : 0));
    un[0] = u[0] << s;

    for (int j = m - n; j >= 0; --j) {
        const uint64_t num = (uint64_t{un[j + n]} << 32) | un[j + n - 1];
        uint64_t qhat = num / vn[n - 1];
        uint64_t rhat = num - qhat * vn[n - 1];
        while (qhat >= b || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
            --qhat;
            rhat += vn[n - 1];
            if (rhat >= b) break;
        }
        // Multiply and subtract.
        int64_t k = 0, t;
        for (int i = 0; i < n; ++i) {
            const uint64_t p = qhat * vn[i];
            t = static_cast<int64_t>(un[i + j]) - k - static_cast<int64_t>(p & 0xffffffffu);
            un[i + j] = static_cast<uint32_t>(t);
            k = static_cast<int64_t>(p >> 32) - (t >> 32);
        }
        t = static_cast<int64_t>(un[j + n]) - k;
        un[j + n] = static_cast<uint32_t>(t);
        q[j] = static_cast<uint32_t>(qhat);
        if (t < 0) {  // subtracted too much: add one divisor back
            --q[j];
            uint64_t c = 0;
            for (int i = 0; i < n; ++i) {
                const uint64_t sum = uint64_t{un[i + j]} + vn[i] + c;
                un[i + j] = static_cast<uint32_t>(sum);
                c = sum >> 32;
            }
            un[j + n] = static_cast<uint32_t>(un[j + n] + c);
        }
    }
    for (int i = 0; i < n - 1; ++i)
        r[i] = (un[i] >> s) | static_cast<uint32_t>((uint64_t{un[i + 1]} << (32 - s)) & (s ? 0xffffffffu : 0));
    r[n - 1] = un[n - 1] >> s;
}

}  // namespace

void divmod_wide(const uint64_t* u, int ulimbs, const uint256& mod, uint64_t* q, uint256& rem) noexcept {
    if (mod.fits64()) {
        const uint64_t d = mod.w[0];
        uint64_t r = 0;
        for (int i = ulimbs - 1; i >= 0; --i) {
            uint64_t qi;
            div128(r, u[i], d, qi, r);
            if (q != nullptr) q[i] = qi;
        }
        rem = uint256{r};
        return;
    }
    uint32_t ud[16] = {}, vd[8] = {};
    for (int i = 0; i < ulimbs; ++i) {
        ud[2 * i] = static_cast<uint32_t>(u[i]);
        ud[2 * i + 1] = static_cast<uint32_t>(u[i] >> 32);
    }
    for (int i = 0; i < 4; ++i) {
        vd[2 * i] = static_cast<uint32_t>(mod.w[i]);
        vd[2 * i + 1] = static_cast<uint32_t>(mod.w[i] >> 32);
    }
    int m = 2 * ulimbs;
    while (m > 0 && ud[m - 1] == 0) --m;
    int n = 8;
    while (vd[n - 1] == 0) --n;
    if (q != nullptr)
        for (int i = 0; i < ulimbs; ++i) q[i] = 0;
    if (m < n) {  // u < mod
        rem = uint256{};
        for (int i = 0; i < ulimbs && i < 4; ++i) rem.w[i] = u[i];
        return;
    }
    uint32_t qd[16] = {}, rd[8] = {};
    knuth_divide(ud, m, vd, n, qd, rd);
    if (q != nullptr)
        for (int i = 0; i < ulimbs; ++i) q[i] = uint64_t{qd[2 * i]} | (uint64_t{qd[2 * i + 1]} << 32);
    rem = uint256{};
    for (int i = 0; i < 4; ++i) rem.w[i] = uint64_t{rd[2 * i]} | (uint64_t{rd[2 * i + 1]} << 32);
}

}  // namespace zavevm
