// Hash texts, hash160, Base58/Base58Check addresses and Base64.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utils/accounts/base58.h"
#include "utils/text/base64.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"

namespace {

// RFC 8032 test 1 public key in its DER SubjectPublicKeyInfo form.
const std::string kRfcPubDer =
    Hex2Str("302a300506032b6570032100d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
// The same public key gives both addresses; version 0 starts with 1 and version 5 starts with 3.
const std::string kRfcAddr0 = "1FpYCPpkvQuezTD47JbY6LVg3kvQJuQnFi";
const std::string kRfcAddr5 = "3GWZ7wKCUKE35cuVEQG8WxrcCHD7p8fGaE";

TEST(HashTest, Sha256TextsOfKnownInputs) {
    EXPECT_EQ(getsha256hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(getsha256hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Every byte counts, zero bytes included.
    const std::string with_nul("a\0b", 3);
    // If the input were treated as a C string, it would end after "a" and both hashes would be
    // equal.
    EXPECT_NE(getsha256hash(with_nul), getsha256hash("a"));
    EXPECT_EQ(getsha256hash(with_nul), getsha256hash(std::string("a\0b", 3)));
}

TEST(HashTest, DoubleShaAndHash160) {
    unsigned char out[32];
    // The expected text is SHA-256 applied twice, so it differs from the single hash of "abc"
    // tested above.
    bu_Hash(out, "abc", 3);
    EXPECT_EQ(Str2Hex(std::string(reinterpret_cast<char*>(out), 32)),
              "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358");
    uint32_t word = 0;
    bu_Hash4(&word, "abc", 3);
    // bu_Hash4 gives the first four bytes of the same double hash; memcmp compares them in memory
    // order, whatever the byte order of the machine.
    EXPECT_EQ(std::memcmp(&word, out, 4), 0);

    EXPECT_EQ(GetMd160(kRfcPubDer), "a28f5a477f610de5da1ebf37263d918bb3e16f4e");
    unsigned char h[20];
    bu_Hash160(h, kRfcPubDer.data(), kRfcPubDer.size());
    // GetMd160 returns hex text and bu_Hash160 raw bytes, and both must describe the same 20-byte
    // hash.
    EXPECT_EQ(Str2Hex(std::string(reinterpret_cast<char*>(h), 20)), GetMd160(kRfcPubDer));
}

TEST(Base58Test, AddressesOfRfcKey) {
    EXPECT_EQ(GetBase58Addr(kRfcPubDer, kBase58Ver_Normal), kRfcAddr0);
    EXPECT_EQ(GetBase58Addr(kRfcPubDer, kBase58Ver_MultiSign), kRfcAddr5);

    // The hash160 sits inside the version-0 address.
    unsigned char raw[64];
    // On entry n is the room in raw, on return the number of bytes decoded.
    size_t n = sizeof raw;
    ASSERT_EQ(base58_decode(kRfcAddr0.data(), kRfcAddr0.size(), raw, &n), 0);
    // 1 version byte + 20 hash bytes + 4 checksum bytes.
    ASSERT_EQ(n, 25u);
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(Str2Hex(std::string(reinterpret_cast<char*>(raw) + 1, 20)), GetMd160(kRfcPubDer));
}

TEST(Base58Test, BufferFormReportsNeededSize) {
    char small[10];
    size_t size = sizeof small;
    EXPECT_FALSE(GetBase58Addr(small, &size, 0, kRfcPubDer.data(), kRfcPubDer.size()));
    // The failed call replaces the capacity 10 with the size needed: 34 characters and the NUL,
    // 35.
    EXPECT_EQ(size, kRfcAddr0.size() + 1);

    char buf[64];
    // size now holds the needed size from the failed call and has to be set to the new capacity.
    size = sizeof buf;
    ASSERT_TRUE(GetBase58Addr(buf, &size, 0, kRfcPubDer.data(), kRfcPubDer.size()));
    EXPECT_EQ(size, kRfcAddr0.size() + 1);
    EXPECT_EQ(std::string(buf), kRfcAddr0);

    // An empty input still makes an address (of the hash of nothing).
    EXPECT_TRUE(CheckBase58Addr(GetBase58Addr("", kBase58Ver_Normal), kBase58Ver_Normal));
}

TEST(Base58Test, CheckRefusesMalformedAddresses) {
    EXPECT_TRUE(CheckBase58Addr(kRfcAddr0, kBase58Ver_Normal));
    EXPECT_TRUE(CheckBase58Addr(kRfcAddr0, kBase58Ver_All));
    EXPECT_TRUE(CheckBase58Addr(kRfcAddr5, kBase58Ver_MultiSign));
    EXPECT_TRUE(CheckBase58Addr(kRfcAddr5, kBase58Ver_All));

    struct Case {
        std::string text;
        Base58Ver ver;
        const char* why;
    };
    std::string changed = kRfcAddr0;
    // Picks a character that surely differs from the present one and is still in the Base58
    // alphabet, so length and characters stay valid and the checksum has to catch the change. Here
    // 'u' becomes 'z'.
    changed[10] = changed[10] == 'z' ? 'y' : 'z';
    // The substr(0, 20) and substr(21) pairs swap out one character and keep the length at 34, so
    // those cases are not refused for their length.
    const Case cases[] = {
        {kRfcAddr0, kBase58Ver_MultiSign, "version 0 tested as 5"},
        {kRfcAddr5, kBase58Ver_Normal, "version 5 tested as 0"},
        {kRfcAddr0.substr(0, 32), kBase58Ver_All, "32 characters"},
        {kRfcAddr0 + "1", kBase58Ver_All, "35 characters"},
        {"", kBase58Ver_All, "empty"},
        {changed, kBase58Ver_All, "one character changed"},
        {kRfcAddr0.substr(0, 20) + "0" + kRfcAddr0.substr(21), kBase58Ver_All, "digit zero"},
        {kRfcAddr0.substr(0, 20) + "O" + kRfcAddr0.substr(21), kBase58Ver_All, "capital O"},
        {kRfcAddr0.substr(0, 20) + "I" + kRfcAddr0.substr(21), kBase58Ver_All, "capital I"},
        {kRfcAddr0.substr(0, 20) + "l" + kRfcAddr0.substr(21), kBase58Ver_All, "small l"},
        {"2" + kRfcAddr0.substr(1), kBase58Ver_All, "first character not 1 or 3"},
    };
    for (const auto& c : cases) EXPECT_FALSE(CheckBase58Addr(c.text, c.ver)) << c.why;
}

TEST(Base58Test, ShortAddressFromLeadingZeroHashIsRefused) {
    // A payload whose hash160 starts with two zero bytes encodes to 32
    // characters; such a text is not a valid address.
    unsigned char payload[20] = {};
    // The version byte and 19 zero bytes give twenty leading '1' characters; the remaining 5
    // bytes, 01 and the checksum, need 6 more, so the text has 26 characters.
    payload[19] = 1;
    char buf[64];
    size_t size = sizeof buf;
    ASSERT_TRUE(b58check_enc(buf, &size, 0, payload, sizeof payload));
    EXPECT_LT(std::string(buf).size(), 33u);
    EXPECT_FALSE(CheckBase58Addr(buf, kBase58Ver_Normal));
}

TEST(Base58Test, RawCodecRoundTripsAndFailures) {
    // Leading zero bytes have no numeric value and are kept as one '1' each, so they are the
    // inputs most likely to get lost. The explicit lengths keep the NULs in the strings.
    const std::string inputs[] = {std::string(), std::string("\0\0\x01\x02", 4), std::string(3, '\0'),
                                  "hello world", std::string("\xff\xfe\x00\x10", 4)};
    for (const auto& in : inputs) {
        char text[64];
        size_t tl = sizeof text;
        ASSERT_EQ(base58_encode(reinterpret_cast<const unsigned char*>(in.data()), in.size(), text, &tl), 0);
        unsigned char back[64];
        size_t bl = sizeof back;
        // Passes the length set by the encoder, so the text does not have to end with a NUL.
        ASSERT_EQ(base58_decode(text, tl, back, &bl), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), bl), in);
    }
    // Known vector: "hello world" -> StV1DL6CwTryKyV.
    char text[64];
    size_t tl = sizeof text;
    ASSERT_EQ(base58_encode(reinterpret_cast<const unsigned char*>("hello world"), 11, text, &tl), 0);
    EXPECT_EQ(std::string(text, tl), "StV1DL6CwTryKyV");

    unsigned char out[4];
    size_t ol = sizeof out;
    // '0' is not in the Base58 alphabet. A failure also sets the length to 0, so a caller does not
    // take the old capacity for a result.
    EXPECT_EQ(base58_decode("0abc", 4, out, &ol), -1);
    EXPECT_EQ(ol, 0u);
    // The text decodes to 11 bytes, which do not fit into 2.
    ol = 2;
    EXPECT_EQ(base58_decode("StV1DL6CwTryKyV", 15, out, &ol), -1);
    EXPECT_EQ(ol, 0u);
    // The result needs 15 characters, so room for 3 has to fail.
    tl = 3;
    EXPECT_EQ(base58_encode(reinterpret_cast<const unsigned char*>("hello world"), 11, text, &tl), -1);
    EXPECT_EQ(tl, 0u);
}

TEST(Base64Test, RoundTripsEveryLengthAndZeroBytes) {
    EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
    // Two bytes fill three of the four characters, and one '=' completes the group.
    EXPECT_EQ(Base64Encode("fo"), "Zm8=");
    EXPECT_EQ(Base64Encode(""), "");
    // The lengths 0, 1, 2, 3, 4 and 44 cover each remainder modulo 3, and so both kinds of padding
    // as well as none.
    const std::string samples[] = {std::string(), std::string("\0", 1), std::string("a\0", 2),
                                   std::string("\0\0\0", 3), "four", kRfcPubDer};
    for (const auto& s : samples) EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
    EXPECT_EQ(Base64Decode(Base64Encode(kRfcPubDer)).size(), 44u);
}

TEST(Base64Test, InvalidTextGivesEmpty) {
    // In order: a length that is not a multiple of 4, a character outside the alphabet, padding in
    // the middle, padding alone, and a line break. The result equals that of decoding an empty
    // text, so the return value alone does not tell an error from empty input.
    for (const char* bad : {"abc", "ab!d", "a=bc", "====", "Zm9v\nYmFy"}) EXPECT_EQ(Base64Decode(bad), "") << bad;
}

}  // namespace
