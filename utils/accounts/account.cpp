/*
 * Creates, loads and uses Ed25519 accounts. An account holds an OpenSSL key from which its public
 * string, private string and address are derived; the address comes from the public string, so
 * that must be made first. A key is newly generated, handed over by the caller, or read from a
 * file named after the address and checked against that name. Signing and verifying go through
 * free functions that also work on a bare key and refuse other key types.
 */
#include "utils/accounts/account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "include/logging.h"
#include "utils/accounts/openssl_ptr.h"

namespace {

// Takes over the caller's reference; the key is freed when the last shared pointer to it goes.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// The largest key file read: a PEM private key is a few hundred bytes.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

// Reads a key file into `pem`; the reason when it cannot be (empty on
// success). Only a regular file is read, and the open never waits: a FIFO
// or device at the name would otherwise hang the start.
std::string ReadKeyFile(const std::string& path, std::string& pem) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::string("cannot be opened: ") + std::strerror(errno);
    struct stat st {};
    std::string why;
    // The check is made on the open descriptor, not the path, so it describes the very file that
    // is read below.
    if (::fstat(fd, &st) != 0) {
        why = std::string("cannot be read: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > kMaxKeyFileBytes) {
        why = "larger than a key file (" + std::to_string(st.st_size) + " bytes)";
    } else {
        pem.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < pem.size()) {
            const ssize_t n = ::read(fd, pem.data() + done, pem.size() - done);
            // A signal may interrupt the read before any data came; just try again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                why = std::string("cannot be read: ") + std::strerror(errno);
                break;
            }
            // The file became shorter after its size was taken, so keep what was read.
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        pem.resize(done);
    }
    ::close(fd);
    return why;
}

bool IsEd25519(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519; }

// Takes the oldest error off OpenSSL's queue, so errors left by earlier calls must be cleared
// before the step to be reported.
std::string LastOpensslError() {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return buf;
}

// Signed messages are texts: only the bytes before the first NUL count.
size_t TextLength(const std::string& message) { return std::strlen(message.c_str()); }

}  // namespace

Account::Account() { Generate(kBase58Ver_Normal, true); }

Account::Account(Base58Ver ver) { Generate(ver, false); }

// Takes ownership of the key, so the caller must not free it. With a null key both strings stay
// empty.
Account::Account(EVP_PKEY* key, Base58Ver ver) {
    SetKey(key);
    GeneratePubStr();
    GeneratePriStr();
    GenerateBase58Addr(ver);
}

// Every failure returns early and leaves the account without key, strings or address. The flag
// silences only the message about a missing context; later failures are always printed.
void Account::Generate(Base58Ver ver, bool reportNoContext) {
    OpensslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    if (!ctx) {
        if (reportNoContext) std::cout << "EVP_PKEY_CTX_new_id failed" << std::endl;
        return;
    }
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0) {
        std::cout << "EVP_PKEY_keygen_init failed: " << LastOpensslError() << std::endl;
        return;
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
        std::cout << "EVP_PKEY_keygen failed: " << LastOpensslError() << std::endl;
        return;
    }
    key_ = Own(key);
    GeneratePubStr();
    GeneratePriStr();
    GenerateBase58Addr(ver);
}

namespace {

// Key files are stored without a pass phrase. An encrypted one must simply
// fail to load: without this the library would ask for a pass phrase on the
// terminal and hold start-up until someone answers.
int RefusePassphrase(char*, int, int, void*) { return -1; }

}  // namespace

// Loads an account in a fixed order: check the name, read the file, parse it, check the key type,
// then compare addresses. Every failure leaves the account empty and, if why is given, stores the
// reason there; success leaves why untouched.
Account::Account(const std::string& bs58Addr, std::string* why) {
    auto fail = [&](const std::string& reason) {
        if (why != nullptr) *why = reason;
    };
    // The address becomes part of a path: only a well-formed address may.
    if (!CheckBase58Addr(bs58Addr, kBase58Ver_All)) {
        ERRORLOG("invalid account address {}", bs58Addr);
        fail("the name is not a valid address");
        return;
    }
    const std::string path = kCertDir + bs58Addr + ".private";
    // Drops errors of earlier calls, so that the reason given below belongs to this file.
    ERR_clear_error();
    std::string pem;
    if (const std::string why_not = ReadKeyFile(path, pem); !why_not.empty()) {
        std::cout << "Error:PEM_write_bio_EC_PUBKEY err" << std::endl;
        fail(why_not);
        return;
    }
    // The BIO reads straight from pem without a copy, so pem must outlive it. The size limit of
    // the reader keeps the cast to int in range.
    OpensslPtr<BIO> file(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* key = file ? PEM_read_bio_PrivateKey(file.get(), nullptr, RefusePassphrase, nullptr) : nullptr;
    file.reset();
    // The text holds the private key, so it is wiped whether or not parsing worked, once the BIO
    // no longer refers to it.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (key == nullptr) {
        std::cout << "Error:PEM_write_bio_EC_PUBKEY err" << std::endl;
        fail("holds no readable unencrypted PEM private key (" + LastOpensslError() + ")");
        return;
    }
    // Owned before the checks, so the early returns below cannot leak it.
    key_ = Own(key);
    if (!IsEd25519(key)) {
        ERRORLOG("key file of {} does not hold an Ed25519 key", bs58Addr);
        fail("does not hold an Ed25519 key");
        Clear();
        return;
    }
    GeneratePubStr();
    GeneratePriStr();
    // A key stored under another account's name must not pose as it.
    const Base58Ver ver = bs58Addr[0] == '3' ? kBase58Ver_MultiSign : kBase58Ver_Normal;
    // The address is computed again from the key, in the kind that the first character of the name
    // calls for.
    if (GetBase58Addr(pubStr_, ver) != bs58Addr) {
        ERRORLOG("key file of {} holds the key of another address", bs58Addr);
        fail("holds the key of another address");
        Clear();
        return;
    }
    base58Addr_ = bs58Addr;
}

void Account::Clear() {
    key_.reset();
    pubStr_.clear();
    priStr_.clear();
    base58Addr_.clear();
}

// Replaces only the key; the strings and the address stay as they were.
void Account::SetKey(EVP_PKEY* key) { key_ = key ? Own(key) : nullptr; }

void Account::GeneratePubStr() {
    if (!key_) return;
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself, which is why it is freed
    // below. The result is the DER form with its prefix, not the bare 32 bytes.
    const int len = i2d_PUBKEY(key_.get(), &der);
    // Appends rather than assigns, so pubStr_ must be empty before the call.
    if (len > 0) pubStr_.append(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
}

void Account::GeneratePriStr() {
    if (!key_) return;
    unsigned char buf[80];
    // Holds the room on entry and the real key length, 32 for Ed25519, afterwards.
    size_t len = sizeof buf;
    if (EVP_PKEY_get_raw_private_key(key_.get(), buf, &len) == 1)
        priStr_.assign(reinterpret_cast<const char*>(buf), len);
    // Wipes the copy of the private key that would otherwise stay on the stack.
    OPENSSL_cleanse(buf, sizeof buf);
}

void Account::GenerateBase58Addr(Base58Ver ver) { base58Addr_ = GetBase58Addr(pubStr_, ver); }

bool Account::Sign(const std::string& message, std::string& signature) const {
    return ED25519SignMessage(message, key_.get(), signature);
}

bool Account::Verify(const std::string& message, const std::string& signature) const {
    return ED25519VerifyMessage(message, key_.get(), signature);
}

// Signs the text and sets signature only on success; on failure it keeps its old value.
bool ED25519SignMessage(const std::string& message, EVP_PKEY* key, std::string& signature) {
    if (!IsEd25519(key)) return false;
    OpensslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    // No digest may be named here: Ed25519 does its own hashing, and OpenSSL refuses one.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
    const auto* data = reinterpret_cast<const unsigned char*>(message.c_str());
    // Must cut the message exactly as ED25519VerifyMessage does, or signatures of texts holding a
    // NUL would no longer verify.
    const size_t length = TextLength(message);
    size_t sigLen = 0;
    // Without an output buffer this call only reports the size needed; the next one signs.
    if (EVP_DigestSign(ctx.get(), nullptr, &sigLen, data, length) != 1) return false;
    std::string out(sigLen, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &sigLen, data, length) != 1)
        return false;
    out.resize(sigLen);
    signature = std::move(out);
    return true;
}

bool ED25519VerifyMessage(const std::string& message, EVP_PKEY* key, const std::string& signature) {
    if (!IsEd25519(key)) return false;
    OpensslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
    // Only 1 means a match. A wrong signature gives 0 and an error may give a negative value, so
    // testing for non-zero would accept errors.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.c_str()), TextLength(message)) == 1;
}

// Builds a key from the DER form that GeneratePubStr produces. On success the caller owns the key
// and must free it; on failure the argument is left unchanged.
bool GetEDPubKeyByBytes(const std::string& pubStr, EVP_PKEY*& key) {
    if (pubStr.empty()) {
        ERRORLOG("public key Binary is empty");
        return false;
    }
    // Chain signatures accept Ed25519 keys only, in their one DER form.
    constexpr size_t kPrefix = sizeof kEd25519DerPrefix;
    // The size is compared first, so memcmp cannot read past a short string.
    if (pubStr.size() != kPrefix + 32 || std::memcmp(pubStr.data(), kEd25519DerPrefix, kPrefix) != 0) return false;
    EVP_PKEY* parsed = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pubStr.data()) + kPrefix, 32);
    if (parsed == nullptr) return false;
    key = parsed;
    return true;
}
