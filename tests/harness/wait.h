// Waiting in tests for what another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace zavtest {

// How long a test waits for something before it gives up. It is no measure
// of speed: it only keeps a thing that never comes from holding the suite,
// so it is far beyond what the slowest, busiest machine takes.
inline constexpr std::chrono::seconds kPatience{60};

// Looks at `done` every `poll` until it holds (true) or kPatience has passed
// (false, `done` looked at once more).
template <class Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace zavtest
