// The print, echo and bandwidth diagnostics between peers, and the console
// drivers that start them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "net/net_test_tools.h"
#include "peer_util.h"
#include "utils/accounts/account.h"
#include "utils/accounts/hash.h"

using nettest::PeerTest;

namespace {

// Type 0 goes to standard output with a counter; the other types used below, 1 and 7, go to the
// file.
std::shared_ptr<PrintMsgReq> Print(const std::string& data, int type) {
    auto req = std::make_shared<PrintMsgReq>();
    req->set_data(data);
    req->set_type(type);
    return req;
}

// One builder serves both EchoReq and EchoAck, since both carry an id and a message.
template <typename T>
std::shared_ptr<T> Echo(const std::string& id, const std::string& message) {
    auto msg = std::make_shared<T>();
    msg->set_id(id);
    msg->set_message(message);
    return msg;
}

// Binary mode keeps the bytes as written, so they compare exactly. A file that cannot be opened
// reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard input replaced by a text while alive.
class Input {
public:
    // in_ must stay declared before old_: members are initialised in declaration order, and the
    // swap needs a finished in_ to take the buffer from.
    explicit Input(const std::string& text) : in_(text), old_(std::cin.rdbuf(in_.rdbuf())) {}
    ~Input() {
        // The old buffer goes back before in_ is destroyed; otherwise std::cin would keep pointing
        // into a dead stream.
        std::cin.rdbuf(old_);
        std::cin.clear();
    }

private:
    std::istringstream in_;
    std::streambuf* old_;
};

class NetTools : public PeerTest {
protected:
    // This body runs after peer_ is initialised, so the peer is added before the own id is set.
    // The answers checked below must carry "self".
    NetTools() { MagicSingleton<PeerNode>::GetInstance()->set_self_id("self"); }
    ~NetTools() override {
        // Both objects are shared by the whole process: collected echoes, or a fixed clock, would
        // otherwise reach the next test.
        MagicSingleton<echoTest>::DesInstance();
        MagicSingleton<netTest>::DesInstance();
    }
    nettest::WorkDir dir_;
    Node peer_ = AddPeer("peer", 1);
};

}  // namespace

TEST_F(NetTools, PrintWritesTheFileCappedOrPrintsEscaped) {
    // The longer text comes first on purpose: were the file appended to, or overwritten without
    // being cut, part of it would still show after "second".
    EXPECT_EQ(handlePrintMsgReq(Print("first text, longer", 1), From(peer_)), 0);
    EXPECT_EQ(handlePrintMsgReq(Print("second", 7), From(peer_)), 0);
    EXPECT_EQ(ReadFile(kBigDataFile), "second");

    // Text over the limit is cut, not refused: the handler still returns 0 and the first
    // kMaxBigDataBytes bytes are kept.
    const std::string huge(kMaxBigDataBytes + 100, 'x');
    EXPECT_EQ(handlePrintMsgReq(Print(huge, 1), From(peer_)), 0);
    EXPECT_EQ(std::filesystem::file_size(kBigDataFile), kMaxBigDataBytes);

    testing::internal::CaptureStdout();
    // Control bytes come out as visible text: 0x1b becomes the four characters \x1b, and the
    // newline inside the data becomes \x0a. The real newline at the end of the expected text is
    // the handler's own.
    EXPECT_EQ(handlePrintMsgReq(Print("red \x1b[31mtext\x07\n", 0), From(peer_)), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" times data:red \\x1b[31mtext\\x07\\x0a\n"), std::string::npos) << out;

    // Not from a registered peer: nothing happens.
    const Node unauthenticated = AddPeer("u", 2, true, false);
    EXPECT_EQ(handlePrintMsgReq(Print("intruder", 1), From(unauthenticated)), -1);
    EXPECT_EQ(ReadFile(kBigDataFile), huge.substr(0, kMaxBigDataBytes));
}

TEST_F(NetTools, PrintCounterCountsTypeZeroOnly) {
    testing::internal::CaptureStdout();
    handlePrintMsgReq(Print("a", 0), From(peer_));
    handlePrintMsgReq(Print("b", 1), From(peer_));
    handlePrintMsgReq(Print("Hello World!", 0), From(peer_));
    const std::string out = testing::internal::GetCapturedStdout();
    // The counter is process-wide: read where it stood.
    const size_t first = out.find(" times data:a\n");
    ASSERT_NE(first, std::string::npos) << out;
    // The output must begin with the number for stoull to read it. With n for "a", "Hello World!"
    // has to show n + 1; had the type 1 message between them counted, it would show n + 2.
    const uint64_t n = std::stoull(out.substr(0, first));
    EXPECT_NE(out.find(std::to_string(n + 1) + " times data:Hello World!\n"), std::string::npos) << out;
}

TEST_F(NetTools, EchoAnswersOnlyThePeerThatAskedAndCollectsTimedAnswers) {
    const Node other = AddPeer("other", 2);
    EXPECT_EQ(handleEchoReq(Echo<EchoReq>("peer", "123"), From(peer_)), 0);
    EXPECT_EQ(handleEchoReq(Echo<EchoReq>("other", "456"), From(peer_)), -1);  // names someone else
    // One answer for two requests: the refused one is answered neither to its sender nor, as the
    // empty cache below shows, to the peer it named.
    const auto acks = Sent<EchoAck>(peer_);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].id(), "self");
    EXPECT_EQ(acks[0].message(), "123");
    EXPECT_TRUE(Cache(other).empty());

    // A message made of digits is the key under which the ids of the answering peers are
    // collected, in order of arrival. The "typed_" one is printed instead and leaves no entry in
    // the map.
    EXPECT_EQ(handleEchoAck(Echo<EchoAck>("peer", "1700000000"), From(peer_)), 0);
    EXPECT_EQ(handleEchoAck(Echo<EchoAck>("other", "1700000000"), From(other)), 0);
    EXPECT_EQ(handleEchoAck(Echo<EchoAck>("peer", "1700000001"), From(peer_)), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(handleEchoAck(Echo<EchoAck>("peer", "typed_1700000002"), From(peer_)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "echo from id:peer\tmessage:typed_1700000002\n");
    EXPECT_EQ(MagicSingleton<echoTest>::GetInstance()->get_echo_catch(),
              (std::map<std::string, std::vector<std::string>>{{"1700000000", {"peer", "other"}},
                                                               {"1700000001", {"peer"}}}));
    EXPECT_TRUE(MagicSingleton<echoTest>::GetInstance()->delete_echo_catch("1700000001"));
    EXPECT_FALSE(MagicSingleton<echoTest>::GetInstance()->delete_echo_catch("1700000001"));
}

TEST_F(NetTools, BandwidthAnswerAndMeasurement) {
    const std::string data(1000, '*');
    auto req = std::make_shared<TestNetReq>();
    req->set_data(data);
    req->set_hash(getsha256hash(data));
    req->set_time(12345);
    req->set_id("peer");
    EXPECT_EQ(handleNetTestReq(req, From(peer_)), 0);
    // A hash that does not match the data still returns 0 and is answered, but with "-1" as data
    // and no hash. A foreign id is refused with -1 and gets no answer, hence two answers for three
    // requests.
    req->set_hash(getsha256hash("something else"));
    EXPECT_EQ(handleNetTestReq(req, From(peer_)), 0);
    req->set_id("other");
    EXPECT_EQ(handleNetTestReq(req, From(peer_)), -1);
    const auto acks = Sent<TestNetAck>(peer_);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].data(), data);
    // The payload goes back once: the hash field carries the hash.
    EXPECT_EQ(acks[0].hash(), getsha256hash(data));
    EXPECT_EQ(acks[0].time(), 12345u);
    EXPECT_EQ(acks[0].id(), "self");
    EXPECT_EQ(acks[1].data(), "-1");
    EXPECT_TRUE(acks[1].hash().empty());

    auto test = MagicSingleton<netTest>::GetInstance();
    // The clock is fixed 2000 ms after the stamp of the first answer, so the expected rate is
    // exact.
    test->set_clock([] { return uint64_t{1700000002000}; });
    EXPECT_FALSE(test->getflag());
    auto ack = std::make_shared<TestNetAck>();
    ack->set_time(1700000000000);
    EXPECT_EQ(handleNetTestAck(ack, From(peer_)), 0);
    EXPECT_TRUE(test->getflag());
    EXPECT_DOUBLE_EQ(test->getTime(), 10.0);
    // Reading takes the measurement: the second call finds none, gives -1, and the flag is down
    // again.
    EXPECT_DOUBLE_EQ(test->getTime(), -1.0);
    EXPECT_FALSE(test->getflag());

    // An answer within the same millisecond, or stamped ahead of the clock,
    // counts as one millisecond: no division by zero, no negative rate.
    for (uint64_t stamp : {uint64_t{1700000002000}, uint64_t{1700000009000}}) {
        ack->set_time(stamp);
        EXPECT_EQ(handleNetTestAck(ack, From(peer_)), 0);
        // The rate is inverse to the elapsed time: 10.0 over 2000 ms becomes 20000.0 over 1 ms.
        // The stamps lie 0 ms behind and 7000 ms ahead of the clock.
        EXPECT_DOUBLE_EQ(test->getTime(), 20000.0);
    }
}

TEST_F(NetTools, ConsoleDrivers) {
    {
        // An id that is no known peer ends the driver with 0; the calls that do send return 1.
        Input in("nobody 10\n");
        EXPECT_EQ(net_com::test_send_big_data(), 0);
    }
    {
        Input in("peer 0\n");
        EXPECT_EQ(net_com::test_send_big_data(), 1);
    }
    {
        Input in("peer 40\n");
        EXPECT_EQ(net_com::test_send_big_data(), 1);
    }
    const auto sent = Sent<PrintMsgReq>(peer_);
    ASSERT_EQ(sent.size(), 2u);
    // The typed size counts the random letters only, and a five-character tail follows: size 0
    // gives 5 bytes, size 40 gives 45.
    EXPECT_EQ(sent[0].data(), "zzzzz");
    EXPECT_EQ(sent[0].type(), 1);
    ASSERT_EQ(sent[1].data().size(), 45u);
    // The cast matters because isalpha is undefined for negative char values.
    for (size_t i = 0; i < 40; ++i) EXPECT_TRUE(isalpha(static_cast<unsigned char>(sent[1].data()[i])));
    EXPECT_EQ(sent[1].data().substr(40), "zzzzz");

    // A typed id is asked for again until it is an address.
    const Account target;
    // The peer's id is a real address, so it passes the driver's check and the messages can be
    // delivered to it.
    const Node addressed = AddPeer(target.GetBase58(), 3);
    {
        // The first word is rejected and the next one taken as the id; then come the text and the
        // number of messages to send.
        Input in("not-an-address " + target.GetBase58() + " hi 2\n");
        EXPECT_EQ(net_com::input_send_one_message(), 0);
    }
    {
        Input in(target.GetBase58() + " hi 0\n");
        EXPECT_EQ(net_com::input_send_one_message(), -1);
    }
    {
        Input in("not-an-address");  // the input ends: no endless asking
        EXPECT_EQ(net_com::input_send_one_message(), -1);
    }
    const auto typed = Sent<PrintMsgReq>(addressed);
    // Both come from the run with count 2; the run with count 0 returned -1 and sent nothing.
    ASSERT_EQ(typed.size(), 2u);
    EXPECT_EQ(typed[1].data(), "hi");
    EXPECT_EQ(typed[1].type(), 0);

    // This follows the reads of Sent, so whatever the broadcast sends cannot change the counts
    // above.
    EXPECT_EQ(net_com::test_broadcast_message(), 0);
    Reset();
    EXPECT_EQ(net_com::test_broadcast_message(), -1);
}
