/*
 * Gives the time from a replaceable function while one is set, otherwise from the node's TimeUtil.
 */
#include "ca/rules/clock.h"

#include <memory>
#include <mutex>

#include "common/magic_singleton.h"
#include "utils/clock/time_util.h"

namespace ca_clock {
namespace {
std::mutex clock_mutex;
std::shared_ptr<const std::function<uint64_t()>> test_clock;
}  // namespace

uint64_t Now()
{
    std::shared_ptr<const std::function<uint64_t()>> clock;
    {
        std::lock_guard<std::mutex> lock(clock_mutex);
        clock = test_clock;
    }
    // Called after the lock is released; the local copy keeps the function alive even if
    // SetForTest replaces it meanwhile.
    if (clock) return (*clock)();
    return MagicSingleton<TimeUtil>::GetInstance()->getUTCTimestamp();
}

void SetForTest(std::function<uint64_t()> clock)
{
    std::lock_guard<std::mutex> lock(clock_mutex);
    if (clock)
        test_clock = std::make_shared<const std::function<uint64_t()>>(std::move(clock));
    else
        test_clock.reset();
}
}  // namespace ca_clock
