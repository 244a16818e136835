/*
 * Turns bytes into lower-case hex and back. encode_hex and decode_hex work on buffers the caller
 * supplies; the std::string functions size those buffers, call them, and then drop the terminator
 * or keep just the decoded count. A separate check recognises hash text without decoding it.
 */
#include "utils/text/hex_code.h"

#include <cstdio>
#include <vector>

namespace {
// Gives -1 for the terminating zero too, which is how decode_hex refuses an odd number of digits.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
constexpr char kDigits[] = "0123456789abcdef";
}  // namespace

extern "C" void encode_hex(char* out, const void* data, size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; ++i) {
        // Byte 0xa7 gives index 10, "a", and then index 7, "7".
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 0x0f];
    }
    out[2 * length] = '\0';
}

extern "C" bool decode_hex(void* out, size_t out_size, const char* text, size_t* count) {
    if (out == nullptr || text == nullptr) return false;
    if (text[0] == '0' && text[1] == 'x') text += 2;
    size_t len = 0;
    while (text[len] != '\0') ++len;
    // Tested before the first write and after the prefix is skipped: 64 digits need an out_size of
    // at least 32.
    if (2 * out_size < len) return false;
    auto* o = static_cast<unsigned char*>(out);
    size_t written = 0;
    for (size_t i = 0; text[i] != '\0'; i += 2) {
        int hi = HexValue(text[i]);
        int lo = HexValue(text[i + 1]);  // the terminator when the length is odd
        // Bytes decoded before the bad digit stay in out, and count is left untouched.
        if (hi < 0 || lo < 0) return false;
        o[written++] = static_cast<unsigned char>(hi * 16 + lo);
    }
    if (count) *count = written;
    return true;
}

extern "C" void hex_print(const unsigned char* data, unsigned int length) {
    std::string text(2 * static_cast<size_t>(length) + 1, '\0');
    encode_hex(text.data(), data, length);
    text.resize(2 * static_cast<size_t>(length));
    std::printf("%s\n", text.c_str());
}

void AppendHex(std::string& out, const void* data, size_t length) {
    const size_t start = out.size();
    // The extra character makes room for the terminator, so encode_hex stays inside the string.
    out.resize(start + 2 * length + 1);
    encode_hex(out.data() + start, data, length);
    out.pop_back();  // the terminator encode_hex writes
}

std::string Str2Hex(const std::string& bytes) {
    std::string out;
    AppendHex(out, bytes.data(), bytes.size());
    return out;
}

std::string Hex2Str(const std::string& hex) {
    if (hex.empty()) return {};
    // Half the length plus two is never too small, so decode_hex can fail here only on a bad
    // digit.
    std::vector<unsigned char> buf(hex.size() / 2 + 2, 0);
    size_t count = 0;
    if (!decode_hex(buf.data(), buf.size(), hex.c_str(), &count)) return {};
    return std::string(reinterpret_cast<const char*>(buf.data()), count);
}

bool IsHashText(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        // A "0x" prefix is refused as well, since "x" is not a digit.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}
