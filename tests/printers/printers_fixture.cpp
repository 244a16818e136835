/*
 * Builds the blocks that the printer and JSON tests work on. One is parsed from the built-in
 * genesis hex, one is a block on top of it with real signatures and computed hashes, and one is
 * filled with short readable strings that need neither keys nor hashing. The signed block is built
 * from the inside out: input, outputs, transaction hash, merkle root, block hash, with signatures
 * added as soon as the data they cover is ready.
 */
#include "tests/printers/fixture_block.h"

#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>

#include "ca/rules/chain_rules.h"
#include "common/global.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"
#include "utils/text/hex_code.h"

namespace {

Account TestKey(const std::string& file) {
    auto path = std::filesystem::path(ZAV_SOURCE_DIR) / "tests" / "data" / "genesis" / file;
    FILE* pem = fopen(path.c_str(), "r");
    // A file that can't be opened gives a null key here and no error; BlockGoldenTexts notices it
    // by the length of the resulting signature.
    EVP_PKEY* key = pem ? PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr) : nullptr;
    if (pem) fclose(pem);
    return Account(key, kBase58Ver_Normal);
}

void SignDigest(const Account& account, const std::string& bytes, CSign* out) {
    std::string signature;
    // The signature covers the getsha256hash result, not the bytes themselves. Callers pass either
    // a serialized message or a hash string.
    account.Sign(getsha256hash(bytes), signature);
    out->set_sign(signature);
    out->set_pub(account.GetPubStr());
}

}  // namespace

CBlock GenesisBlock() {
    CBlock genesis;
    genesis.ParseFromString(Hex2Str(global::ca::kGenesisBlockRaw));
    return genesis;
}

CBlock GenesisFixtureBlock() {
    const CBlock genesis = GenesisBlock();
    const Account owner = TestKey("cert/" + global::ca::kInitAccountBase58Addr + ".private");
    const Account holder = TestKey("recipients/16DvyZwQzFdojaxz8umtz3T13CAiMLg2bX.private");
    const std::string& addr = global::ca::kInitAccountBase58Addr;
    // The stake amount is written out again in the transaction's JSON data below, so the two must
    // be changed together.
    const int64_t stake = 100000000000, gas = 40000;

    CTransaction tx;
    tx.set_time(global::ca::kGenesisTime + 1000000);
    tx.set_identity(addr);
    tx.set_type(global::ca::kTransactionType);
    tx.set_consensus(global::ca::kConsensus);
    tx.set_txtype(2);
    tx.set_data(R"({"TxInfo":{"StakeAmount":100000000000,"StakeType":"Net"}})");
    CTxUtxo* utxo = tx.mutable_utxo();
    utxo->add_owner(addr);
    CTxInput* vin = utxo->add_vin();
    vin->add_prevout()->set_hash(genesis.txs(0).hash());
    SignDigest(owner, vin->SerializeAsString(), vin->mutable_vinsign());
    const int64_t funds = genesis.txs(0).utxo().vout(0).value();
    // The middle output is the change, so the three add up to exactly the funds of the spent
    // output: change = funds - 100000000000 - 40000. The first element spells out its pair type
    // because the compiler can't deduce one from the plain braces after it.
    for (auto [to, value] : {std::pair<std::string, int64_t>{global::ca::kVirtualStakeAddr, stake},
                             {addr, funds - stake - gas}, {global::ca::kVirtualBurnGasAddr, gas}}) {
        CTxOutput* out = utxo->add_vout();
        out->set_addr(to);
        out->set_value(value);
    }
    SignDigest(owner, utxo->SerializeAsString(), utxo->add_multisign());
    // The hash is taken once inputs, outputs and the multisign entry are complete, and before the
    // verify signatures, which sign this hash.
    tx.set_hash(ca_algorithm::CalcTransactionHash(tx));
    SignDigest(owner, tx.hash(), tx.add_verifysign());
    SignDigest(holder, tx.hash(), tx.add_verifysign());

    CBlock block;
    block.set_time(global::ca::kGenesisTime + 2000000);
    block.set_height(1);
    block.set_prevhash(genesis.hash());
    *block.add_txs() = tx;
    // The order matters from here on: the merkle root needs the transaction in the block, the
    // block hash is computed after the root is set, and both block signatures sign that hash.
    block.set_merkleroot(ca_algorithm::CalcBlockMerkle(block));
    block.set_hash(ca_algorithm::CalcBlockHash(block));
    SignDigest(owner, block.hash(), block.add_sign());
    SignDigest(holder, block.hash(), block.add_sign());
    return block;
}

// Stores the strings as given, with no cryptography, so expected texts can be written by hand.
void Sign(CSign* sign, const std::string& s, const std::string& p) {
    sign->set_sign(s);
    sign->set_pub(p);
}

CBlock FixtureBlock() {
    CBlock block;
    block.set_version(0);
    // Block and stake times differ in the last digit, 1 against 2, so a mix-up of the two shows in
    // a comparison.
    block.set_time(1689724800000001);
    block.set_hash("blockhash");
    block.set_prevhash("prevhash");
    block.set_height(7);
    block.set_merkleroot("merkle");
    block.set_data("left out");
    Sign(block.add_sign(), "bs1", "bp1");
    Sign(block.add_sign(), "bs2", "bp2");

    CTransaction* stake = block.add_txs();
    stake->set_time(1689724800000002);
    stake->set_identity("packager");
    stake->set_hash("stakehash");
    stake->set_type("Tx");
    stake->set_consensus(15);
    stake->set_txtype(2);
    // Like the block's version and data and the inputs' sequence numbers, this field has no
    // counterpart in the expected JSON.
    stake->set_n(3);
    stake->set_data(R"({"TxInfo":{"StakeAmount":500,"StakeType":"Net"}})");
    CTxUtxo* utxo = stake->mutable_utxo();
    utxo->add_owner("owner1");
    utxo->add_owner("owner2");
    CTxInput* vin0 = utxo->add_vin();
    vin0->add_prevout()->set_hash("prev0");
    Sign(vin0->mutable_vinsign(), "vs0", "vp0");
    vin0->set_sequence(0);
    CTxInput* vin1 = utxo->add_vin();
    vin1->add_prevout()->set_hash("prev1a");
    vin1->add_prevout()->set_hash("prev1b");
    vin1->mutable_prevout(1)->set_n(1);
    Sign(vin1->mutable_vinsign(), "vs1", "vp1");
    vin1->set_sequence(1);
    CTxOutput* out = utxo->add_vout();
    out->set_addr("VirtualStake");
    out->set_value(500);
    out = utxo->add_vout();
    out->set_addr("owner1");
    out->set_value(-1);
    Sign(utxo->add_multisign(), "ms", "mp");
    Sign(stake->add_verifysign(), "fs", "fp");

    CTransaction* transfer = block.add_txs();
    transfer->set_type("Tx");
    transfer->set_txtype(1);
    transfer->set_hash("transferhash");

    // Placed between two ordinary transactions, so that skipping it must not end the loop or
    // disturb the order.
    CTransaction* other = block.add_txs();
    other->set_type("Other");
    other->set_hash("otherhash");

    CTransaction* broken = block.add_txs();
    broken->set_type("Tx");
    broken->set_txtype(3);
    broken->set_hash("brokenhash");
    broken->set_data("{not json");
    return block;
}

