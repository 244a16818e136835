#include "ca/console/genesis_builder.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "block.pb.h"
#include "ca/rules/chain_rules.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "transaction.pb.h"
#include "utils/accounts/account_manager.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"

namespace {

// The initial holders and the chain's name: data of the network this build
// belongs to, kept beside its built-in block.
namespace genesis_data {
#ifdef ZAV_TEST_GENESIS
#include "common/genesis_recipients_test.inc"
#else
#include "common/genesis_recipients_default.inc"
#endif
}  // namespace genesis_data

// What the genesis account keeps of the 70,000,000 coins once each of the
// 237 recipients has its 11,001.
constexpr int64_t kGenesisAccountAmount = 6739276300000000;
constexpr uint64_t kUnitsPerCoin = 100000000;
const std::string kZeroHash(64, '0');

// Signs the hex digest of `bytes` (the text, not the raw digest).
bool SignDigest(const Account& account, const std::string& bytes, CSign* out) {
    std::string signature;
    if (!account.Sign(getsha256hash(bytes), signature)) return false;
    out->set_sign(signature);
    out->set_pub(account.GetPubStr());
    return true;
}

}  // namespace

int imitate_create_tx_struct() {
    auto manager = MagicSingleton<AccountManager>::GetInstance();
    Account account;
    if (manager->GetDefaultAccount(account) != 0) return -1;
    const std::string addr = account.GetBase58();

    CTransaction tx;
    tx.set_version(0);
    tx.set_time(global::ca::kGenesisTime);
    tx.set_n(0);
    tx.set_identity(addr);
    tx.set_type(global::ca::kGenesisTransactionType);

    std::vector<std::string> accounts;
    manager->GetAccountList(accounts);
    if (std::find(accounts.begin(), accounts.end(), global::ca::kInitAccountBase58Addr) == accounts.end()) {
        std::cout << "The Genesis account is not in the node list !" << std::endl;
        return -2;
    }

    // Ordered by address text whatever the table's order; a repeated
    // address keeps its first figure.
    std::map<std::string, uint64_t> recipients;
    for (const auto& [recipient, figure] : genesis_data::kGenesisRecipients) {
        recipients.emplace(recipient, figure);
    }

    CTxUtxo* utxo = tx.mutable_utxo();
    utxo->add_owner(addr);
    CTxInput* vin = utxo->add_vin();
    CTxPrevOutput* prev = vin->add_prevout();
    prev->set_hash(kZeroHash);
    prev->set_n(0);
    vin->set_sequence(0);
    // Each signature covers its record as it stands before the signature
    // is added, so the bytes are taken first.
    const std::string input_bytes = vin->SerializeAsString();
    if (!SignDigest(account, input_bytes, vin->mutable_vinsign())) return -2;

    CTxOutput* out = utxo->add_vout();
    out->set_value(kGenesisAccountAmount);
    out->set_addr(addr);
    for (const auto& [recipient, figure] : recipients) {
        out = utxo->add_vout();
        out->set_value(static_cast<int64_t>((figure + 1) * kUnitsPerCoin));
        out->set_addr(recipient);
    }
    const std::string utxo_bytes = utxo->SerializeAsString();
    if (!SignDigest(account, utxo_bytes, utxo->add_multisign())) return -3;

    tx.set_txtype(static_cast<uint32_t>(-1));
    tx.set_hash(getsha256hash(tx.SerializeAsString()));

    CBlock block;
    block.set_time(global::ca::kGenesisTime);
    block.set_version(0);
    block.set_prevhash(kZeroHash);
    block.set_height(0);
    *block.add_txs() = tx;
    block.set_data(nlohmann::json{{"Name", genesis_data::kGenesisChainName}, {"Type", "Genesis"}}.dump());
    block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
    block.set_hash(getsha256hash(block.SerializeAsString()));

    std::cout << "\n" << Str2Hex(block.SerializeAsString()) << std::endl;
    return 0;
}
