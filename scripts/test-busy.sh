#!/usr/bin/env bash
# Runs the whole test suite (scripts/test.sh) the way a shared CI machine
# meets it: the suite on SUITE_CORES processors (2 by default) and every
# other processor kept busy by stress-ng. On a machine with no processor to
# spare, stress-ng loads the suite's own processors at the lowest priority.
# stress-ng is stopped on every way out of this script, and ends by itself
# after STRESS_SECONDS (4 hours by default) should this script be killed
# outright. Arguments are handed to scripts/test.sh; its exit status is
# this script's.
#
#   SUITE_CORES=2 scripts/test-busy.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

suite_cores=${SUITE_CORES:-2}
stress_seconds=${STRESS_SECONDS:-14400}
[[ $suite_cores =~ ^[1-9][0-9]*$ ]] || { echo "SUITE_CORES must be a positive number" >&2; exit 2; }
[[ $stress_seconds =~ ^[1-9][0-9]*$ ]] || { echo "STRESS_SECONDS must be a positive number" >&2; exit 2; }

# The processors this script may use, one number each.
cpus=()
IFS=, read -ra ranges <<<"$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)"
for range in "${ranges[@]}"; do
  if [[ $range == *-* ]]; then
    for ((c = ${range%-*}; c <= ${range#*-}; c++)); do cpus+=("$c"); done
  else
    cpus+=("$range")
  fi
done
((${#cpus[@]} > 0)) || { echo "no processor to run on" >&2; exit 2; }
((suite_cores <= ${#cpus[@]})) || suite_cores=${#cpus[@]}

join() { local IFS=,; echo "$*"; }
suite=$(join "${cpus[@]:0:suite_cores}")
if ((${#cpus[@]} > suite_cores)); then
  busy=$(join "${cpus[@]:suite_cores}")
  workers=$((${#cpus[@]} - suite_cores))
  priority=0
else
  busy=$suite
  workers=$suite_cores
  priority=19
fi

stress_pid=
suite_pid=
stop_stress() {
  [[ -n $stress_pid ]] || return 0
  # stress-ng leads a process group of its own: its workers go with it.
  kill -TERM -- "-$stress_pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$stress_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$stress_pid" 2>/dev/null || true
  wait "$stress_pid" 2>/dev/null || true
  stress_pid=
}
# Stopped from outside: the suite is stopped too (its whole process group,
# waited for), then stress-ng.
stop_all() {
  if [[ -n $suite_pid ]]; then
    kill -TERM -- "-$suite_pid" 2>/dev/null || true
    wait "$suite_pid" 2>/dev/null || true
  fi
  stop_stress
}
trap stop_stress EXIT
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM HUP

# setsid: a process group of its own, to stop all of it at once; the
# parent-death signal: stress-ng ends should this script die unannounced.
setsid setpriv --pdeathsig TERM -- \
  nice -n "$priority" taskset -c "$busy" \
  stress-ng --cpu "$workers" --timeout "${stress_seconds}s" --quiet >/dev/null 2>&1 &
stress_pid=$!
sleep 1
kill -0 "$stress_pid" 2>/dev/null || { stress_pid=; echo "stress-ng did not start" >&2; exit 1; }
echo "suite on processors $suite; stress-ng: $workers workers on $busy (nice $priority)"

start=$(date +%s)
status=0
# In the background and in a process group of its own, so that a signal
# to this script is acted on at once and reaches every test process.
setsid taskset -c "$suite" scripts/test.sh "$@" &
suite_pid=$!
wait "$suite_pid" || status=$?
suite_pid=
echo "test-busy: scripts/test.sh exited $status after $(( ($(date +%s) - start) / 60 )) min $(( ($(date +%s) - start) % 60 )) s"
exit "$status"
