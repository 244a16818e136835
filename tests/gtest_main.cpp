// The main of every test program: GoogleTest's, ending the process without
// the static destructors. A program holds the tests of a whole folder, and
// the order in which the node's singletons are torn down at exit follows the
// order its files were linked in: a service thread still running (a
// block-pool timer reading the clock) would meet a singleton destroyed
// before it. What a case checks is settled when RUN_ALL_TESTS returns; in
// sanitizer builds the leak check runs here, as it would at exit.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::fflush(nullptr);
    if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0 && rc == 0) rc = 1;
    std::fflush(nullptr);
    std::_Exit(rc);
}
