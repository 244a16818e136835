#!/usr/bin/env bash
# Sets up the machine, builds the node with the test genesis block and runs
# the whole test suite in two steps: first everything but the many-node
# network run (unit and whole-process tests and the replay of every fuzz
# target's committed corpus, label `fuzz`, in parallel, under CTest), then
# the network run alone (label `network`: it starts a node per genesis
# recipient and needs the machine to itself; its output is always shown,
# since it says which phases the machine's cores allowed). Both must pass.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
# A new tree is built with Ninja, which compiles a program's files while
# the libraries it links are still being built; a tree configured before
# keeps its generator.
generator=()
[[ -f build-test/CMakeCache.txt ]] || generator=(-G Ninja)
cmake "${generator[@]}" -S . -B build-test -DZAV_TEST_GENESIS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-test -j"$jobs"
cd build-test
ctest --output-on-failure --timeout 600 -j"$jobs" -LE network
ctest --output-on-failure -V -L network

# The network step also runs scripts/devnet.sh as an operator does
# (tests/network/devnet_check.sh, CTest DevnetScript.UpTransferDown): 21
# nodes up, one transfer checked on every node, down with nothing left.

# Fuzzing itself (libFuzzer and the sanitizers, in a clang tree of its own)
# is scripts/fuzz.sh: a second build of the whole node, longer than the
# rest of the suite on a small machine. The corpora were replayed above.
echo "fuzzing: scripts/fuzz.sh (every committed corpus was replayed above, label fuzz)"
