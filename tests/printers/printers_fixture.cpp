#include "tests/printers/fixture_block.h"

void Sign(CSign* sign, const std::string& s, const std::string& p) {
    sign->set_sign(s);
    sign->set_pub(p);
}

CBlock FixtureBlock() {
    CBlock block;
    block.set_version(0);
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

