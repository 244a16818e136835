/*
 * Turns messages into JSON-safe record texts and back. RSAEnCode builds an rsa_code record, either
 * plain or sealed through the envelope object, and RSADeCode reverses it, with isEcode "0" marking
 * the plain form. The binary parts of a sealed record pass through the Base64 class, so both
 * directions must agree on which field holds which part.
 */
#include "api/envelope_text.h"

#include <array>

#include "api/interface/json_record.h"
#include "api/interface/tx.h"
#include "common/magic_singleton.h"
#include "utils/text/base64.h"
#include "utils/accounts/envelop.h"

namespace {

// A character's position is its 6-bit value, so the order must not change: "A" is 0 and "/" is 63.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Byte value to its 6 bits, -1 for every byte outside the alphabet.
std::array<int, 256> DecodingTable() {
    std::array<int, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}

}  // namespace

Base64::Base64() : alphabet_(kAlphabet) {}

std::string Base64::Encode(const unsigned char* data, int len) const {
    // A negative length has to be caught before the cast to size_t, which would turn it into a
    // huge size.
    if (data == nullptr || len <= 0) return std::string();
    return Base64Encode(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
}

std::string Base64::Decode(const char* data, int len) const {
    static const std::array<int, 256> table = DecodingTable();
    std::string out;
    if (data == nullptr) return out;
    // count numbers the alphabet characters seen, and count % 4 is the place in the group; kept
    // carries the low bits that did not fill a byte yet.
    unsigned count = 0;
    unsigned kept = 0;
    for (int i = 0; i < len && data[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '=') {
            const bool nextIsPad = i + 1 < len && data[i + 1] == '=';
            // A single character holds 6 bits, less than a byte, so "Q=" fails, and whatever was
            // decoded before it is discarded too.
            if (count % 4 == 1 && !nextIsPad) return std::string();
            continue;
        }
        const int value = table[c];
        if (value < 0) continue;
        // Four characters give three bytes. For "TWFu" the values are 19, 22, 5 and 46: 19<<2 |
        // 22>>4 is 77 ("M"), 6<<4 | 5>>2 is 97 ("a"), 1<<6 | 46 is 110 ("n").
        switch (count % 4) {
            case 0:
                kept = static_cast<unsigned>(value);
                break;
            case 1:
                out.push_back(static_cast<char>((kept << 2) | (static_cast<unsigned>(value) >> 4)));
                kept = static_cast<unsigned>(value) & 0x0f;
                break;
            case 2:
                out.push_back(static_cast<char>((kept << 4) | (static_cast<unsigned>(value) >> 2)));
                kept = static_cast<unsigned>(value) & 0x03;
                break;
            default:
                out.push_back(static_cast<char>((kept << 6) | static_cast<unsigned>(value)));
                break;
        }
        // Skipped bytes do not get here, so a line break inside a group does no harm. Padding does
        // not reset the count either: characters after it continue the open group.
        ++count;
    }
    return out;
}

namespace {

std::string Encode64(const std::string& bytes) {
    return Base64().Encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

std::string Decode64(const std::string& text) {
    return Base64().Decode(text.data(), static_cast<int>(text.size()));
}

}  // namespace

bool RSAEnCode(const std::string& message, const envelop* env, const std::string& peerPub, std::string& out) {
    rsa_code record;
    if (peerPub.empty()) {
        record.isEcode = "0";
        record.strEncTxt = Encode64(message);
        out = record.paseToString();
        return true;
    }
    // The envelope object is needed only for sealing; the plain form above works with a null env.
    if (env == nullptr) return false;
    // The sender's own public key travels in the record, because RSADeCode compares it with the
    // key it expects.
    record.strpub = Encode64(env->getPubstr());
    std::string cipher, wrappedKey, sign;
    const int code = env->EncapsulatEnvelope(message, peerPub, cipher, wrappedKey, sign);
    if (code != 0) {
        json_record::Report("EncapsulatEnvelope error" + std::to_string(code));
        return false;
    }
    record.sign_message = Encode64(sign);
    // The field names mislead: cipher_text holds the wrapped key and strEncTxt the encrypted
    // message. RSADeCode reads them the same way, so a change here must be made there too.
    record.cipher_text = Encode64(wrappedKey);
    record.strEncTxt = Encode64(cipher);
    out = record.paseToString();
    return true;
}

bool RSADeCode(const std::string& text, const envelop* env, const std::string& senderPub, std::string& out) {
    rsa_code record;
    if (!record.paseFromJson(text)) return false;
    if (record.isEcode == "0") {
        // Neither env nor senderPub is used for a plain record, and the caller still has to decode
        // the Base64.
        out = record.strEncTxt;
        return true;
    }
    // Only the expected sender's own record opens: a record that names
    // another key is refused before any key is used. Every way of failing
    // ends here, with one report, whatever step failed.
    out.clear();
    const std::string recordPub = Decode64(record.strpub);
    // The order matters: env is tested before it is used, and an empty senderPub is refused before
    // the comparison, where it would equal a record without a key.
    const bool opened = env != nullptr && !senderPub.empty() && recordPub == senderPub &&
                        env->OpenEnvelope(Decode64(record.cipher_text), Decode64(record.sign_message),
                                          Decode64(record.strEncTxt), recordPub, out) == 0;
    if (!opened) {
        // Cleared again because OpenEnvelope is given out itself and could have written to it
        // before failing.
        out.clear();
        json_record::Report("OpenEnvelope error:" + std::to_string(envelop::kEnvelopeNotOpened));
        return false;
    }
    return true;
}

bool tool_DeCode(const std::string& text, std::string& out, std::string& senderPub) {
    // senderPub is an input despite the non-const reference: the caller fills it in beforehand,
    // and it is not changed here.
    return RSADeCode(text, MagicSingleton<envelop>::GetInstance().get(), senderPub, out);
}
