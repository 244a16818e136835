// The automatic test-transaction generator that the HTTP test drivers start
// and stop. One loop runs batches of small random transfers between the
// node's own accounts, each transfer on a thread of its own, with a pause
// after every batch, until the stop flag is set or a newer start takes over.
// Transfers are built and handed over like console transfers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The generator's stop flag: true (stopped) when the process starts.
extern std::atomic<bool> bStopTx_2;

class ThreadTest {
public:
    // Bounds of one loop: at most kMaxBatch transfers a batch, a pause of 0
    // to kMaxPauseSeconds, and not both 0, which would spin without rest.
    static constexpr uint32_t kMaxBatch = 100;
    static constexpr int kMaxPauseSeconds = 3600;
    // At most this many transfers of the generator are under way at once.
    static constexpr size_t kMaxRunning = 100;

    // The bound test shared by the loop and the HTTP start route.
    static bool ParamsInRange(uint32_t batch, int pauseSeconds);

    // Runs the loop on the calling thread: `batch` transfers around the
    // ring of `accounts` (the last one paying the first), then a pause of
    // `pauseSeconds`, until stopped. Parameters out of bounds print and log
    // "autotx parameters out of range", set the stop flag and return. A
    // later start ends this loop.
    static void test_createTx(uint32_t batch, std::vector<std::string> accounts, int pauseSeconds);
    // Builds one transfer of a random 0 to 0.0009 coins from `from` to `to`
    // and hands it over; a draw of 0 sends nothing.
    static void TestCreateTx_2(const std::string& from, const std::string& to);

    static void set_StopTx_flag(const bool& flag);
    static void get_StopTx_flag(bool& flag);

    // Replaceable parts for tests; an empty member restores the node's own:
    // `transfer` runs in place of TestCreateTx_2 on each transfer thread,
    // `draw` in place of rand() % 10.
    struct Seams {
        std::function<void(const std::string& from, const std::string& to)> transfer;
        std::function<int()> draw;
    };
    static void SetSeamsForTest(Seams seams);
    // Transfers of the generator under way now.
    static size_t RunningTransfers();
};
