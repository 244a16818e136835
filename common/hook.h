// A function that one part of the node registers for another, lower part to
// call: set at start-up (or by a test), read on every call from any thread.
// A call keeps the function it read alive, so that replacing it never pulls
// it from under a call. A hook never set, or set to an empty function,
// gives a null pointer: the caller decides what "nobody registered" means.
// Fn may also be a struct of functions, set as a whole. Constant-
// initialised, so a hook at namespace scope may be set before main.
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

template <typename Fn>
class Hook {
public:
    void Set(Fn fn)
    {
        std::shared_ptr<const Fn> next;
        if constexpr (std::is_constructible_v<bool, const Fn&>)
        {
            if (fn) next = std::make_shared<const Fn>(std::move(fn));
        }
        else
        {
            next = std::make_shared<const Fn>(std::move(fn));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        fn_ = std::move(next);
    }
    std::shared_ptr<const Fn> Get() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return fn_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Fn> fn_;
};
