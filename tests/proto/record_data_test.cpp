// JSON texts inside records ("TxInfo" data, VRF data) and the protobuf JSON
// mapping with default options that the HTTP API hands to wallets.
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include <string>

#include "ca/rules/chain_rules.h"
#include "ca_protomsg.pb.h"
#include "interface.pb.h"
#include "proto/record_data.h"
#include "tests/proto/sample_hash.h"
#include "transaction.pb.h"

using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageToJsonString;

namespace {
using prototest::kHash;
}

// Pins the exact text of the JSON that transactions and VRF records carry, because those bytes are
// hashed and a stray space or a reordered key gives another hash. The first tests compare the
// builders' output with literal strings, feed ParseTxInfo good and broken input, and extend VRF
// data with a transaction hash. The last ones fill protobuf messages, turn them into JSON and
// back, and compare serialized bytes to see what the round trip keeps and what it loses.
TEST(TxInfoData, EveryKindIsCompactWithSortedKeys)
{
    EXPECT_EQ(StakeTxData(100000000000ull, "Net"), R"({"TxInfo":{"StakeAmount":100000000000,"StakeType":"Net"}})");
    EXPECT_EQ(UnstakeTxData(kHash), R"({"TxInfo":{"UnstakeUtxo":")" + kHash + R"("}})");
    EXPECT_EQ(InvestTxData("1Bonus", 5, "Normal"),
              R"({"TxInfo":{"BonusAddr":"1Bonus","InvestAmount":5,"InvestType":"Normal"}})");
    EXPECT_EQ(DisinvestTxData("1Bonus", kHash), R"({"TxInfo":{"BonusAddr":"1Bonus","DisinvestUtxo":")" + kHash + R"("}})");
    // Only object keys are sorted. A list keeps the order it was given, so "1B" stays in front of
    // "1A".
    EXPECT_EQ(DeclarationTxData("TUlJ", {"1B", "1A"}, 2),
              R"({"TxInfo":{"MultiSignPub":"TUlJ","SignAddrList":["1B","1A"],"SignThreshold":2}})");
    EXPECT_EQ(BonusTxData(700, 4), R"({"TxInfo":{"BonusAddrList":4,"BonusAmount":700}})");
    // Nested objects are sorted too, upper case before lower case (byte order).
    nlohmann::json contract = {{"log", nlohmann::json::array()}, {"Version", 0}, {"Storage", {{"b", 1}, {"B", 2}}}};
    // By byte value "S" (0x53) comes before "V" (0x56) and "l" (0x6c), and inside Storage "B"
    // (0x42) comes before "b" (0x62).
    EXPECT_EQ(MakeTxInfoData(contract), R"({"TxInfo":{"Storage":{"B":2,"b":1},"Version":0,"log":[]}})");
}

TEST(TxInfoData, Reading)
{
    nlohmann::json info;
    ASSERT_TRUE(ParseTxInfo(R"({ "TxInfo" : { "StakeType":"Net", "StakeAmount": 7 } })", info));
    EXPECT_EQ(info.at("StakeAmount").get<uint64_t>(), 7u);
    for (const char* bad : {"", "not json", "[1]", R"({"TxInfo":1})", R"({"Other":{}})", R"({"TxInfo":{)"})
    {
        // The 5 is a marker: a failed parse has to leave the caller's value as it was, not cleared
        // or half filled.
        nlohmann::json untouched = 5;
        EXPECT_FALSE(ParseTxInfo(bad, untouched)) << bad;
        EXPECT_EQ(untouched, 5);
    }
    // Spacing or key order does not change what readers see, but changes
    // the bytes and with them the transaction hash.
    CTransaction compact, spaced;
    compact.set_data(StakeTxData(7, "Net"));
    spaced.set_data(R"({ "TxInfo" : { "StakeType":"Net", "StakeAmount": 7 } })");
    nlohmann::json a, b;
    ASSERT_TRUE(ParseTxInfo(compact.data(), a));
    ASSERT_TRUE(ParseTxInfo(spaced.data(), b));
    EXPECT_EQ(a, b);
    EXPECT_NE(ca_algorithm::CalcTransactionHash(compact), ca_algorithm::CalcTransactionHash(spaced));
}

TEST(VrfData, ThreeFormsAndTheAddedTxHash)
{
    const std::string packager = VrfPackagerData(kHash);
    EXPECT_EQ(packager, R"({"hash":")" + kHash + R"(","percentage":0,"range":0})");
    EXPECT_EQ(VrfFlowSignerData(kHash, "1Target"), R"({"hash":")" + kHash + R"(","targetAddr":"1Target"})");
    EXPECT_EQ(VrfVerifierData(kHash), R"({"hash":")" + kHash + R"(","range":0})");

    std::string with_tx;
    ASSERT_TRUE(VrfDataAddTxHash(packager, "abc", with_tx));
    // "txhash" ends up last because it sorts after "range", not because it was added last.
    EXPECT_EQ(with_tx, R"({"hash":")" + kHash + R"(","percentage":0,"range":0,"txhash":"abc"})");
    std::string out = "kept";
    EXPECT_FALSE(VrfDataAddTxHash("", "abc", out));
    EXPECT_FALSE(VrfDataAddTxHash("[]", "abc", out));
    // The byte 0xff cannot occur in UTF-8, so it has no JSON text form; the call must report false
    // instead of throwing.
    EXPECT_FALSE(VrfDataAddTxHash(packager, "\xff", out));
    EXPECT_EQ(out, "kept");
}

TEST(ProtobufJson, TransactionWithDefaultOptions)
{
    CTransaction tx;
    tx.set_time(1689724800000001ull);
    tx.set_txtype(4294967295u);
    CTxUtxo* utxo = tx.mutable_utxo();
    CTxInput* vin = utxo->add_vin();
    vin->add_prevout()->set_hash("h");
    vin->set_sequence(2);
    // The length is passed because the literal starts with a zero byte and would otherwise give an
    // empty string. The bytes 00 ff become "AP8=" in base64.
    vin->mutable_vinsign()->set_sign(std::string("\x00\xff", 2));
    CTxOutput* out = utxo->add_vout();
    out->set_value(100);
    out->set_addr("VirtualBurnGas");

    std::string text;
    ASSERT_TRUE(MessageToJsonString(tx, &text).ok());
    // 64-bit integers become quoted strings and 32-bit ones plain numbers. Fields at their default
    // are left out, such as `n` of the prevOut, and the rest follow in field number order.
    EXPECT_EQ(text,
              R"({"time":"1689724800000001","utxo":{"vin":[{"prevOut":[{"hash":"h"}],"vinSign":{"sign":"AP8="},)"
              R"("sequence":2}],"vout":[{"value":"100","addr":"VirtualBurnGas"}]},"txType":4294967295})");

    CTransaction back;
    ASSERT_TRUE(JsonStringToMessage(text, &back).ok());
    EXPECT_EQ(back.SerializeAsString(), tx.SerializeAsString());

    // A key that is not a field of the record fails the parse.
    CTransaction rejected;
    EXPECT_FALSE(JsonStringToMessage(R"({"time":"1","bogus":1})", &rejected).ok());

    // Unknown fields from the wire do not survive the JSON form, so the hash
    // of the round-tripped transaction differs.
    CTransaction received;
    // The bytes a2 01 are the varint 162 = 20 * 8 + 2, so field 20 with a length prefix, followed
    // by length 1 and "x".
    ASSERT_TRUE(received.ParseFromString(tx.SerializeAsString() + std::string("\xa2\x01\x01x", 4)));
    std::string received_text;
    ASSERT_TRUE(MessageToJsonString(received, &received_text).ok());
    EXPECT_EQ(received_text, text);
    CTransaction via_json;
    ASSERT_TRUE(JsonStringToMessage(received_text, &via_json).ok());
    EXPECT_NE(ca_algorithm::CalcTransactionHash(via_json), ca_algorithm::CalcTransactionHash(received));
}

TEST(ProtobufJson, VrfAndNodeList)
{
    Vrf vrf;
    vrf.set_data(VrfVerifierData("ab"));
    vrf.mutable_vrfsign()->set_sign("sig");
    vrf.mutable_vrfsign()->set_pub("pub");
    std::string text;
    ASSERT_TRUE(MessageToJsonString(vrf, &text).ok());
    // `data` is a string that itself holds JSON, so its quotes are escaped, while the two bytes
    // fields turn into base64.
    EXPECT_EQ(text, R"({"data":"{\"hash\":\"ab\",\"range\":0}","Vrfsign":{"sign":"c2ln","pub":"cHVi"}})");
    Vrf back;
    ASSERT_TRUE(JsonStringToMessage(text, &back).ok());
    EXPECT_EQ(back.SerializeAsString(), vrf.SerializeAsString());

    GetAllStakeNodeListAck ack;
    ack.set_message("success");
    StakeNode* node = ack.add_list();
    node->set_addr("1N");
    node->set_identity(std::string("\xc3\x28", 2));  // raw key bytes, not text
    node->set_height(7);
    std::string list_text;  // the converter appends to its output
    ASSERT_TRUE(MessageToJsonString(ack, &list_text).ok());
    // The bytes c3 28 are not valid UTF-8 but pass, since `identity` is a bytes field. `code` is 0
    // and therefore missing from the text.
    EXPECT_EQ(list_text, R"({"message":"success","list":[{"addr":"1N","identity":"wyg=","height":"7"}]})");
}
