// Ed25519 accounts: key generation, signing, verifying, key objects from
// DER bytes and loading from key files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/pem.h>

#include "scoped_workdir.h"
#include "utils/accounts/account.h"
#include "utils/text/hex_code.h"

namespace {

// Runs Ed25519 accounts against published vectors and against input that has to fail. The vector
// fields are hex text and pass through Hex2Str before use; the secret becomes an Account, whose
// signature is compared with the vector and then checked by a second account holding only the
// public key rebuilt from its bytes. The other tests cover copies and moves, keys of another type,
// and accounts loaded from files in cert/. A failed load shows as a null key and empty texts, not
// as an exception.
struct RfcVector {
    const char* secret;
    const char* pub;
    const char* message;
    const char* signature;
};
// RFC 8032 section 7.1, tests 1 and 3.
const RfcVector kRfc[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
     "5141438e7a100b"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
     "27beceea1ec40a"},
};
// These 12 bytes stand before the 32 raw key bytes in GetPubStr, which gives 12 + 32 = 44.
const std::string kDerPrefix = Hex2Str("302a300506032b6570032100");

Account FromSecret(const std::string& hexSecret) {
    const std::string raw = Hex2Str(hexSecret);
    // For Ed25519 the raw private key has to be exactly 32 bytes long; OpenSSL returns null for
    // another length.
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    return Account(key, kBase58Ver_Normal);
}

TEST(AccountTest, ReproducesRfc8032Signatures) {
    for (const auto& v : kRfc) {
        const Account account = FromSecret(v.secret);
        EXPECT_EQ(account.GetPubStr(), kDerPrefix + Hex2Str(v.pub));
        EXPECT_EQ(Str2Hex(account.GetPriStr()), v.secret);
        std::string sig;
        ASSERT_TRUE(account.Sign(Hex2Str(v.message), sig));
        // Ed25519 signatures are deterministic, so the bytes can be compared with the vector. The
        // first vector also shows that an empty message can be signed.
        EXPECT_EQ(Str2Hex(sig), v.signature);

        // Another account built from the 44-byte public key verifies it.
        EVP_PKEY* pub = nullptr;
        ASSERT_TRUE(GetEDPubKeyByBytes(account.GetPubStr(), pub));
        Account verifier(account);
        // The copy still held the private key; from here on verifier has only the public one.
        verifier.SetKey(pub);
        EXPECT_TRUE(verifier.Verify(Hex2Str(v.message), sig));
        EXPECT_TRUE(ED25519VerifyMessage(Hex2Str(v.message), verifier.GetKey(), sig));

        std::string flipped = sig;
        // One changed bit out of 512 has to be enough to make the check fail.
        flipped[5] ^= 0x01;
        EXPECT_FALSE(verifier.Verify(Hex2Str(v.message), flipped));
        EXPECT_FALSE(verifier.Verify("other message", sig));
        EXPECT_FALSE(verifier.Verify(Hex2Str(v.message), ""));
    }
}

TEST(AccountTest, GeneratedAccountsHaveWellFormedParts) {
    const Account normal;
    ASSERT_NE(normal.GetKey(), nullptr);
    EXPECT_EQ(normal.GetPubStr().size(), 44u);
    EXPECT_EQ(normal.GetPubStr().substr(0, 12), kDerPrefix);
    EXPECT_EQ(normal.GetPriStr().size(), 32u);
    EXPECT_TRUE(CheckBase58Addr(normal.GetBase58(), kBase58Ver_Normal));

    const Account multi(kBase58Ver_MultiSign);
    EXPECT_TRUE(CheckBase58Addr(multi.GetBase58(), kBase58Ver_MultiSign));
    // Each account generates its own key, so the two differ in more than the version of their
    // address.
    EXPECT_NE(normal.GetPubStr(), multi.GetPubStr());
}

TEST(AccountTest, MessageEndsAtFirstNul) {
    const Account account;
    std::string a, b;
    // The explicit length 13 is 4 + 1 + 8 and keeps the NUL and the tail in the string; without it
    // the constructor would stop at the NUL by itself.
    ASSERT_TRUE(account.Sign(std::string("hash\0tail-one", 13), a));
    ASSERT_TRUE(account.Sign(std::string("hash\0other", 10), b));
    // Equal signatures mean equal signed bytes, because signing is deterministic: both calls
    // signed just "hash".
    EXPECT_EQ(a, b);
    EXPECT_TRUE(account.Verify("hash", a));
}

TEST(AccountTest, CopySignsAfterOriginalIsGone) {
    std::unique_ptr<Account> original = std::make_unique<Account>();
    Account copy(*original);
    // Saved now, because original no longer exists when the key is needed.
    const std::string pub = original->GetPubStr();
    // From here the copy has to live on its own hold of the key.
    original.reset();
    std::string sig;
    ASSERT_TRUE(copy.Sign("abc", sig));
    EVP_PKEY* key = nullptr;
    ASSERT_TRUE(GetEDPubKeyByBytes(pub, key));
    EXPECT_TRUE(ED25519VerifyMessage("abc", key, sig));
    // The key object made by GetEDPubKeyByBytes is released here by the caller.
    EVP_PKEY_free(key);

    Account moved(std::move(copy));
    EXPECT_TRUE(moved.Sign("abc", sig));
}

TEST(AccountTest, PublicKeyBytesMustBeEd25519Der) {
    EVP_PKEY* key = nullptr;
    EXPECT_FALSE(GetEDPubKeyByBytes("", key));
    EXPECT_FALSE(GetEDPubKeyByBytes(std::string(44, '\0'), key));
    const Account account;
    // A valid key cut by one byte, 43 instead of 44.
    EXPECT_FALSE(GetEDPubKeyByBytes(account.GetPubStr().substr(0, 43), key));
    // None of the refused inputs may have written to the output pointer.
    EXPECT_EQ(key, nullptr);
}

// Chain signatures must not accept other key types, even with a signature
// that the other key made correctly.
TEST(AccountTest, NonEd25519KeysNeitherSignNorVerify) {
    EVP_PKEY* ec = EVP_EC_gen("prime256v1");
    ASSERT_NE(ec, nullptr);
    unsigned char* der = nullptr;
    // With a null pointer i2d_PUBKEY allocates the buffer itself, so it is copied into a string
    // and then released with OPENSSL_free.
    const int len = i2d_PUBKEY(ec, &der);
    ASSERT_GT(len, 0);
    const std::string ecDer(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);

    EVP_PKEY* parsed = nullptr;
    // These bytes are a well-formed public key, but of a P-256 key, so it is the type that is
    // refused.
    EXPECT_FALSE(GetEDPubKeyByBytes(ecDer, parsed));

    std::string sig;
    EXPECT_FALSE(ED25519SignMessage("abc", ec, sig));
    // An ECDSA signature made outside the chain functions does not verify.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t sigLen = 0;
    ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, ec), 1);
    // With a null output this call only reports the largest possible size, which the buffer needs
    // before the real call.
    ASSERT_EQ(EVP_DigestSign(ctx, nullptr, &sigLen, reinterpret_cast<const unsigned char*>("abc"), 3), 1);
    sig.resize(sigLen);
    ASSERT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                             reinterpret_cast<const unsigned char*>("abc"), 3),
              1);
    // A DER-encoded ECDSA signature varies in length, so the string is cut to the size really
    // written.
    sig.resize(sigLen);
    EVP_MD_CTX_free(ctx);
    EXPECT_FALSE(ED25519VerifyMessage("abc", ec, sig));

    Account holder;
    // Swaps the generated Ed25519 key for the EC one, to show that the account's methods refuse it
    // like the free functions do.
    holder.SetKey(ec);
    EXPECT_FALSE(holder.Verify("abc", sig));
    EXPECT_FALSE(holder.Sign("abc", sig));
}

TEST(AccountTest, LoadsOnlyMatchingKeyFiles) {
    ScopedWorkdir work;
    std::filesystem::create_directory("cert");
    const Account a;
    const Account b;
    WritePem("cert/" + a.GetBase58() + ".private", a.GetKey());
    // b's key stored under a made-up but well-formed name of another key.
    const Account other;
    WritePem("cert/" + other.GetBase58() + ".private", b.GetKey());
    std::ofstream("cert/" + b.GetBase58() + ".private") << "not a key";

    const Account loaded(a.GetBase58());
    EXPECT_EQ(loaded.GetBase58(), a.GetBase58());
    EXPECT_EQ(loaded.GetPubStr(), a.GetPubStr());
    EXPECT_EQ(loaded.GetPriStr(), a.GetPriStr());

    // In order: a file with another account's key, a file without a key, a name with path parts,
    // and a text too short for an address. The explicit std::string calls give the list a single
    // element type.
    for (const std::string& bad : {other.GetBase58(), b.GetBase58(), std::string("../cert/x"), std::string("1abc")}) {
        const Account failed(bad);
        EXPECT_EQ(failed.GetKey(), nullptr) << bad;
        EXPECT_TRUE(failed.GetBase58().empty()) << bad;
        EXPECT_TRUE(failed.GetPubStr().empty()) << bad;
    }
}

}  // namespace
