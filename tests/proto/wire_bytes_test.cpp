// Exact bytes of the records. Hashes and signatures are taken over these
// encodings and peers decode them with their own copy of the schemas, so the
// vectors below must never change.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "block.pb.h"
#include "ca_protomsg.pb.h"
#include "common.pb.h"
#include "interface.pb.h"
#include "net.pb.h"
#include "sdk.pb.h"
#include "sign.pb.h"
#include "sync_block.pb.h"
#include "tests/proto/sample_hash.h"
#include "transaction.pb.h"
#include "utils/text/hex_code.h"

namespace {

std::string Hex(const google::protobuf::Message& m) { return Str2Hex(m.SerializeAsString()); }
std::string Bytes(const std::string& hex) { return Hex2Str(hex); }

using prototest::kHash;

}  // namespace

TEST(WireBytes, ChainRecords)
{
    CTxPrevOutput prev;
    prev.set_hash(kHash);
    prev.set_n(1);
    EXPECT_EQ(Hex(prev), "0a40" + Str2Hex(kHash) + "1001");
    prev.set_n(0);
    EXPECT_EQ(Hex(prev), "0a40" + Str2Hex(kHash));

    // The genesis txType -1 is stored unsigned and takes a five-byte varint.
    CTransaction tx;
    tx.set_txtype(4294967295u);
    EXPECT_EQ(Hex(tx), "48ffffffff0f");

    // A created but empty utxo is written; a never-created one is not.
    CTransaction empty;
    EXPECT_EQ(Hex(empty), "");
    empty.mutable_utxo();
    EXPECT_EQ(Hex(empty), "3200");
    empty.clear_utxo();
    EXPECT_EQ(Hex(empty), "");

    // An empty list entry still counts: tag and length 0.
    CTransaction signers;
    signers.add_verifysign();
    EXPECT_EQ(Hex(signers), "6200");

    // Change output of value 0: only its address is written.
    CTxOutput change;
    change.set_addr("1A");
    change.set_value(0);
    EXPECT_EQ(Hex(change), "12023141");
    change.set_value(-1);  // never written by the node, but int64 is a plain varint
    EXPECT_EQ(Hex(change), "08ffffffffffffffffff0112023141");
}

TEST(WireBytes, FieldsAreWrittenInNumberOrder)
{
    CTransaction tx;
    tx.set_reserve1("r");
    tx.set_data("d");
    tx.set_identity("i");
    tx.set_consensus(15);
    tx.set_time(1);
    tx.set_hash("h");  // cleared by the hash rule, but part of the stored bytes
    EXPECT_EQ(Hex(tx), "1001" "220169" "2a0168" "400f" "520164" "720172");

    CBlock block;
    block.set_prevhash("p");
    block.set_height(1);
    block.add_sign()->set_pub("k");
    *block.add_txs() = tx;
    EXPECT_EQ(Hex(block), "220170" "2801" "3a" + Str2Hex(std::string(1, char(tx.ByteSizeLong()))) + Hex(tx) + "520312016b");
}

TEST(WireBytes, Envelope)
{
    CommonMsg msg;
    msg.set_version("30");
    msg.set_type("TxMsgReq");
    EXPECT_EQ(Hex(msg), "0a023330" "1208" + Str2Hex("TxMsgReq"));
    // encrypt, compress 0 and the empty pub/sign/key never reach the wire.
    msg.set_encrypt(0);
    msg.set_compress(0);
    EXPECT_EQ(Hex(msg), "0a023330" "1208" + Str2Hex("TxMsgReq"));
    msg.set_compress(1);
    msg.set_data(std::string("\x00\x01", 2));
    EXPECT_EQ(Hex(msg), "0a023330" "1208" + Str2Hex("TxMsgReq") + "2001" "2a020001");
}

TEST(WireBytes, NetworkMessages)
{
    NodeInfo node;
    node.set_listen_ip(inet_addr("192.168.1.2"));
    EXPECT_EQ(Hex(node), "40c0d18610");
    node.set_listen_port(41516);
    EXPECT_EQ(Hex(node), "40c0d18610" "48acc402");

    RegisterNodeReq reg;
    reg.set_is_get_nodelist(false);
    EXPECT_EQ(Hex(reg), "");
    reg.set_is_get_nodelist(true);
    EXPECT_EQ(Hex(reg), "1001");

    PrintMsgReq print;
    print.set_type(-1);
    EXPECT_EQ(Hex(print), "10ffffffffffffffffff01");
    PrintMsgReq back;
    ASSERT_TRUE(back.ParseFromString(print.SerializeAsString()));
    EXPECT_EQ(back.type(), -1);

    NodeInfo stamped;
    stamped.set_time_stamp(1689724800000000ull);
    NodeInfo stamped_back;
    ASSERT_TRUE(stamped_back.ParseFromString(stamped.SerializeAsString()));
    EXPECT_EQ(stamped_back.time_stamp(), 1689724800000000ull);

    PingReq ping;
    EXPECT_EQ(Hex(ping), "");
    ASSERT_TRUE(ping.ParseFromString(""));
    EXPECT_EQ(ping.id(), "");
}

TEST(WireBytes, SyncMessages)
{
    SyncFromZeroGetSumHashReq req;
    req.add_heights(100);
    req.add_heights(200);
    EXPECT_EQ(Hex(req), "1a0364c801");

    // Packed, unpacked and mixed forms all parse to the same list.
    for (const char* wire : {"1a0364c801", "186418c801", "18641a02c801"})
    {
        SyncFromZeroGetSumHashReq parsed;
        ASSERT_TRUE(parsed.ParseFromString(Bytes(wire))) << wire;
        ASSERT_EQ(parsed.heights_size(), 2) << wire;
        EXPECT_EQ(parsed.heights(0), 100u);
        EXPECT_EQ(parsed.heights(1), 200u);
    }

    HashType item;
    item.set_hash("ab");
    item.set_tx_or_block(true);
    EXPECT_EQ(Hex(item), "0a026162" "1001");
    item.set_tx_or_block(false);
    EXPECT_EQ(Hex(item), "0a026162");

    // Any non-zero varint reads as true.
    HashType flag;
    ASSERT_TRUE(flag.ParseFromString(Bytes("1005")));
    EXPECT_TRUE(flag.tx_or_block());

    SyncGetHeightHashAck ack;
    ack.set_code(0);
    EXPECT_EQ(Hex(ack), "");
    ack.set_code(-1);
    EXPECT_EQ(Hex(ack), "08ffffffffffffffffff01");

    // A singular field that arrives twice takes its last value.
    SyncNodeHashAck twice;
    ASSERT_TRUE(twice.ParseFromString(Bytes("1a0161" "1a0162")));
    EXPECT_EQ(twice.hash(), "b");
}

TEST(WireBytes, AnswerCodesKeepTheirOwnEncoding)
{
    struct Case
    {
        google::protobuf::Message* msg;
        int32_t code;
        std::string hex;
    };
    GetBlockAck block;
    GetStakeListAck stake;
    GetAllInvestAddressAck invest;
    GetUtxoAck utxo;
    GetSignCountListAck sign;
    GetAllStakeNodeListAck nodes;
    const auto set = [](google::protobuf::Message* m, int32_t code) {
        const auto* f = m->GetDescriptor()->FindFieldByName("code");
        m->GetReflection()->SetInt32(m, f, code);
    };
    const Case cases[] = {
        {&block, -12, "1017"},  // sint32: ZigZag
        {&block, -1, "1001"},
        {&stake, -12, "10f4ffffffffffffffff01"},  // int32: ten-byte varint
        {&invest, -15, "101d"},
        {&utxo, -111, "1091ffffffffffffffff01"},
        {&utxo, -1, "10ffffffffffffffffff01"},
        {&sign, -12, "1017"},
        {&nodes, -1, "1001"},
        {&nodes, 0, ""},
    };
    for (const Case& c : cases)
    {
        set(c.msg, c.code);
        EXPECT_EQ(Hex(*c.msg), c.hex) << c.msg->GetTypeName() << " " << c.code;
    }
}

TEST(WireBytes, QueryAndSdkMessages)
{
    TxPendingItem pending;
    pending.add_toamount(1);
    pending.add_toamount(300);
    EXPECT_EQ(Hex(pending), "4a0301ac02");
    TxPendingItem unpacked;
    ASSERT_TRUE(unpacked.ParseFromString(Bytes("4801" "48ac02")));
    ASSERT_EQ(unpacked.toamount_size(), 2);
    EXPECT_EQ(unpacked.toamount(0), 1u);
    EXPECT_EQ(unpacked.toamount(1), 300u);

    // Open enums keep numbers they do not name.
    TxPendingItem typed;
    ASSERT_TRUE(typed.ParseFromString(Bytes("5009")));
    EXPECT_EQ(static_cast<int>(typed.type()), 9);
    EXPECT_EQ(Hex(typed), "5009");
    EXPECT_FALSE(TxType_IsValid(7));
    EXPECT_TRUE(TxType_IsValid(6));
    SDKContractDeployAck deploy;
    ASSERT_TRUE(deploy.ParseFromString(Bytes("4007")));
    EXPECT_EQ(static_cast<int>(deploy.isneedagent_flag()), 7);
    EXPECT_EQ(Hex(deploy), "4007");
    EXPECT_FALSE(vrfAgentType_IsValid(4));
    EXPECT_TRUE(vrfAgentType_IsValid(vrfAgentType_unknow));

    // Message fields with presence are written once created, even empty.
    SDKContractDeployAck with_vrf;
    with_vrf.mutable_vrfinfo();
    EXPECT_EQ(Hex(with_vrf), "4a00");
    SDKContractDeployAck vrf_back;
    ASSERT_TRUE(vrf_back.ParseFromString(Bytes("4a00")));
    EXPECT_TRUE(vrf_back.has_vrfinfo());

    GetTransactionStatusListAck status;
    EXPECT_EQ(Hex(status), "");
    status.mutable_list();
    EXPECT_EQ(Hex(status), "2a00");
    GetTransactionStatusListAck status_back;
    ASSERT_TRUE(status_back.ParseFromString(Bytes("2a00")));
    EXPECT_TRUE(status_back.has_list());

    // An IPv4 address is carried with its first octet in the lowest byte.
    SDKNodeInfo sdk_node;
    sdk_node.set_public_ip(inet_addr("10.0.0.1"));
    EXPECT_EQ(sdk_node.public_ip(), 10u + (1u << 24));

    GetNodeInfoAck info;
    info.set_gas(0);
    info.set_ver("v");
    EXPECT_EQ(Hex(info), "420176");
}

TEST(WireBytes, UnknownFieldsAreKeptAfterTheKnownOnes)
{
    // CTransaction with time 1 followed by an unknown field 20 (text "x") and
    // a vinSign holding an unknown field 9 inside the CSign.
    const std::string wire = Bytes("1001" "32" "08" "12" "06" "12" "04" "4a" "02" "7a" "7a" "a20101" "78");
    CTransaction tx;
    ASSERT_TRUE(tx.ParseFromString(wire));
    EXPECT_EQ(tx.time(), 1u);
    EXPECT_EQ(tx.SerializeAsString(), wire);

    // Unknown fields that arrive before known ones are written after them.
    CTransaction reordered;
    ASSERT_TRUE(reordered.ParseFromString(Bytes("a20101" "78" "1001")));
    EXPECT_EQ(Hex(reordered), "1001" "a2010178");

    // A field with an unexpected wire type is kept as unknown.
    PingReq ping;
    ASSERT_TRUE(ping.ParseFromString(Bytes("0805")));
    EXPECT_EQ(ping.id(), "");
    EXPECT_EQ(Hex(ping), "0805");

    SyncNodeReq foreign;
    ASSERT_TRUE(foreign.ParseFromString(Bytes("120161" "1a0162")));
    EXPECT_EQ(foreign.msg_id(), "b");
    EXPECT_EQ(Hex(foreign), "1a0162" "120161");
}

TEST(WireBytes, InvalidUtf8InStringFieldsFailsTheParse)
{
    const std::string bad = "\xc3\x28";
    struct Case
    {
        google::protobuf::Message* msg;
        std::string wire;
        bool parses;
    };
    EchoReq echo;
    NodeSign node_sign;
    NodeInfo node;
    BroadcastMsgReq broadcast;
    CTransaction tx;
    CommonMsg envelope;
    HashType hash_type;
    SyncGetBlockAck blocks;
    SyncGetHeightHashAck height_ack;
    StakeNode stake_node;
    CBlock block;

    CTransaction bad_tx;
    bad_tx.set_data(bad);
    CBlock bad_block;
    *bad_block.add_txs() = bad_tx;

    const Case cases[] = {
        {&echo, Bytes("1202") + bad, false},
        {&node_sign, Bytes("0a02") + bad, true},
        {&node, Bytes("1a02") + bad, true},  // identity is bytes
        {&node, Bytes("2202") + bad, false},  // base58addr is text
        {&broadcast, Bytes("1202") + bad, true},
        {&tx, Bytes("2202") + bad, false},  // identity
        {&tx, Bytes("320812060a040a02") + bad, false},  // prevOut hash deep inside
        {&tx, Bytes("3208120612040a02") + bad, true},  // vinSign.sign is bytes
        {&envelope, Bytes("0a02") + bad, false},
        {&envelope, Bytes("2a02") + bad, true},
        {&hash_type, Bytes("0a01ff"), false},
        {&hash_type, Bytes("1a01ff"), true},
        {&blocks, Bytes("1201ff"), true},
        {&height_ack, Bytes("1201ff"), false},
        {&stake_node, Bytes("2201ff"), true},
        {&block, bad_block.SerializeAsString(), false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.msg->ParseFromString(c.wire), c.parses) << c.msg->GetTypeName() << " " << Str2Hex(c.wire);
    }
}
