/*
 * Fetches signatures from a signing service over HTTP and puts them into transactions.
 * AddOwnerSign_rpc and AddMutilSign_rpc each derive the text to sign and call the
 * jsonrpc_get_sigvalue that looks up the configured host, which hands on to the one taking a host
 * and port. The base64 fields of the answer are decoded and the signature is verified before it
 * reaches the caller. A transaction is changed only after that, so a refusal leaves it as it was.
 */
#include "api/remote_signer.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "api/envelope_text.h"
#include "api/interface/json_record.h"
#include "api/interface/tx.h"
#include "ca/rules/chain_rules.h"
#include "common/config.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "utils/accounts/account.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/hash.h"

namespace {

std::string Decode64(const std::string& text) { return Base64().Decode(text.data(), static_cast<int>(text.size())); }

// Only a signature by the key it came with counts, and for a normal address
// only a key of that address.
bool Genuine(const std::string& addr, const std::string& message, const std::string& sign, const std::string& pub) {
    // Other address kinds are not compared with the key here; AddOwnerSign_rpc makes its own
    // comparison with the matching version.
    if (CheckBase58Addr(addr, kBase58Ver_Normal) && GetBase58Addr(pub, kBase58Ver_Normal) != addr) return false;
    EVP_PKEY* key = nullptr;
    if (!GetEDPubKeyByBytes(pub, key)) return false;
    const bool ok = ED25519VerifyMessage(message, key, sign);
    // The key object belongs to this function once built, so the verdict is kept in ok until the
    // key is released.
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

bool jsonrpc_get_sigvalue(const std::string& host, int port, const std::string& addr, const std::string& message,
                          std::string& sign, std::string& pub) {
    getsigvalue_req request;
    request.addr = addr;
    request.message = message;
    httplib::Client client(host, port);
    client.set_connection_timeout(3, 0);
    client.set_read_timeout(5, 0);
    client.set_write_timeout(5, 0);
    const httplib::Headers headers{{"content-type", "application/json"}};
    auto res = client.Post("/getsigvalue_req", headers, request.paseToString(), "application/json");
    // An empty result means that no HTTP response came at all. A response with an error status
    // still passes here and is judged by its body.
    if (!res) {
        ERRORLOG("remote signer {}:{} gave no answer", host, port);
        return false;
    }
    getsigvalue_ack ack;
    (void)ack.paseFromJson(res->body);
    if (ack.ErrorCode != "0") {
        // The signer's text is remote input: only the debug log takes it.
        ERRORLOG("remote signer refused to sign for {}", addr);
        DEBUGLOG("remote signer's refusal: error:{}", ack.ErrorMessage);
        return false;
    }
    const std::string signature = Decode64(ack.signature);
    const std::string key = Decode64(ack.pub);
    if (!Genuine(addr, message, signature, key)) {
        ERRORLOG("remote signer answered no valid signature for {}", addr);
        return false;
    }
    // The outputs are written only here, so a caller's sign and pub keep their values on every
    // false return.
    sign = signature;
    pub = key;
    return true;
}

bool jsonrpc_get_sigvalue(const std::string& addr, const std::string& message, std::string& sign, std::string& pub) {
    const std::string host = MagicSingleton<Config>::GetInstance()->GetRemoteSigner();
    if (host.empty()) return false;
    return jsonrpc_get_sigvalue(host, kRemoteSignerPort, addr, message, sign, pub);
}

int AddOwnerSign_rpc(const std::string& addr, CTransaction& tx) {
    std::vector<std::string> signers = ca_algorithm::WholeTxSigners(tx);
    const size_t count = ca_algorithm::OwnerSignCount(tx);
    // A declaration's last place is its declared key's, whose address is
    // the one it declares: its first output.
    if (count > signers.size() && tx.utxo().vout_size() > 0) signers.push_back(tx.utxo().vout(0).addr());
    // The position found here also indexes the signature list below, so the order of signers must
    // stay as WholeTxSigners gives it.
    const auto place = std::find(signers.begin(), signers.end(), addr);
    if (place == signers.end()) return -1;
    const Base58Ver version = CheckBase58Addr(addr, kBase58Ver_MultiSign) ? kBase58Ver_MultiSign : kBase58Ver_Normal;
    std::string sign, pub;
    // Only an Ed25519 key and signature fit a place of the field.
    if (!jsonrpc_get_sigvalue(addr, ca_algorithm::CalcOwnerSignText(tx), sign, pub) ||
        GetBase58Addr(pub, version) != addr || pub.size() != ca_algorithm::kOwnerSignKeyBytes ||
        sign.size() != ca_algorithm::kOwnerSignBytes)
        return -2;
    std::vector<CSign> signs;
    // When reserve0 yields no readable list, start from count blank entries of full length.
    // Signing first for the second of three places then leaves zeros, signature, zeros.
    if (!ca_algorithm::ReadOwnerSigns(tx.reserve0(), count, signs)) {
        CSign blank;
        blank.set_pub(std::string(ca_algorithm::kOwnerSignKeyBytes, '\0'));
        blank.set_sign(std::string(ca_algorithm::kOwnerSignBytes, '\0'));
        signs.assign(count, blank);
    }
    CSign& entry = signs[static_cast<size_t>(place - signers.begin())];
    entry.set_sign(sign);
    entry.set_pub(pub);
    // The whole list is written back, so signatures read from reserve0 survive and owners can sign
    // in turn. A repeated call for one addr replaces its entry.
    tx.set_reserve0(ca_algorithm::WriteOwnerSigns(signs));
    return 0;
}

int AddMutilSign_rpc(const std::string& addr, CTransaction& tx) {
    if (!CheckBase58Addr(addr, kBase58Ver_All)) return -1;
    CTxUtxo utxo = tx.utxo();
    // Cleared in a copy: the signatures already in the transaction stay there.
    utxo.clear_multisign();
    const std::string message = getsha256hash(utxo.SerializeAsString());
    std::string sign, pub;
    if (!jsonrpc_get_sigvalue(addr, message, sign, pub)) return -2;
    // Entries are appended, so their order is the order of the successful calls.
    CSign* entry = tx.mutable_utxo()->add_multisign();
    entry->set_sign(sign);
    entry->set_pub(pub);
    return 0;
}
