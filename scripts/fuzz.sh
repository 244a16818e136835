#!/usr/bin/env bash
# Fuzzes every parser that meets outside input. Builds the targets of fuzz/
# with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz/, then runs all targets at once: each first replays its
# committed corpus (fuzz/corpus/<target>/, seeds and every finding kept) and
# then fuzzes for a bounded time. Any crash, leak, sanitizer report, slow
# input (over 10 s) or memory blow-up fails the run; the failing input is
# left in build-fuzz/run/<target>/. Every target runs without a network
# (its own network namespace): handlers fed made-up peer lists may dial out.
#
#   scripts/fuzz.sh [seconds per target (default 20)] [target...]
#
# JOBS caps how many targets fuzz at the same time (default: all at once);
# BUILD_JOBS the build's parallelism (default: all processors).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
secs=${1:-20}
shift || true

scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZAV_FUZZ=ON -DZAV_BUILD_TESTS=OFF -DZAV_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target zav_fuzz -j"${BUILD_JOBS:-$(nproc)}"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

parallel=${JOBS:-${#targets[@]}}
for t in "${targets[@]}"; do
  work=$root/build-fuzz/run/$t
  rm -rf "$work"
  mkdir -p "$work/new"
  # At most $parallel at a time: wait for one of the running ones to end.
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  # New inputs go to the first folder; the committed corpus is only read.
  # The exit status is kept in a file, as `wait -n` above may reap it; a run
  # that fails, in the replay or later, leaves its non-zero status there.
  (rc=0
   cd "$work" && unshare --net "$root/build-fuzz/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=10 \
     -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/" \
     "$work/new" "$root/fuzz/corpus/$t" >"$work/fuzz.log" 2>&1 || rc=$?
   echo "$rc" >"$work/status") &
done
wait

failed=()
for t in "${targets[@]}"; do
  log=$root/build-fuzz/run/$t/fuzz.log
  if [[ "$(cat "$root/build-fuzz/run/$t/status" 2>/dev/null)" == 0 ]]; then
    stats=$(grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" |
            sed 's/^stat:://' | tr '\n' ' ')
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
    echo "fuzz_$t: ok ($cov; $stats)"
  else
    failed+=("$t")
    echo "fuzz_$t: FAILED, see $log"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -8 | sed 's/^/    /'
  fi
done
((${#failed[@]} == 0))
