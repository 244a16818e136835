// Confidential, signed messages for wallets and other programs: content
// under a fresh AES-128-CBC key, the key wrapped with the receiver's RSA
// public key, and an RSA signature of the sender over the message hash.
// The node's RSA-2048 key pair is made in memory on first use and never
// stored.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>

class envelop {
public:
    // Generates the key pair; on failure the envelope holds no key.
    envelop();
    envelop(const envelop&) = delete;
    envelop& operator=(const envelop&) = delete;

    // DER SubjectPublicKeyInfo of the RSA public key (empty without key).
    std::string getPubstr() const;
    EVP_PKEY* GetKey() const { return key_.get(); }

    // Encrypts every byte of message under a fresh key and IV; keyText
    // receives hex(64 key bytes) + "_" + hex(16 IV bytes).
    bool Encrypt(const std::string& message, std::string& cipher, std::string& keyText) const;
    bool Decrypt(const std::string& cipher, std::string& message, const std::string& keyText) const;

    // Appends the RSA (PKCS #1 v1.5) encryption of data under key: 0; -4 no
    // context for the key; -2 not usable for encryption; -1 encryption
    // failed; -3 no output buffer.
    int EncryptByRSA(const std::string& data, EVP_PKEY* key, std::string& out) const;
    // Appends the RSA decryption of data with key: 0, or -1.
    int DecryptByRSA(const std::string& data, EVP_PKEY* key, std::string& out) const;

    // 0; -1 signing failed; -2 content encryption failed; -3 key wrapping
    // failed (also for an empty or unusable receiver key).
    int EncapsulatEnvelope(const std::string& message, const std::string& receiverPub, std::string& cipher,
                           std::string& wrappedKey, std::string& sign) const;
    // 0, message then holding the content; otherwise kEnvelopeNotOpened,
    // one and the same whatever failed (key unwrapping, content decryption,
    // sender key, signature), message unchanged.
    static constexpr int kEnvelopeNotOpened = -1;
    int OpenEnvelope(const std::string& wrappedKey, const std::string& sign, const std::string& cipher,
                     const std::string& senderPub, std::string& message) const;

private:
    std::shared_ptr<EVP_PKEY> key_;
};
