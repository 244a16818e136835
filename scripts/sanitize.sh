#!/usr/bin/env bash
# Builds the node and its whole test suite with g++ under AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ (a tree of its own) and runs the
# suite. Every sanitizer report aborts the process that met it, so the test
# fails. JOBS overrides the parallelism (default: all processors).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=${JOBS:-$(nproc)}
cmake -S . -B build-asan -DZAV_SANITIZE=ON -DZAV_TEST_GENESIS=ON -DZAV_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-asan -j"$jobs"
# Instrumented frames are several times larger: deep but bounded recursion
# (1024 nested contract calls) needs more than the default 8 MiB of stack,
# for the main thread and for threads started with the default size.
ulimit -s 65536
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build-asan
ctest --output-on-failure --timeout 900 -j"$jobs"
