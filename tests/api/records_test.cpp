// The JSON records of the HTTP API: default prints, reading rules, the
// transfer map and escaping.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "api/interface/json_record.h"
#include "api/interface/tx.h"
#include "include/logging.h"

using nlohmann::json;

namespace {

// Runs `body` and returns what it logged: the records report what they
// could not read in the log, at debug level, and never on the terminal
// (a client's input must not reach the operator's console).
std::string Logged(const std::function<void()>& body) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's logs.
    const auto dir = std::filesystem::path(ZAV_BINARY_DIR) / "tests" / "api" / ("records-log-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    LogInit(dir.string(), false, "debug");
    testing::internal::CaptureStdout();
    body();
    const std::string terminal = testing::internal::GetCapturedStdout();
    // The log is closed before its files are read, so that records still held in memory are
    // written out first.
    LogFini();
    EXPECT_EQ(terminal, "");
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(dir);
    return all;
}

// The problems reported in the log, one per line, without the log prefix
// and the source location.
std::vector<std::string> Reports(const std::string& log) {
    // A line ending in "[debug]:Error:[place]:not found key:type" yields "not found key:type".
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("[debug]:Error:[");
        // EXPECT is used because ASSERT cannot stand in a function that returns a value. The
        // "continue" below then keeps the missing position out of the arithmetic.
        EXPECT_NE(at, std::string::npos) << line;
        if (at == std::string::npos) continue;
        // The marker is 15 characters long, so the search for the closing "]:" begins inside the
        // source location, and 2 more skips that closing.
        out.push_back(line.substr(line.find("]:", at + 15) + 2));
    }
    return out;
}

TEST(Records, DefaultPrints) {
    // The exact text matters to clients: keys come in byte order, capitals first, and empty
    // members are printed too. Empty lists differ by record: toAddr and the stake outputs print
    // null, the other lists print [].
    const std::pair<std::string, std::string> cases[] = {
        {tx_ack().paseToString(),
         R"({"ErrorCode":"","ErrorMessage":"","gas":"","height":"","time":"","txJson":"","txType":"","type":"","vrfJson":""})"},
        {tx_req().paseToString(), R"({"fromAddr":[],"toAddr":null,"type":""})"},
        {the_top().paseToString(), R"({"top":"","type":""})"},
        {get_tx_info_ack().paseToString(),
         R"({"ErrorCode":"","ErrorMessage":"","blockhash":"","blockheight":0,"tx":"","type":""})"},
        {get_restinverst_ack().paseToString(), R"({"addr":"","amount":"","message":"","type":""})"},
        {get_disinvestutxo_ack().paseToString(), R"({"ErrorCode":"","ErrorMessage":"","type":"","utxos":[]})"},
        {deployers_ack().paseToString(), R"({"deployers":[],"type":""})"},
        {deploy_utxo_ack().paseToString(), R"({"ErrorCode":"","ErrorMessage":"","type":"","utxos":[]})"},
        {get_stakeutxo_ack().paseToString(), R"({"ErrorCode":"","ErrorMessage":"","type":"","utxos":null})"},
        {contract_info().paseToString(),
         R"({"ABI":"","compilerOptions":"","compilerVersion":"","developerDoc":"","language":"",)"
         R"("languageVersion":"","logo":"","metadata":"","name":"","other":"","source":"","srcMap":"",)"
         R"("srcMapRuntime":"","standard":"","type":"","userDoc":""})"},
        {get_invest_req().paseToString(),
         R"({"fromAddr":"","investType":"","invest_amount":"","toAddr":"","type":""})"},
    };
    for (const auto& [printed, expected] : cases) EXPECT_EQ(printed, expected);
}

TEST(Records, StakeOutputsPrintInHashOrderAsNumbers) {
    // Once filled, the member prints as a list of objects; the untouched record above prints null
    // in its place.
    get_stakeutxo_ack ack;
    ack.utxos = {{"b", 5}, {"a", 7}};
    EXPECT_EQ(ack.paseToString(),
              R"({"ErrorCode":"","ErrorMessage":"","type":"","utxos":[{"utxo":"a","value":7},{"utxo":"b","value":5}]})");
}

// Every key a record prints is read back into the same member: reading the
// printed form of a filled record and printing again gives the same text.
template <class R>
void ExpectRoundTrip(const char* name) {
    // The keys are taken from the record's own default print, so a newly printed member is covered
    // without a change here.
    json doc = json::parse(R().paseToString());
    for (auto& [key, value] : doc.items()) {
        // The value is made from its key, so two members that were swapped while reading would
        // show in the comparison. A member printed as null would stay unfilled; tx_req and
        // get_stakeutxo_ack, which print one, have tests of their own.
        if (value.is_string()) value = key + "-value";
        if (value.is_array()) value = {key + "-1", key + "-2"};
        // 42 differs from the default 0, so a number that was not read back is noticed.
        if (value.is_number()) value = 42;
    }
    R record;
    std::string console = Logged([&] { EXPECT_TRUE(record.paseFromJson(doc.dump())) << name; });
    // An empty log shows that no key was reported as missing.
    EXPECT_EQ(console, "") << name;
    EXPECT_EQ(record.paseToString(), doc.dump()) << name;
}

TEST(Records, EveryPrintedKeyIsReadBack) {
    ExpectRoundTrip<tx_ack>("tx_ack");
    ExpectRoundTrip<rpc_ack>("rpc_ack");
    ExpectRoundTrip<get_stake_req>("get_stake_req");
    ExpectRoundTrip<get_unstake_req>("get_unstake_req");
    ExpectRoundTrip<get_invest_req>("get_invest_req");
    ExpectRoundTrip<get_disinvest_req>("get_disinvest_req");
    ExpectRoundTrip<get_declare_req>("get_declare_req");
    ExpectRoundTrip<get_bonus_req>("get_bonus_req");
    ExpectRoundTrip<balance_req>("balance_req");
    ExpectRoundTrip<balance_ack>("balance_ack");
    ExpectRoundTrip<get_tx_info_req>("get_tx_info_req");
    ExpectRoundTrip<get_tx_info_ack>("get_tx_info_ack");
    ExpectRoundTrip<get_isonchain_req>("get_isonchain_req");
    ExpectRoundTrip<get_isonchain_ack>("get_isonchain_ack");
    ExpectRoundTrip<get_restinverst_req>("get_restinverst_req");
    ExpectRoundTrip<get_restinverst_ack>("get_restinverst_ack");
    ExpectRoundTrip<get_stakeutxo_req>("get_stakeutxo_req");
    ExpectRoundTrip<get_disinvestutxo_req>("get_disinvestutxo_req");
    ExpectRoundTrip<get_disinvestutxo_ack>("get_disinvestutxo_ack");
    ExpectRoundTrip<stake_node_list>("stake_node_list");
    ExpectRoundTrip<contract_info>("contract_info");
    ExpectRoundTrip<deploy_contract_req>("deploy_contract_req");
    ExpectRoundTrip<call_contract_req>("call_contract_req");
    ExpectRoundTrip<deploy_utxo_req>("deploy_utxo_req");
    ExpectRoundTrip<deploy_utxo_ack>("deploy_utxo_ack");
    ExpectRoundTrip<rsa_code>("rsa_code");
    ExpectRoundTrip<rsa_pubstr_ack>("rsa_pubstr_ack");
    ExpectRoundTrip<getsigvalue_req>("getsigvalue_req");
    ExpectRoundTrip<getsigvalue_ack>("getsigvalue_ack");
}

TEST(Records, ErrorMembersReadButNotPrinted) {
    the_top top;
    // The round trip takes its keys from the print and so cannot reach these members; they are
    // checked directly.
    EXPECT_TRUE(top.paseFromJson(R"({"type":"t","top":"9","ErrorCode":"-1","ErrorMessage":"m"})"));
    EXPECT_EQ(top.ErrorCode, "-1");
    EXPECT_EQ(top.ErrorMessage, "m");
    EXPECT_EQ(top.paseToString(), R"({"top":"9","type":"t"})");

    deployers_ack deployers;
    // "ErrorMessage" and "type" are absent, yet the reading succeeds: a missing key leaves its
    // member at the default and is not a failure.
    EXPECT_TRUE(deployers.paseFromJson(R"({"ErrorCode":"-3","deployers":["x"]})"));
    EXPECT_EQ(deployers.ErrorCode, "-3");
    EXPECT_EQ(deployers.paseToString(), R"({"deployers":["x"],"type":""})");
}

TEST(Records, TextThatIsNotJsonFails) {
    for (const char* text : {"", "not json", "{\"type\":\"a\"} x", "{\"type\":\"a\",}", "/*c*/{}",
                             "{\"type\":\"\xff\"}"}) {
        get_stake_req req;
        // The flag starts as the opposite of what is expected, so a body that did not run would
        // fail the test.
        bool ok = true;
        auto reports = Reports(Logged([&] { ok = req.paseFromJson(text); }));
        EXPECT_FALSE(ok) << text;
        // ASSERT, because the next line reads the first element.
        ASSERT_EQ(reports.size(), 1u) << text;
        EXPECT_EQ(reports[0].rfind("error:", 0), 0u) << reports[0];
        // Nothing is taken from a text that fails to parse, even where a valid "type" precedes the
        // error.
        EXPECT_EQ(req.paseToString(), get_stake_req().paseToString()) << text;
    }
}

// Whatever its size, a body parses into a bounded amount: more values than
// json_record::kLimits allows, or deeper nesting, is refused like text that
// is not JSON; a list at the bound is read.
TEST(Records, BodiesBeyondTheValueAndDepthBoundsFail) {
    // Builds an object with one list of n short senders; for n = 2 it is {"fromAddr":["a","a"]}.
    auto senders = [](size_t n) {
        std::string text = R"({"fromAddr":[)";
        for (size_t i = 0; i < n; ++i) text += i == 0 ? R"("a")" : R"(,"a")";
        return text + "]}";
    };
    // The object and its list count two values besides the list's entries.
    const size_t at_bound = json_record::kLimits.maxValues - 2;
    tx_req read;
    // The absent "type" and "toAddr" do not make this fail, so the result depends on the size
    // alone.
    EXPECT_TRUE(read.paseFromJson(senders(at_bound)));
    EXPECT_EQ(read.fromAddr.size(), at_bound);
    // The lists alone reach maxDepth, and the object around them adds one level more.
    const std::string deep = R"({"type":)" + std::string(json_record::kLimits.maxDepth, '[') +
                             std::string(json_record::kLimits.maxDepth, ']') + "}";
    // Both texts are valid JSON; the first has one value too many, the second one level too many.
    for (const std::string& text : {senders(at_bound + 1), deep}) {
        tx_req refused;
        bool ok = true;
        auto reports = Reports(Logged([&] { ok = refused.paseFromJson(text); }));
        EXPECT_FALSE(ok) << text.size();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].rfind("error:", 0), 0u) << reports[0];
        EXPECT_TRUE(refused.fromAddr.empty());
    }
}

TEST(Records, JsonThatIsNoObjectReportsEveryKeyMissing) {
    for (const char* text : {"[1,2]", "\"text\"", "7", "null"}) {
        get_stake_req req;
        bool ok = false;
        auto reports = Reports(Logged([&] { ok = req.paseFromJson(text); }));
        // The text parsed, so the reading counts as a success although it found nothing. The
        // reports come in the order in which the members are read.
        EXPECT_TRUE(ok) << text;
        EXPECT_EQ(reports, (std::vector<std::string>{"not found key:type", "not found key:fromAddr",
                                                     "not found key:stake_amount", "not found key:PledgeType"}))
            << text;
        EXPECT_EQ(req.paseToString(), get_stake_req().paseToString());
    }
}

TEST(Records, WrongKindStopsTheReadingKeepingWhatWasRead) {
    tx_req transfer;
    // fromAddr must be a list, and a single string is not taken as a list of one. "type" is read
    // before it and keeps its value, so a caller must not take a record as untouched after false.
    EXPECT_FALSE(transfer.paseFromJson(R"({"type":"label","fromAddr":"1abc","toAddr":[]})"));
    EXPECT_EQ(transfer.type, "label");

    // Nothing is converted to a string: a number, null, a boolean and a list are refused alike.
    const char* stake_cases[] = {
        R"({"PledgeType":0})",
        R"({"fromAddr":null})",
        R"({"fromAddr":true})",
        R"({"stake_amount":["1"]})",
    };
    for (const char* text : stake_cases) {
        get_stake_req req;
        std::string console = Logged([&] { EXPECT_FALSE(req.paseFromJson(text)) << text; });
        // The log also has reports of missing keys read before the failing one, so the error is
        // searched for and the log is not compared as a whole.
        EXPECT_NE(console.find("]:error:"), std::string::npos) << console;
    }

    get_declare_req declare;
    // One element of the wrong kind fails the whole list.
    EXPECT_FALSE(Logged([&] { EXPECT_FALSE(declare.paseFromJson(R"({"signAddrList":["a",1]})")); }).empty());

    get_tx_info_ack ack;
    // A number in quotes and a boolean are not taken for a height. The last value is larger than
    // 4294967296, so it also shows that the member holds more than 32 bits.
    Logged([&] { EXPECT_FALSE(ack.paseFromJson(R"({"blockheight":"5"})")); });
    Logged([&] { EXPECT_FALSE(ack.paseFromJson(R"({"blockheight":true})")); });
    Logged([&] { EXPECT_TRUE(ack.paseFromJson(R"({"blockheight":12345678901234})")); });
    EXPECT_EQ(ack.blockheight, 12345678901234u);
}

TEST(Records, KeysAreCaseSensitiveAndUnknownKeysIgnored) {
    get_bonus_req req;
    bool ok = false;
    auto reports = Reports(Logged([&] { ok = req.paseFromJson(R"({"type":"x","addr":"1abc","more":1})"); }));
    EXPECT_TRUE(ok);
    // "addr" does not stand in for "Addr", so that key is reported missing, while the unknown
    // "more" passes without a report.
    EXPECT_EQ(reports, std::vector<std::string>{"not found key:Addr"});
    EXPECT_EQ(req.Addr, "");
    EXPECT_EQ(req.type, "x");
}

TEST(Records, LastDuplicateKeyWins) {
    balance_req req;
    // A repeated key is not an error; the reading still returns true.
    EXPECT_TRUE(req.paseFromJson(R"({"type":"","addr":"first","addr":"second"})"));
    EXPECT_EQ(req.addr, "second");
}

TEST(Records, TransferMap) {
    // `to` is the JSON put in for toAddr, `map` the transfers expected from it and `reports` the
    // problems expected in the log.
    struct Case {
        const char* to;
        std::map<std::string, std::string> map;
        std::vector<std::string> reports;
    };
    // An entry without an address is kept under the empty key, one without a value keeps an empty
    // value, and a repeated address takes the last value. An object is read by its values,
    // whatever their keys, and a plain string counts as one entry lacking both parts.
    const Case cases[] = {
        {R"([{"addr":"B","value":"2"},{"addr":"A","value":"1"},{"addr":"B","value":"3"}])",
         {{"A", "1"}, {"B", "3"}}, {}},
        {R"([{"value":"4"}])", {{"", "4"}}, {"not found key addr"}},
        {R"([{"addr":"A"}])", {{"A", ""}}, {"not found key value"}},
        {R"([])", {}, {}},
        {R"(null)", {}, {}},
        {R"({"z":{"addr":"Z","value":"1"},"a":{"addr":"Y","value":"2"}})", {{"Y", "2"}, {"Z", "1"}}, {}},
        {R"("A")", {{"", ""}}, {"not found key addr", "not found key value"}},
    };
    for (const auto& c : cases) {
        tx_req req;
        bool ok = false;
        // The text around `to` supplies the other two keys, so the reports left concern the
        // transfers alone.
        auto reports = Reports(Logged(
            [&] { ok = req.paseFromJson(std::string(R"({"type":"","fromAddr":[],"toAddr":)") + c.to + "}"); }));
        EXPECT_TRUE(ok) << c.to;
        EXPECT_EQ(req.toAddr, c.map) << c.to;
        EXPECT_EQ(reports, c.reports) << c.to;
    }

    tx_req req;
    Logged([&] { req.paseFromJson(R"({"toAddr":[{"addr":"B","value":"2"},{"addr":"A","value":"1"}]})"); });
    // The transfers are kept in a map, so they print by address and not in the order received.
    EXPECT_EQ(req.paseToString(),
              R"({"fromAddr":[],"toAddr":[{"addr":"A","value":"1"},{"addr":"B","value":"2"}],"type":""})");

    // An absent toAddr is reported, unlike the null above, which is accepted silently. The message
    // has a space where those for plain members have a colon.
    auto missing = Reports(Logged([&] { tx_req().paseFromJson(R"({"type":"","fromAddr":[]})"); }));
    EXPECT_EQ(missing, std::vector<std::string>{"not found key toAddr"});
    // An entry may lack its address, but an address of the wrong kind fails the reading.
    EXPECT_FALSE(tx_req().paseFromJson(R"({"toAddr":[{"addr":1,"value":"2"}]})"));
}

TEST(Records, Escaping) {
    balance_ack ack;
    // The quote, backslash, tab, line break and control byte 1 must be escaped. The slash, byte
    // 0x7f and the three-byte UTF-8 character go out unchanged.
    ack.addr = "a\"b\tc\\d/e\x01\x7f\n\xe4\xb8\x80";
    EXPECT_EQ(ack.paseToString(),
              "{\"ErrorCode\":\"\",\"ErrorMessage\":\"\",\"addr\":\"a\\\"b\\tc\\\\d/e\\u0001\x7f\\n\xe4\xb8\x80\","
              "\"balance\":\"\",\"type\":\"\"}");
    ack.addr = "\xff";
    // A lone 0xff is not UTF-8 and cannot be printed as JSON. The exception leaves paseToString,
    // so a caller printing text of unknown origin has to expect it.
    EXPECT_THROW(ack.paseToString(), std::exception);
}

}  // namespace
