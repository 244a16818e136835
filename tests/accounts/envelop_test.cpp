// RSA/AES envelopes between two holders of envelope keys.
#include <gtest/gtest.h>

#include "utils/accounts/account.h"
#include "utils/accounts/envelop.h"

namespace {

// Seals messages from one holder of RSA keys to another and opens them again, then checks that
// each kind of damage or wrong key is refused. The tests share three envelop objects, made once
// per suite, and only read their keys, so no test depends on another. Encrypt and Decrypt are also
// tried directly, to fix the text form of their key and the inputs they refuse.
class EnvelopTest : public ::testing::Test {
protected:
    // Key generation is slow: one set of keys for the whole suite.
    static void SetUpTestSuite() {
        x_ = new envelop;
        y_ = new envelop;
        z_ = new envelop;
    }
    static void TearDownTestSuite() {
        delete x_;
        delete y_;
        delete z_;
    }
    static envelop* x_;
    static envelop* y_;
    static envelop* z_;
};
// Null until SetUpTestSuite has run, which GoogleTest does before the first test of the suite.
envelop* EnvelopTest::x_ = nullptr;
envelop* EnvelopTest::y_ = nullptr;
envelop* EnvelopTest::z_ = nullptr;

TEST_F(EnvelopTest, SealedMessageOpensForItsReceiver) {
    // 294 bytes is the DER size of a 2048-bit RSA public key with exponent 65537; such a key wraps
    // into 256 bytes.
    ASSERT_EQ(x_->getPubstr().size(), 294u);
    for (const std::string& message : {std::string("hello wallet"), std::string(), std::string("a\0b\0", 4),
                                       std::string(1000, 'q')}) {
        std::string cipher, wrapped, sign;
        ASSERT_EQ(x_->EncapsulatEnvelope(message, y_->getPubstr(), cipher, wrapped, sign), 0);
        EXPECT_EQ(wrapped.size(), 256u);
        // Padding adds 1 to 16 bytes, so the empty message gives 16 bytes and 1000 bytes give
        // 1008.
        EXPECT_EQ(cipher.size(), 16 * (message.size() / 16 + 1));
        std::string opened;
        EXPECT_EQ(y_->OpenEnvelope(wrapped, sign, cipher, x_->getPubstr(), opened), 0);
        EXPECT_EQ(opened, message);
    }
}

TEST_F(EnvelopTest, WrongKeysGiveTheirCodes) {
    // Whatever failed, the one and the same code.
    std::string cipher, wrapped, sign;
    ASSERT_EQ(x_->EncapsulatEnvelope("secret", y_->getPubstr(), cipher, wrapped, sign), 0);
    std::string tampered = cipher;
    tampered[0] ^= 1;
    std::string bad_padding = wrapped;
    bad_padding[0] ^= 0x40;
    std::string bad_sign = sign;
    bad_sign[10] ^= 1;
    struct Case {
        const char* what;
        const envelop* receiver;
        std::string wrapped, sign, cipher, sender;
    };
    // Each row spoils one input of an envelope that would otherwise open for y_.
    const Case cases[] = {
        {"wrong claimed sender", y_, wrapped, sign, cipher, z_->getPubstr()},
        {"unreadable sender key", y_, wrapped, sign, cipher, "junk"},
        {"sealed for another receiver", z_, wrapped, sign, cipher, x_->getPubstr()},
        {"tampered content", y_, wrapped, sign, tampered, x_->getPubstr()},
        {"wrapped key of bad padding", y_, bad_padding, sign, cipher, x_->getPubstr()},
        {"wrapped key of the wrong size", y_, wrapped.substr(1), sign, cipher, x_->getPubstr()},
        {"forged signature", y_, wrapped, bad_sign, cipher, x_->getPubstr()},
    };
    for (const auto& c : cases) {
        std::string opened = "untouched";
        EXPECT_EQ(c.receiver->OpenEnvelope(c.wrapped, c.sign, c.cipher, c.sender, opened),
                  envelop::kEnvelopeNotOpened)
            << c.what;
        // A failed open must leave the output as it was.
        EXPECT_EQ(opened, "untouched") << c.what;
    }
}

TEST_F(EnvelopTest, ReceiverKeyMustBeRsa) {
    std::string cipher, wrapped, sign;
    EXPECT_EQ(x_->EncapsulatEnvelope("m", "", cipher, wrapped, sign), -3);
    const Account ed;
    EXPECT_EQ(x_->EncapsulatEnvelope("m", ed.GetPubStr(), cipher, wrapped, sign), -3);
    std::string out;
    EXPECT_EQ(x_->EncryptByRSA("data", nullptr, out), -4);
    EXPECT_EQ(x_->EncryptByRSA("data", ed.GetKey(), out), -2);
    // Even PKCS#1 v1.5 padding, which needs 11 bytes, leaves 245 of the key's 256, so 246 is one
    // too many.
    EXPECT_EQ(x_->EncryptByRSA(std::string(246, 'a'), y_->GetKey(), out), -1);
    EXPECT_TRUE(out.empty());
}

TEST_F(EnvelopTest, KeyTextFormAndDecryptFailures) {
    std::string cipher, keyText;
    ASSERT_TRUE(x_->Encrypt(std::string(16, 'm'), cipher, keyText));
    EXPECT_EQ(cipher.size(), 32u);
    // 161 is 128 characters, the underscore and 32 more.
    ASSERT_EQ(keyText.size(), 161u);
    EXPECT_EQ(keyText[128], '_');

    std::string message;
    EXPECT_TRUE(x_->Decrypt(cipher, message, keyText));
    EXPECT_EQ(message, std::string(16, 'm'));
    // Refused in turn: a third part, a first part of 30 characters instead of 128, no underscore,
    // and 20 bytes of cipher, which is no multiple of 16.
    EXPECT_FALSE(x_->Decrypt(cipher, message, keyText + "_00"));
    EXPECT_FALSE(x_->Decrypt(cipher, message, "00112233445566778899aabbccddee" + keyText.substr(128)));
    EXPECT_FALSE(x_->Decrypt(cipher, message, keyText.substr(0, 128)));
    EXPECT_FALSE(x_->Decrypt(cipher.substr(0, 20), message, keyText));
}

}  // namespace
