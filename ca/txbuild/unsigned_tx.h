// What an unsigned build for a wallet answers: the transaction and its
// packager's proof as JSON text, with the height, kind, gas and build time
// they were made for. The HTTP API's answer record adds its JSON reading and
// printing to these members.
#pragma once

#include <string>

struct UnsignedTxAck {
    std::string type;
    std::string ErrorCode;
    std::string ErrorMessage;
    std::string txJson;
    std::string height;
    std::string vrfJson;
    std::string txType;
    std::string time;
    std::string gas;
};
