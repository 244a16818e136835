/*
 * Turns bytes into base-58 text and back, and builds and checks addresses on top of that. An
 * address is made by hashing the key bytes to 20 bytes, putting the version byte in front,
 * appending the first 4 bytes of a bu_Hash over those 21 and encoding the resulting 25 bytes. The
 * check decodes the text and recomputes the 4 bytes. Both the making and the checking remember
 * recent answers per thread, and a newly made address is also entered as a passed check.
 */
#include "utils/accounts/base58.h"

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/accounts/hash.h"

namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Alphabet index of a character, -1 when it is not in the alphabet.
int DigitOf(char c) {
    // Built once, on the first call. The casts to unsigned char matter: where char is signed, a
    // byte of 0x80 or more would otherwise give a negative index.
    static const auto table = [] {
        std::array<int8_t, 256> t{};
        t.fill(-1);
        for (int i = 0; i < 58; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
        return t;
    }();
    return table[static_cast<unsigned char>(c)];
}

// Recent answers of one thread. A block names the same keys and addresses
// many times over (its packager in every transaction, an owner's key in
// its input and in its signature, the owner's address among its outputs),
// and every answer costs hashes and a base-58 conversion. Short keys only;
// the set is emptied when full.
template <typename Value>
class RecentAnswers {
public:
    static constexpr size_t kLongestKey = 80;

    // The pointer lasts only until a later Keep empties the set, so callers copy the value at
    // once.
    const Value* Find(std::string_view key) const {
        const auto it = answers_.find(key);
        return it == answers_.end() ? nullptr : &it->second;
    }
    void Keep(std::string_view key, const Value& value) {
        if (key.size() > kLongestKey) return;
        if (answers_.size() >= kKept) answers_.clear();
        answers_.emplace(std::string(key), value);
    }

private:
    static constexpr size_t kKept = 256;
    struct Hash {
        using is_transparent = void;
        // Together with std::equal_to<> this lets Find look up a string_view without building a
        // std::string.
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    std::unordered_map<std::string, Value, Hash, std::equal_to<>> answers_;
};

// Address texts by version byte and key.
RecentAnswers<std::string>& RecentAddresses() {
    // One set per thread, so no lock is needed.
    thread_local RecentAnswers<std::string> answers;
    return answers;
}

// Whether a 33- or 34-character text decodes with a matching checksum.
RecentAnswers<bool>& RecentChecks() {
    thread_local RecentAnswers<bool> answers;
    return answers;
}

}  // namespace

extern "C" int base58_encode(const unsigned char* in, size_t in_len, char* out, size_t* size) {
    size_t zeros = 0;
    while (zeros < in_len && in[zeros] == 0) ++zeros;

    // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
    std::vector<uint8_t> digits;
    digits.reserve((in_len - zeros) * 137 / 100 + 1);
    // Each byte multiplies the number so far by 256 and adds itself. For 01 00: the first byte
    // gives digits {1}; the second turns 1 into 256 = 4 * 58 + 24, so {24, 4}, written in reverse
    // as "5R".
    for (size_t i = zeros; i < in_len; ++i) {
        unsigned carry = in[i];
        for (auto& d : digits) {
            carry += static_cast<unsigned>(d) << 8;
            d = static_cast<uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry > 0) {
            digits.push_back(static_cast<uint8_t>(carry % 58));
            carry /= 58;
        }
    }

    const size_t needed = zeros + digits.size();
    if (needed > *size) {
        *size = 0;
        return -1;
    }
    // Leading zero bytes do not change the number, so each is written as one '1' (digit 0); the
    // decoder turns them back into zero bytes.
    std::memset(out, '1', zeros);
    for (size_t i = 0; i < digits.size(); ++i) out[zeros + i] = kAlphabet[digits[digits.size() - 1 - i]];
    *size = needed;
    return 0;
}

extern "C" int base58_decode(const char* in, size_t in_len, unsigned char* out, size_t* size) {
    if (in_len == 0) {
        *size = 0;
        return 0;
    }
    size_t zeros = 0;
    while (zeros < in_len && in[zeros] == '1') ++zeros;

    // Base-256 bytes of the number, least significant first.
    std::vector<uint8_t> bytes;
    bytes.reserve((in_len - zeros) * 733 / 1000 + 1);
    for (size_t i = zeros; i < in_len; ++i) {
        const int digit = DigitOf(in[i]);
        if (digit < 0) {
            *size = 0;
            return -1;
        }
        // The reverse of the encoder: multiply by 58, add the digit. "5R" gives {4}, then 4 * 58 +
        // 24 = 256, so {0, 1}, written out as 01 00.
        unsigned carry = static_cast<unsigned>(digit);
        for (auto& b : bytes) {
            carry += static_cast<unsigned>(b) * 58;
            b = static_cast<uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry > 0) {
            bytes.push_back(static_cast<uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }

    const size_t needed = zeros + bytes.size();
    if (needed > *size) {
        *size = 0;
        return -1;
    }
    std::memset(out, 0, zeros);
    for (size_t i = 0; i < bytes.size(); ++i) out[zeros + i] = bytes[bytes.size() - 1 - i];
    *size = needed;
    return 0;
}

extern "C" bool b58check_enc(char* out, size_t* size, uint8_t version, const void* payload, size_t length) {
    std::vector<unsigned char> raw(1 + length + 4);
    raw[0] = version;
    if (length > 0) std::memcpy(raw.data() + 1, payload, length);
    unsigned char check[32];
    // The checksum covers the version byte too, so the same payload under another version gets
    // another checksum.
    bu_Hash(check, raw.data(), 1 + length);
    std::memcpy(raw.data() + 1 + length, check, 4);

    // Upper bound of the text: 1.37 characters per byte, plus the NUL.
    const size_t bound = raw.size() * 137 / 100 + 2;
    std::vector<char> text(bound);
    size_t text_len = text.size();
    if (base58_encode(raw.data(), raw.size(), text.data(), &text_len) != 0) return false;
    if (text_len + 1 > *size) {
        *size = text_len + 1;
        return false;
    }
    std::memcpy(out, text.data(), text_len);
    out[text_len] = '\0';
    *size = text_len + 1;
    return true;
}

extern "C" bool GetBase58Addr(char* out, size_t* size, uint8_t version, const void* data, size_t length) {
    unsigned char h[20];
    bu_Hash160(h, data, length);
    return b58check_enc(out, size, version, h, sizeof h);
}

std::string GetBase58Addr(std::string_view pub, Base58Ver ver) {
    // Strictly less, because the version byte makes the key one longer: 79 bytes of pub give a key
    // of 80, the longest that is kept.
    const bool remembered = pub.size() < RecentAnswers<std::string>::kLongestKey;
    std::string key;
    if (remembered) {
        key.reserve(1 + pub.size());
        // The version is part of the key, since the same pub has a different address under each
        // version.
        key.push_back(static_cast<char>(ver));
        key.append(pub);
        if (const std::string* addr = RecentAddresses().Find(key)) return *addr;
    }
    char buf[2048] = {};
    size_t size = sizeof buf;
    if (!GetBase58Addr(buf, &size, static_cast<uint8_t>(ver), pub.data(), pub.size())) return {};
    std::string addr(buf);
    if (remembered) {
        RecentAddresses().Keep(key, addr);
        // An address made here is well formed.
        RecentChecks().Keep(addr, true);
    }
    return addr;
}

bool CheckBase58Addr(std::string_view text, Base58Ver ver) {
    if (text.size() != 33 && text.size() != 34) return false;
    const char first = text[0];
    if (first != '1' && first != '3') return false;
    if (ver == kBase58Ver_Normal && first != '1') return false;
    if (ver == kBase58Ver_MultiSign && first != '3') return false;

    // The answer kept depends on the text alone, so the tests that depend on ver must come before
    // this lookup.
    if (const bool* known = RecentChecks().Find(text)) return *known;
    unsigned char decoded[1024] = {};
    size_t n = sizeof decoded;
    // At least 4 bytes are required, or n - 4 below would wrap around to a huge length.
    bool ok = base58_decode(text.data(), text.size(), decoded, &n) == 0 && n >= 4;
    if (ok) {
        unsigned char check[32];
        bu_Hash(check, decoded, n - 4);
        ok = std::memcmp(check, decoded + n - 4, 4) == 0;
    }
    RecentChecks().Keep(text, ok);
    return ok;
}
