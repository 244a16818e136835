#include "mpt/common_data.h"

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

    auto fail = [&]() -> bytes {
        if (throws == WhenError::ThrowBadHex) DEV_THROW(BadHexCharacter());
        return bytes();
    };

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

}  // namespace dev
