// Renderers of stored blocks and transactions for operators, logs and the
// HTTP block routes.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Converts one serialized block, as stored, into the block document served
// by the HTTP API: sets out["block"] and out["tx"] (null when no transaction
// is exported) and leaves the other members of out alone. Unparseable bytes
// are logged and leave out unchanged. A transaction whose data is not valid
// JSON is still exported, without its "data" member.
void BlockInvert(const std::string& blockRaw, nlohmann::json& out);
