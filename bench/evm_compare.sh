#!/usr/bin/env bash
# Runs the engine's workloads on evm_bench and on @ethereumjs/evm and prints
# both results side by side. BUILD_DIR is a build tree in which the
# differential test has installed @ethereumjs/evm (BUILD_DIR/evmjs).
#   bench/evm_compare.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: evm_compare.sh BUILD_DIR [RUNS]}
runs=${2:-10}
src=$(cd "$(dirname "$0")/.." && pwd)
declare -A work=(
  [arith_loop]=6001620186a05b9081026007018118808290040160031b906001900380610006575060005260206000f3
  [keccak_loop]=620186a05b60406000206000526001900380610004575060206000f3
  [storage_loop]=6103e85b8054600101815580545060019003806100035700
)
printf '%-13s %-12s %10s %14s %10s\n' workload engine gas_used ns_per_run Mgas/s
for name in arith_loop keccak_loop storage_loop; do
  code=${work[$name]}
  for engine in zavevm evmjs; do
    if [ $engine = zavevm ]; then
      out=$("$build/bench/evm_bench" "$code" "" 100000000 "$runs")
    else
      out=$(node "$src/tests/evm/evmjs_runner.cjs" "$build/evmjs" bench "$code" "" 100000000 "$runs")
    fi
    gas=$(sed -n 's/^gas_used: //p' <<<"$out")
    ns=$(sed -n 's/^ns_per_run: //p' <<<"$out")
    printf '%-13s %-12s %10s %14s %10s\n' "$name" $engine "$gas" "$ns" \
      "$(awk -v g="$gas" -v n="$ns" 'BEGIN { printf "%.1f", g * 1000 / n }')"
  done
done
