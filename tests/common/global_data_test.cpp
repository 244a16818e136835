#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "net/global_data.h"
#include "net/intake.h"

using Clock = std::chrono::steady_clock;

namespace {
long long SecondsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
}  // namespace

TEST(GlobalDataManager, AllAnswersInReturnAtOnce) {
    auto* reg = GlobalDataManager::GetGlobalDataManager();
    std::string id;
    // An hour's wait: a waiter that waited out its time although every
    // answer was in would hold the test past its limit.
    ASSERT_TRUE(reg->CreateWait(3600, 3, id));
    for (const char* a : {"a", "b", "c"}) EXPECT_TRUE(reg->AddWaitData(id, a));
    std::vector<std::string> got{"stale"};
    EXPECT_TRUE(reg->WaitData(id, got));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    // Closed: late answers and second waits are refused.
    EXPECT_FALSE(reg->AddWaitData(id, "late"));
    std::vector<std::string> untouched{"x"};
    EXPECT_FALSE(reg->WaitData(id, untouched));
    EXPECT_EQ(untouched, std::vector<std::string>{"x"});
}

TEST(GlobalDataManager, TwoOfThreeTimesOutWithWhatArrived) {
    auto* reg = GlobalDataManager::GetGlobalDataManager();
    std::string id;
    ASSERT_TRUE(reg->CreateWait(2, 3, id));
    reg->AddWaitData(id, "a");
    reg->AddWaitData(id, "b");
    auto t = Clock::now();
    std::vector<std::string> got;
    EXPECT_FALSE(reg->WaitData(id, got));
    EXPECT_GE(SecondsSince(t), 1900);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(GlobalDataManager, AnswerFromAnotherThreadWakesTheWaiter) {
    auto* reg = GlobalDataManager::GetGlobalDataManager();
    std::string id;
    // An hour's wait: a waiter the answers did not wake would hold the test
    // past its limit.
    ASSERT_TRUE(reg->CreateWait(3600, 2, id));
    std::thread answerer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reg->AddWaitData(id, "1");
        reg->AddWaitData(id, "2");
        reg->AddWaitData(id, "3");  // beyond the count: kept if it comes before the close
    });
    std::vector<std::string> got;
    EXPECT_TRUE(reg->WaitData(id, got));
    answerer.join();
    EXPECT_GE(got.size(), 2u);
}

TEST(GlobalDataManager, ZeroCountReturnsAtOnce) {
    auto* reg = GlobalDataManager::GetGlobalDataManager();
    std::string id;
    ASSERT_TRUE(reg->CreateWait(30, 0, id));
    std::vector<std::string> got{"old"};
    EXPECT_TRUE(reg->WaitData(id, got));
    EXPECT_TRUE(got.empty());
}

TEST(GlobalDataManager, IdsAreRandomHexAndUnique) {
    auto* reg = GlobalDataManager::GetGlobalDataManager2();
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        std::string id;
        ASSERT_TRUE(reg->CreateWait(1, 0, id));
        ASSERT_EQ(id.size(), 64u);
        ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 1000u);
    std::lock_guard<std::mutex> l(reg->mutex_);
    EXPECT_EQ(reg->global_data_.size(), 1000u);
    reg->global_data_.clear();
}

TEST(GlobalDataManager, RegistriesAreIndependent) {
    std::string id;
    ASSERT_TRUE(GlobalDataManager::GetGlobalDataManager2()->CreateWait(1, 1, id));
    EXPECT_FALSE(GlobalDataManager::GetGlobalDataManager()->AddWaitData(id, "x"));
    EXPECT_FALSE(GlobalDataManager::GetGlobalDataManager3()->AddWaitData(id, "x"));
    EXPECT_TRUE(GlobalDataManager::GetGlobalDataManager2()->AddWaitData(id, "x"));
    std::vector<std::string> got;
    EXPECT_TRUE(GlobalDataManager::GetGlobalDataManager2()->WaitData(id, got));
}

TEST(GlobalDataManager, AWaitForAskedPeersTakesOneAnswerFromEach) {
    auto* reg = GlobalDataManager::GetGlobalDataManager();
    std::string id;
    ASSERT_TRUE(reg->CreateWait(5, 2, {"p1", "p2", "p3"}, id));
    EXPECT_TRUE(reg->AddWaitData(id, "p1", "a"));
    EXPECT_FALSE(reg->AddWaitData(id, "p1", "again"));    // one answer per peer
    EXPECT_FALSE(reg->AddWaitData(id, "p9", "stranger"));  // not asked
    EXPECT_FALSE(reg->AddWaitData(id, "", "nameless"));
    EXPECT_FALSE(reg->AddWaitData(id, "anonymous"));      // must name its peer
    EXPECT_TRUE(reg->AddWaitData(id, "p3", "c"));
    std::vector<std::string> got;
    EXPECT_TRUE(reg->WaitData(id, got));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(reg->AddWaitData(id, "p2", "late"));

    // A wait opened without asked peers takes no named answers.
    ASSERT_TRUE(reg->CreateWait(1, 1, id));
    EXPECT_FALSE(reg->AddWaitData(id, "p1", "named"));
    EXPECT_TRUE(reg->AddWaitData(id, "plain"));
    EXPECT_TRUE(reg->WaitData(id, got));
}

// A step that knows when the answers in hand settle its outcome stops
// waiting then: two "yes" of five asked decide here. The judge is told each
// answer up to the decision, and never after the wait closed (it may refer
// to the waiter's frame).
TEST(GlobalDataManager, AWaitEndsOnceTheAnswersInHandDecide) {
    auto* reg = GlobalDataManager::GetGlobalDataManager();
    std::string id;
    std::vector<std::string> told;
    int yes = 0;
    // An hour's wait for all five: a waiter the decision did not end would
    // hold the test past its limit.
    ASSERT_TRUE(reg->CreateWait(3600, 5, {"p1", "p2", "p3", "p4", "p5"},
                                [&](const std::string& peer, const std::string& answer) {
                                    told.push_back(peer);
                                    return (yes += answer == "yes") >= 2;
                                },
                                id));
    EXPECT_TRUE(reg->AddWaitData(id, "p1", "yes"));
    EXPECT_TRUE(reg->AddWaitData(id, "p2", "no"));
    EXPECT_TRUE(reg->AddWaitData(id, "p3", "yes"));
    EXPECT_TRUE(reg->AddWaitData(id, "p4", "no"));  // after the decision: filed, not judged
    WaitAnswers got;
    EXPECT_TRUE(reg->WaitData(id, got));
    EXPECT_EQ(got.answers, (std::vector<std::string>{"yes", "no", "yes", "no"}));
    EXPECT_EQ(told, (std::vector<std::string>{"p1", "p2", "p3"}));
    EXPECT_FALSE(reg->AddWaitData(id, "p5", "late"));
    EXPECT_EQ(told.size(), 3u);

    // Undecided: the count reached does not end the wait, for the answers
    // that came first are no sample of the rest; the last asked peer's
    // answer does, and the count makes it whole.
    ASSERT_TRUE(reg->CreateWait(3600, 2, {"p1", "p2", "p3"},
                                [](const std::string&, const std::string&) { return false; }, id));
    EXPECT_TRUE(reg->AddWaitData(id, "p1", "a"));
    EXPECT_TRUE(reg->AddWaitData(id, "p2", "b"));
    bool last_filed = false;
    std::thread last([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        last_filed = reg->AddWaitData(id, "p3", "c");
    });
    EXPECT_TRUE(reg->WaitData(id, got));
    last.join();
    EXPECT_TRUE(last_filed);
    EXPECT_EQ(got.answers, (std::vector<std::string>{"a", "b", "c"}));

    // Undecided when its time runs out, with the count reached and an asked
    // peer still silent: the answers come back, but the wait is not whole,
    // so the requester holds that silence against the peer.
    ASSERT_TRUE(reg->CreateWait(1, 2, {"p1", "p2", "p3"},
                                [](const std::string&, const std::string&) { return false; }, id));
    EXPECT_TRUE(reg->AddWaitData(id, "p1", "a"));
    EXPECT_TRUE(reg->AddWaitData(id, "p2", "b"));
    EXPECT_FALSE(reg->WaitData(id, got));
    EXPECT_EQ(got.answers, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(got.peers, (std::vector<std::string>{"p1", "p2"}));
}

// Emptying the registries (the operator's cache report) closes every open
// wait: its waiter returns with what it has, later answers are refused,
// and its judge, which may refer to the waiter's frame, is told nothing
// more.
TEST(GlobalDataManager, ClosingEveryWaitWakesItsWaiterAndSilencesItsJudge) {
    auto* reg = GlobalDataManager::GetGlobalDataManager();
    std::string id;
    int told = 0;
    ASSERT_TRUE(reg->CreateWait(3600, 3, {"p1", "p2", "p3"},
                                [&](const std::string&, const std::string&) { return ++told > 5; }, id));
    EXPECT_TRUE(reg->AddWaitData(id, "p1", "a"));
    WaitAnswers got;
    bool whole = true;
    std::thread waiter([&] { whole = reg->WaitData(id, got); });
    reg->CloseAll();
    waiter.join();
    EXPECT_FALSE(whole);
    EXPECT_FALSE(reg->AddWaitData(id, "p2", "late"));
    EXPECT_EQ(told, 1);
}

// A filed answer keeps its claim on the sender's intake budget while it
// waits and while the step that collected it holds it: a peer cannot park
// answers of up to a frame's size each outside the budget. A late answer
// keeps nothing.
TEST(GlobalDataManager, FiledAnswersStayChargedToTheirConnection) {
    IntakeBudget budget;
    constexpr uint64_t kKey = 42;
    auto* reg = GlobalDataManager::GetGlobalDataManager();
    std::string id;
    ASSERT_TRUE(reg->CreateWait(5, 1, {"p1", "p2"}, id));
    {
        IntakeBudget::Hold charge = budget.take(kKey, true, 5000);
        ASSERT_TRUE(charge);
        EXPECT_TRUE(reg->AddWaitData(id, "p1", "answer", charge));
    }  // the handler is done with the frame
    EXPECT_EQ(budget.held(kKey), 5000u);
    {
        WaitAnswers filed;
        EXPECT_TRUE(reg->WaitData(id, filed));
        EXPECT_EQ(filed.answers, std::vector<std::string>{"answer"});
        EXPECT_EQ(filed.peers, std::vector<std::string>{"p1"});
        EXPECT_EQ(budget.held(kKey), 5000u);
        IntakeBudget::Hold late = budget.take(kKey, true, 700);
        EXPECT_FALSE(reg->AddWaitData(id, "p2", "late", late));
        late.reset();
        EXPECT_EQ(budget.held(kKey), 5000u);
    }
    EXPECT_EQ(budget.held(kKey), 0u);
}

// A requester may still wait in a registry while the process exits (a pool
// thread seeking block hashes); when its time-out passes during the exit
// handlers it must find the registry intact. The handler registered before
// the registry is first used runs after everything the registry's first use
// registered, and keeps the process in its exit until the waiter woke.
TEST(GlobalDataManager, AWaiterWakingDuringExitFindsItsRegistry) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no registry used yet
    EXPECT_EXIT(
        {
            std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
            GlobalDataManager* registry = GlobalDataManager::GetGlobalDataManager();
            std::string id;
            if (!registry->CreateWait(1, 1, id)) std::_Exit(2);
            std::thread([registry, id] {
                std::vector<std::string> answers;
                registry->WaitData(id, answers);
            }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// At the node's stop every wait for peers ends at once and none begins:
// the threads the stop joins never sit out a silent peer's time-out.
TEST(GlobalDataManager, ShutEndsEveryWaitAndRefusesNewOnes) {
    auto* reg = GlobalDataManager::GetGlobalDataManager2();
    std::string id;
    ASSERT_TRUE(reg->CreateWait(3600, 2, {"p1", "p2"}, id));
    WaitAnswers got;
    bool whole = true;
    std::thread waiter([&] { whole = reg->WaitData(id, got); });
    reg->Shut();
    waiter.join();
    EXPECT_FALSE(whole);
    std::string next;
    EXPECT_FALSE(reg->CreateWait(3600, 1, next));
    EXPECT_FALSE(reg->CreateWait(3600, 1, {"p1"}, next));
}
