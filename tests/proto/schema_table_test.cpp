// Every message of the nine schemas with its fields, so that a changed field
// number, type or label fails loudly: hashes, signatures and the wire
// protocol are taken over these encodings.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <map>
#include <string>
#include <vector>

#include "proto/proto_schemas.h"

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MessageFactory;

namespace {

// Turns the registered protobuf descriptors into short text lines and compares them with a table
// written out by hand. TypeOf names a field's type, Describe and DescribeEnum build one line per
// message or enum, and kSchemaTable holds the expected lines and imports under each file name. The
// first test goes from the descriptors to the table, so an added, removed or changed field shows
// up as two differing strings. The second goes from the table to the generated pool and creates
// each message by name, as code that knows only a type name would have to.
std::string TypeOf(const FieldDescriptor* f)
{
    if (f->message_type()) return f->message_type()->name();
    if (f->enum_type()) return f->enum_type()->name();
    return f->type_name();
}

// "3:name:type", with "*" in front of repeated fields and "+packed" after
// packed ones.
std::string Describe(const Descriptor* m)
{
    // Starts with the bare message name and an opening brace; the lookup test later cuts the line
    // at that brace to get the name back, so the two must change together.
    std::string out = m->name() + "{";
    // Fields come in the order they are declared in the schema, so moving a declaration also
    // changes the line, even when the numbers stay the same.
    for (int i = 0; i < m->field_count(); ++i)
    {
        const FieldDescriptor* f = m->field(i);
        if (i) out += " ";
        // A switch between a single and a repeated field may still parse on the wire, but it
        // changes the generated accessors and what a reader keeps, so the label is part of the
        // line.
        if (f->is_repeated()) out += "*";
        // Uses the number from the schema and not the loop index, because numbers may have gaps:
        // the second field of SyncNodeReq is "3:msg_id:string".
        out += std::to_string(f->number()) + ":" + f->name() + ":" + TypeOf(f);
        // In proto3 repeated numeric fields are packed by default, that is, written as one
        // length-prefixed run of values. `heights` of SyncFromZeroGetSumHashReq is such a field.
        // Repeated strings, bytes and messages cannot be packed, so they never carry the mark.
        // Losing it would change the encoded bytes while number and type stay equal.
        if (f->is_packed()) out += "+packed";
    }
    return out + "}";
}

// The "enum " prefix keeps enums apart from messages in the shared item list, and the lookup test
// relies on it to skip them. Values are written with their numbers, as in "TxTypeTx=1", because
// the number is what travels on the wire and the name is what the JSON form shows.
std::string DescribeEnum(const google::protobuf::EnumDescriptor* e)
{
    std::string out = "enum " + e->name() + "{";
    for (int i = 0; i < e->value_count(); ++i)
    {
        if (i) out += " ";
        out += e->value(i)->name() + "=" + std::to_string(e->value(i)->number());
    }
    return out + "}";
}

// What is expected of one schema file. Both lists are compared as ordered sequences, so a
// reordered import or declaration fails as well as a missing one.
struct FileTable
{
    // Direct imports only, in the order the schema states them; what an imported file imports
    // itself is not listed here.
    std::vector<std::string> imports;
    std::vector<std::string> items;  // messages then enums, in file order
};

// The key is the file name as registered in the pool. Rows must match the schema letter by letter,
// including unusual spellings, since field names become keys in the JSON form. Gaps in the numbers
// are part of the contract: GetSDKAck has no 7, 21 or 25. Close types are not interchangeable
// either: a `code` of -1 takes ten bytes as int32 but a single byte as sint32, and a reader with
// the other type would get a wrong number. After a deliberate schema change, edit the row by hand
// so that the new encoding is a conscious choice.
const std::map<std::string, FileTable> kSchemaTable = {
    {"sign.proto",
     {{},
      {
          "CSign{1:sign:bytes 2:pub:bytes}",
      }}},
    {"common.proto",
     {{},
      {
          "CommonMsg{1:version:string 2:type:string 3:encrypt:int32 4:compress:int32 5:data:bytes 6:pub:bytes 7:sign:bytes 8:key:bytes}",
      }}},
    {"ca_protomsg.proto",
     {{"sign.proto"},
      {
          "SignNodeMsg{1:id:string 2:sign:bytes 3:pub:bytes}",
          "TxMsgInfo{1:type:uint32 2:tx:bytes 3:height:uint64}",
          "TxMsgReq{1:version:string 2:txMsgInfo:TxMsgInfo 3:vrfInfo:Vrf 4:txvrfInfo:Vrf *5:signNodeMsg:SignNodeMsg *6:prevBlkHashs:string}",
          "Vrf{1:data:string 2:Vrfsign:CSign}",
          "TxMsgAck{1:version:string 2:code:int32 3:message:string 4:tx:bytes}",
          "BuildBlockBroadcastMsg{1:version:string 2:id:string 3:blockRaw:bytes 4:vrfInfo:Vrf 5:flag:int32 6:type:int32 *7:castAddrs:string}",
          "BuildBlockBroadcastMsgAck{1:version:string 2:id:string 3:success:string 4:blockhash:string}",
      }}},
    {"transaction.proto",
     {{"sign.proto"},
      {
          "CTxPrevOutput{1:hash:string 2:n:uint32}",
          "CTxInput{*1:prevOut:CTxPrevOutput 2:vinSign:CSign 3:sequence:uint32 4:contractAddr:string}",
          "CTxOutput{1:value:int64 2:addr:string}",
          "CTxUtxo{*1:owner:string *2:vin:CTxInput *3:vout:CTxOutput *4:multiSign:CSign}",
          "CTransaction{1:version:uint32 2:time:uint64 3:n:uint32 4:identity:string 5:hash:string 6:utxo:CTxUtxo 7:type:string 8:consensus:uint32 9:txType:uint32 10:data:string 11:info:string *12:verifySign:CSign 13:reserve0:string 14:reserve1:string}",
      }}},
    {"block.proto",
     {{"transaction.proto", "ca_protomsg.proto", "sign.proto"},
      {
          "CBlock{1:version:uint32 2:time:uint64 3:hash:string 4:prevHash:string 5:height:int64 6:merkleRoot:string *7:txs:CTransaction 8:data:string 9:info:string *10:sign:CSign 11:reserve0:string 12:reserve1:string}",
          "BlockMsg{1:version:string 2:code:sint32 3:message:string 4:time:uint64 5:block:bytes *6:vrfInfo:Vrf *7:txvrfInfo:Vrf 8:blockVrfInfo:Vrf}",
          "TxStatus{1:txHash:string 2:status:int32}",
          "BlockStatus{1:blockHash:string 2:status:int32 *3:txStatus:TxStatus 4:id:string}",
          "SeekPreHashByHightReq{1:self_node_id:string 2:msg_id:string 3:seek_height:uint64}",
          "SeekPreHashByHightAck{1:self_node_id:string 2:msg_id:string 3:seek_height:uint64 *4:prehashes:string}",
      }}},
    {"net.proto",
     {{"sign.proto"},
      {
          "PrintMsgReq{1:data:string 2:type:int32}",
          "NodeInfo{1:pub:bytes 2:sign:bytes 3:identity:bytes 4:base58addr:string 5:public_base58addr:string 6:name:string 7:logo:string 8:listen_ip:uint32 9:listen_port:uint32 10:public_ip:uint32 11:public_port:uint32 12:height:uint32 13:time_stamp:uint64 14:version:string}",
          "RegisterNodeReq{1:mynode:NodeInfo 2:is_get_nodelist:bool 3:msg_id:string}",
          "RegisterNodeAck{*1:nodes:NodeInfo 2:msg_id:string 3:from_ip:uint32 4:from_port:uint32 5:fd:uint32}",
          "SyncNodeReq{1:ids:string 3:msg_id:string}",
          "SyncNodeAck{*1:nodes:NodeInfo 2:ids:string 3:msg_id:string}",
          "BroadcastMsgReq{1:from:NodeInfo 2:data:bytes 3:priority:uint32}",
          "PingReq{1:id:string}",
          "PongReq{1:id:string}",
          "EchoReq{1:id:string 2:message:string}",
          "EchoAck{1:id:string 2:message:string}",
          "NodeHeightChangedReq{1:id:string 2:height:uint32 3:sign:CSign}",
          "NodeSign{1:sign:bytes 2:pub:bytes}",
          "NodeBase58AddrChangedReq{1:version:string 2:oldSign:NodeSign 3:newSign:NodeSign}",
          "TestNetAck{1:data:string 2:hash:string 3:time:uint64 4:id:string}",
          "TestNetReq{1:data:string 2:hash:string 3:time:uint64 4:id:string}",
      }}},
    {"sync_block.proto",
     {{},
      {
          "FastSyncGetHashReq{1:self_node_id:string 2:msg_id:string 3:start_height:uint64 4:end_height:uint64}",
          "FastSyncBlockHashs{1:height:uint64 *2:hashs:string}",
          "FastSyncGetHashAck{1:self_node_id:string 2:msg_id:string 3:node_block_height:uint64 *4:hashs:FastSyncBlockHashs}",
          "FastSyncGetBlockReq{1:self_node_id:string 2:msg_id:string *3:hashs:FastSyncBlockHashs}",
          "FastSyncBlock{1:height:uint64 *2:blocks:bytes}",
          "FastSyncGetBlockAck{1:msg_id:string *2:blocks:FastSyncBlock}",
          "SyncGetSumHashReq{1:self_node_id:string 2:msg_id:string 3:start_height:uint64 4:end_height:uint64}",
          "SyncSumHash{1:start_height:uint64 2:end_height:uint64 3:hash:string}",
          "SyncGetSumHashAck{1:self_node_id:string 2:msg_id:string 3:node_block_height:uint64 *4:sync_sum_hashes:SyncSumHash}",
          "SyncGetHeightHashReq{1:self_node_id:string 2:msg_id:string 3:start_height:uint64 4:end_height:uint64}",
          "SyncGetHeightHashAck{1:code:int32 2:self_node_id:string 3:msg_id:string *4:block_hashes:string}",
          "SyncGetBlockReq{1:self_node_id:string 2:msg_id:string *3:block_hashes:string}",
          "SyncGetBlockAck{1:msg_id:string *2:blocks:bytes}",
          "SyncFromZeroSumHash{1:height:uint64 2:hash:string}",
          "SyncFromZeroGetSumHashReq{1:self_node_id:string 2:msg_id:string *3:heights:uint64+packed}",
          "SyncFromZeroGetSumHashAck{1:code:int32 2:self_node_id:string 3:msg_id:string *4:sum_hashes:SyncFromZeroSumHash}",
          "SyncFromZeroGetBlockReq{1:self_node_id:string 2:msg_id:string 3:height:uint64}",
          "SyncFromZeroGetBlockAck{1:self_node_id:string 2:msg_id:string 3:height:uint64 *4:blocks:bytes}",
          "GetBlockByUtxoReq{1:addr:string 2:utxo:string 3:msg_id:string}",
          "GetBlockByUtxoAck{1:addr:string 2:utxo:string 3:msg_id:string 4:block_raw:bytes}",
          "HashType{1:hash:string 2:tx_or_block:bool 3:block_raw:bytes}",
          "GetBlockByHashReq{1:addr:string *2:missingHashs:HashType 3:msg_id:string}",
          "GetBlockByHashAck{1:addr:string *2:blocks:HashType 3:msg_id:string}",
          "SyncNodeHashReq{1:self_node_id:string 2:msg_id:string}",
          "SyncNodeHashAck{1:self_node_id:string 2:msg_id:string 3:hash:string}",
      }}},
    {"interface.proto",
     {{},
      {
          "GetBlockReq{1:version:string 2:height:uint64}",
          "BlockItem{1:blockhash:string *2:addr:string}",
          "GetBlockAck{1:version:string 2:code:sint32 3:message:string 4:height:uint64 5:timestamp:uint64 *6:list:BlockItem}",
          "GetBalanceReq{1:version:string 2:address:string}",
          "GetBalanceAck{1:version:string 2:code:sint32 3:message:string 4:address:string 5:balance:uint64 6:height:uint64}",
          "GetNodeInfoReq{1:version:string}",
          "GetNodeInfoAck{1:version:string 2:code:sint32 3:message:string 4:address:string 5:ip:string 6:height:uint64 7:gas:uint64 8:ver:string}",
          "GetStakeListReq{1:version:string 2:addr:string}",
          "StakeItem{1:blockhash:string 2:blockheight:uint32 3:utxo:string 4:amount:uint64 5:time:uint64 6:fromaddr:string 7:toaddr:string 8:detail:string}",
          "GetStakeListAck{1:version:string 2:code:int32 3:message:string *4:list:StakeItem}",
          "GetInvestListReq{1:version:string 2:addr:string}",
          "InvestItem{1:blockhash:string 2:blockheight:uint32 3:utxo:string 4:amount:uint64 5:time:uint64 6:fromaddr:string 7:toaddr:string 8:detail:string}",
          "GetInvestListAck{1:version:string 2:code:int32 3:message:string *4:list:InvestItem}",
          "GetTxPendingListReq{1:version:string *2:addr:string}",
          "TxPendingItem{1:txHash:string *2:vins:string *3:fromaddr:string *4:toaddr:string 5:amount:uint64 6:time:uint64 7:detail:string 8:gas:uint64 *9:toAmount:uint64+packed 10:type:TxType}",
          "GetTxPendingListAck{1:version:string 2:code:int32 3:message:string *4:addr:string *5:list:TxPendingItem}",
          "GetTxFailureListReq{1:version:string 2:addr:string 3:txhash:string 4:count:uint32}",
          "TxFailureItem{1:txHash:string *2:vins:string *3:fromaddr:string *4:toaddr:string 5:amount:uint64 6:time:uint64 7:detail:string 8:gas:uint64 *9:toAmount:uint64+packed 10:type:TxType}",
          "GetTxFailureListAck{1:version:string 2:code:int32 3:message:string 4:total:uint32 *5:list:TxFailureItem 6:lasthash:string}",
          "GetUtxoReq{1:version:string 2:address:string}",
          "Utxo{1:hash:string 2:value:uint64 3:n:uint32}",
          "GetUtxoAck{1:version:string 2:code:int32 3:message:string 4:address:string *5:utxos:Utxo}",
          "GetAllInvestAddressReq{1:version:string 2:addr:string}",
          "InvestAddressItem{1:addr:string 2:value:uint64}",
          "GetAllInvestAddressAck{1:version:string 2:code:sint32 3:message:string 4:addr:string *5:list:InvestAddressItem}",
          "GetAllStakeNodeListReq{1:version:string}",
          "StakeNode{1:addr:string 2:name:string 3:ip:string 4:identity:bytes 5:logo:string 6:height:uint64 7:version:string}",
          "GetAllStakeNodeListAck{1:version:string 2:code:sint32 3:message:string *4:list:StakeNode}",
          "GetSignCountListReq{1:version:string}",
          "SignCount{1:addr:string 2:count:uint32}",
          "GetSignCountListAck{1:version:string 2:code:sint32 3:message:string *4:list:SignCount}",
          "GetHeightReq{1:version:string}",
          "GetHeightAck{1:version:string 2:code:int32 3:message:string 4:height:uint64}",
          "GetBonusListReq{1:version:string 2:bonusAddr:string}",
          "BonusItem{1:addr:string 2:value:uint64}",
          "GetBonusListAck{1:version:string 2:code:int32 3:message:string 4:bonusAddr:string *5:list:BonusItem}",
          "MultiSignTxReq{1:version:string 2:height:uint64 3:txRaw:bytes}",
          "MultiSignTxAck{1:version:string 2:code:int32 3:message:string 4:txRaw:bytes}",
          "GetTransactionStatusListReq{1:version:string 2:txhash:string}",
          "OtherStatusItem{1:othernodetime:string 2:othernodecode:int32 3:othernodemessage:string}",
          "SelfVerifyStatusItem{1:verifyothernodetime:string 2:verifyothernodecode:int32 3:verifyothernodemessage:string}",
          "TransactionStatusItem{1:initiatortime:string 2:selfcode:int32 3:initiatormessage:string *4:Othernode:OtherStatusItem *5:verifyothernode:SelfVerifyStatusItem 6:composetime:string 7:selfaddblocktime:string 8:selfeaddblockmessage:string 9:removependingtime:string}",
          "GetTransactionStatusListAck{1:version:string 2:code:int32 3:message:string 5:list:TransactionStatusItem}",
          "SuccessRate{1:hash:string 2:rate:double}",
          "IsOnChainReq{1:version:string *2:txhash:string 3:time:uint64}",
          "IsOnChainAck{1:version:string 2:code:int32 3:message:string 4:time:uint64 *5:percentage:SuccessRate}",
          "CorresHash{1:hash:string 2:flag:uint32}",
          "CheckTxReq{1:version:string *2:txhash:string 3:msg_id:string}",
          "CheckTxAck{1:version:string *2:flaghash:CorresHash 3:msg_id:string 4:base58addr:string}",
          "GetRestInvestAmountReq{1:version:string 2:base58:string}",
          "GetRestInvestAmountAck{1:version:string 2:code:int32 3:message:string 4:amount:uint64 5:base58:string}",
          "enum TxType{TxTypeUnknown=0 TxTypeTx=1 TxTypeStake=2 TxTypeUnstake=3 TxTypeInvest=4 TxTypeDisinvest=5 TxTypeBonus=6}",
      }}},
    {"sdk.proto",
     {{"ca_protomsg.proto"},
      {
          "GetSDKReq{1:version:string *2:address:string 3:toaddr:string 4:time:uint64 5:type:uint64}",
          "SDKUtxo{1:address:string 2:hash:string 3:value:uint64 4:n:uint32}",
          "SDKBonusamout{1:address:string 2:invest_amount:uint64}",
          "SDKBonusTx{1:address:string 2:utxo:string 3:tx:bytes}",
          "SDKPledgeTx{1:address:string 2:utxo:bytes 3:tx:bytes}",
          "Claimtx{1:address:string 2:utxo:string 3:tx:bytes}",
          "AbnormalAddrCnt{1:address:string 2:count:uint64}",
          "SDKClaimBonusTx{1:address:string 2:utxo:string 3:tx:bytes}",
          "SDKNodeInfo{1:pub:bytes 2:sign:bytes 3:identity:bytes 4:base58addr:string 5:public_base58addr:string 6:name:string 7:logo:string 8:listen_ip:uint32 9:listen_port:uint32 10:public_ip:uint32 11:public_port:uint32 12:height:uint32 13:time_stamp:uint64 14:version:string}",
          "GetSDKAck{1:version:string 2:code:int32 3:message:string 4:height:uint64 *5:utxos:SDKUtxo *6:blocks:bytes *8:bonusamount:SDKBonusamout *9:pledgetx:SDKPledgeTx *10:pledgeaddr:string *11:pledgeutxo:string *12:BonusAddr:string *13:InvestedAddr:string *14:BonusTx:SDKBonusTx *15:BonusAddrInvestUtxos:string *16:claimtx:Claimtx *17:abnormaladdr_cnt:AbnormalAddrCnt 18:M2:uint64 19:Totalinvest:uint64 20:TotalAwardAmount:uint64 *22:nodeinfo:SDKNodeInfo 23:type:uint64 *24:ClaimBonusTx:SDKClaimBonusTx *26:ClaimInvestedAddr:string *27:ClaimBonusAddrInvestUtxos:string}",
          "SDKNormalTransactionReq{1:version:string *2:address:string}",
          "SDKNormalTransactionAck{1:version:string 2:code:int32 3:message:string 4:height:uint64 *5:utxos:SDKUtxo *6:blocks:bytes *7:bonusamount:SDKBonusamout *8:pledgetx:SDKPledgeTx *9:pledgeaddr:string *10:pledgeutxo:string *11:nodeinfo:SDKNodeInfo}",
          "SDKContractDeployReq{1:version:string 2:address:string 3:deploy_amount:string 4:nContractType:int32 5:pubStr:string}",
          "SDKContractDeployAck{1:version:string 2:code:int32 3:message:string 4:tx:bytes 5:top:uint64 6:ip:uint64 7:port:uint64 8:isNeedAgent_flag:vrfAgentType 9:vrfInfo:Vrf}",
          "SDKContractCallReq{1:version:string 2:fromaddr:string 3:toaddr:string 4:deploy_strTxHash:uint64}",
          "SDKContractCallAck{1:version:string 2:code:int32 3:message:string 4:tx:bytes 5:top:uint64 6:ip:uint64 7:port:uint64 8:isNeedAgent_flag:vrfAgentType 9:vrfInfo:Vrf}",
          "enum vrfAgentType{vrfAgentType_defalut=0 vrfAgentType_vrf=1 vrfAgentType_local=2 vrfAgentType_unknow=3}",
      }}},
};

}  // namespace

// Walks the files that SchemaFiles() returns and checks each against its row. General properties
// come first, because the line format of Describe has no place for them and a change there would
// otherwise pass unseen.
TEST(SchemaTable, EveryFileMatchesTheTable)
{
    const auto& files = SchemaFiles();
    // The loop below only visits files that are returned, so a schema dropped from SchemaFiles()
    // would go unnoticed without this comparison of sizes.
    ASSERT_EQ(files.size(), kSchemaTable.size());
    for (const FileDescriptor* file : files)
    {
        // Adds the file name to any failure inside this iteration, as most checks below do not
        // print it themselves.
        SCOPED_TRACE(file->name());
        auto it = kSchemaTable.find(file->name());
        // Has to stop the test here, because `it->second` is read further down and the end
        // iterator must not be dereferenced.
        ASSERT_NE(it, kSchemaTable.end());
        // Without a package the full name of a message equals its bare name. A package would
        // change every type name, and lookups by bare name would find nothing.
        EXPECT_EQ(file->package(), "");
        // The syntax decides more than style: proto3 leaves scalar fields at their default out of
        // the output and packs repeated numbers, so another syntax could change the bytes under
        // the same field list.
        EXPECT_EQ(FileDescriptor::SyntaxName(file->syntax()), std::string("proto3"));
        EXPECT_EQ(file->service_count(), 0);
        EXPECT_EQ(file->extension_count(), 0);

        std::vector<std::string> imports;
        // dependency(i) follows the import order of the schema, which is why the table for
        // block.proto lists transaction.proto before sign.proto.
        for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
        EXPECT_EQ(imports, it->second.imports);

        std::vector<std::string> items;
        for (int i = 0; i < file->message_type_count(); ++i)
        {
            const Descriptor* m = file->message_type(i);
            // Describe only looks at the fields of a top-level message, so a type declared inside
            // another one would be missing from the table. The check also catches map fields, for
            // which protobuf generates a nested entry type.
            EXPECT_EQ(m->nested_type_count(), 0) << m->name();
            EXPECT_EQ(m->enum_type_count(), 0) << m->name();
            // Also catches proto3 `optional` fields, as each of them is represented by a generated
            // oneof. Such fields track presence and are written even when they hold the default
            // value, which would alter the encoding.
            EXPECT_EQ(m->oneof_decl_count(), 0) << m->name();
            items.push_back(Describe(m));
        }
        // Descriptors keep messages and enums in separate lists, so enums always follow the
        // messages here, wherever the schema declares them. The table rows use the same order.
        for (int i = 0; i < file->enum_type_count(); ++i) items.push_back(DescribeEnum(file->enum_type(i)));
        // Must hold before the loop below indexes both vectors with the same `i`; with unequal
        // sizes it would read past the end of the shorter one.
        ASSERT_EQ(items.size(), it->second.items.size());
        // Compares line by line instead of whole vectors, so that a failure prints just the
        // message that differs.
        for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i], it->second.items[i]);
    }
}

// Takes the names from the table and goes through the generated pool and factory, without using a
// generated class. This covers the way from a type name to a fresh, empty message object.
TEST(SchemaTable, EveryMessageIsFoundByItsBareName)
{
    // The returned list is not used in this test; what follows asks the pool directly.
    SchemaFiles();
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    MessageFactory* factory = MessageFactory::generated_factory();
    int count = 0;
    // Iterates in the map's key order, that is, by file name. The order does not matter here,
    // since each name is looked up on its own.
    for (const auto& [file, table] : kSchemaTable)
    {
        for (const std::string& item : table.items)
        {
            // rfind with start position 0 can only match at the very beginning, so this is a test
            // for the prefix. It skips the two enum rows, TxType and vrfAgentType, which are not
            // messages and would not be found by the message lookup.
            if (item.rfind("enum ", 0) == 0) continue;
            // Takes the text before the first brace: for "CSign{1:sign:bytes 2:pub:bytes}" find
            // returns 5 and the name is "CSign".
            const std::string name = item.substr(0, item.find('{'));
            const Descriptor* d = pool->FindMessageTypeByName(name);
            // Ends the test on a missing type, because the descriptor is dereferenced in the next
            // lines.
            ASSERT_NE(d, nullptr) << name;
            EXPECT_EQ(d->full_name(), name);
            // Guards against a message that has the right name but has moved to another schema
            // file.
            EXPECT_EQ(d->file()->name(), file);
            // The prototype is the default instance and belongs to the factory, so it must be
            // neither changed nor deleted. The generated factory gives null when no compiled class
            // stands behind the descriptor.
            const google::protobuf::Message* proto = factory->GetPrototype(d);
            ASSERT_NE(proto, nullptr) << name;
            // New() returns an empty object of the same class on the heap, owned by the caller,
            // hence the unique_ptr.
            std::unique_ptr<google::protobuf::Message> fresh(proto->New());
            EXPECT_EQ(fresh->GetTypeName(), name);
            // A message with nothing set takes zero bytes, so creating one by name brings in no
            // content of its own.
            EXPECT_TRUE(fresh->SerializeAsString().empty());
            // Counts only messages that passed the null checks, so the total below also notices a
            // row that was removed from the table together with its schema entry.
            ++count;
        }
    }
    // 1 + 1 + 7 + 5 + 6 + 16 + 25 + 51 + 16 messages in the nine files.
    EXPECT_EQ(count, 128);
    // An unknown name yields null and no error, so code that looks up a type name it received has
    // to test the result before using it.
    EXPECT_EQ(pool->FindMessageTypeByName("NoSuchMessage"), nullptr);
}
