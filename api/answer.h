// Small helpers the JSON routes share.
#pragma once

#include <string>

#include "net/http_message.h"

#include "api/interface/json_record.h"

inline void AnswerJson(HttpResponse& res, const std::string& json) { res.set_content(json, "application/json"); }

// Marks an answer as refused for a body that could not be read, with the
// console line naming the route's position.
template <class Ack>
void RefuseUnreadable(Ack& ack, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    json_record::Report("bad error pase fail", file, line);
    ack.ErrorCode = "-1";
    ack.ErrorMessage = "bad error pase fail";
}
