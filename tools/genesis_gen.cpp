// Makes the serialized genesis block from the genesis key pair.
//
// Run it in a directory whose ./cert/ holds the genesis key file
// ("<address>.private"); when ./cert/ holds no key, a new key pair is made
// there. It prints the genesis address and the block as lower-case hex,
// ready for common/genesis_block_default.inc or genesis_block_test.inc.
//
//   zav_genesis_gen [--name TEXT] [--holder ADDRESS]... [--holder-amount UNITS]
//
// The first output goes to the genesis address; every holder gets one more
// output of --holder-amount units; all outputs add up to the total
// circulation.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "block.pb.h"
#include "ca/ca_algorithm.h"
#include "common/global.h"
#include "common/magic_singleton.h"
#include "transaction.pb.h"
#include "utils/account_manager.h"
#include "utils/base58.h"
#include "utils/hash.h"
#include "utils/hex_code.h"

namespace {

constexpr int64_t kTotalCirculation = 7000000000000000;
const std::string kZeroHash(64, '0');

int Usage() {
    std::cerr << "usage: zav_genesis_gen [--name TEXT] [--holder ADDRESS]... [--holder-amount UNITS]\n";
    return 2;
}

bool SignText(const Account& account, const std::string& text, CSign* out) {
    std::string signature;
    if (!account.Sign(text, signature)) return false;
    out->set_sign(signature);
    out->set_pub(account.GetPubStr());
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string name = "zav";
    std::vector<std::string> holders;
    int64_t holder_amount = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        if (arg == "--name") {
            name = argv[++i];
        } else if (arg == "--holder") {
            holders.push_back(argv[++i]);
        } else if (arg == "--holder-amount") {
            holder_amount = std::strtoll(argv[++i], nullptr, 10);
        } else {
            return Usage();
        }
    }

    Account owner;
    auto manager = MagicSingleton<AccountManager>::GetInstance();
    if (manager->GetDefaultAccount(owner) != 0) {
        std::cerr << "no usable key in ./cert/\n";
        return 1;
    }
    const std::string address = owner.GetBase58();

    std::set<std::string> seen{address};
    for (const auto& h : holders) {
        if (!CheckBase58Addr(h, kBase58Ver_Normal) || !seen.insert(h).second) {
            std::cerr << "holder " << h << " is not a distinct version-0 address\n";
            return 1;
        }
    }
    const int64_t first = kTotalCirculation - holder_amount * static_cast<int64_t>(holders.size());
    if (!holders.empty() && (holder_amount <= 0 || first <= 0)) {
        std::cerr << "holder amounts must be positive and leave the genesis address a positive rest\n";
        return 1;
    }

    CTransaction tx;
    CTxUtxo* utxo = tx.mutable_utxo();
    utxo->add_owner(address);
    CTxInput* vin = utxo->add_vin();
    CTxPrevOutput* prev = vin->add_prevout();
    prev->set_hash(kZeroHash);
    prev->set_n(0);
    // The input is signed as it stands before vinSign exists.
    const std::string input_digest = getsha256hash(vin->SerializeAsString());
    if (!SignText(owner, input_digest, vin->mutable_vinsign())) {
        std::cerr << "signing the input failed\n";
        return 1;
    }
    CTxOutput* out = utxo->add_vout();
    out->set_value(first);
    out->set_addr(address);
    for (const auto& h : holders) {
        out = utxo->add_vout();
        out->set_value(holder_amount);
        out->set_addr(h);
    }
    CTxUtxo unsigned_utxo(*utxo);
    unsigned_utxo.clear_multisign();
    const std::string utxo_digest = getsha256hash(unsigned_utxo.SerializeAsString());
    if (!SignText(owner, utxo_digest, utxo->add_multisign())) {
        std::cerr << "signing the outputs failed\n";
        return 1;
    }
    tx.set_time(global::ca::kGenesisTime);
    tx.set_type(global::ca::kGenesisTransactionType);
    tx.set_txtype(static_cast<uint32_t>(-1));
    tx.set_identity(address);
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));

    CBlock block;
    block.set_time(global::ca::kGenesisTime);
    block.set_prevhash(kZeroHash);
    *block.add_txs() = tx;
    block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
    block.set_data(nlohmann::json{{"Name", name}, {"Type", "Genesis"}}.dump());
    block.set_hash(ca_algorithm::CalcBlockHash(block));

    std::cout << "address: " << address << "\n"
              << "block: " << Str2Hex(block.SerializeAsString()) << std::endl;
    return 0;
}
