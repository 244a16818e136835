#include "common/config.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <arpa/inet.h>

#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "common/global.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The logo rule as a backtracking regular expression: the reference for
// the language the linear matcher must accept (only fed short texts here).
const std::regex& ReferenceLogo() {
    static const std::regex r(
        "^(http|https|ftp)\\://([a-zA-Z0-9\\.\\-]+(\\:[a-zA-Z0-9\\.&%\\$\\-]+)*@)?((25[0-5]|2[0-4]"
        "[0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9])\\.(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-"
        "9]{1}[0-9]{1}|[1-9]|0)\\.(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[1-9]|0)\\."
        "(25[0-5]|2[0-4][0-9]|[0-1]{1}[0-9]{2}|[1-9]{1}[0-9]{1}|[0-9])|([a-zA-Z0-9\\-]+\\.)*[a-zA-"
        "Z0-9\\-]+\\.[a-zA-Z]{2,4})(\\:[0-9]+)?(/[^/][a-zA-Z0-9\\.\\,?'\\/\\+&%\\$#\\=~_\\-@]*)*$");
    return r;
}

bool Reference(const std::string& s) { return std::regex_match(s, ReferenceLogo()); }

TEST(LogoRule, TableAgreesWithTheReferenceExpression) {
    const std::pair<std::string, bool> cases[] = {
        {"http://example.com", true},
        {"https://example.com/logo.png", true},
        {"ftp://files.example.org/pub/logo.svg", true},
        {"ftp://user:pa$$@files.example.org/x", true},
        {"http://user@a.bc", true},
        {"http://a:b:c@a.bc", true},
        {"http://a.b.c.d.example.info:8080/p/q?x=1&y=2#frag", true},
        {"http://1.2.3.4", true},
        {"http://255.255.255.255/", false},  // "/" needs a byte after it
        {"http://255.255.255.255/a", true},
        {"http://256.1.1.1", false},
        {"http://0.1.1.1", false},
        {"http://01.1.1.1", false},
        {"http://011.0.0.0", true},
        {"http://1.0.0.0", true},
        {"http://1.1.1", false},
        {"http://a.b", false},
        {"http://a.abcde", false},
        {"http://a.abcd", true},
        {"http://-.io", true},
        {"http://a..io", false},
        {"http://a.io:", false},
        {"http://a.io:0", true},
        {"http://a.io//", false},
        {"http://a.io/\\/x", true},
        {"http://a.io/ab/cd", true},
        {"http://a.io/a b", false},
        {"http://a.io/\xe4", true},  // any byte but "/" right after a slash
        {"http://a.io/\xe4\xb8\x80", false},
        {"http://a.io/a\xe4", false},
        {"HTTP://a.io", false},
        {"httpx://a.io", false},
        {"example.com", false},
        {"//example.com", false},
        {"http:/example.com", false},
        {"http://example.com\n", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Reference(text), expected) << text;
        EXPECT_EQ(Config::LogoMatches(text), expected) << text;
    }
}

TEST(LogoRule, RandomTextsAgreeWithTheReferenceExpression) {
    // Texts built from the fragments the rule cares about, plus stray bytes.
    const std::vector<std::string> fragments = {
        "http://", "https://", "ftp://", "a", "Z", "9", "0", "1", "25", "255", "256", ".", "-",
        ":", "@", "/", "?", "&", "%", "$", "#", "=", "~", "_", ",", "'", "+", "io", "com", "\xe9",
        " ", "\n", "//", "1.2.3.4", "abcde"};
    std::mt19937 rng(12345);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string s = i % 3 == 0 ? "" : fragments[rng() % 3];
        int n = static_cast<int>(rng() % 9);
        for (int k = 0; k < n; ++k) s += fragments[rng() % fragments.size()];
        bool expected = Reference(s);
        accepted += expected;
        ASSERT_EQ(Config::LogoMatches(s), expected) << s;
    }
    EXPECT_GT(accepted, 30);  // the sample reaches both answers

    // Single-byte edits of accepted URLs probe the edges of the language.
    const std::string alphabet = "aZ09.-:@/?&%$#=~_,'+ \x80\xff";
    const std::string seeds[] = {"ftp://u:p@h.example.org:21/a/b?c=d", "http://10.200.255.9/x",
                                 "https://a-b.c.de"};
    for (const auto& seed : seeds) {
        ASSERT_TRUE(Reference(seed)) << seed;
        for (int i = 0; i < 3000; ++i) {
            std::string s = seed;
            size_t at = rng() % (s.size() + 1);
            char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0: if (at < s.size()) s[at] = c; break;
                case 1: s.insert(s.begin() + static_cast<long>(at), c); break;
                default: if (at < s.size()) s.erase(at, 1); break;
            }
            ASSERT_EQ(Config::LogoMatches(s), Reference(s)) << s;
        }
    }
}

TEST(LogoRule, CraftedTextFinishesQuickly) {
    // Path segments "/a" can be split between the repeated group and its
    // inner class (which holds "/") in 2^n ways; a byte that fails at the end
    // makes a backtracking matcher try them all (about a second at n = 26,
    // days at n = 40). The linear matcher does not care.
    auto crafted = [](size_t segments) {
        std::string s = "http://a.io";
        for (size_t i = 0; i < segments; ++i) s += "/a";
        return s + " ";
    };
    // Milliseconds for a linear matcher; one that backtracked would run for
    // days, past the test's limit.
    EXPECT_FALSE(Config::LogoMatches(crafted(50000)));
    EXPECT_TRUE(Config::LogoMatches(crafted(50000).substr(0, 100011)));  // without the space

    // Through the whole check, at the longest allowed logo.
    const std::string logo = crafted(250);
    ASSERT_EQ(logo.size(), Config::kMaxLogoLength);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Config::VerifyPeerInfo("", logo, 0), -1);
    testing::internal::GetCapturedStdout();
}

TEST(NameRule, ByteRanges) {
    const std::pair<std::string, bool> cases[] = {
        {"node_1", true},
        {"Node9", true},
        {"node-1", false},
        {"node 1", false},
        {"\xe4\xb8\x80\xe9\xbe\xa5", true},  // U+4E00 U+9FA5
        {"\xe9\xbf\xbf", true},              // U+9FFF
        {"\xea\x80\x80", false},             // U+A000
        {"\xc3\xa9", true},                  // U+00E9
        {"\xf0\x9f\x98\x80", false},         // U+1F600
        {"\x80", true},                      // a lone byte in range passes
        {"", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(Config::NameMatches(name), expected) << name;
}

// Each case runs in a directory of its own: config.json is relative.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(ZAV_BINARY_DIR) / "test-work" /
               ("config-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override { fs::current_path(old_); }

    static void Write(const std::string& text) { std::ofstream("config.json") << text; }
    static std::string Read() {
        std::ifstream in("config.json");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static json Default() { return json::parse(global::kConfigJson); }
    // Loads with the flag constructor, capturing both output streams, and
    // returns the loader's result (taken again from the loaded object).
    int Load(std::string* out = nullptr, std::string* err = nullptr, bool* ok = nullptr) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool flag = false;
        config_ = std::make_unique<Config>(flag);
        std::string o = testing::internal::GetCapturedStdout();
        std::string e = testing::internal::GetCapturedStderr();
        if (out) *out = o;
        if (err) *err = e;
        if (ok) *ok = flag;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int r = config_->InitFile();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        return r;
    }
    int LoadEdited(const std::function<void(json&)>& edit, std::string* out = nullptr,
                   std::string* err = nullptr) {
        json doc = Default();
        edit(doc);
        Write(doc.dump());
        return Load(out, err);
    }

    fs::path dir_, old_;
    std::unique_ptr<Config> config_;
};

TEST_F(ConfigFile, MissingFileWritesSortedDefaultAndLoadsIt) {
    bool ok = false;
    EXPECT_EQ(Load(nullptr, nullptr, &ok), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Read(), Default().dump(4));
    EXPECT_EQ(Read().back(), '}');  // no final newline
    EXPECT_EQ(config_->GetHttpPort(), 11190u);
    EXPECT_EQ(config_->GetServerPort(), 41516u);
    EXPECT_TRUE(config_->GetRpc());
    EXPECT_EQ(config_->GetIP(), "");
    EXPECT_EQ(config_->GetVersion(), "0.30");
    Config::Log log;
    config_->GetLog(log);
    EXPECT_FALSE(log.console);
    EXPECT_EQ(log.level, "OFF");
    EXPECT_EQ(log.path, "./logs");
    Config::HttpCallback cb;
    config_->GetHttpCallback(cb);
    EXPECT_EQ(cb.ip, "");
    EXPECT_EQ(cb.port, 0u);
    // The default seeds never lead off this machine.
    for (const auto& seed : config_->GetServer()) EXPECT_EQ(seed.rfind("127.", 0), 0u) << seed;
}

TEST_F(ConfigFile, CompactDefaultLoadsUnchanged) {
    Write(global::kConfigJson);
    EXPECT_EQ(Load(), 0);
    EXPECT_EQ(Read(), global::kConfigJson);
}

TEST_F(ConfigFile, ResultCodes) {
    struct Case {
        const char* what;
        std::function<void(json&)> edit;
        int result;
        const char* out;
    };
    const Case cases[] = {
        {"rpc missing", [](json& j) { j.erase("rpc"); }, -102, ""},
        {"port as text", [](json& j) { j["http_port"] = "11190"; }, -102, ""},
        {"peer port 0", [](json& j) { j["server_port"] = 0; }, -102, ""},
        {"HTTP port 0", [](json& j) { j["http_port"] = 0; }, -102, ""},
        {"http_debug as text", [](json& j) { j["http_debug"] = "true"; }, -102, ""},
        {"http_debug as number", [](json& j) { j["http_debug"] = 1; }, -102, ""},
        {"callback not object", [](json& j) { j["http_callback"] = 1; }, -102, ""},
        {"server element", [](json& j) { j["server"] = {"1.2.3.4", 5}; }, -102, ""},
        {"old version", [](json& j) { j["version"] = "0.29"; }, -2,
         "The configuration file version is incorrect, regenerate the configuration file\n"},
        {"name with hyphen", [](json& j) { j["info"]["name"] = "a-b"; }, -1,
         "\033[31mConfig error in name verify \033[0m\n"},
        {"name 46 bytes", [](json& j) { j["info"]["name"] = std::string(46, 'x'); }, -2, nullptr},
        {"sixteen ideographs", [](json& j) {
             std::string n;
             for (int i = 0; i < 16; ++i) n += "\xe4\xb8\x80";
             j["info"]["name"] = n;
         }, -2, nullptr},
        {"logo without scheme", [](json& j) { j["info"]["logo"] = "example.com"; }, -1,
         "\033[31mConfig error in logo verify \033[0m\n"},
        {"logo 513 bytes", [](json& j) { j["info"]["logo"] = "http://a.io/" + std::string(501, 'a'); },
         -2, nullptr},
    };
    for (const auto& c : cases) {
        std::string out, err;
        EXPECT_EQ(LoadEdited(c.edit, &out, &err), c.result) << c.what;
        if (c.out) {
            EXPECT_EQ(out, c.out) << c.what;
        }
        if (c.result == -102) {
            EXPECT_NE(err, "") << c.what;
        }
    }
}

TEST_F(ConfigFile, AcceptedVariants) {
    const std::pair<const char*, std::function<void(json&)>> cases[] = {
        {"no seeds", [](json& j) { j["server"] = json::array(); }},
        {"private address", [](json& j) { j["ip"] = "10.1.2.3"; }},
        {"callback on this host", [](json& j) {
             j["http_callback"]["ip"] = "127.0.0.1";
             j["http_callback"]["port"] = 8080;
         }},
        {"same key in two objects", [](json& j) { j["info"]["path"] = "x"; }},
        {"name 45 bytes", [](json& j) { j["info"]["name"] = std::string(45, 'x'); }},
        {"fifteen ideographs", [](json& j) {
             std::string n;
             for (int i = 0; i < 15; ++i) n += "\xe9\xbe\xa5";
             j["info"]["name"] = n;
         }},
        {"name underscore", [](json& j) { j["info"]["name"] = "a_b"; }},
        {"ftp logo", [](json& j) { j["info"]["logo"] = "ftp://files.example.org/pub/logo.png"; }},
        {"logo 512 bytes", [](json& j) { j["info"]["logo"] = "http://a.io/" + std::string(500, 'a'); }},
        {"extra key", [](json& j) { j["extra"] = 1; }},
    };
    for (const auto& [what, edit] : cases) EXPECT_EQ(LoadEdited(edit), 0) << what;
}

TEST_F(ConfigFile, HttpDebugIsOptionalAndNeverWritten) {
    EXPECT_EQ(Load(), 0);
    EXPECT_FALSE(config_->GetHttpDebug());
    EXPECT_EQ(json::parse(Read()).count("http_debug"), 0u);
    EXPECT_EQ(LoadEdited([](json& j) { j["http_debug"] = true; }), 0);
    EXPECT_TRUE(config_->GetHttpDebug());
    EXPECT_EQ(LoadEdited([](json& j) { j["http_debug"] = false; }), 0);
    EXPECT_FALSE(config_->GetHttpDebug());
}

TEST_F(ConfigFile, SeedListIsASortedSet) {
    EXPECT_EQ(LoadEdited([](json& j) { j["server"] = {"10.0.0.2", "10.0.0.1", "10.0.0.2"}; }), 0);
    EXPECT_EQ(config_->GetServer(), (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST_F(ConfigFile, NullAndBrokenDocuments) {
    Write("null");
    std::string err;
    EXPECT_EQ(Load(nullptr, &err), -101);
    EXPECT_EQ(err, "config.json: holds null, not the JSON object of the settings\n");
    Write("{\"rpc\":");
    EXPECT_EQ(Load(nullptr, &err), -102);
    EXPECT_NE(err.find("parse error"), std::string::npos) << err;
}

TEST_F(ConfigFile, UnwritableDefaultFails) {
    fs::create_directory("config.json.tmp");  // the temporary file cannot be made
    bool ok = true;
    EXPECT_EQ(Load(nullptr, nullptr, &ok), -1);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(fs::exists("config.json"));
}

TEST_F(ConfigFile, SetIpKeepsOtherKeysAndSortsThem) {
    Write(R"({"zz":{"b":1,"a":2},"version":"0.30","ip":"","aa":[3,1]})");
    bool ok = false;
    Config config(ok);
    EXPECT_EQ(config.SetIP("10.1.2.3"), 0);
    EXPECT_EQ(config.GetIP(), "10.1.2.3");
    EXPECT_EQ(Read(), "{\n    \"aa\": [\n        3,\n        1\n    ],\n    \"ip\": \"10.1.2.3\",\n"
                      "    \"version\": \"0.30\",\n    \"zz\": {\n        \"a\": 2,\n        \"b\": 1\n    }\n}");
    EXPECT_FALSE(fs::exists("config.json.tmp"));
}

TEST_F(ConfigFile, SetIpFailures) {
    Write(global::kConfigJson);
    bool ok = false;
    Config config(ok);
    ASSERT_TRUE(ok);
    Write("{broken");
    testing::internal::CaptureStderr();
    EXPECT_EQ(config.SetIP("10.0.0.9"), -1);
    testing::internal::GetCapturedStderr();
    fs::remove("config.json");
    EXPECT_EQ(config.SetIP("10.0.0.9"), -1);
    Write(global::kConfigJson);
    fs::create_directory("config.json.tmp");
    EXPECT_EQ(config.SetIP("10.0.0.9"), -2);
    EXPECT_EQ(config.GetIP(), "");
    EXPECT_EQ(Read(), global::kConfigJson);  // untouched
}

TEST_F(ConfigFile, RewriteKeepsALinkAndTheFileMode) {
    fs::create_directory("etc");
    std::ofstream("etc/node.json") << global::kConfigJson;
    fs::permissions("etc/node.json", fs::perms(0640), fs::perm_options::replace);
    fs::create_symlink("etc/node.json", "config.json");
    bool ok = false;
    Config config(ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(config.SetIP("10.0.0.7"), 0);
    EXPECT_TRUE(fs::is_symlink("config.json"));
    EXPECT_EQ(json::parse(Read()).at("ip"), "10.0.0.7");  // through the link
    EXPECT_EQ(fs::status("etc/node.json").permissions(), fs::perms(0640));
    EXPECT_FALSE(fs::exists("etc/node.json.tmp"));
}

TEST_F(ConfigFile, AFileThisUserMayNotWriteIsLeftAlone) {
    // Root may write anything: run the loader as an unprivileged user.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    fs::permissions(".", fs::perms(0777), fs::perm_options::replace);
    std::ofstream("config.json") << "operator's settings";
    fs::permissions("config.json", fs::perms::none, fs::perm_options::replace);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        bool ok = false;
        Config config(ok);  // unreadable: said, never replaced by the default
        _exit(ok ? 101 : -config.InitFile());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 103);  // -103: cannot be read
    fs::permissions("config.json", fs::perms(0600), fs::perm_options::replace);
    EXPECT_EQ(Read(), "operator's settings");
}

TEST(PeerCheck, MessagesNameThePeerAddress) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(Config::VerifyPeerInfo(std::string(46, 'n'), "", htonl(0x0a000001)), -2);
    EXPECT_EQ(Config::VerifyPeerInfo("bad name", "", htonl(0x0a000001)), -1);
    EXPECT_EQ(Config::VerifyPeerInfo("ok", "nope", 0), -1);
    EXPECT_EQ(Config::VerifyPeerInfo("ok", "http://a.io", 0), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "\033[31mConfig error in name length! name : " + std::string(46, 'n') +
                  " length is: 46 The range should be:0 - 45 ip: 10.0.0.1\033[0m\n"
                  "\033[31mConfig error in name verify  ip: 10.0.0.1\033[0m\n"
                  "\033[31mConfig error in logo verify \033[0m\n");
}

}  // namespace
