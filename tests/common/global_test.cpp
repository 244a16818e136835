/*
 * Pins the built-in constants of the global namespace: the version texts must agree with each
 * other, the default configuration must parse and point its seeds at loopback, and the chain
 * timers must carry their names.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/global.h"
#include "utils/text/string_util.h"

TEST(Global, VersionTexts) {
    EXPECT_EQ(global::kVersion, "1_0.30.0_d");
    std::vector<std::string> parts;
    // Splitting "1_0.30.0_d" at the underscores gives "1", "0.30.0" and "d", so the middle part
    // has to change together with kVersionNumber.
    StringUtil::SplitString(global::kVersion, "_", parts);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1], global::kVersionNumber);
    EXPECT_EQ(global::kNetVersion, "30");
    EXPECT_EQ(global::ca::kGenesisTime, 1689724800000000ULL);
}

TEST(Global, DefaultConfigIsCompactJsonWithLoopbackSeeds) {
    EXPECT_EQ(global::kConfigJson.find_first_of(" \n\t"), std::string::npos);
    // ordered_json keeps the keys as the text has them, so the list below also fixes their order;
    // plain json would sort them.
    auto j = nlohmann::ordered_json::parse(global::kConfigJson);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"http_callback", "rpc", "http_port", "info", "ip", "log", "server",
                                              "server_port", "version"}));
    EXPECT_EQ(j["http_port"], 11190);
    EXPECT_EQ(j["server_port"], 41516);
    EXPECT_EQ(j["version"], "0.30");
    EXPECT_EQ(j["log"]["level"], "OFF");
    ASSERT_EQ(j["server"].size(), 2u);
    for (auto& s : j["server"]) EXPECT_EQ(s.get<std::string>().rfind("127.", 0), 0u) << s;
}

TEST(Global, ChainTimersStartIdleUnderTheirNames) {
    EXPECT_EQ(global::ca::blockpool_timer.Name(), "blockpool");
    EXPECT_EQ(global::ca::seekblock_timer.Name(), "SeekBlock");
    EXPECT_EQ(global::ca::database_timer.Name(), "database");
    EXPECT_TRUE(global::ca::database_timer.IsExpired());
    EXPECT_GT(global::cpu_nums, 0);
}
