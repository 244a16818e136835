// Byte containers, byte views, hex and big-endian conversions and the
// exception base of the contract byte library (namespace dev). Nothing here
// logs or keeps state; failures leave as exceptions derived from
// dev::Exception.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <iterator>
#include <memory>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/multiprecision/cpp_int.hpp>
#include <boost/throw_exception.hpp>

#include "utils/text/hex_code.h"

namespace dev {

using byte = uint8_t;
using bytes = std::vector<byte>;

using bigint = boost::multiprecision::number<boost::multiprecision::cpp_int_backend<>>;
using uint256 = boost::multiprecision::number<boost::multiprecision::cpp_int_backend<
    256, 256, boost::multiprecision::unsigned_magnitude, boost::multiprecision::unchecked, void>>;

// A non-owning view of count elements; the viewed memory must outlive it.
template <class T>
class vector_ref {
public:
    using value_type = T;
    using mutable_value_type = std::remove_const_t<T>;

    vector_ref() = default;
    vector_ref(T* data, size_t count) : m_data(data), m_count(count) {}
    vector_ref(std::vector<mutable_value_type> const& v)
        requires std::is_const_v<T>
        : m_data(v.data()), m_count(v.size()) {}
    vector_ref(std::vector<mutable_value_type>& v) : m_data(v.data()), m_count(v.size()) {}
    vector_ref(std::string const& s)
        requires(std::is_const_v<T> && sizeof(T) == 1)
        : m_data(reinterpret_cast<T*>(s.data())), m_count(s.size()) {}

    T* data() const { return m_data; }
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    T* begin() const { return m_data; }
    T* end() const { return m_data + m_count; }

    std::string toString() const {
        return m_count ? std::string(reinterpret_cast<char const*>(m_data), m_count * sizeof(T))
                       : std::string();
    }

    T& operator[](size_t i) const {
        assert(m_data);
        assert(i < m_count);
        return m_data[i];
    }

    // count elements from begin, or the empty view when they do not fit.
    vector_ref cropped(size_t begin, size_t count) const {
        if (m_data && begin <= m_count && count <= m_count && begin + count <= m_count)
            return vector_ref(m_data + begin, count);
        return {};
    }
    vector_ref cropped(size_t begin) const {
        if (m_data && begin <= m_count) return vector_ref(m_data + begin, m_count - begin);
        return {};
    }

    // The view of the same count directly behind this one.
    vector_ref next() const {
        if (!m_data) return *this;
        return vector_ref(m_data + m_count, m_count);
    }
    void retarget(T* data, size_t count) {
        m_data = data;
        m_count = count;
    }
    void reset() { retarget(nullptr, 0); }

    bool operator==(vector_ref const& o) const { return m_data == o.m_data && m_count == o.m_count; }

private:
    T* m_data = nullptr;
    size_t m_count = 0;
};

using bytesRef = vector_ref<byte>;
using bytesConstRef = vector_ref<byte const>;

// Exceptions. Every exception of the library is thrown with its throw
// location, so handlers may catch it by its own type, dev::Exception,
// boost::exception or std::exception.
struct Exception : virtual std::exception, virtual boost::exception {
    const char* what() const noexcept override { return boost::diagnostic_information_what(*this, true); }
};
struct BadHexCharacter : virtual Exception {};
struct FailedInvariant : virtual Exception {};

using errinfo_comment = boost::error_info<struct tag_comment, std::string>;
using errinfo_required = boost::error_info<struct tag_required, bigint>;
using errinfo_got = boost::error_info<struct tag_got, bigint>;

#define DEV_THROW(x) BOOST_THROW_EXCEPTION(x)

enum class WhenError {
    ReturnEmpty = 0,
    ThrowBadHex = 1,
};

// Hex text (optional "0x") to bytes. An odd leading digit stands alone.
bytes fromHex(std::string const& s, WhenError throws = WhenError::ReturnEmpty);

template <class It>
std::string toHex(It first, It last, std::string const& prefix) {
    static_assert(std::contiguous_iterator<It>, "hex of a contiguous byte range");
    std::string out = prefix;
    const auto n = static_cast<size_t>(std::distance(first, last));
    if (n) AppendHex(out, std::to_address(first), n);
    return out;
}
// Lower-case hex text without prefix.
inline std::string toHex(bytes const& b) { return toHex(b.begin(), b.end(), std::string()); }
inline std::string toHex(bytesConstRef b) { return toHex(b.begin(), b.end(), std::string()); }

// True when every character after an optional "0x" is a hex digit.
bool isHex(std::string const& s) noexcept;

// Number of bytes of v without leading zero bytes; 0 for 0.
template <class T>
unsigned bytesRequired(T v) {
    unsigned i = 0;
    for (; v != 0; ++i, v >>= 8) {
    }
    return i;
}

// Writes v big-endian into all bytes of out: a wider value loses its high
// bytes, a narrower one is padded with zero bytes at the front.
template <class T, class Out>
void toBigEndian(T v, Out& out) {
    for (auto i = out.size(); i != 0; v >>= 8, --i) {
        T low = v & 0xff;
        out[i - 1] = static_cast<typename Out::value_type>(static_cast<uint8_t>(low));
    }
}

// The bytes read as a big-endian unsigned number (modulo the width of T).
template <class T, class In>
T fromBigEndian(In const& bytes) {
    T ret = 0;
    for (auto b : bytes) ret = static_cast<T>((ret << 8) | static_cast<uint8_t>(b));
    return ret;
}

inline bytes toCompactBigEndian(uint256 v, unsigned minimum = 0) {
    bytes out(std::max(bytesRequired(v), minimum));
    toBigEndian(v, out);
    return out;
}
inline std::string toCompactHex(uint256 v, unsigned minimum = 0) { return toHex(toCompactBigEndian(v, minimum)); }

inline uint64_t toUint64(uint256 const& v) { return static_cast<uint64_t>(v & 0xffffffffffffffffULL); }

// Each byte split into its high nibble followed by its low nibble.
bytes asNibbles(bytesConstRef b);
inline bytes asBytes(std::string const& s) { return bytes(s.begin(), s.end()); }

// The text between double quotes with escapes (all: every byte as \xNN).
std::string escaped(std::string const& s, bool all = true);

extern bytes const NullBytes;
extern std::string const EmptyString;
extern std::random_device s_fixedHashEngine;

// A fixed array of N bytes, all zero by default.
template <unsigned N>
class FixedHash {
public:
    enum ConstructFromHashType { AlignLeft, AlignRight, FailIfDifferent };
    enum ConstructFromStringType { FromHex, FromBinary };

    FixedHash() { m_data.fill(0); }
    // Exactly N bytes are copied; any other length leaves zeros, then copies
    // what fits to the front (AlignLeft) or the back (AlignRight).
    explicit FixedHash(bytes const& b, ConstructFromHashType t = FailIfDifferent) {
        m_data.fill(0);
        if (b.size() == N) {
            std::copy(b.begin(), b.end(), m_data.begin());
        } else if (t != FailIfDifferent) {
            size_t c = std::min<size_t>(b.size(), N);
            if (t == AlignLeft)
                std::copy(b.begin(), b.begin() + c, m_data.begin());
            else
                std::copy(b.end() - c, b.end(), m_data.end() - c);
        }
    }
    // Hex text (throws BadHexCharacter on a bad digit) or raw characters.
    explicit FixedHash(std::string const& s, ConstructFromStringType st = FromHex,
                       ConstructFromHashType t = FailIfDifferent)
        : FixedHash(st == FromHex ? fromHex(s, WhenError::ThrowBadHex) : asBytes(s), t) {}

    vector_ref<byte const> ref() const { return vector_ref<byte const>(m_data.data(), N); }
    bool operator==(FixedHash const& o) const { return m_data == o.m_data; }

private:
    std::array<byte, N> m_data;
};
using h128 = FixedHash<16>;

// 8-4-4-4-12 text of 16 bytes, and back; a text that is not 16 hex bytes
// gives the all-zero value.
std::string toUUID(h128 const& uuid);
h128 fromUUID(std::string const& uuid);

// Seconds since 1970-01-01 UTC.
int64_t utcTime();

// amount in the largest of units (stepping by 1000) it reaches, e.g.
// "1.5 kilo"; the plain amount in the first unit below that.
std::string inUnits(bigint const& amount, std::vector<std::string> const& units);

// The process locale from the environment, or LC_ALL=C when that fails.
void setDefaultOrCLocale();

// Exactly "on", "yes", "true", "1" / "off", "no", "false", "0".
bool isTrue(std::string const& s);
bool isFalse(std::string const& s);

class HasInvariants {
public:
    virtual ~HasInvariants() = default;
    virtual bool invariants() const = 0;
};

class InvariantChecker {
public:
    // Throws FailedInvariant when the object's invariant does not hold.
    static void checkInvariants(HasInvariants const* that, char const* fn, char const* file, int line, bool pre);
};

// Measures the life of a scope; reports nothing.
class TimerHelper {
public:
    explicit TimerHelper(std::string id, unsigned msReportWhenGreater = 0)
        : m_id(std::move(id)), m_t(std::chrono::steady_clock::now()), m_ms(msReportWhenGreater) {}
    ~TimerHelper();

private:
    std::string m_id;
    std::chrono::steady_clock::time_point m_t;
    unsigned m_ms;
};

}  // namespace dev
