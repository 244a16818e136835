// Requests to a running node's HTTP server, made by curl inside the node's
// network namespace, and the configuration that opens the debug routes.
#pragma once

#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http_server.h"
#include "tests/harness/node_harness.h"

namespace apitest {

struct Reply {
    int curl = -1;  // curl's exit status (7: nothing listens)
    int status = 0;
    std::string type;
    std::string body;
};

// One request from inside the node's namespace; `args` are further curl
// arguments (method, headers, body), `url` is taken as it stands.
inline Reply Curl(const zavtest::NodeProcess& node, const std::string& url, const std::string& args = "") {
    const std::string body = node.workdir() + "/curl.body", meta = node.workdir() + "/curl.meta";
    Reply r;
    r.curl = node.RunInNode("curl -s -o " + body + " -w '%{http_code} %{content_type}' " + args + " '" + url +
                            "' > " + meta);
    std::istringstream in(zavtest::ReadFile(meta));
    in >> r.status >> r.type;
    r.body = zavtest::ReadFile(body);
    return r;
}

// curl arguments that mark a request as the operator's own, as the debug
// routes require.
inline const std::string kDebugArgs = std::string("-H '") + HttpServer::kDebugHeader + ": 1' ";

// The default configuration with the debug routes on and the log in ./logs.
inline nlohmann::json DebugConfig() {
    nlohmann::json config = zavtest::DefaultConfig();
    config["http_debug"] = true;
    config["log"]["path"] = "./logs";
    return config;
}

}  // namespace apitest
