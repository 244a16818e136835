/*
 * Sends and answers the diagnostic messages between nodes and keeps what comes back, the echo
 * answers in one singleton and the bandwidth result in another, each behind its own mutex. A
 * bandwidth test starts with netTestRegister, which lowers the signal and sets a watch on the
 * pool. handleNetTestAck then stores the figure, the watch notices it and raises the signal, and
 * getTime hands the figure out once. The handlers refuse a message from an unregistered connection
 * before acting on it, and the two that send an answer also compare the id it names with the
 * connection's own.
 */
#include "net/net_test_tools.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "common/magic_singleton.h"
#include "common/task_pool.h"
#include "include/logging.h"
#include "net/net_api.h"
#include "net/peer_auth.h"
#include "utils/accounts/base58.h"
#include "utils/accounts/hash.h"
#include "utils/text/string_util.h"

namespace {

// Counts printed messages since process start; one written to the file leaves it alone. Atomic, so
// handlers running at once get different numbers.
std::atomic<uint64_t> print_count{0};

// The peer table is consulted for each message, so a peer that has left the table is refused even
// while its connection still carries an authenticated id.
bool from_registered_peer(const msg_data& from, const char* what) {
    if (!net_com::registered_peer(from).empty()) return true;
    DEBUGLOG("{} from a connection without a registered peer dropped", what);
    return false;
}

// A request is answered by id: only when that id is the registered peer
// whose connection it came on.
bool asked_by_named_peer(const msg_data& from, const std::string& id, const char* what) {
    if (!from_registered_peer(from, what)) return false;
    // Answers are sent to the named id, not back along the connection. Without this comparison a
    // registered peer could name a third node and have the answer delivered there.
    if (net_com::authenticated_as(from, id)) return true;
    DEBUGLOG("{} naming {} on a connection not authenticated as it dropped", what, id);
    return false;
}

}  // namespace

void echoTest::add_echo_catch(std::string message, std::string id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = echo_catch_.find(message);
    if (it == echo_catch_.end()) {
        // The cap stops new texts only: with 1024 held, another text is dropped, while ids for a
        // text already held are still added.
        if (echo_catch_.size() >= kMaxMessages) return;
        it = echo_catch_.emplace(std::move(message), std::vector<std::string>{}).first;
    }
    // Ids are not compared, so a peer that answers the same text twice is listed twice.
    if (it->second.size() < kMaxIdsPerMessage) it->second.push_back(std::move(id));
}

bool echoTest::delete_echo_catch(std::string message) {
    std::lock_guard<std::mutex> lock(mutex_);
    return echo_catch_.erase(message) != 0;
}

// Returns a copy taken under the lock, so the caller can walk it while further answers arrive.
std::map<std::string, std::vector<std::string>> echoTest::get_echo_catch() {
    std::lock_guard<std::mutex> lock(mutex_);
    return echo_catch_;
}

void echoTest::all_clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    echo_catch_.clear();
}

void netTest::setTime(double t) {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_ = true;
    time_ = t;
}

double netTest::getTime() {
    std::lock_guard<std::mutex> lock(mutex_);
    const double t = time_;
    // Reading consumes the result in the same hold: a second call gives -1 until the next setTime.
    // To the watch, a result already read looks like none.
    time_ = -1.0;
    flag_ = false;
    return t;
}

bool netTest::getSignal() {
    std::lock_guard<std::mutex> lock(mutex_);
    return signal_;
}

bool netTest::getflag() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flag_;
}

void netTest::netTestRegister() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Lowered before the watch is committed. The other way round, a quick watch could raise
        // the signal first and this line would then leave it down.
        signal_ = false;
    }
    // The watch holds the process-wide instance, not this object.
    auto self = MagicSingleton<netTest>::GetInstance();
    MagicSingleton<taskPool>::GetInstance()->commit_ca_task([self] { self->isValue(); });
}

void netTest::isValue() {
    const int32_t checks = global::bandwidth_wait_s();
    // The sleep runs without the lock, so a result can be stored meanwhile. One arriving after 2.4
    // seconds is seen by the third check. The inner lock ends with each pass, also on break, so
    // locking again after the loop cannot deadlock.
    for (int32_t i = 0; i < checks; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::lock_guard<std::mutex> lock(mutex_);
        if (time_ != -1.0) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    signal_ = true;
}

uint64_t netTest::now_ms() {
    std::function<uint64_t()> clock;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The clock is copied under the lock and called outside it, so a replacement clock may
        // itself use this object.
        clock = clock_;
    }
    if (clock) return clock();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

void netTest::set_clock(std::function<uint64_t()> now_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(now_ms);
}

namespace net_com {

namespace {

PrintMsgReq print_msg(std::string data, int type) {
    PrintMsgReq req;
    req.set_data(std::move(data));
    req.set_type(type);
    return req;
}

}  // namespace

bool SendPrintMsgReq(Node& to, std::string data, int type) {
    PrintMsgReq req = print_msg(std::move(data), type);
    return send_message(to, req, kCompress_True, kEncrypt_False, kPriority_Low);
}

bool SendPrintMsgReq(const std::string& id, std::string data, int type) {
    PrintMsgReq req = print_msg(std::move(data), type);
    return send_message(id, req, kCompress_True, kEncrypt_False, kPriority_Low);
}

int input_send_one_message() {
    DEBUGLOG("\033[31minput_send_one_message start\033[0m");
    // The prompt repeats until the id passes the base58 check or input ends. After the end the
    // later reads fail too, so one test of std::cin covers all three.
    std::string id;
    std::cout << "please input id:";
    while (std::cin >> id && !CheckBase58Addr(id, kBase58Ver_Normal)) std::cout << "invalid id , please input id:";
    std::string text;
    std::cout << "please input msg:";
    std::cin >> text;
    int num = 0;
    std::cout << "please input num:";
    std::cin >> num;
    // Ended or unreadable input sends nothing.
    if (!std::cin) return -1;
    // Only the last send decides the return value: fail, fail, success gives 0. A num of zero or
    // less skips the loop and gives -1.
    bool last = false;
    for (int i = 1; i <= num; ++i) {
        last = SendPrintMsgReq(id, text, 0);
        if (last)
            printf("The %d send success\n", i);
        else
            printf("The0 %d send fail\n", i);
    }
    return last ? 0 : -1;
}

int test_broadcast_message() {
    PrintMsgReq req = print_msg("Hello World!", 0);
    if (!broadcast_message(req, kCompress_True, kEncrypt_False, kPriority_Low)) {
        ERRORLOG(":broadcast PrintMsgReq failed!");
        return -1;
    }
    return 0;
}

int test_send_big_data() {
    std::string id;
    std::cout << "please input id:";
    if (!(std::cin >> id)) return 0;
    Node node;
    if (!MagicSingleton<PeerNode>::GetInstance()->find_node(id, node)) {
        DEBUGLOG("invaild id, not in my peer node");
        return 0;
    }
    std::cout << "please input test byte num:";
    size_t count = 0;
    if (!(std::cin >> count)) return 0;
    std::string text;
    // Five more than asked for, to hold the closing letters without growing the string again.
    text.reserve(count + 5);
    for (size_t i = 0; i < count; ++i) {
        // Picks the case first, then one of 26 offsets: base 'A' with remainder 2 gives 'C'.
        const char base = (rand() % 2 == 0) ? 'A' : 'a';
        text += static_cast<char>(base + rand() % 26);
    }
    text += "zzzzz";
    // Type 1 has the receiver write the text to its file; type 0 would have it printed.
    SendPrintMsgReq(node, std::move(text), 1);
    return 1;
}

}  // namespace net_com

int handlePrintMsgReq(const std::shared_ptr<PrintMsgReq>& msg, const msg_data& from) {
    if (!from_registered_peer(from, "PrintMsgReq")) return -1;
    if (msg->type() != 0) {
        // Truncation means each such message replaces the one before, and binary mode keeps the
        // bytes as they came.
        std::ofstream file(kBigDataFile, std::ios::out | std::ios::trunc | std::ios::binary);
        // A peer decides the size; the file takes no more than the cap.
        const std::string& data = msg->data();
        file.write(data.data(), static_cast<std::streamsize>(std::min(data.size(), kMaxBigDataBytes)));
        file.close();
        std::cout << "write bigdata.txt success!!!" << std::endl;
        return 0;
    }
    const uint64_t count = ++print_count;
    std::cout << count << " times data:" << StringUtil::EscapeControl(msg->data()) << std::endl;
    return 0;
}

int handleEchoReq(const std::shared_ptr<EchoReq>& msg, const msg_data& from) {
    if (!asked_by_named_peer(from, msg->id(), "EchoReq")) return -1;
    EchoAck ack;
    ack.set_id(MagicSingleton<PeerNode>::GetInstance()->get_self_id());
    // The text goes back unchanged because the asker files answers under it; the id set above
    // tells it who answered.
    ack.set_message(msg->message());
    net_com::send_message(msg->id(), ack, net_com::kCompress_True, net_com::kEncrypt_False, net_com::kPriority_Low);
    return 0;
}

int handleEchoAck(const std::shared_ptr<EchoAck>& msg, const msg_data& from) {
    if (!from_registered_peer(from, "EchoAck")) return -1;
    // An underscore in the text chooses the path: "abc" is collected for a later look at the
    // catch, "abc_1" is printed at once.
    if (msg->message().find('_') == std::string::npos) {
        MagicSingleton<echoTest>::GetInstance()->add_echo_catch(msg->message(), msg->id());
    } else {
        printf("echo from id:%s\tmessage:%s\n", StringUtil::EscapeControl(msg->id()).c_str(),
               StringUtil::EscapeControl(msg->message()).c_str());
        // Answers arrive while the console waits for input: show them now,
        // also when standard output is no terminal.
        fflush(stdout);
    }
    return 0;
}

namespace {
// Copies of the payload an answer passes through while it is built.
constexpr uint64_t kAnswerCopies = 4;
}  // namespace

// Identity is checked before budget and hash, so a refused question costs neither. A payload of 1
// MiB charges 4 MiB to the connection; a message without an intake is not charged.
int handleNetTestReq(const std::shared_ptr<TestNetReq>& msg, const msg_data& from) {
    if (!asked_by_named_peer(from, msg->id(), "TestNetReq")) return -1;
    // The answer is built in a few copies of the payload (message, envelope,
    // frame) before its send cache takes it: charged to the asking
    // connection first, so that many large questions at once cost their
    // askers, not the node.
    if (from.intake && !from.intake->grow(kAnswerCopies * msg->data().size())) {
        DEBUGLOG("TestNetReq of {} bytes unanswered: its answer passes the connection's budget", msg->data().size());
        return -2;
    }
    TestNetAck ack;
    // The payload travels back once, beside the hash it was checked
    // against; a payload that fails its hash is not sent back at all.
    if (getsha256hash(msg->data()) == msg->hash()) {
        ack.set_data(msg->data());
        ack.set_hash(msg->hash());
    } else {
        ack.set_data("-1");
    }
    ack.set_id(MagicSingleton<PeerNode>::GetInstance()->get_self_id());
    // The asker's own timestamp returns untouched, so the round trip is measured on one clock and
    // the two nodes' clocks need not agree.
    ack.set_time(msg->time());
    // Uncompressed, since compression would shrink the payload and alter the transfer time being
    // measured.
    net_com::send_message(msg->id(), ack, net_com::kCompress_False, net_com::kEncrypt_False, net_com::kPriority_Low);
    return 0;
}

int handleNetTestAck(const std::shared_ptr<TestNetAck>& msg, const msg_data& from) {
    if (!from_registered_peer(from, "TestNetAck")) return -1;
    auto test = MagicSingleton<netTest>::GetInstance();
    // An answer within the same millisecond (or one whose time lies ahead)
    // counts as one millisecond: never a division by zero or a negative rate.
    const double elapsed =
        std::max(1.0, static_cast<double>(test->now_ms()) - static_cast<double>(msg->time()));
    // elapsed is in milliseconds: 500 becomes 0.5 seconds and gives 40. The floor of one
    // millisecond caps the figure at 20000.
    test->setTime(20 / (elapsed / 1000));
    return 0;
}
