#!/usr/bin/env bash
# Builds the node and its test suite with g++ under AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ (a tree of its own) and runs the
# suite. Every sanitizer report (ASan, LeakSanitizer, UBSan) aborts the
# process that met it, so the test fails; reports of processes a test starts
# (nodes in their namespaces, probes, the crash writer) are collected too and
# fail the run. JOBS overrides the parallelism (default: all processors).
#
# Left out, by CTest label and name:
# - label `network`: the many-node run needs the machine to itself with the
#   real timing of the consensus (it runs in scripts/test.sh);
# - the many-node programs of tests/net (ChainGrowth, SyncNetwork): they run
#   up to twenty-one nodes at once against the consensus' real-time windows
#   (flow signing within the block's window, sync rounds 50 s apart), sized
#   for uninstrumented nodes; several times slower each, instrumented nodes
#   would turn those windows into the thing under test. Their code paths
#   (flow signing, sync) run here in the single-node and few-node tests.
# The committed fuzz corpora are replayed here too (label `fuzz`), through
# the g++-instrumented targets.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh
jobs=${JOBS:-$(nproc)}
cmake -S . -B build-asan -DZAV_SANITIZE=ON -DZAV_TEST_GENESIS=ON -DZAV_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-asan -j"$jobs"
# Instrumented frames are several times larger: deep but bounded recursion
# (1024 nested contract calls) needs more than the default 8 MiB of stack,
# for the main thread and for threads started with the default size.
ulimit -s 65536
# Every AddressSanitizer and LeakSanitizer report also goes to a file of its
# own (one per process), so that a report from a node whose output the test
# throws away still counts. UBSan writes to the error output only, which the
# harness reads for every process it started.
reports=$root/build-asan/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:log_path=$reports/asan
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd build-asan
status=0
ctest --output-on-failure -j"$jobs" -LE '^network$' -E '^(ChainGrowth|SyncNetwork)\.' || status=$?
if compgen -G "$reports/*" >/dev/null; then
  for f in "$reports"/*; do
    echo "=== sanitizer report $f"
    cat "$f"
  done
  status=1
fi
exit $status
