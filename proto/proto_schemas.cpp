/*
 * Collects the schema files by asking one message class from each generated header for its
 * descriptor, then taking the file that declares it.
 */
#include "proto/proto_schemas.h"

#include "block.pb.h"
#include "ca_protomsg.pb.h"
#include "common.pb.h"
#include "interface.pb.h"
#include "net.pb.h"
#include "sdk.pb.h"
#include "sign.pb.h"
#include "sync_block.pb.h"
#include "transaction.pb.h"

const std::vector<const google::protobuf::FileDescriptor*>& SchemaFiles()
{
    // Filled once, on the first call, even when threads race for it; later calls return the same
    // vector by reference.
    static const std::vector<const google::protobuf::FileDescriptor*> files = {
        CSign::descriptor()->file(),
        CommonMsg::descriptor()->file(),
        TxMsgReq::descriptor()->file(),
        CTransaction::descriptor()->file(),
        CBlock::descriptor()->file(),
        NodeInfo::descriptor()->file(),
        HashType::descriptor()->file(),
        GetBlockReq::descriptor()->file(),
        GetSDKReq::descriptor()->file(),
    };
    return files;
}
