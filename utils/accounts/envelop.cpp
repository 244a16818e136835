/*
 * Seals a message for one receiver and opens such envelopes again. Sealing signs the hash text of
 * the message with the object's own RSA key, encrypts the message under a fresh AES key, and wraps
 * the text form of that key and its IV with the receiver's public key. Opening runs the other way:
 * unwrap the key text, decrypt the content, then verify the sender's signature over the hash of
 * what came out. The key pair made in the constructor serves both for signing and for unwrapping,
 * and the methods leave it unchanged.
 */
#include "utils/accounts/envelop.h"

#include <vector>

#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "include/logging.h"
#include "utils/accounts/openssl_ptr.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"
#include "utils/text/string_util.h"

namespace {

constexpr size_t kContentKeyBytes = 64;
constexpr size_t kAesKeyBytes = 16;
constexpr size_t kIvBytes = 16;


// The pointer borrows the string's buffer, so it holds only while the string lives and is not
// modified.
const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A public key of any type from its DER SubjectPublicKeyInfo.
OpensslPtr<EVP_PKEY> ParsePublicKey(const std::string& der) {
    if (der.empty()) {
        ERRORLOG("public key Binary is empty");
        return nullptr;
    }
    // d2i_PUBKEY moves the pointer it is given past the bytes it parsed, hence a local copy.
    // Malformed DER gives a null handle, which callers have to expect.
    const unsigned char* p = Bytes(der);
    return OpensslPtr<EVP_PKEY>(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// RSA signatures: SHA-256 with PKCS #1 v1.5 padding over a text.
bool RsaSign(const std::string& text, EVP_PKEY* key, std::string& signature) {
    OpensslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
    size_t len = 0;
    // The call with a null output only reports the largest signature size; the second call below
    // signs and sets len to the bytes really written. The caller's string is replaced only after
    // both succeed.
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, Bytes(text), text.size()) != 1)
        return false;
    std::string out(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, Bytes(text), text.size()) != 1)
        return false;
    out.resize(len);
    signature = std::move(out);
    return true;
}

bool RsaVerify(const std::string& text, EVP_PKEY* key, const std::string& signature) {
    OpensslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
    // The text must be the same one RsaSign received. Here that is the 64-character hex hash,
    // which the EVP call hashes once more, so signing or verifying the raw message instead would
    // not match.
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(text), text.size()) == 1;
}

// AES-128-CBC with PKCS #7 padding in either direction.
bool AesCbc(bool encrypt, const std::string& in, const unsigned char* key, const unsigned char* iv, std::string& out) {
    OpensslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
    // Padding adds 1 to 16 bytes, so one extra block is enough: 5 bytes become 16, and 16 bytes
    // become 32. The resize below cuts the buffer to what was produced.
    std::string buf(in.size() + 16, '\0');
    int len = 0, tail = 0;
    auto* dst = reinterpret_cast<unsigned char*>(buf.data());
    // When decrypting, the final call is where a wrong length or bad padding shows. A wrong key
    // usually fails here too, but not always, so success does not prove that the content is
    // genuine.
    if (EVP_CipherUpdate(ctx.get(), dst, &len, Bytes(in), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), dst + len, &tail) != 1)
        return false;
    buf.resize(static_cast<size_t>(len + tail));
    out = std::move(buf);
    return true;
}

}  // namespace

envelop::envelop() {
    // EVP_PKEY is an opaque type, so the shared pointer has to be told its free function.
    if (EVP_PKEY* key = EVP_RSA_gen(2048)) key_.reset(key, EVP_PKEY_free);
}

std::string envelop::getPubstr() const {
    if (!key_) return {};
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself, and it must go back through
    // OPENSSL_free. On failure der stays null, which that function accepts.
    const int len = i2d_PUBKEY(key_.get(), &der);
    std::string out;
    if (len > 0) out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

bool envelop::Encrypt(const std::string& message, std::string& cipher, std::string& keyText) const {
    unsigned char key[kContentKeyBytes];
    unsigned char iv[kIvBytes];
    if (RAND_bytes(key, sizeof key) != 1 || RAND_bytes(iv, sizeof iv) != 1) return false;
    // AES-128 reads just the first 16 of the 64 key bytes, yet all 64 travel in keyText. Its
    // length matters for wrapping: 128 + 1 + 32 = 161 characters, within the 245 bytes that PKCS
    // #1 v1.5 can carry under a 2048-bit key but beyond the 117 of a 1024-bit key.
    const bool ok = AesCbc(true, message, key, iv, cipher);
    if (ok)
        keyText = Str2Hex(std::string(reinterpret_cast<char*>(key), sizeof key)) + "_" +
                  Str2Hex(std::string(reinterpret_cast<char*>(iv), sizeof iv));
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}

bool envelop::Decrypt(const std::string& cipher, std::string& message, const std::string& keyText) const {
    std::vector<std::string> pieces;
    StringUtil::SplitString(keyText, "_", pieces);
    if (pieces.size() != 2) return false;
    std::string key = Hex2Str(pieces[0]);
    const std::string iv = Hex2Str(pieces[1]);
    bool ok = key.size() >= kAesKeyBytes && iv.size() >= kIvBytes &&
              AesCbc(false, cipher, Bytes(key), Bytes(iv), message);
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(pieces[0].data(), pieces[0].size());
    return ok;
}

int envelop::EncryptByRSA(const std::string& data, EVP_PKEY* key, std::string& out) const {
    OpensslPtr<EVP_PKEY_CTX> ctx(key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr);
    if (!ctx) return -4;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return -2;
    const int size = EVP_PKEY_get_size(key);
    if (size <= 0) return -3;
    std::string buf(static_cast<size_t>(size), '\0');
    // len goes in as the room available and comes back as the number of bytes written.
    size_t len = buf.size();
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(buf.data()), &len, Bytes(data), data.size()) <= 0)
        return -1;
    // Appends instead of replacing, so a caller that wants the ciphertext alone must pass an empty
    // string.
    out.append(buf, 0, len);
    return 0;
}

int envelop::DecryptByRSA(const std::string& data, EVP_PKEY* key, std::string& out) const {
    OpensslPtr<EVP_PKEY_CTX> ctx(key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return -1;
    const int size = EVP_PKEY_get_size(key);
    if (size <= 0) return -1;
    std::string buf(static_cast<size_t>(size), '\0');
    size_t len = buf.size();
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(buf.data()), &len, Bytes(data), data.size()) <= 0)
        return -1;
    // The buffer has the size of the RSA modulus, while the plaintext is shorter; only len bytes
    // are handed over, and the whole buffer is wiped afterwards.
    out.append(buf, 0, len);
    OPENSSL_cleanse(buf.data(), buf.size());
    return 0;
}

int envelop::EncapsulatEnvelope(const std::string& message, const std::string& receiverPub, std::string& cipher,
                                std::string& wrappedKey, std::string& sign) const {
    // A key that cannot be parsed is not reported here: the null handle makes EncryptByRSA fail,
    // which becomes -3 below. By then sign and cipher have already been overwritten, so the
    // outputs belong together only when the result is 0.
    const OpensslPtr<EVP_PKEY> receiver = ParsePublicKey(receiverPub);
    if (!RsaSign(getsha256hash(message), key_.get(), sign)) return -1;
    std::string keyText;
    if (!Encrypt(message, cipher, keyText)) return -2;
    const int ret = EncryptByRSA(keyText, receiver.get(), wrappedKey);
    OPENSSL_cleanse(keyText.data(), keyText.size());
    return ret == 0 ? 0 : -3;
}

int envelop::OpenEnvelope(const std::string& wrappedKey, const std::string& sign, const std::string& cipher,
                          const std::string& senderPub, std::string& message) const {
    // Every step runs whatever the one before gave, and the outcome is
    // decided at one point: a refused envelope looks the same (one code,
    // the same work) whether the RSA padding, the content key, the AES
    // padding or the signature failed, so that nobody can probe the RSA
    // key through the answers. A key that does not unwrap is replaced by
    // a random one of the same form.
    std::string keyText;
    const bool unwrapped = DecryptByRSA(wrappedKey, key_.get(), keyText) == 0;
    if (!unwrapped) {
        // The first 16 bytes serve as the key and the next 16 as the IV.
        unsigned char random[kAesKeyBytes + kIvBytes];
        if (RAND_bytes(random, sizeof random) == 1) {
            keyText = Str2Hex(std::string(reinterpret_cast<char*>(random), kAesKeyBytes)) + "_" +
                      Str2Hex(std::string(reinterpret_cast<char*>(random) + kAesKeyBytes, kIvBytes));
        }
        OPENSSL_cleanse(random, sizeof random);
    }
    std::string opened;
    const bool decrypted = Decrypt(cipher, opened, keyText);
    OPENSSL_cleanse(keyText.data(), keyText.size());
    const OpensslPtr<EVP_PKEY> sender = ParsePublicKey(senderPub);
    const bool verified = sender && RsaVerify(getsha256hash(opened), sender.get(), sign);
    // The plain & joins results that are already computed; message is touched only once all three
    // hold.
    if (!(unwrapped & decrypted & verified)) {
        OPENSSL_cleanse(opened.data(), opened.size());
        return kEnvelopeNotOpened;
    }
    message = std::move(opened);
    return 0;
}
