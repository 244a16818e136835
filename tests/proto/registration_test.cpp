// Every schema file is registered with the generated pool in any program
// linked with the node's libraries, even one that names no generated class:
// the dispatcher creates received messages from their type names alone.
// This file deliberately includes no generated header.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>

TEST(SchemaRegistration, EveryFileIsInTheGeneratedPoolWithoutNamingItsClasses)
{
    using google::protobuf::DescriptorPool;
    using google::protobuf::MessageFactory;
    // One message of each of the nine files, including ones whose classes
    // only the schema holds.
    for (const char* name : {"CSign", "CommonMsg", "TxMsgAck", "CTxPrevOutput", "SeekPreHashByHightAck", "PrintMsgReq",
                             "SyncNodeHashAck", "GetTxPendingListReq", "SDKContractCallAck"})
    {
        const auto* d = DescriptorPool::generated_pool()->FindMessageTypeByName(name);
        ASSERT_NE(d, nullptr) << name;
        const google::protobuf::Message* proto = MessageFactory::generated_factory()->GetPrototype(d);
        ASSERT_NE(proto, nullptr) << name;
        std::unique_ptr<google::protobuf::Message> fresh(proto->New());
        EXPECT_EQ(fresh->GetTypeName(), name);
    }
}
