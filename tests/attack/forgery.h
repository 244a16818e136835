// Forged transactions and blocks for the attack tests: every hash and
// signature on them is correct, what they claim is not. Keys are the
// caller's, made in the test. Also the broadcast message a packager sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "block.pb.h"
#include "ca/rules/chain_rules.h"
#include "ca/rules/tx_shape.h"
#include "ca/rules/vrf.h"
#include "ca_protomsg.pb.h"
#include "common/global.h"
#include "transaction.pb.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/owner_signs.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"

namespace forgery {

// Waits until the log of the node in workdir holds text.
inline bool WaitForLog(const std::string& workdir, const std::string& text, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (zavtest::NodeLog(workdir).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

inline std::string Sign(const Account& who, const std::string& message) {
    std::string sig;
    who.Sign(message, sig);
    return sig;
}

// Signs a transaction anew after its content changed: every input, the
// UTXO record and the whole transaction by `signer` naming `pub` as the
// holder's key, then the hash,
// the packager's flow signature and one by each of `flow`.
inline void SignAll(CTransaction& tx, const Account& packager, const Account& signer, const std::string& pub,
                    const std::vector<const Account*>& flow) {
    CTxUtxo* u = tx.mutable_utxo();
    u->clear_multisign();
    for (CTxInput& vin : *u->mutable_vin()) {
        vin.mutable_vinsign()->set_pub(pub);
        CTxInput bare = vin;
        bare.clear_vinsign();
        vin.mutable_vinsign()->set_sign(Sign(signer, getsha256hash(bare.SerializeAsString())));
    }
    const CTxUtxo bareUtxo = *u;
    CSign* multi = u->add_multisign();
    multi->set_pub(pub);
    multi->set_sign(Sign(signer, getsha256hash(bareUtxo.SerializeAsString())));
    tx.clear_verifysign();
    zavtest::SignWholeAs(tx, signer, pub);
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    CSign* own = tx.add_verifysign();
    own->set_pub(packager.GetPubStr());
    own->set_sign(Sign(packager, tx.hash()));
    for (const Account* f : flow) {
        CSign* sign = tx.add_verifysign();
        sign->set_pub(f->GetPubStr());
        sign->set_sign(Sign(*f, tx.hash()));
    }
}

// A declaration's signatures of the whole transaction made anew by its
// owner and by the key it declares, then its hash and the flow signatures
// that the owner or one of `flow` made.
inline void SignDeclaration(CTransaction& tx, const Account& owner, const Account& declared,
                            std::vector<const Account*> flow = {}) {
    zavtest::SignWhole(tx, {&owner, &declared});
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    flow.push_back(&owner);
    for (CSign& sign : *tx.mutable_verifysign())
        for (const Account* key : flow)
            if (key->GetPubStr() == sign.pub()) sign.set_sign(Sign(*key, tx.hash()));
}

// A transfer of kind "Tx" in the name of `owner`, packaged by `packager`
// (flow signature 0, then one by each of `flow`). With `prev` set it spends
// that output, worth in_value, naming `pub` as its holder's key, and pays
// the change back to owner; the input and multi signatures are made by
// `signer`, whoever holds `pub`. Without `prev` it has no input at all. It
// pays amount to `to` and burns the gas.
inline CTransaction Transfer(const Account& packager, const Account& signer, const std::string& owner,
                             const std::string& pub, const std::string& prev, uint64_t in_value,
                             const std::string& to, uint64_t amount, uint64_t time,
                             const std::vector<const Account*>& flow) {
    CTransaction tx;
    tx.set_time(time);
    tx.set_identity(packager.GetBase58());
    tx.set_type(global::ca::kTransactionType);
    tx.set_consensus(global::ca::kConsensus);
    tx.set_txtype(global::ca::kTxTypeTx);
    CTxUtxo* u = tx.mutable_utxo();
    u->add_owner(owner);
    if (!prev.empty()) {
        CTxInput* vin = u->add_vin();
        vin->set_sequence(0);
        vin->add_prevout()->set_hash(prev);
        vin->mutable_vinsign()->set_pub(pub);
    }
    u->add_vout()->set_addr(to);
    if (!prev.empty()) u->add_vout()->set_addr(owner);
    u->add_vout()->set_addr(global::ca::kVirtualBurnGasAddr);
    uint64_t gas = 0;
    CalculateGas(tx, gas);
    u->mutable_vout(0)->set_value(static_cast<int64_t>(amount));
    if (!prev.empty()) u->mutable_vout(1)->set_value(static_cast<int64_t>(in_value - amount - gas));
    u->mutable_vout(u->vout_size() - 1)->set_value(static_cast<int64_t>(gas));
    SignAll(tx, packager, signer, pub, flow);
    return tx;
}

// A transaction of kind `type` (txType) in the name of `owner`, as its
// issuer hands it to its packager `identity`: one input per list of spent
// outputs (hash, index), the outputs given and the burnt gas, output
// `change` taking what `in` leaves after the others and the gas; inputs and
// UTXO record signed by `owner`, no flow signature yet.
inline CTransaction Issued(const Account& owner, const std::string& identity, uint32_t type, const std::string& data,
                           const std::vector<std::vector<std::pair<std::string, uint32_t>>>& vins,
                           const std::vector<std::pair<std::string, int64_t>>& outs, size_t change, int64_t in,
                           uint64_t time) {
    CTransaction tx;
    tx.set_time(time);
    tx.set_identity(identity);
    tx.set_type(global::ca::kTransactionType);
    tx.set_consensus(global::ca::kConsensus);
    tx.set_txtype(type);
    tx.set_data(data);
    CTxUtxo* u = tx.mutable_utxo();
    u->add_owner(owner.GetBase58());
    for (const auto& prevs : vins) {
        CTxInput* vin = u->add_vin();
        vin->set_sequence(static_cast<uint32_t>(u->vin_size() - 1));
        for (const auto& [hash, n] : prevs) {
            CTxPrevOutput* prev = vin->add_prevout();
            prev->set_hash(hash);
            prev->set_n(n);
        }
    }
    for (const auto& [addr, value] : outs) {
        CTxOutput* out = u->add_vout();
        out->set_addr(addr);
        out->set_value(value);
    }
    u->add_vout()->set_addr(global::ca::kVirtualBurnGasAddr);
    uint64_t gas = 0;
    CalculateGas(tx, gas);
    u->mutable_vout(u->vout_size() - 1)->set_value(static_cast<int64_t>(gas));
    int64_t rest = in - static_cast<int64_t>(gas);
    for (size_t i = 0; i < outs.size(); ++i) {
        if (i != change) rest -= outs[i].second;
    }
    u->mutable_vout(static_cast<int>(change))->set_value(rest);
    SignAll(tx, owner, owner, owner.GetPubStr(), {});
    tx.clear_verifysign();
    return tx;
}

// A transaction of kind "Genesis" minting value for `to`.
inline CTransaction Mint(const std::string& to, int64_t value, uint64_t time) {
    CTransaction mint;
    mint.set_time(time);
    mint.set_type(global::ca::kGenesisTransactionType);
    mint.set_txtype(static_cast<uint32_t>(global::ca::kTxTypeGenesis));
    CTxOutput* out = mint.mutable_utxo()->add_vout();
    out->set_addr(to);
    out->set_value(value);
    mint.set_hash(ca_algorithm::CalcTransactionHash(mint));
    return mint;
}

// The finished block as its packager broadcasts it, with the packager's
// VRF (made on vrf) over the block hash; type 1 through the relays named,
// else type 2.
// The packager's VRF record over the block hash, as it draws the block's
// verify nodes.
inline Vrf BlockVrf(const CBlock& block, const Account& packager, VRF& vrf) {
    std::string output, proof;
    EXPECT_EQ(vrf.CreateVRF(packager.GetKey(), block.hash(), output, proof), 0);
    nlohmann::json data;
    data["hash"] = block.hash();
    data["range"] = 0;
    Vrf record;
    setVrf(record, proof, packager.GetPubStr(), data.dump());
    return record;
}

inline BuildBlockBroadcastMsg Broadcast(const CBlock& block, const Account& packager, VRF& vrf,
                                        const std::vector<std::string>& relays = {}) {
    BuildBlockBroadcastMsg msg;
    msg.set_version(global::kVersion);
    msg.set_id(packager.GetBase58());
    msg.set_blockraw(block.SerializeAsString());
    msg.set_flag(1);
    msg.set_type(relays.empty() ? 2 : 1);
    for (const std::string& r : relays) msg.add_castaddrs(r);
    *msg.mutable_vrfinfo() = BlockVrf(block, packager, vrf);
    return msg;
}

// A block of txs, its Merkle root, hash and signatures made by `signers`.
inline CBlock Block(uint64_t height, const std::string& prev, uint64_t time, const std::vector<CTransaction>& txs,
                    const std::vector<const Account*>& signers) {
    CBlock block;
    block.set_version(0);
    block.set_height(height);
    block.set_prevhash(prev);
    block.set_time(time);
    for (const CTransaction& tx : txs) *block.add_txs() = tx;
    block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
    block.set_hash(ca_algorithm::CalcBlockHash(block));
    const std::string payload = ca_algorithm::CalcBlockSignPayload(block);
    for (const Account* signer : signers) {
        CSign* sign = block.add_sign();
        sign->set_pub(signer->GetPubStr());
        sign->set_sign(Sign(*signer, payload));
    }
    return block;
}

}  // namespace forgery
