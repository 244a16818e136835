#include "ca/ca_test.h"

#include <gtest/gtest.h>

#include "block.pb.h"
#include "utils/base58.h"

namespace {

void Sign(CSign* sign, const std::string& s, const std::string& p) {
    sign->set_sign(s);
    sign->set_pub(p);
}

// A stake with two inputs (1 and 2 spent outputs), a transfer, a transaction
// of an unknown type and an unstake whose data is not JSON.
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

std::string Addr(const std::string& pub) { return GetBase58Addr(pub, kBase58Ver_Normal); }

}  // namespace

TEST(BlockInvert, FixtureBlockDocument) {
    CBlock block = FixtureBlock();
    nlohmann::json out = {{"keep", 1}};
    BlockInvert(block.SerializeAsString(), out);

    nlohmann::json want = nlohmann::json::parse(R"({
      "keep": 1,
      "block": {"merkleroot": "merkle", "prevhash": "prevhash", "hash": "blockhash", "height": 7,
                "time": 1689724800000001, "bytes": 0,
                "blocksign": [{"sign": "YnMx", "pub": "YnAx", "signaddr": "A1"},
                              {"sign": "YnMy", "pub": "YnAy", "signaddr": "A2"}]},
      "tx": [
        {"time": 1689724800000002, "txHash": "stakehash", "identity": "packager",
         "utxo": {"owner": ["owner1", "owner2"],
                  "vin": {"prevout": {"hash": ["prev0", "prev1a", "prev1b"]},
                          "vinsign": [{"sign": "dnMw", "pub": "dnAw"}, {"sign": "dnMx", "pub": "dnAx"}]},
                  "vout": [{"addr": "VirtualStake", "value": 500}, {"addr": "owner1", "value": -1}],
                  "multisign": [{"sign": "bXM=", "pub": "bXA="}]},
         "Type": "Tx", "Consensus": 15, "Gas": 0, "Cost": 0, "txType": 2,
         "data": {"TxInfo": {"StakeAmount": 500, "StakeType": "Net"}},
         "verifySign": [{"sign": "ZnM=", "pub": "ZnA=", "signaddr": "A3"}]},
        {"time": 0, "txHash": "transferhash", "identity": "", "Type": "Tx", "Consensus": 0, "Gas": 0,
         "Cost": 0, "txType": 1},
        {"time": 0, "txHash": "brokenhash", "identity": "", "Type": "Tx", "Consensus": 0, "Gas": 0,
         "Cost": 0, "txType": 3}
      ]})");
    want["block"]["bytes"] = block.ByteSizeLong();
    want["block"]["blocksign"][0]["signaddr"] = Addr("bp1");
    want["block"]["blocksign"][1]["signaddr"] = Addr("bp2");
    want["tx"][0]["verifySign"][0]["signaddr"] = Addr("fp");
    EXPECT_EQ(out, want) << out.dump(2);

    // Numbers stay numbers (signed where the field is), and members come out
    // in ascending byte order of their keys.
    EXPECT_TRUE(out["block"]["height"].is_number_integer());
    EXPECT_TRUE(out["block"]["time"].is_number_unsigned());
    EXPECT_TRUE(out["tx"][0]["utxo"]["vout"][1]["value"].is_number_integer());
    std::string keys;
    for (const auto& [key, value] : out["tx"][0].items()) keys += key + ",";
    EXPECT_EQ(keys, "Consensus,Cost,Gas,Type,data,identity,time,txHash,txType,utxo,verifySign,");
}

TEST(BlockInvert, ReplacesEarlierBlockAndKeepsOutputOnBadBytes) {
    nlohmann::json out;
    BlockInvert(FixtureBlock().SerializeAsString(), out);

    CBlock bare;  // no signatures, only a transaction of an unknown type
    bare.set_hash("second");
    bare.add_txs()->set_type("Other");
    BlockInvert(bare.SerializeAsString(), out);
    EXPECT_EQ(out["block"], (nlohmann::json{{"merkleroot", ""}, {"prevhash", ""}, {"hash", "second"},
                                            {"height", 0}, {"time", 0}, {"bytes", bare.ByteSizeLong()}}));
    EXPECT_TRUE(out.contains("tx"));
    EXPECT_TRUE(out["tx"].is_null());

    nlohmann::json before = out;
    BlockInvert("\x08", out);  // truncated varint
    EXPECT_EQ(out, before);
}

TEST(BlockInvert, GenesisTransactionKeepsOnlyItsFields) {
    CBlock block;
    CTransaction* genesis = block.add_txs();
    genesis->set_type("Genesis");
    genesis->set_txtype(4294967295u);
    genesis->set_time(1689724800000000);
    genesis->set_hash("g");
    genesis->set_identity("id");
    genesis->set_data(R"({"TxInfo":{}})");
    genesis->mutable_utxo()->add_owner("id");
    genesis->mutable_utxo()->add_vout()->set_addr("id");
    genesis->mutable_utxo()->mutable_vout(0)->set_value(1);
    Sign(genesis->mutable_utxo()->add_multisign(), "ms", "mp");
    Sign(genesis->add_verifysign(), "fs", "fp");

    nlohmann::json out;
    BlockInvert(block.SerializeAsString(), out);
    EXPECT_EQ(out["tx"], nlohmann::json::parse(R"([{"time": 1689724800000000, "txHash": "g", "identity": "id",
        "utxo": {"owner": ["id"], "vout": [{"addr": "id", "value": 1}]}, "Type": "Genesis"}])"));
}
