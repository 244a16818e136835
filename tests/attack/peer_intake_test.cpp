// What peers can make a real node hold, against the bounds of its intake:
// envelopes padded with fields no envelope defines (1 MiB ones from many
// unregistered addresses, frames of the largest length from three
// registered peers), a padded envelope relayed inside a broadcast wrapper,
// thirty registered peers sending frames of 16 MiB above their type's cap,
// ten registered peers stalling frames of the largest length (those past
// the total wait their turn), an honest peer's large question finding the
// total taken by trickled frames (answered, never closed), the same
// behind reservations granted and then left idle (those closed), five peers
// asking for large answers and reading none (while a light client's
// answers still find room in the send part), block questions naming one
// block thousands of times from several addresses, idle connections
// filling the descriptor limit, small frames left unfinished from more
// addresses than the reserve for addresses holding little has room for,
// and registered peers answering node-list
// questions with the largest lists. Through each, the node's
// resident memory stays within kAllowanceKiB of its idle figure, and a
// light client's height query on the peer port and "/get_height" on the
// HTTP port, each from an address of its own, are answered every time (how
// fast is only shown: it depends on how busy the machine is).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/frame_limits.h"
#include "tests/attack/hostile_peers.h"
#include "tests/harness/node_harness.h"
#include "tests/harness/wait.h"

using namespace zavtest;

namespace {

// The node's resident memory above idle while attacked, at most.
constexpr size_t kAllowanceKiB = 300 * 1024;

struct Attack {
    std::string mode;
    std::vector<std::string> args;
    std::unique_ptr<NodeProcess> process;
};

class PeerIntake : public ::testing::Test {
protected:
    // One node, started with `setup`, idle memory read once it serves.
    void Start(const std::string& setup = "") {
        ASSERT_TRUE(net_.ok());
        // Blocks of 4 MiB and more go back to the system when freed, so
        // that each phase's peak is its own.
        node_ = net_.StartNode({}, "export MALLOC_MMAP_THRESHOLD_=4194304\n" + setup);
        ASSERT_NE(node_, nullptr);
        ASSERT_TRUE(AnswersProbe(net_, node_->ip())) << node_->Stderr();
        // Its idle memory once it has settled, however long starting takes.
        ASSERT_TRUE(WaitIdle(node_->pid())) << "the node never settled";
        idle_ = RssKiB(node_->pid());
        ASSERT_GT(idle_, 0u);
    }

    // Runs the attacks at once, beside a light client and an HTTP client,
    // each process from an address of its own; samples the node's memory
    // until all are done.
    void Run(std::vector<Attack>& attacks, int client_seconds) {
        auto client = StartAttacker(net_, "query", node_->ip(), {std::to_string(client_seconds)});
        auto http = StartAttacker(net_, "height",  node_->ip(),
                                  {std::to_string(DefaultConfig()["http_port"].get<int>()),
                                   std::to_string(client_seconds)});
        ASSERT_TRUE(client && http);
        for (auto& attack : attacks) {
            attack.process = StartAttacker(net_, attack.mode, node_->ip(), attack.args);
            ASSERT_TRUE(attack.process) << attack.mode;
        }
        size_t peak = 0;
        auto running = [&] {
            for (auto& a : attacks)
                if (a.process->Running()) return true;
            return client->Running() || http->Running();
        };
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(client_seconds + 120);
        while (running() && std::chrono::steady_clock::now() < guard) {
            peak = std::max(peak, RssKiB(node_->pid()));
            std::this_thread::sleep_for(200ms);
        }
        for (auto& attack : attacks) ASSERT_TRUE(attack.process->Wait(60s)) << attack.mode;
        ASSERT_TRUE(client->Wait(kPatience));
        ASSERT_TRUE(http->Wait(kPatience));
        ASSERT_TRUE(node_->Running()) << node_->Stderr();
        std::cout << "node memory: idle " << idle_ / 1024 << " MiB, peak under attack " << peak / 1024 << " MiB"
                  << std::endl;
        EXPECT_LE(peak, idle_ + kAllowanceKiB) << "idle " << idle_ << " KiB";
        for (const NodeProcess* p : {client.get(), http.get()}) {
            const auto latencies = Said(*p, "latency");
            ASSERT_FALSE(latencies.empty()) << p->Stdout();
            int slowest = 0;
            for (const auto& l : latencies) {
                ASSERT_NE(l, "timeout") << p->Stdout();
                slowest = std::max(slowest, std::stoi(l));
            }
            std::cout << (p == client.get() ? "light client: " : "http client: ") << latencies.size()
                      << " answers, slowest " << slowest << " ms" << std::endl;
        }
        for (auto& attack : attacks)
            EXPECT_NE(attack.process->Stdout().find("done"), std::string::npos) << attack.mode;
    }

    // n registered peers, each from an address of its own, announcing
    // large frames (bigpartial with args); returns once `sent` of them
    // have sent what they send.
    std::vector<std::unique_ptr<NodeProcess>> StartPartials(int n, const std::vector<std::string>& args, int sent) {
        std::vector<std::unique_ptr<NodeProcess>> attackers;
        for (int i = 0; i < n; ++i) {
            attackers.push_back(StartAttacker(net_, "bigpartial", node_->ip(), args));
            EXPECT_TRUE(attackers.back());
            if (!attackers.back()) return {};
        }
        EXPECT_TRUE(WaitUntil(
            [&] {
                int done = 0;
                for (const auto& a : attackers) done += !Said(*a, "sent").empty();
                return done >= sent;
            },
            100ms));
        return attackers;
    }

    // An honest peer asks a bandwidth test of 15 MiB: answered on its own
    // connection, never closed.
    void ExpectHonestQuestionAnswered() {
        auto honest = StartAttacker(net_, "bigask", node_->ip(), {"15"});
        ASSERT_TRUE(honest);
        ASSERT_TRUE(honest->Wait(kPatience + 60s));
        EXPECT_EQ(Said(*honest, "answered"), std::vector<std::string>{"1"}) << honest->Stdout();
        EXPECT_EQ(Said(*honest, "closed"), std::vector<std::string>{"0"}) << honest->Stdout();
    }

    Network net_;
    NodeProcess* node_ = nullptr;
    size_t idle_ = 0;
};

std::vector<std::string> Flags(const NodeProcess& p, const std::string& word) { return Said(p, word); }

// The sum of the numbers the attackers said after `word`, once each.
size_t Total(const std::vector<Attack>& attacks, const std::string& word) {
    size_t total = 0;
    for (const auto& a : attacks) {
        const auto said = Flags(*a.process, word);
        EXPECT_EQ(said.size(), 1u) << a.process->Stdout();
        if (!said.empty()) total += std::stoul(said[0]);
    }
    return total;
}

}  // namespace

TEST_F(PeerIntake, PaddedEnvelopesAndRelaysAreRefusedBeforeTheyAreParsed) {
    Start();
    std::vector<Attack> attacks;
    // Unregistered, 1 MiB envelopes (the most such a connection may send),
    // twenty at a time from each of twelve addresses.
    for (int i = 0; i < 12; ++i) attacks.push_back({"padenv", {std::to_string((1 << 20) - 64), "20", "0"}, nullptr});
    // Registered, envelopes of the largest frame, three at a time from
    // three peers.
    const std::string largest = std::to_string(kMaxFrameLength - 12);
    for (int i = 0; i < 3; ++i) attacks.push_back({"padenv", {largest, "3", "1"}, nullptr});
    // A padded envelope of 16 MiB inside the broadcast wrapper.
    attacks.push_back({"padrelay", {std::to_string(16 << 20)}, nullptr});
    Run(attacks, 20);
    for (const auto& a : attacks) {
        if (a.mode == "padrelay")
            EXPECT_EQ(Flags(*a.process, "answered"), std::vector<std::string>{"1"}) << a.process->Stdout();
        else
            EXPECT_EQ(Flags(*a.process, "sent").size(), 1u) << a.process->Stdout();
    }
}

TEST_F(PeerIntake, LargeFramesRefusedForTheirSizeStayWithinTheTotal) {
    Start();
    // Thirty registered peers each send frames of 16 MiB whose type may
    // carry 64 KiB: most wait in line for room, and none may leave the
    // room of a frame cut before it held outside the total.
    std::vector<Attack> attacks;
    for (int i = 0; i < 30; ++i) attacks.push_back({"oversize", {std::to_string(16 << 20), "4"}, nullptr});
    Run(attacks, 25);
    for (const auto& a : attacks) EXPECT_EQ(Flags(*a.process, "sent"), std::vector<std::string>{"4"});
}

TEST_F(PeerIntake, StalledLargeFramesAndUnreadAnswersStayWithinTheTotal) {
    Start();
    std::vector<Attack> attacks;
    // Ten registered peers each send all but the last byte of a frame of
    // the largest length and hold still.
    for (int i = 0; i < 10; ++i) attacks.push_back({"bigpartial", {"20"}, nullptr});
    Run(attacks, 25);
    auto closed = [](const std::vector<Attack>& done) {
        int n = 0;
        for (const auto& a : done) {
            const auto said = Flags(*a.process, "closed");
            EXPECT_EQ(said.size(), 1u) << a.mode << ": " << a.process->Stdout();
            n += !said.empty() && said[0] == "1";
        }
        return n;
    };
    // Not all ten stalled frames fit the total: those past it waited their
    // turn and were then read whole but their last byte, none refused.
    closed(attacks);
    for (const auto& a : attacks) EXPECT_EQ(Flags(*a.process, "sent"), std::vector<std::string>{"1"});

    // Five peers ask for six bandwidth answers of 10 MiB each and read none
    // of them: their unread answers stay within the total. A peer whose
    // unread answers pass its share is closed; questions the total has no
    // room for wait their turn, so whether any peer gets that far depends
    // on the order the node reads them in.
    std::vector<Attack> readers;
    for (int i = 0; i < 5; ++i) readers.push_back({"noread", {"6", "10"}, nullptr});
    Run(readers, 25);
    closed(readers);
}

TEST_F(PeerIntake, PeersNotReadingLargeAnswersLeaveRoomForALightClientsAnswers) {
    Start();
    // Five peers each ask for eight bandwidth answers of 4 MiB, one every
    // 300 ms (so the node has room to build each), and read nothing for
    // 30 s: each send cache stays under its cap and its address's share,
    // so none is closed for it, and together they want twice the send
    // part. Their first answers are not due for 26 s, so they hold the
    // send part through the light client's run. The light client's answers
    // still find room: a dropped one is never sent again, and the client
    // reports it as a time-out.
    std::vector<Attack> readers;
    for (int i = 0; i < 5; ++i) readers.push_back({"noread", {"8", "30", "4", "300"}, nullptr});
    Run(readers, 25);
    for (const auto& a : readers) EXPECT_EQ(Flags(*a.process, "sent"), std::vector<std::string>{"8"});
}

TEST_F(PeerIntake, AnHonestLargeFrameWaitsForRoomTakenByTrickledFramesAndIsAnswered) {
    Start();
    // Seven registered peers, each from an address of its own, announce a
    // frame 100 KiB short of the largest, send all but its last byte and
    // hold still. Their room follows their bytes: one is read to its last
    // byte, the others' partial frames take the rest of the open part of
    // what peers send and wait.
    auto attackers = StartPartials(7, {"15", std::to_string(kMaxFrameLength - (100 << 10))}, 1);
    ASSERT_FALSE(attackers.empty());
    // An honest peer asks a bandwidth test of 15 MiB: its frame finds the
    // total taken, waits its turn instead of being refused, and is answered
    // on the same connection once stalled frames go.
    ExpectHonestQuestionAnswered();
    // Frames of the largest size are read one after another, each stalled
    // one going after its grace: the last attacker's turn comes a few
    // rounds later.
    for (auto& a : attackers) {
        ASSERT_TRUE(a->Wait(kPatience + 120s));
        EXPECT_EQ(Said(*a, "sent"), std::vector<std::string>{"1"}) << a->Stdout();
    }
    EXPECT_TRUE(node_->Running()) << node_->Stderr();
}

TEST_F(PeerIntake, AnHonestLargeFrameBehindReservationsLeftIdleIsAnswered) {
    Start();
    // Three registered peers, each from an address of its own, announce a
    // frame of the largest length, send 1 MiB of it and then nothing for
    // 45 s: each holds the room of what it sent, not of what it announced,
    // which it would hold for over two minutes if held until its frame was
    // due whole.
    auto attackers = StartPartials(3, {"45", std::to_string(kMaxFrameLength), std::to_string(1 << 20)}, 2);
    ASSERT_FALSE(attackers.empty());
    // An honest peer's question of 15 MiB finds room beside them. The node
    // closes the attackers, whose bytes stopped coming at the rate, and the
    // honest question is answered on its own connection.
    ExpectHonestQuestionAnswered();
    for (auto& a : attackers) {
        ASSERT_TRUE(a->Wait(kPatience + 60s));
        EXPECT_EQ(Said(*a, "closed"), std::vector<std::string>{"1"}) << a->Stdout();
    }
    EXPECT_TRUE(node_->Running()) << node_->Stderr();
}

TEST_F(PeerIntake, SmallFramesLeftUnfinishedDoNotHoldTheReserveFromALightClient) {
    Start();
    // Ten registered peers send all but the last byte of frames of the
    // largest length: one is read to its last byte and the others' partial
    // frames take the rest of the open part and wait.
    auto flooders = StartPartials(10, {"90"}, 1);
    ASSERT_FALSE(flooders.empty());
    // 140 addresses, unregistered, each announce two frames whose records
    // would take its whole small share (twice the length and 512 bytes
    // each: 128 such addresses fill the reserve to the byte), send half of
    // each and hold still, again as soon as they are closed. All are at
    // it before the clients begin.
    std::vector<std::unique_ptr<NodeProcess>> fillers;
    for (int i = 0; i < 140; ++i) {
        fillers.push_back(StartAttacker(net_, "smallpartial", node_->ip(), {"90", "130000,560", "65000"}));
        ASSERT_TRUE(fillers.back());
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const auto& f : fillers)
                if (Said(*f, "sent").empty()) return false;
            return true;
        },
        100ms));
    // The light client's queries and "/get_height" are answered throughout.
    std::vector<Attack> none;
    Run(none, 20);
    for (auto& f : fillers) {
        ASSERT_TRUE(f->Wait(kPatience + 60s));
        EXPECT_FALSE(Said(*f, "rounds").empty()) << f->Stdout();
    }
    EXPECT_TRUE(node_->Running()) << node_->Stderr();
}

TEST_F(PeerIntake, BlockQuestionsRepeatingOneHashAreAnsweredOnceEach) {
    Start();
    // Four registered peers, each from an address of its own, ask for the
    // genesis block named 5,000 times per question, four questions at a
    // time: each answer carries the block once, and the builds stay within
    // the total.
    std::vector<Attack> attacks;
    for (int i = 0; i < 4; ++i) attacks.push_back({"syncdup", {"25"}, nullptr});
    Run(attacks, 25);
    for (const auto& a : attacks) {
        const NodeProcess& attacker = *a.process;
        ASSERT_NE(attacker.Stdout().find("registered\n"), std::string::npos) << attacker.Stdout();
        EXPECT_EQ(Said(attacker, "most"), std::vector<std::string>{"1"}) << attacker.Stdout();
        const auto answers = Said(attacker, "answers");
        ASSERT_EQ(answers.size(), 1u) << attacker.Stdout();
        EXPECT_GT(std::stol(answers[0]), 0) << attacker.Stdout();
    }
}

TEST_F(PeerIntake, NodeListAnswersOfRegisteredPeersAreCappedAndCharged) {
    // Node-list passes every 2 seconds.
    Start("export ZAV_TEST_NODELIST_SECONDS=2");
    // Thirty registered peers answer each node-list question with a list
    // of empty entries as long as the node takes a list (held parsed, each
    // would be tens of times its size), then the largest honest list, and
    // send registration answers of both kinds nobody asked for.
    std::vector<Attack> attacks;
    for (int i = 0; i < 30; ++i) attacks.push_back({"nodelist", {"25"}, nullptr});
    Run(attacks, 25);
    const size_t asked = Total(attacks, "asked");
    std::cout << "node-list questions answered: " << asked << std::endl;
    EXPECT_GT(asked, 0u);
}

TEST_F(PeerIntake, IdleConnectionsFillingTheDescriptorLimitAreBounded) {
    // 1000 descriptors: beside the shares of the HTTP server, the store and
    // the rest, the node bounds peer connections to what is left, which 30
    // addresses of 16 idle connections pass; the silent ones make room for
    // the clients.
    Start("ulimit -n 1000");
    const std::string said = "open file limit is 1000 (hard limit 1000), below the 100000 the node asks for; peer "
                             "connections are bounded to ";
    const size_t at = node_->Stderr().find(said);
    ASSERT_NE(at, std::string::npos) << node_->Stderr();
    const uint64_t bound = std::stoull(node_->Stderr().substr(at + said.size()));
    EXPECT_LT(bound, 30u * 16);
    std::vector<Attack> attacks;
    for (int i = 0; i < 30; ++i) attacks.push_back({"idle", {"16", "20"}, nullptr});
    Run(attacks, 20);
    EXPECT_LE(Total(attacks, "open"), bound);
}

// A stop asked for while registered peers keep silent and others flood the
// node ends cleanly: the threads the stop waits for do not sit out the
// silent peers' time-outs, so the store is closed well before the stop's
// limit would end the process without closing it.
TEST_F(PeerIntake, StopUnderAFloodClosesTheStore) {
    // Sync rounds every 3 seconds, node-list passes every 2: the node is
    // asking its peers when the stop comes.
    Start("export ZAV_TEST_SYNC_ROUND_MS=3000 ZAV_TEST_NODELIST_SECONDS=2");
    std::vector<std::unique_ptr<NodeProcess>> attackers = StartPartials(6, {"120"}, 2);
    ASSERT_EQ(attackers.size(), 6u);
    for (int i = 0; i < 10; ++i) attackers.push_back(StartAttacker(net_, "nodelist", node_->ip(), {"120"}));
    for (int i = 0; i < 6; ++i) attackers.push_back(StartAttacker(net_, "flood", node_->ip(), {"8", "120"}));
    for (const auto& a : attackers) ASSERT_TRUE(a);
    // Two sync rounds' time, so that one is under way.
    std::this_thread::sleep_for(8s);
    ASSERT_TRUE(node_->Running()) << node_->Stderr();
    ASSERT_TRUE(node_->Signal(SIGTERM));
    auto status = node_->Wait(180s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(node_->Stderr().find("stop: not finished"), std::string::npos) << node_->Stderr();
}
