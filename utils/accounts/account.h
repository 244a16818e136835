// utils/accounts/: keys and accounts (account, account_manager), addresses
// (base58, evm_utils), hashes (hash, keccak), mnemonics (bip39), the
// wallet envelope (envelop) and the OpenSSL handles behind them.
//
// One Ed25519 key pair of the node: the key object, its DER public key, its
// raw private key and its Base58Check address. Every chain signature is
// made and checked here.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>

#include "utils/accounts/base58.h"

// Directory of the key files, relative to the working directory.
inline const std::string kCertDir = "./cert/";

class Account {
public:
    // Generates a new key pair with a version-0 (or the given) address.
    Account();
    explicit Account(Base58Ver ver);
    // Loads the key file of an existing account. A malformed address, an
    // unreadable file, a key that is not Ed25519 or a key whose address is
    // not bs58Addr leaves the account without key and with empty strings;
    // `why`, when given, then receives the reason. An encrypted key file is
    // one that does not load (no pass phrase is ever asked for).
    explicit Account(const std::string& bs58Addr, std::string* why = nullptr);
    // Takes ownership of an existing key and derives the strings from it.
    Account(EVP_PKEY* key, Base58Ver ver);

    // Copies share the key object: it is never changed once made, so the
    // parsed key is reused by every copy instead of being rebuilt.
    Account(const Account&) = default;
    Account(Account&&) noexcept = default;
    Account& operator=(const Account&) = default;
    Account& operator=(Account&&) noexcept = default;
    ~Account() = default;

    // Raw 64-byte Ed25519 signature over message (up to its first NUL).
    bool Sign(const std::string& message, std::string& signature) const;
    bool Verify(const std::string& message, const std::string& signature) const;

    EVP_PKEY* GetKey() const { return key_.get(); }
    // Takes ownership of key, releasing the key held before.
    void SetKey(EVP_PKEY* key);

    std::string GetPubStr() const { return pubStr_; }
    std::string GetPriStr() const { return priStr_; }
    std::string GetBase58() const { return base58Addr_; }
    void SetPubStr(const std::string& pub) { pubStr_ = pub; }
    void SetPriStr(const std::string& pri) { priStr_ = pri; }
    void SetBase58(const std::string& addr) { base58Addr_ = addr; }

    // Appends the DER public key of the key object.
    void GeneratePubStr();
    // Sets the raw private key; unchanged when the key has no private part.
    void GeneratePriStr();
    void GenerateBase58Addr(Base58Ver ver);

private:
    void Generate(Base58Ver ver, bool reportNoContext);
    void Clear();

    std::shared_ptr<EVP_PKEY> key_;
    std::string pubStr_;
    std::string priStr_;
    std::string base58Addr_;
};

// Sign and verify with a bare key object. Only Ed25519 keys sign or verify
// chain data: any other key type gives false.
bool ED25519SignMessage(const std::string& message, EVP_PKEY* key, std::string& signature);
bool ED25519VerifyMessage(const std::string& message, EVP_PKEY* key, const std::string& signature);

// Parses a 44-byte DER Ed25519 public key into a new key object that the
// caller frees. Empty bytes log "public key Binary is empty"; any other
// form (including EC or RSA keys) gives false.
bool GetEDPubKeyByBytes(const std::string& pubStr, EVP_PKEY*& key);

// The 12-byte DER prefix of an Ed25519 SubjectPublicKeyInfo.
inline constexpr unsigned char kEd25519DerPrefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                       0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
