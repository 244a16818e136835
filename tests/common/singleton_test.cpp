/*
 * Checks that MagicSingleton builds one shared instance per type under concurrent first use,
 * ignores later arguments, lets old holders outlive a reset and recovers from a throwing
 * constructor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/magic_singleton.h"

namespace {
std::atomic<int> g_built{0};

struct Slow {
    Slow() {
        ++g_built;
        // Stretches construction so that the other threads arrive while the first is still
        // building.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int value = 0;
};

struct WithFlag {
    explicit WithFlag(bool& ok) { ok = true; }
};

// The first construction sees 1 and throws, leaving 0; the second sees 0 and succeeds.
std::atomic<int> g_throw_left{1};
struct Flaky {
    Flaky() {
        if (g_throw_left-- > 0) throw std::runtime_error("first construction fails");
    }
};
}  // namespace

TEST(MagicSingleton, ConcurrentFirstUseBuildsOnce) {
    std::vector<std::thread> threads;
    std::vector<Slow*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = MagicSingleton<Slow>::GetInstance().get(); });
    for (auto& t : threads) t.join();
    // The counter covers the whole process, so no earlier test may build a Slow.
    EXPECT_EQ(g_built.load(), 1);
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(MagicSingleton, LaterArgumentsAreIgnored) {
    bool ok = false;
    MagicSingleton<WithFlag>::GetInstance(ok);
    EXPECT_TRUE(ok);
    bool again = false;
    MagicSingleton<WithFlag>::GetInstance(again);
    EXPECT_FALSE(again);
}

TEST(MagicSingleton, DesInstanceKeepsOldCopiesAlive) {
    auto old = MagicSingleton<Slow>::GetInstance();
    old->value = 7;
    MagicSingleton<Slow>::DesInstance();
    auto fresh = MagicSingleton<Slow>::GetInstance();
    EXPECT_NE(old.get(), fresh.get());
    // The old copy still owns its object after the reset, so its 7 remains readable.
    EXPECT_EQ(old->value, 7);
    EXPECT_EQ(fresh->value, 0);
}

TEST(MagicSingleton, ThrowingConstructorStoresNothing) {
    EXPECT_THROW(MagicSingleton<Flaky>::GetInstance(), std::runtime_error);
    EXPECT_NE(MagicSingleton<Flaky>::GetInstance(), nullptr);
}
