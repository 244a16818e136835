// The raw bytes a running node answers legal (and a few refused) requests
// with, status line, every header and body, compared with the answers
// recorded in tests/api/data/answer_bytes.json. A change to how the server
// reads requests or writes answers must not change them. With
// ZAV_RECORD_ANSWERS=1 in the environment the test writes the file instead.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/api/chain_store.h"
#include "tests/api/node_curl.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/wait.h"
#include "tests/printers/fixture_block.h"

namespace zavtest {
using nlohmann::json;

namespace {

// Starts a node on a prepared two-block store, sends it a table of raw HTTP requests, each over
// its own connection, and collects the exact bytes that come back. Cases builds the table, SendAll
// and ReadAnswer carry it over the socket, and MaskBodies and Printable turn each answer into
// stable text. The answers are gathered in one JSON object keyed by case name, which is either
// written as the new record or compared with the stored one. The store must be complete and closed
// before the node starts, and requests begin only once the node answers over HTTP.
constexpr uint16_t kHttpPort = 11190;
// Lies in the source tree, so a recording run changes the file that later runs compare with.
const std::string kRecorded = ZAV_SOURCE_DIR "/tests/api/data/answer_bytes.json";

// Reads until the node closes the connection (or `limit` passes); `until`
// ends the read early once what has arrived holds it.
std::string ReadAnswer(int fd, std::chrono::seconds limit, const std::string& until = "") {
    std::string out;
    // The steady clock keeps the limit right even if the system time is changed during the read.
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
        // Searches all that has arrived, not just the last piece, so a marker split over two reads
        // is still found. Bytes after the marker may already be in the result.
        if (!until.empty() && out.find(until) != std::string::npos) break;
        pollfd p{fd, POLLIN, 0};
        // Waiting in steps of 100 ms lets the loop look at the deadline again while the node is
        // silent. A timeout and a poll error both lead back to that check.
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Zero means the node closed the connection, a negative value an error. Either way the
        // caller gets what arrived so far, as it does when the limit passes.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to a
        // connection the node has already closed would raise SIGPIPE and end the test program.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

struct Case {
    // Inside the initialisers the parameters hide the members of the same names, so each std::move
    // takes from the parameter. The defaults let a row give just a name and a request.
    Case(std::string name, std::string request, std::string after_continue = "", bool varies = false)
        : name(std::move(name)),
          request(std::move(request)),
          after_continue(std::move(after_continue)),
          varies(varies) {}
    // Key of the answer in the JSON record, so it must be unique: a second case of the same name
    // would replace the first one's answer.
    std::string name;
    std::string request;
    // Sent once the node has answered the head with "100 Continue".
    std::string after_continue;
    // The body changes from run to run: it and its length are masked.
    bool varies = false;
};

// Bytes outside printable ASCII as \xNN, so that the record is text.
std::string Printable(const std::string& bytes) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    // Read as unsigned so that bytes from 0x80 up do not become negative, which would give a
    // negative index into kHex below.
    for (const unsigned char c : bytes) {
        // The backslash is escaped too, as \x5c, so an escape in the record cannot be confused
        // with the same characters sent by the node. Line ends stay as they are.
        if ((c >= 0x20 && c < 0x7f && c != '\\') || c == '\r' || c == '\n') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Masks the body and Content-Length of every answer in `bytes`.
std::string MaskBodies(const std::string& bytes) {
    std::string out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        // Answers may follow one another on a connection, so each round takes one head up to its
        // blank line and then steps over its body. "Content-Length: 5", a blank line and "hello"
        // become "Content-Length: <n>", a blank line and "<body>".
        const size_t head_end = bytes.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) {
            // Bytes without a complete head are only marked, since there is no length to go by.
            out += "<rest>";
            break;
        }
        std::string head = bytes.substr(pos, head_end + 4 - pos);
        size_t length = 0;
        const size_t at = head.find("Content-Length: ");
        if (at != std::string::npos) {
            // "Content-Length: " is 16 characters long, so this is the first digit. The search
            // depends on exactly this spelling of the header.
            const size_t value = at + 16;
            const size_t value_end = head.find("\r\n", value);
            // The number must be read before the next step replaces it, as it is needed to step
            // over the body.
            length = std::stoul(head.substr(value, value_end - value));
            head.replace(value, value_end - value, "<n>");
        }
        out += head;
        pos = head_end + 4;
        // An interim "100 Continue" has no body; the real answer comes right after its blank line.
        if (head.rfind("HTTP/1.1 100", 0) == 0) continue;
        if (length > 0) out += "<body>";
        // A length greater than what arrived carries pos past the end, which ends the loop.
        pos += length;
    }
    return out;
}

// "Connection: close" makes the node end the connection after answering, which is how ReadAnswer
// learns that the answer is complete. Extra headers are pasted in as they are, so each must bring
// its own line end.
std::string Get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: node\r\n" + headers + "Connection: close\r\n\r\n";
}

// The Content-Length is counted from the body, so requests with a false or missing length have to
// be written out by hand. Extra headers need their own line ends, as in Get.
std::string Post(const std::string& target, const std::string& type, const std::string& body,
                 const std::string& headers = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: node\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

std::vector<Case> Cases() {
    // The same genesis block that is put into the node's store, so asking for this hash asks for a
    // block the node has.
    const std::string hash = GenesisFixtureBlock().hash();
    const std::string json_type = "application/json";
    const std::string form = "application/x-www-form-urlencoded";
    // Get and Post build the well-formed rows; rows that need another method, an odd line end or a
    // broken header spell out the whole request. Adding, removing or renaming a row calls for a
    // new recording, because the names and their number are compared as well.
    std::vector<Case> cases = {
        {"hello", Get("/hello")},
        {"hello post form", Post("/hello", form, "a=1&b=2")},
        {"hello head", "HEAD /hello HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n"},
        {"hello http/1.0", "GET /hello HTTP/1.0\r\n\r\n"},
        {"hello range", Get("/hello", "Range: bytes=0-3\r\n")},
        {"hello ranges", Get("/hello", "Range: bytes=0-1,3-4\r\n")},
        {"hello gzip", Get("/hello", "Accept-Encoding: gzip, deflate, br\r\n")},
        {"height gzip", Get("/get_height", "Accept-Encoding: gzip\r\n")},
        {"height", Get("/get_height")},
        {"height params", Get("/get_height?x=1&x=2&y")},
        {"height head", "HEAD /get_height HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n"},
        {"get_block", Get("/get_block?top=0&num=1")},
        {"get_block escaped", Get("/get_block?top=%30&num=+1")},
        {"get_block bad escape", Get("/get_block?top=%zz&num=%3")},
        {"block listing", Get("/block?hash=1&num=2")},
        {"block listing form", Post("/block", form, "hash=1&num=1")},
        {"block_info", Get("/block_info?block_hash=" + hash)},
        {"block_info unknown", Get("/block_info?block_hash=00")},
        {"tx_info", Post("/get_tx_info", json_type, R"({"txhash":"00"})")},
        {"tx_info get", Get("/get_tx_info")},
        {"jsonrpc", Post("/", json_type, R"({"jsonrpc":"2.0","method":"eth_chainId","id":1})")},
        {"jsonrpc bad", Post("/", json_type, "{")},
        {"balance", Get("/get_balance?addr=1vkS46QffeM4sDMBBjuJBiVkMQKY7Z8Tu")},
        {"balance form", Post("/get_balance", form, "addr=abc%20d&addr=e")},
        {"rates", Get("/get_rates_info")},
        {"send_message bad", Post("/send_message", json_type, "{not json")},
        {"not found", Get("/nothing")},
        {"trailing slash", Get("/get_block/")},
        {"letter case", Get("/Get_Block")},
        {"escaped path", Get("/hel%6Co")},
        {"put", "PUT /hello HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"unknown method", "BREW /hello HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n"},
        {"options", "OPTIONS /hello HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n"},
        {"debug without header", Get("/system_info")},
        {"debug header from elsewhere", Get("/echo?order=print", "X-Zav-Debug: 1\r\n")},
        {"keep-alive pair", "GET /hello HTTP/1.1\r\nHost: node\r\n\r\n" + Get("/get_height")},
        {"keep-alive one", "GET /hello HTTP/1.1\r\nHost: node\r\n\r\n"},
        {"expect continue", "POST /hello HTTP/1.1\r\nHost: node\r\nContent-Type: " + form +
                                "\r\nContent-Length: 3\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n",
         "a=1"},
        {"expect continue refused",
         "POST /hello HTTP/1.1\r\nHost: node\r\nContent-Length: 99999999\r\nExpect: 100-continue\r\n\r\n"},
        {"chunked", "POST /hello HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"post without length", "POST /hello HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n"},
        {"two lengths", "POST /hello HTTP/1.1\r\nHost: node\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        {"same two lengths",
         "POST /hello HTTP/1.1\r\nHost: node\r\nContent-Length: 2\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab"},
        {"signed length", "POST /hello HTTP/1.1\r\nHost: node\r\nContent-Length: +2\r\n\r\nab"},
        {"too large", "POST /hello HTTP/1.1\r\nHost: node\r\nContent-Length: 99999999\r\n\r\n"},
        {"encoded body", "POST /hello HTTP/1.1\r\nHost: node\r\nContent-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx"},
        {"line without colon", "GET /hello HTTP/1.1\r\nHost: node\r\nno colon here\r\nConnection: close\r\n\r\n"},
        {"bare lf", "GET /hello HTTP/1.1\nHost: node\nConnection: close\n\n"},
        {"bare lf in a header", "GET /hello HTTP/1.1\r\nHost: node\nX: y\r\nConnection: close\r\n\r\n"},
        {"bad version", "GET /hello HTTP/2.0\r\nHost: node\r\nConnection: close\r\n\r\n"},
        {"no version", "GET /hello\r\nHost: node\r\nConnection: close\r\n\r\n"},
        {"many headers", [] {
             // The function is called on the spot to build the text. With Host and Connection the
             // request carries 103 headers.
             std::string r = "GET /hello HTTP/1.1\r\nHost: node\r\n";
             for (int i = 0; i < 101; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
             return r + "Connection: close\r\n\r\n";
         }()},
        {"long head", Get("/hello?" + std::string(70000, 'a'))},
        {"connection header case", "GET /hello HTTP/1.1\r\nHost: node\r\nconnection: Close\r\n\r\n"},
        {"header value escape", Get("/hello", "X-Zav-Debug: %31\r\n")},
        {"leading blank line", "\r\n" + Get("/hello")},
        {"get_block head", "HEAD /get_block?top=0&num=1 HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n"},
        {"folded header", "GET /hello HTTP/1.1\r\nHost: node\r\nX: a\r\n b\r\nConnection: close\r\n\r\n"},
        {"space before colon", "GET /hello HTTP/1.1\r\nHost : node\r\nConnection: close\r\n\r\n"},
        {"no host", "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n"},
        {"coding not chunked",
         "POST /hello HTTP/1.1\r\nHost: node\r\nTransfer-Encoding: gzip\r\nConnection: close\r\n\r\n"},
    };
    // Every route, asked with no input and with an empty JSON body.
    for (const char* path :
         {"/", "/block", "/info", "/get_block", "/log", "/system_info", "/bandwidth", "/block_info", "/get_tx_info",
          "/pub", "/startautotx", "/endautotx", "/autotxstatus", "/filterheight", "/echo", "/ip", "/normal",
          "/get_height", "/get_balance", "/deploy_contract_req", "/call_contract_req", "/get_transaction_req",
          "/get_stakeutxo_req", "/get_disinvestutxo_req", "/get_stake_req", "/get_unstake_req", "/get_invest_req",
          "/get_disinvest_req", "/get_rates_info", "/get_bonus_req", "/send_message", "/get_rsa_pub_req",
          "/get_isonchain", "/deployers_req", "/deploy_utxo_req", "/get_restinverst_req",
          "/get_all_stake_node_list_ack", "/hello"}) {
        // The node's own key and address are new on every run.
        const bool varies = std::string(path) == "/get_rsa_pub_req" || std::string(path) == "/get_all_stake_node_list_ack";
        // The prefix keeps these names apart from the rows above, some of which ask for the same
        // path. The empty text stands for after_continue, so that varies can be given behind it.
        cases.push_back({std::string("route GET ") + path, Get(path), "", varies});
        cases.push_back({std::string("route POST ") + path, Post(path, json_type, "{}"), "", varies});
    }
    return cases;
}

class AnswerBytes : public ::testing::Test {
protected:
    void TearDown() override {
        // Also runs after a failed ASSERT, when the node may never have been created or may have
        // ended already. Waiting after the signal keeps the process from outliving the test.
        if (node_ && node_->Running()) {
            node_->Signal(SIGTERM);
            node_->Wait();
        }
    }
    // Held by the fixture rather than the test body so that TearDown can reach it.
    std::unique_ptr<NodeProcess> node_;
};

TEST_F(AnswerBytes, LegalRequestsKeepTheirRecordedAnswers) {
    NodeOptions o;
    o.workdir = MakeTestDir("answers");
    // Written before the start because RocksDB lets only one process at a time hold a database
    // open for writing.
    WriteTwoBlockStore(o.workdir);
    o.config = apitest::DebugConfig();
    node_ = std::make_unique<NodeProcess>(o);
    ASSERT_TRUE(node_->Start());
    ASSERT_TRUE(node_->WaitAddressWritten()) << node_->Stdout() << node_->Stderr();
    // Having its address written does not show that the node is serving HTTP yet, so /hello is
    // asked until curl succeeds. The port in this address repeats kHttpPort, and the two must
    // change together.
    ASSERT_TRUE(WaitUntil([&] { return apitest::Curl(*node_, "http://127.0.0.1:11190/hello").curl == 0; },
                          std::chrono::milliseconds(100)));

    json answers = json::object();
    for (const Case& c : Cases()) {
        // A fresh connection for each case keeps a request that upsets or closes its connection
        // from affecting the next.
        const int fd = node_->ConnectTcp(node_->ip(), kHttpPort);
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_TRUE(SendAll(fd, c.request)) << c.name;
        std::string answer;
        if (!c.after_continue.empty()) {
            // Stops at the blank line that ends the interim answer, because the node sends nothing
            // more until it has the body. The final answer is then appended to the same text.
            answer = ReadAnswer(fd, std::chrono::seconds(10), "\r\n\r\n");
            SendAll(fd, c.after_continue);
        }
        answer += ReadAnswer(fd, std::chrono::seconds(30));
        close(fd);
        // Masking comes first, since it needs the true lengths and bytes; escaping would make the
        // bodies longer than their Content-Length says.
        answers[c.name] = Printable(c.varies ? MaskBodies(answer) : answer);
    }

    // Any value other than "1" leaves the test comparing. A recording run reports itself as
    // skipped, as it has compared nothing.
    if (const char* record = std::getenv("ZAV_RECORD_ANSWERS"); record != nullptr && std::string(record) == "1") {
        // The JSON library keeps object keys sorted, so the order of the table does not affect the
        // file.
        std::ofstream(kRecorded) << answers.dump(1) << "\n";
        GTEST_SKIP() << "answers recorded in " << kRecorded;
    }
    std::ifstream in(kRecorded);
    ASSERT_TRUE(in) << kRecorded;
    const json recorded = json::parse(in);
    for (const auto& [name, answer] : recorded.items()) {
        // Checked first because operator[] would add a null entry for a missing name, and reading
        // that as a string would throw.
        ASSERT_TRUE(answers.contains(name)) << name;
        EXPECT_EQ(answers[name].get<std::string>(), answer.get<std::string>()) << name;
    }
    // The loop sees only recorded names; the count catches a new case that has no recorded answer
    // yet.
    EXPECT_EQ(answers.size(), recorded.size());
}

}  // namespace
}  // namespace zavtest
