// The owners' signatures of a whole transaction, made by the test's own
// keys: every builder of a test transaction makes them last, after every
// other field but the hash and the flow signatures, as a wallet does.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ca/rules/chain_rules.h"
#include "common/global.h"
#include "transaction.pb.h"
#include "utils/accounts/account.h"
#include "utils/accounts/base58.h"
#include "utils/text/base64.h"

namespace zavtest {

// Signs the whole transaction for each of its owners (WholeTxSigners) and,
// for a declaration, for its declared key, with whichever of `keys` belongs
// to each, into reserve0. A signer none of `keys` belongs to gets a place
// of zeros, which the checks refuse.
inline void SignWhole(CTransaction& tx, const std::vector<const Account*>& keys) {
    std::vector<std::string> signers = ca_algorithm::WholeTxSigners(tx);
    std::string declaredKey;
    if (tx.txtype() == global::ca::kTxTypeDeclaration) {
        const nlohmann::json data = nlohmann::json::parse(tx.data(), nullptr, false);
        if (data.is_object() && data.contains("TxInfo") && data["TxInfo"].contains("MultiSignPub") &&
            data["TxInfo"]["MultiSignPub"].is_string())
            declaredKey = Base64Decode(data["TxInfo"]["MultiSignPub"].get<std::string>());
    }
    tx.clear_reserve0();
    const std::string text = ca_algorithm::CalcOwnerSignText(tx);
    const auto signBy = [&](const Account* key) {
        CSign sign;
        std::string signature;
        if (key == nullptr || !key->Sign(text, signature)) {
            sign.set_pub(std::string(ca_algorithm::kOwnerSignKeyBytes, '\0'));
            sign.set_sign(std::string(ca_algorithm::kOwnerSignBytes, '\0'));
            return sign;
        }
        sign.set_pub(key->GetPubStr());
        sign.set_sign(signature);
        return sign;
    };
    std::vector<CSign> signs;
    for (const std::string& signer : signers) {
        const Account* found = nullptr;
        for (const Account* key : keys) {
            if (GetBase58Addr(key->GetPubStr(), kBase58Ver_Normal) == signer ||
                GetBase58Addr(key->GetPubStr(), kBase58Ver_MultiSign) == signer)
                found = key;
        }
        signs.push_back(signBy(found));
    }
    if (tx.txtype() == global::ca::kTxTypeDeclaration) {
        const Account* found = nullptr;
        for (const Account* key : keys) {
            if (key->GetPubStr() == declaredKey) found = key;
        }
        signs.push_back(signBy(found));
    }
    tx.set_reserve0(ca_algorithm::WriteOwnerSigns(signs));
}

inline void SignWhole(CTransaction& tx, const Account& key) { SignWhole(tx, std::vector<const Account*>{&key}); }

// Every place of the owners' signatures signed by `signer`, naming `pub` as
// its key (a forger's, when `pub` is not the signer's).
inline void SignWholeAs(CTransaction& tx, const Account& signer, const std::string& pub) {
    tx.clear_reserve0();
    const std::string text = ca_algorithm::CalcOwnerSignText(tx);
    CSign sign;
    std::string signature;
    signer.Sign(text, signature);
    sign.set_pub(pub);
    sign.set_sign(signature);
    tx.set_reserve0(ca_algorithm::WriteOwnerSigns(std::vector<CSign>(ca_algorithm::OwnerSignCount(tx), sign)));
}

}  // namespace zavtest
