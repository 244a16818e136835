#!/usr/bin/env bash
# Sets up the machine, builds the node with the test genesis block and runs
# the whole test suite (unit and whole-process tests) under CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build-test -DZAV_TEST_GENESIS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-test -j"$jobs"
cd build-test
ctest --output-on-failure --timeout 600 -j"$jobs"
