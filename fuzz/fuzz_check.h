// The one way a fuzz target reports a broken property: abort (which
// libFuzzer records as a crash, keeping the input), naming the line.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void check(bool ok, int line = __builtin_LINE()) {
    if (ok) return;
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
}
