/*
 * Runs a loop that starts small random transfers around a ring of accounts, each on a detached
 * thread, and can be stopped or replaced from another thread. The loop takes a slot for each
 * transfer, the transfer thread gives it back when it ends, and one mutex and condition variable
 * serve both the slot count and the pause between batches. A loop ends when the stop flag is set
 * or a newer start raises the generation number; whoever changes either must then call WakeLoops,
 * or a waiting loop would notice late. The stop flag has to be cleared before a start, because the
 * loop tests it before its first batch. Transfers already started run on after their loop has
 * ended.
 */
#include "ca/console/tx_generator.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "ca/ca.h"
#include "ca/console/console.h"
#include "ca/txbuild/tx_helper.h"
#include "common/magic_singleton.h"
#include "include/logging.h"
#include "utils/console/cycliclist.hpp"
#include "utils/clock/time_util.h"
#include "utils/diagnostics/zav_benchmark.h"

std::atomic<bool> bStopTx_2{true};

namespace {

// Transfers handed over since the process started; only logged.
std::atomic<uint64_t> tx_number{0};
// Each start takes the next number; a loop whose number is no longer the
// newest ends as if stopped.
std::atomic<uint64_t> generation{0};

// Guards `running` and lets a waiting loop wake on a stop, a newer start or
// a finished transfer. Never destroyed: a loop may still wait on it while
// the process exits, and destroying a waited-on condition variable blocks.
struct LoopState {
    std::mutex mutex;
    std::condition_variable wake;
    // Slots taken and not yet given back; it includes a transfer whose thread is still being
    // started.
    size_t running = 0;
};
LoopState& State()
{
    static LoopState* state = new LoopState;
    return *state;
}

std::mutex seams_mutex;
ThreadTest::Seams seams;

// Hands out a copy, so a replacement runs without the lock held and may itself call
// SetSeamsForTest.
ThreadTest::Seams CurrentSeams()
{
    std::lock_guard<std::mutex> lock(seams_mutex);
    return seams;
}

void WakeLoops()
{
    // Taking the lock orders the change before a waiter's predicate test.
    LoopState& state = State();
    { std::lock_guard<std::mutex> lock(state.mutex); }
    // All waiters are woken because some wait for a slot and others sit in a pause, and each tests
    // its own condition.
    state.wake.notify_all();
}

bool Ended(uint64_t mine) { return bStopTx_2.load() || generation.load() != mine; }

// Waits for a free transfer slot and takes it; false when the loop ended
// meanwhile.
bool TakeSlot(uint64_t mine)
{
    LoopState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    // With 99 transfers running the wait ends at once and this one becomes the hundredth; with 100
    // it sleeps until a slot is released or the loop ends.
    state.wake.wait(lock, [&] { return Ended(mine) || state.running < ThreadTest::kMaxRunning; });
    // The wait also finishes when the loop has ended, so the reason is tested again under the same
    // lock before a slot is taken.
    if (Ended(mine)) return false;
    ++state.running;
    return true;
}

void ReleaseSlot()
{
    LoopState& state = State();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        --state.running;
    }
    state.wake.notify_all();
}

// The pause after a batch; it ends early when the loop ends.
void Pause(uint64_t mine, int seconds)
{
    LoopState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    // A wake for a released slot finds the predicate false and the wait goes on for the time that
    // is left, so finished transfers do not shorten the pause.
    state.wake.wait_for(lock, std::chrono::seconds(seconds), [&] { return Ended(mine); });
}

void RunTransfer(const std::string& from, const std::string& to)
{
    const auto transfer = CurrentSeams().transfer;
    // An exception that leaves a thread's function terminates the process, so a failed transfer is
    // logged here and the slot is still released below.
    try
    {
        if (transfer)
            transfer(from, to);
        else
            ThreadTest::TestCreateTx_2(from, to);
    }
    catch (const std::exception& e)
    {
        ERRORLOG("test transfer from {} to {} failed: {}", from, to, e.what());
    }
    ReleaseSlot();
}

int Draw()
{
    const auto draw = CurrentSeams().draw;
    return draw ? draw() : rand() % 10;
}

}  // namespace

// Examples: (0, 5) passes and makes a loop that just pauses, (100, 0) passes, while (0, 0), (101,
// 5) and (10, 3601) are refused.
bool ThreadTest::ParamsInRange(uint32_t batch, int pauseSeconds)
{
    if (batch > kMaxBatch || pauseSeconds < 0 || pauseSeconds > kMaxPauseSeconds) return false;
    return batch != 0 || pauseSeconds != 0;
}

void ThreadTest::test_createTx(uint32_t batch, std::vector<std::string> accounts, int pauseSeconds)
{
    DEBUGLOG("test_createTx start at {}", MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp());
    if (!ParamsInRange(batch, pauseSeconds))
    {
        ERRORLOG("autotx parameters out of range");
        std::cout << "autotx parameters out of range" << std::endl;
        // The flag is shared, so a refused start also stops a loop that is already running.
        set_StopTx_flag(true);
        return;
    }
    // Taken before the account list is looked at, so even a start with an empty list ends the
    // older loop.
    const uint64_t mine = ++generation;
    WakeLoops();

    Cycliclist<std::string> ring;
    for (const std::string& account : accounts) ring.push_back(account);
    if (ring.isEmpty())
    {
        std::cout << "account list is empty" << std::endl;
        return;
    }

    // The position is kept from batch to batch. With accounts A, B, C and a batch of 2, the first
    // batch pays A to B and B to C, the next one C to A and A to B.
    auto position = ring.begin();
    while (!Ended(mine))
    {
        MagicSingleton<ZAVbenchmark>::GetInstance()->SetTransactionInitiateBatchSize(batch);
        for (uint32_t i = 0; i < batch; ++i)
        {
            if (!TakeSlot(mine)) return;
            const std::string from = position->value;
            position++;
            const std::string to = position->value;
            try
            {
                // std::thread copies both strings, so the detached thread does not depend on the
                // locals of this loop.
                std::thread(RunTransfer, from, to).detach();
            }
            catch (const std::system_error& e)
            {
                ERRORLOG("no thread for the test transfer from {} to {}: {}", from, to, e.what());
                // RunTransfer did not run, so its release has to be made here; otherwise the slot
                // would stay taken for good.
                ReleaseSlot();
            }
        }
        Pause(mine, pauseSeconds);
    }
}

void ThreadTest::TestCreateTx_2(const std::string& from, const std::string& to)
{
    std::cout << "from:" << from << std::endl << "to:" << to << std::endl;
    const auto clock = MagicSingleton<TimeUtil>::GetInstance();
    const uint64_t start = clock->getUTCTimestamp();
    const auto benchmark = MagicSingleton<ZAVbenchmark>::GetInstance();

    std::ostringstream amountText;
    // A draw of 7 gives 0.0007, the text "0.000700" and 70000 units.
    amountText << std::fixed << std::setprecision(6) << Draw() / 10000.0;
    const std::string amount = amountText.str();
    uint64_t units = 0;
    // The result needs no test: a refused text, such as one from a negative draw, leaves units at
    // 0 and takes the same way out as a draw of 0.
    ConsoleAmountToUnits(amount, ConsoleRounding::kNearest, units);
    if (units == 0)
    {
        std::cout << "amount = 0" << std::endl;
        DEBUGLOG("amount = 0");
        benchmark->ClearTransactionInitiateMap();
        return;
    }

    uint64_t top = 0;
    if (!ReadConsoleTop(top))
    {
        benchmark->ClearTransactionInitiateMap();
        return;
    }
    CTransaction tx;
    TxHelper::vrfAgentType type = TxHelper::vrfAgentType_defalut;
    Vrf vrf;
    const std::map<std::string, int64_t> payee{{to, static_cast<int64_t>(units)}};
    if (TxHelper::CreateTxTransaction({from}, payee, top + 1, tx, type, vrf) != 0)
    {
        ERRORLOG("CreateTxTransaction error!!");
        benchmark->ClearTransactionInitiateMap();
        return;
    }

    // The result is just logged: the transfer is counted and its times are recorded whatever the
    // hand-over returned.
    const int ret = HandOverConsoleTx(tx, type, vrf, top);
    const uint64_t number = ++tx_number;
    DEBUGLOG("Transaction result,ret:{}  txHash:{}, TxNumber:{}", ret, tx.hash(), number);
    benchmark->AddTransactionInitiateMap(start, clock->getUTCTimestamp());

    // Put together first and written in one piece, because many transfer threads may be printing
    // at the same time.
    std::ostringstream report;
    report << "=====Transaction initiator:" << from << std::endl
           << "=====Transaction recipient:" << to << std::endl
           << "=====Transaction amount:" << amount << std::endl
           << std::string(71, '=') << std::endl
           << std::endl
           << std::endl;
    std::cout << report.str() << std::flush;
}

void ThreadTest::set_StopTx_flag(const bool& flag)
{
    // Stored before the wake, so a loop that wakes already sees the new value.
    bStopTx_2 = flag;
    WakeLoops();
}

void ThreadTest::get_StopTx_flag(bool& flag) { flag = bStopTx_2.load(); }

void ThreadTest::SetSeamsForTest(Seams replacement)
{
    std::lock_guard<std::mutex> lock(seams_mutex);
    seams = std::move(replacement);
}

size_t ThreadTest::RunningTransfers()
{
    LoopState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.running;
}
