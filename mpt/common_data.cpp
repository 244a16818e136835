/*
 * Implements the non-template part of the byte library: hex parsing, nibble splitting, text
 * escaping, UUID text, amount formatting and small process helpers. Both hex readers share one
 * digit decoder and accept the same optional lower-case "0x", and the UUID functions go through
 * the hex code in both directions. Bad input surfaces differently: fromHex returns empty or throws
 * as its caller asks, fromUUID turns every exception into the zero value, and checkInvariants
 * throws.
 */
#include "mpt/common_data.h"

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <sstream>

namespace dev {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bytes fromHex(std::string const& s, WhenError throws) {
    size_t pos = (s.size() >= 2 && s[0] == '0' && s[1] == 'x') ? 2 : 0;
    bytes ret;
    ret.reserve((s.size() - pos + 1) / 2);

    // A failure drops the bytes decoded so far. With ReturnEmpty the caller therefore cannot tell
    // a bad digit from empty text.
    auto fail = [&]() -> bytes {
        if (throws == WhenError::ThrowBadHex) DEV_THROW(BadHexCharacter());
        return bytes();
    };

    // The prefix has two characters, so the full length has the same parity as the digits. "abc"
    // gives 0x0a, 0xbc; taking the odd digit first also keeps s[pos + 1] in range below.
    if (s.size() % 2) {
        int h = hexValue(s[pos++]);
        if (h == -1) return fail();
        ret.push_back(static_cast<byte>(h));
    }
    for (; pos < s.size(); pos += 2) {
        int h = hexValue(s[pos]);
        int l = hexValue(s[pos + 1]);
        if (h == -1 || l == -1) return fail();
        ret.push_back(static_cast<byte>(h * 16 + l));
    }
    return ret;
}

bool isHex(std::string const& s) noexcept {
    // Empty text and a bare "0x" have no digit to reject and count as hex.
    size_t pos = (s.size() >= 2 && s[0] == '0' && s[1] == 'x') ? 2 : 0;
    for (; pos < s.size(); ++pos)
        if (hexValue(s[pos]) == -1) return false;
    return true;
}

bytes asNibbles(bytesConstRef b) {
    bytes ret;
    ret.reserve(b.size() * 2);
    for (auto i : b) {
        ret.push_back(i / 16);
        ret.push_back(i % 16);
    }
    return ret;
}

std::string escaped(std::string const& s, bool all) {
    static char const* const digits = "0123456789abcdef";
    std::string ret;
    ret.reserve(s.size() + 2);
    ret.push_back('"');
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (!all) {
            switch (c) {
                // Each continue moves on to the next character of the outer loop, past the \x form
                // below.
                case '"': ret += "\\\""; continue;
                case '\\': ret += "\\\\"; continue;
                case '\r': ret += "\\r"; continue;
                case '\n': ret += "\\n"; continue;
                case '\t': ret += "\\t"; continue;
                case '\v': ret += "\\v"; continue;
                default:
                    if (c >= 0x20 && c < 0x80) {
                        ret.push_back(ch);
                        continue;
                    }
            }
        }
        ret += "\\x";
        ret.push_back(digits[c >> 4]);
        ret.push_back(digits[c & 0x0f]);
    }
    ret.push_back('"');
    return ret;
}

bytes const NullBytes;
std::string const EmptyString;
std::random_device s_fixedHashEngine;

std::string toUUID(h128 const& uuid) {
    std::string ret = toHex(uuid.ref());
    // Inserting from the back keeps the smaller offsets valid: 32 digits become 8-4-4-4-12.
    for (size_t i : {20, 16, 12, 8}) ret.insert(ret.begin() + static_cast<std::ptrdiff_t>(i), '-');
    return ret;
}

h128 fromUUID(std::string const& uuid) {
    try {
        std::string digits;
        // Dashes are dropped wherever they stand. A wrong byte count does not throw:
        // FailIfDifferent leaves the zero value.
        for (char c : uuid)
            if (c != '-') digits += c;
        return h128(digits, h128::FromHex, h128::FailIfDifferent);
    } catch (...) {
        return h128();
    }
}

int64_t utcTime() { return static_cast<int64_t>(std::time(nullptr)); }

std::string inUnits(bigint const& amount, std::vector<std::string> const& units) {
    std::ostringstream out;
    uint256 b;
    if (amount < 0) {
        out << "-";
        b = static_cast<uint256>(-amount);
    } else {
        b = static_cast<uint256>(amount);
    }
    if (units.empty()) {
        out << b;
        return out.str();
    }
    uint256 largest = 1;  // the size of the last unit in the first one
    for (size_t i = 1; i < units.size(); ++i) largest *= 1000;
    if (b > largest * 1000) {
        out << (b / largest) << " " << units.back();
        return out.str();
    }
    uint256 unit = largest;
    // With three units, 1234567 stops at 1000000: 1234567 / 1000 is 1234, then 1.234, printed with
    // three significant digits as 1.23.
    for (size_t i = units.size() - 1; i > 0; --i, unit /= 1000) {
        if (b >= unit) {
            // Thousandths of the unit, so the quotient fits a double exactly.
            out << std::setprecision(3) << (static_cast<double>(b / (unit / 1000)) / 1000.0) << " " << units[i];
            return out.str();
        }
    }
    out << b << " " << units.front();
    return out.str();
}

void setDefaultOrCLocale() {
    if (!std::setlocale(LC_ALL, "")) setenv("LC_ALL", "C", 1);
}

bool isTrue(std::string const& s) { return s == "on" || s == "yes" || s == "true" || s == "1"; }
bool isFalse(std::string const& s) { return s == "off" || s == "no" || s == "false" || s == "0"; }

void InvariantChecker::checkInvariants(HasInvariants const* that, char const* fn, char const* file, int line,
                                       bool pre) {
    (void)pre;
    // The caller's file, line and function go into the exception, so it names the checked place
    // and not this helper.
    if (!that->invariants())
        ::boost::throw_exception(FailedInvariant(), ::boost::source_location(file, static_cast<unsigned>(line), fn));
}

TimerHelper::~TimerHelper() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_t).count();
    (void)ms;  // measured, not reported
}

}  // namespace dev
