/*
 * Converts bytes to Base64 text and back through OpenSSL's EVP block functions. Decoding first
 * runs its own strict check of length, alphabet and padding, because the OpenSSL block decoder
 * tolerates surrounding whitespace. Both directions size a buffer up front, let OpenSSL fill it
 * and cut it to the real length.
 */
#include "utils/text/base64.h"

#include <openssl/evp.h>

#include "include/logging.h"

namespace {

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Length a multiple of 4, alphabet characters only, and at most two "="
// at the very end.
bool IsValidBase64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // An "=" in front of the counted padding fails here, so "A===" is refused.
    for (size_t i = 0; i + padding < text.size(); ++i)
        if (!IsBase64Char(text[i])) return false;
    return true;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
    // One input byte needs 4 * 1 + 1 = 5 characters, the last for the terminating zero that
    // EVP_EncodeBlock writes.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(data.data()),
                                        static_cast<int>(data.size()));
    out.resize(written < 0 ? 0 : static_cast<size_t>(written));
    return out;
}

std::string Base64Decode(std::string_view text) {
    if (!IsValidBase64(text)) {
        ERRORLOG("Base64Decode error");
        return {};
    }
    // Empty text passes the check, but text.back() below needs a character.
    if (text.empty()) return {};
    std::string out(text.size() / 4 * 3, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) {
        ERRORLOG("Base64Decode error");
        return {};
    }
    // The block decoder counts padding as zero bytes; drop one per "=".
    size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    // "TQ==" gives written = 3 and padding = 2, which leaves the single byte "M".
    out.resize(static_cast<size_t>(written) - padding);
    return out;
}
