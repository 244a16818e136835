// A light client written apart from the node (Python, its own framing,
// modules generated from the schemas) queries a running node over a
// connection that never registers.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/harness/node_harness.h"

namespace zavtest {

TEST(LightClient, UnregisteredConnectionGetsOneAnswerPerParsedRequest) {
    const std::string dir = MakeTestDir("light-client");
    const std::string modules = dir + "/py";
    ASSERT_EQ(std::system(("mkdir -p " + modules + " && protoc --python_out=" + modules + " -I " ZAV_SOURCE_DIR
                           "/proto " ZAV_SOURCE_DIR "/proto/*.proto")
                              .c_str()),
              0);

    NodeOptions options;
    options.workdir = MakeTestDir("light-client-node");
    options.config = DefaultConfig();
    NodeProcess node(options);
    ASSERT_TRUE(node.Start());
    ASSERT_TRUE(node.WaitAddressWritten()) << node.Stdout() << node.Stderr();
    // The address is written before the peer port listens; the start line
    // comes once it does.
    ASSERT_TRUE(node.WaitForOutput("zavnode runs: account ", std::chrono::seconds(60)))
        << node.Stdout() << node.Stderr();

    const std::string out = dir + "/answers.txt";
    const int port = options.config["server_port"].get<int>();
    const int rc = node.RunInNode("/usr/bin/python3 " ZAV_SOURCE_DIR "/tests/process/light_client.py " + modules +
                                  " 127.0.0.1 " + std::to_string(port) + " > " + out + " 2>&1");
    const std::string text = ReadFile(out);
    ASSERT_EQ(rc, 0) << text;

    std::istringstream lines(text);
    std::string line;
    std::map<std::string, nlohmann::json> answers;
    std::vector<std::string> rest;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '{') {
            auto a = nlohmann::json::parse(line);
            answers[a["type"].get<std::string>()] = a;
        } else {
            rest.push_back(line);
        }
    }
    ASSERT_EQ(answers.size(), 3u) << text;
    for (const auto& [type, a] : answers) {
        EXPECT_EQ(a["version"], "1_0.30.0_d") << type;
        EXPECT_EQ(a["compress"], 0) << type;
        EXPECT_EQ(a["priority"], 14) << type;
    }
    EXPECT_EQ(answers["GetHeightAck"]["code"], 0);
    EXPECT_EQ(answers["GetHeightAck"]["message"], " GetHeight Success ");
    EXPECT_EQ(answers["GetHeightAck"]["height"], 0);
    EXPECT_EQ(answers["GetBlockAck"]["code"], 0);
    EXPECT_EQ(answers["GetBlockAck"]["message"], "");
    EXPECT_EQ(answers["GetBlockAck"]["timestamp"], 1689724800000000ULL);
    EXPECT_EQ(answers["GetBalanceAck"]["code"], -1);
    EXPECT_EQ(answers["GetBalanceAck"]["message"], "addr is empty");
    // The request whose bytes did not parse got nothing.
    EXPECT_EQ(rest, std::vector<std::string>{"quiet"});
}

}  // namespace zavtest
