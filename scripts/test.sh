#!/usr/bin/env bash
# Sets up the machine, builds the node with the test genesis block and runs
# the whole test suite in three steps: first everything but the many-node
# network run (unit and whole-process tests and the replay of every fuzz
# target's committed corpus, label `fuzz`, in parallel, under CTest), then
# the network run alone (label `network`: it starts a node per genesis
# recipient and needs the machine to itself; its output is always shown,
# since it says which phases the machine's cores allowed), then the fuzzing.
# All must pass.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build-test -DZAV_TEST_GENESIS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-test -j"$jobs"
cd build-test
ctest --output-on-failure --timeout 600 -j"$jobs" -LE network
ctest --output-on-failure -V -L network

# The network step also runs scripts/devnet.sh as an operator does
# (tests/network/devnet_check.sh, CTest DevnetScript.UpTransferDown): 21
# nodes up, one transfer checked on every node, down with nothing left.

# Last step: the fuzz targets in their own clang tree (build-fuzz/), with
# libFuzzer and the sanitizers. Each replays its committed corpus, then
# fuzzes for 20 s, all at once; a crash, leak, sanitizer report or slow
# input in any of them fails the suite. The clang tree is a second build of
# the whole node: it pays on 4 cores or more. On fewer it is left out (the
# corpora were replayed above all the same; scripts/fuzz.sh fuzzes alone).
cd ..
if ((jobs >= 4)); then
  BUILD_JOBS=$jobs JOBS= scripts/fuzz.sh 20
else
  echo "fuzzing left out on $jobs cores (the clang tree is built from 4): the corpora were replayed with the tests; scripts/fuzz.sh fuzzes"
fi
