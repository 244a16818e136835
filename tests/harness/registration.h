// The registration request of a test program that joins a node as a node of
// its own, with a fresh key.
#pragma once

#include <cstdint>
#include <string>

#include "common/global.h"
#include "net.pb.h"
#include "utils/account.h"
#include "utils/hash.h"

namespace zavtest {

// Signed by `key` as a node registers; `height` is the chain height it
// reports.
inline RegisterNodeReq RegistrationOf(const Account& key, bool nodelist, const std::string& msgId,
                                      uint32_t height = 0) {
    RegisterNodeReq req;
    NodeInfo* me = req.mutable_mynode();
    me->set_base58addr(key.GetBase58());
    me->set_identity(key.GetPubStr());
    std::string sign;
    key.Sign(getsha256hash(key.GetBase58()), sign);
    me->set_sign(sign);
    me->set_version(global::kVersion);
    me->set_height(height);
    req.set_is_get_nodelist(nodelist);
    req.set_msg_id(msgId);
    return req;
}

}  // namespace zavtest
