/*
 * Checks how BlockInvert turns a serialized block into the "block" and "tx" members of a JSON
 * object passed in by the caller. The tests build a block by hand or take one from the fixture
 * helpers, serialize it, convert it, and compare the result with a literal document or with chosen
 * members. Together they pin which fields come out for ordinary, genesis and unknown transaction
 * types, what happens to an object that already has content, and how undecodable bytes or
 * transaction data are handled.
 */
#include "ca/rules/block_print.h"

#include <gtest/gtest.h>

#include "block.pb.h"
#include "common/global.h"
#include "include/logging.h"
#include "tests/printers/scratch_dir.h"
#include "tests/printers/fixture_block.h"
#include "utils/accounts/base58.h"

namespace {

// Takes the raw public key bytes, such as "bp1", and not the encoded text that the JSON shows
// under "pub".
std::string Addr(const std::string& pub) { return GetBase58Addr(pub, kBase58Ver_Normal); }

}  // namespace

TEST(BlockInvert, FixtureBlockDocument) {
    CBlock block = FixtureBlock();
    // BlockInvert writes into the caller's object, so a member that has nothing to do with the
    // block must survive the call.
    nlohmann::json out = {{"keep", 1}};
    BlockInvert(block.SerializeAsString(), out);

    // Four transactions go in and three come out: the one of type "Other" is dropped and the rest
    // keep their order. The previous hashes of all inputs are flattened into one array, so an
    // input with prev0 and one with prev1a and prev1b give three hashes beside two vinsign
    // entries.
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
    // The size and the signer addresses are computed, so they are set here and not in the literal.
    want["block"]["bytes"] = block.ByteSizeLong();
    want["block"]["blocksign"][0]["signaddr"] = Addr("bp1");
    want["block"]["blocksign"][1]["signaddr"] = Addr("bp2");
    want["tx"][0]["verifySign"][0]["signaddr"] = Addr("fp");
    EXPECT_EQ(out, want) << out.dump(2);

    // Numbers stay numbers (signed where the field is), and members come out
    // in ascending byte order of their keys.
    EXPECT_TRUE(out["block"]["height"].is_number_integer());
    // nlohmann::json compares a signed and an unsigned number of the same value as equal, so the
    // comparison above can't tell them apart and the type needs its own check.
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
    // With no signatures "blocksign" is absent, not an empty array, and nothing of the first block
    // is left behind.
    EXPECT_EQ(out["block"], (nlohmann::json{{"merkleroot", ""}, {"prevhash", ""}, {"hash", "second"},
                                            {"height", 0}, {"time", 0}, {"bytes", bare.ByteSizeLong()}}));
    // Must come before the next line: operator[] on a non-const object would itself insert a
    // missing "tx" as null.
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
    // Valid JSON, so its absence from the result comes from the transaction type and not from a
    // parse failure.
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

TEST(BlockInvert, GenesisBlock) {
    CBlock genesis = GenesisBlock();
    ASSERT_EQ(genesis.txs_size(), 1);
    nlohmann::json out;
    BlockInvert(genesis.SerializeAsString(), out);

    const auto& block = out["block"];
    EXPECT_EQ(block.size(), 6u);  // no "blocksign": the genesis block is unsigned
    EXPECT_EQ(block["height"], 0);
    EXPECT_EQ(block["time"], 1689724800000000u);
    // The raw block is hex text with two characters per byte, so half its length is the serialized
    // size.
    EXPECT_EQ(block["bytes"], global::ca::kGenesisBlockRaw.size() / 2);
    EXPECT_EQ(block["hash"], genesis.hash());
    EXPECT_EQ(block["prevhash"], std::string(64, '0'));

    ASSERT_EQ(out["tx"].size(), 1u);
    const auto& tx = out["tx"][0];
    std::string keys;
    for (const auto& [key, value] : tx.items()) keys += key + ",";
    EXPECT_EQ(keys, "Type,identity,time,txHash,utxo,");
    EXPECT_EQ(tx["Type"], "Genesis");
    EXPECT_EQ(tx["identity"], global::ca::kInitAccountBase58Addr);
    EXPECT_EQ(tx["time"], 1689724800000000u);
    EXPECT_EQ(tx["utxo"]["owner"], nlohmann::json::array({global::ca::kInitAccountBase58Addr}));
    EXPECT_EQ(tx["utxo"]["vin"]["prevout"]["hash"], nlohmann::json::array({std::string(64, '0')}));
    EXPECT_FALSE(tx["utxo"].contains("multisign"));
    int64_t total = 0;
    for (const auto& vout : tx["utxo"]["vout"]) {
        // Checked before get, which throws on a value such as a string.
        ASSERT_TRUE(vout["value"].is_number_integer());
        total += vout["value"].get<int64_t>();
    }
    EXPECT_EQ(total, 7000000000000000);
    EXPECT_EQ(tx["utxo"]["vout"][0]["addr"], global::ca::kInitAccountBase58Addr);
}

TEST(BlockInvert, DataThatIsNotJsonIsLoggedAndLeftOut) {
    ScratchDir dir;
    ASSERT_TRUE(LogInit(dir.path().string(), false, "ERROR"));
    nlohmann::json out;
    EXPECT_NO_THROW(BlockInvert(FixtureBlock().SerializeAsString(), out));
    // Logging is ended before the directory is read, so that a line still buffered is not missed.
    LogFini();
    ASSERT_EQ(out["tx"].size(), 3u);
    // The broken transaction is fourth in the block but has index 2 here, because the "Other" one
    // before it gives no entry.
    EXPECT_EQ(out["tx"][2]["txHash"], "brokenhash");
    EXPECT_FALSE(out["tx"][2].contains("data"));
    std::string log;
    for (const auto& file : std::filesystem::directory_iterator(dir.path())) log += ScratchDir::Read(file.path());
    EXPECT_NE(log.find("brokenhash"), std::string::npos) << log;
}
