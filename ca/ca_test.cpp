/*
 * Turns a stored block into a JSON document of two parts, the block's own fields with its
 * signatures and the list of its transactions. BlockInvert parses the bytes, builds both parts in
 * local objects and moves them into the caller's document at the end; InvertTxCommon fills what
 * genesis and ordinary transactions share, and SignObject renders one signature. Lists grow by
 * push_back on members that do not exist yet, so an empty list leaves its member out instead of
 * showing as an empty array.
 */
#include "ca/ca_test.h"

#include "block.pb.h"
#include "common/global.h"
#include "include/logging.h"
#include "utils/base58.h"
#include "utils/base64.h"

namespace {

nlohmann::json SignObject(const CSign& sign, bool withAddress) {
    nlohmann::json object;
    object["sign"] = Base64Encode(sign.sign());
    object["pub"] = Base64Encode(sign.pub());
    // The address is derived from the public key, not read from the signature record.
    if (withAddress) object["signaddr"] = GetBase58Addr(sign.pub(), kBase58Ver_Normal);
    return object;
}

// The members shared by ordinary and genesis transactions.
void InvertTxCommon(const CTransaction& tx, nlohmann::json& object) {
    object["time"] = tx.time();
    object["txHash"] = tx.hash();
    object["identity"] = tx.identity();
    const CTxUtxo& utxo = tx.utxo();
    for (const auto& owner : utxo.owner()) object["utxo"]["owner"].push_back(owner);
    for (const auto& vin : utxo.vin()) {
        // The hashes of all inputs go into one flat list while vinsign gets one entry per input:
        // two inputs that spend 2 and 1 outputs give 3 hashes and 2 signatures.
        for (const auto& prevOut : vin.prevout()) object["utxo"]["vin"]["prevout"]["hash"].push_back(prevOut.hash());
        object["utxo"]["vin"]["vinsign"].push_back(SignObject(vin.vinsign(), false));
    }
    for (const auto& vout : utxo.vout()) {
        object["utxo"]["vout"].push_back({{"addr", vout.addr()}, {"value", vout.value()}});
    }
}

}  // namespace

void BlockInvert(const std::string& blockRaw, nlohmann::json& out) {
    CBlock block;
    if (!block.ParseFromString(blockRaw)) {
        ERRORLOG("block_raw parse fail!");
        return;
    }

    nlohmann::json blockObject;
    blockObject["merkleroot"] = block.merkleroot();
    blockObject["prevhash"] = block.prevhash();
    blockObject["hash"] = block.hash();
    blockObject["height"] = block.height();
    blockObject["time"] = block.time();
    blockObject["bytes"] = static_cast<uint64_t>(block.ByteSizeLong());
    for (const auto& sign : block.sign()) blockObject["blocksign"].push_back(SignObject(sign, true));

    nlohmann::json txs;  // stays null when nothing is exported
    for (const auto& tx : block.txs()) {
        nlohmann::json object;
        if (tx.type() == global::ca::kTransactionType) {
            InvertTxCommon(tx, object);
            for (const auto& sign : tx.utxo().multisign()) object["utxo"]["multisign"].push_back(SignObject(sign, false));
            object["Type"] = tx.type();
            object["Consensus"] = tx.consensus();
            object["Gas"] = 0;
            object["Cost"] = 0;
            object["txType"] = tx.txtype();
            if (tx.txtype() != 1) {
                // A malformed data text must not take the whole block document
                // down: the transaction is exported without it.
                auto data = nlohmann::json::parse(tx.data(), nullptr, false);
                if (data.is_discarded()) {
                    ERRORLOG("tx {} data is not valid json, left out of the block json", tx.hash());
                } else {
                    object["data"] = std::move(data);
                }
            }
            for (const auto& sign : tx.verifysign()) object["verifySign"].push_back(SignObject(sign, true));
        } else if (tx.type() == global::ca::kGenesisTransactionType) {
            InvertTxCommon(tx, object);
            object["Type"] = tx.type();
        } else {
            // Skips the push_back below, so a transaction of another type adds no empty object to
            // the list.
            continue;
        }
        txs.push_back(std::move(object));
    }

    out["block"] = std::move(blockObject);
    out["tx"] = std::move(txs);
}
