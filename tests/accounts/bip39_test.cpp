// BIP-39 mnemonics of raw key bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utils/accounts/bip39.h"
#include "utils/text/hex_code.h"

namespace {

// Converts raw bytes to BIP-39 words and back, first with published vectors and then with input
// that has to be refused. FromData wraps mnemonic_from_data and gives an empty string when that
// returns 0, while mnemonic_check takes the words apart again, verifies their checksum and returns
// the bytes and their length. Repeat leaves a space after the last word, so the closing checksum
// word can be appended directly.
std::string Repeat(const std::string& word, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += word + " ";
    return out;
}

std::string FromData(const std::string& bytes, int* words = nullptr) {
    char out[1024];
    const int n = mnemonic_from_data(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
                                     out, sizeof out);
    if (words) *words = n;
    // The buffer is not initialised, so it is read only when words were written to it.
    return n ? std::string(out) : std::string();
}

TEST(Bip39Test, PublishedVectors) {
    struct Case {
        std::string entropyHex;
        std::string mnemonic;
    };
    // The lengths count hex digits: 32 digits are 16 bytes and 12 words, 48 are 24 bytes and 18
    // words, 64 are 32 bytes and 24 words.
    const Case cases[] = {
        {std::string(32, '0'), Repeat("abandon", 11) + "about"},
        {std::string(32, 'f'), Repeat("zoo", 11) + "wrong"},
        {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f", "legal winner thank year wave sausage worth useful legal winner thank yellow"},
        {"80808080808080808080808080808080",
         "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"},
        {"9e885d952ad362caeb4efe34a8e91bd2", "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic"},
        {std::string(48, '0'), Repeat("abandon", 17) + "agent"},
        {std::string(48, 'f'), Repeat("zoo", 17) + "when"},
        {std::string(64, '0'), Repeat("abandon", 23) + "art"},
        {std::string(64, 'f'), Repeat("zoo", 23) + "vote"},
    };
    for (const auto& c : cases) {
        const std::string entropy = Hex2Str(c.entropyHex);
        int words = 0;
        EXPECT_EQ(FromData(entropy, &words), c.mnemonic);
        // A word carries 11 bits: 16 bytes are 128 bits, with 4 checksum bits 132, which is 12
        // words, or 16 * 3 / 4.
        EXPECT_EQ(words, static_cast<int>(entropy.size() * 3 / 4));

        uint8_t back[32] = {};
        int len = 0;
        EXPECT_EQ(mnemonic_check(c.mnemonic.c_str(), back, &len), 1) << c.mnemonic;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), static_cast<size_t>(len)), entropy);
    }
}

TEST(Bip39Test, WordListIsTheStandardOne) {
    EXPECT_STREQ(bip39_wordlist[0], "abandon");
    EXPECT_STREQ(bip39_wordlist[2047], "zoo");
    // A null entry ends the list after its 2048 words, the number that 11 bits can index.
    EXPECT_EQ(bip39_wordlist[2048], nullptr);
}

TEST(Bip39Test, FifteenAndTwentyOneWordsAreMadeButRefused) {
    for (int bytes : {20, 28}) {
        int words = 0;
        const std::string m = FromData(std::string(static_cast<size_t>(bytes), '\x11'), &words);
        EXPECT_EQ(words, bytes * 3 / 4);
        uint8_t out[32];
        int len = 0;
        // 20 and 28 bytes give 15 and 21 words. The encoder makes them, but the check accepts only
        // 12, 18 or 24 words in these tests.
        EXPECT_EQ(mnemonic_check(m.c_str(), out, &len), 0);
    }
}

TEST(Bip39Test, BadCountsAndSmallBuffersGiveZero) {
    for (int bytes : {0, 15, 33, 12}) {
        char out[8] = "keepme";
        // 40 bytes, so that even the largest count, 33, stays inside the data.
        const std::string data(40, '\x01');
        EXPECT_EQ(mnemonic_from_data(reinterpret_cast<const uint8_t*>(data.data()), bytes, out, sizeof out), 0);
        // A refused call leaves the output buffer as it was.
        EXPECT_STREQ(out, "keepme");
    }
    const std::string entropy(32, '\0');
    const std::string full = FromData(entropy);
    char small[64];
    // The text has 23 * 8 + 3 = 187 characters and needs 188 bytes with its NUL, so 64 are too
    // few.
    EXPECT_EQ(mnemonic_from_data(reinterpret_cast<const uint8_t*>(entropy.data()), 32, small, sizeof small), 0);
    // Exactly room for the text and its NUL is enough.
    std::string exact(full.size() + 1, 'x');
    EXPECT_EQ(mnemonic_from_data(reinterpret_cast<const uint8_t*>(entropy.data()), 32, exact.data(),
                                 static_cast<int>(exact.size())),
              24);
}

TEST(Bip39Test, MalformedMnemonicsAreRefused) {
    const std::string valid = Repeat("abandon", 23) + "art";
    std::string upper = valid;
    upper[0] = 'A';
    std::string doubled = valid;
    // Position 7 is just behind the first "abandon", which makes two spaces in a row.
    doubled.insert(7, " ");
    // The words are valid in some cases and only the spacing, the count or the checksum is wrong.
    // "artistically" begins with the valid word "art", so a comparison of prefixes would let it
    // through.
    const std::string cases[] = {
        upper,
        doubled,
        valid + " ",
        " " + valid,
        Repeat("abandon", 23) + "zoo",  // checksum bits changed
        Repeat("abandon", 23) + "artistically",
        Repeat("abandon", 23) + "notaword",
        Repeat("abandon", 14) + "abandon",  // 15 words
        "",
    };
    for (const auto& m : cases) {
        uint8_t out[32];
        int len = 0;
        EXPECT_EQ(mnemonic_check(m.c_str(), out, &len), 0) << '"' << m << '"';
    }
    uint8_t out[32];
    int len = 0;
    // A null pointer counts as a malformed mnemonic and is answered with 0.
    EXPECT_EQ(mnemonic_check(nullptr, out, &len), 0);
}

}  // namespace
