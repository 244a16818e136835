// Diagnostics between nodes over the peer-to-peer link: the print test
// (PrintMsgReq: the receiver prints a text or writes it to "bigdata.txt"),
// the echo test (which peers answer an EchoReq) and the bandwidth test (the
// round trip of a large TestNetReq). The requests are accepted only from
// registered peers, and a request naming a node is answered only when that
// node is the peer its connection is authenticated as.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net.pb.h"
#include "net/global.h"
#include "net/peer_node.h"

// The echo answers collected per echo message: the ids that answered it, in
// arrival order. One instance per process: MagicSingleton<echoTest>.
class echoTest {
    friend struct CacheDump;  // the developer console's cache report
public:
    // Bounds of the catch: further messages, or further ids of one
    // message, are not kept.
    static constexpr size_t kMaxMessages = 1024;
    static constexpr size_t kMaxIdsPerMessage = 4096;

    void add_echo_catch(std::string message, std::string id);
    bool delete_echo_catch(std::string message);
    std::map<std::string, std::vector<std::string>> get_echo_catch();
    void all_clear();

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> echo_catch_;
};

// The result of the last bandwidth test. One instance per process:
// MagicSingleton<netTest>.
class netTest {
public:
    // Stores a result: flag 1, time = the bandwidth.
    void setTime(double t);
    // The result (-1 when none), which is then reset.
    double getTime();
    // True while no test waits for its answer.
    bool getSignal();
    // True when a result has arrived and not been read.
    bool getflag();
    // Marks a test as pending and watches for its result on the ca pool.
    void netTestRegister();
    // Checks for a result once a second, at most 20 times (fewer when a
    // test run shortens the wait), then marks the test as no longer pending.
    void isValue();

    // Milliseconds since 1970 on the system clock; replaceable so that a
    // round trip of known length can be measured.
    uint64_t now_ms();
    void set_clock(std::function<uint64_t()> now_ms);

private:
    std::mutex mutex_;
    double time_ = -1.0;
    bool signal_ = true;
    bool flag_ = false;
    std::function<uint64_t()> clock_;
};

// The file a PrintMsgReq of a type other than 0 is written to, and the
// most of its text that is written.
inline const std::string kBigDataFile = "bigdata.txt";
inline constexpr size_t kMaxBigDataBytes = 16 * 1024 * 1024;

namespace net_com {

// A PrintMsgReq to a peer record, or to a node id; true once queued.
bool SendPrintMsgReq(Node& to, std::string data, int type);
bool SendPrintMsgReq(const std::string& id, std::string data, int type);

// Console drivers (standard input and output).
// Sends a typed text to a typed id a typed number of times: 0 when the
// last send was queued; -1 when it was not, nothing was sent or the input
// ended.
int input_send_one_message();
// Broadcasts the PrintMsgReq "Hello World!": 0, or -1 when refused.
int test_broadcast_message();
// Sends a typed number of random letters followed by "zzzzz" to a typed
// peer, to be written to "bigdata.txt" there: 1 when sent, 0 when the id is
// no peer or the input ended.
int test_send_big_data();

}  // namespace net_com

// Net-map handlers. Each returns 0, or -1 for a message refused because its
// connection has no registered peer (or, for a request, is not
// authenticated as the node it names); handleNetTestReq -2 for a question
// whose answer its connection's budget cannot take while it is built.
int handlePrintMsgReq(const std::shared_ptr<PrintMsgReq>& msg, const msg_data& from);
int handleEchoReq(const std::shared_ptr<EchoReq>& msg, const msg_data& from);
int handleEchoAck(const std::shared_ptr<EchoAck>& msg, const msg_data& from);
int handleNetTestReq(const std::shared_ptr<TestNetReq>& msg, const msg_data& from);
int handleNetTestAck(const std::shared_ptr<TestNetAck>& msg, const msg_data& from);
