#!/usr/bin/env bash
# A local network of nodes on this machine, on the test genesis block (run
# as root, after a build with -DZAV_TEST_GENESIS=ON in build-test/):
#
#   devnet.sh up [N] [DIR]     start a hub and N nodes (21..49, default 25),
#                              wait for the mesh, stake 1,000 and invest
#                              10,000 coins on every node (each round sent
#                              by all nodes at once; what did not land is
#                              sent again in the next idle window, at most
#                              3 times), print the status; status 0 only
#                              when every node holds its stake and its
#                              investment, else the nodes that do not
#                              are named
#   devnet.sh status           every node: process, top, stake, investment
#   devnet.sh console K        type into node K's console (Ctrl-D leaves)
#   devnet.sh tx K ADDR AMOUNT transfer AMOUNT coins from node K to ADDR
#                              (in the next idle window below 46 nodes);
#                              says whether it landed and reached every
#                              node (status 0), or was lost or refused
#                              (status 1, REFUSED with the line node K's
#                              console printed). After up a node holds
#                              about 1 coin besides its stake and
#                              investment.
#   devnet.sh stop K | start K stop (SIGTERM) or start node K again
#   devnet.sh logs K           follow node K's log
#   devnet.sh down [--purge]   stop every node and the hub, and check that
#                              no process of the network is left; --purge
#                              also removes the network directory (after
#                              an earlier down too) when up made it
#
# DIR (default ./devnet-work) must lie outside /tmp: every node gets a
# private /tmp. Other commands find it through --dir DIR given before the
# command, ZAV_DEVNET_DIR, or the default (sudo drops an exported
# ZAV_DEVNET_DIR: give --dir). Each node takes about 500 threads; below 46
# qualified nodes a transaction takes the idle road only (one round per
# 30 s without blocks).
# The rounds and the transfer are driven by build-test/zav_rounds, the code
# of the many-node network run (tests/harness/net_rounds.h).
set -euo pipefail
source "$(dirname "$0")/lib/zavnet.sh"

dir=${ZAV_DEVNET_DIR:-$PWD/devnet-work}
if [[ ${1:-} == --dir ]]; then
  [[ -n ${2:-} ]] || { echo "devnet: --dir needs a directory" >&2; exit 2; }
  dir=$2
  shift 2
fi
dir=$(realpath -m "$dir")
cmd=${1:-}
shift || true

# The file `up` writes into a directory it made, or found empty: only a
# directory that holds it is ever removed by `down --purge`.
marker=.zav-devnet-dir

# Removes the network's directory, only when it is certainly one that `up`
# made and no node of it still runs.
purge() {
  local home f p
  home=$(realpath -m "${HOME:-/}")
  [[ $dir != / && $dir != "$home" ]] || zavnet_die "will not remove $dir"
  [[ -f $dir/$marker ]] ||
    zavnet_die "$dir was not made by devnet.sh up (no $marker in it): removed nothing; remove it yourself"
  for f in "$dir"/node-*/pid; do
    [[ -f $f ]] || continue
    p=$(zavnet_pid_of "$f")
    zavnet_alive "$p" && zavnet_die "node process $p ($f) still runs: removed nothing"
  done
  rm -rf "$dir"
}

need_net() {
  [[ -f $dir/nodes ]] || zavnet_die "no network in $dir (devnet.sh up first, or give --dir DIR)"
  nodes=$(cat "$dir/nodes")
}
need_node() {
  [[ ${1:-} =~ ^[0-9]+$ ]] && (($1 < nodes)) || zavnet_die "no node '${1:-}' (0..$((nodes - 1)))"
}

status() {
  need_net
  local k pid top addr view stake invested state
  printf '%-4s %-8s %-11s %-36s %6s %s\n' node pid ip address top qualified
  for ((k = 0; k < nodes; k++)); do
    pid=$(zavnet_pid_of "$dir/node-$k/pid")
    addr=$(zavnet_addr "$k")
    state=stopped
    zavnet_alive "$pid" && state=$pid
    view=$(zavnet_view "$dir" "$k" --from 999999999 --addr "$addr" 2>/dev/null || true)
    top=$(awk '/^top/{print $2}' <<<"$view")
    stake=$(awk '/^addr/{print $6}' <<<"$view")
    invested=$(awk '/^addr/{print $8}' <<<"$view")
    local q=no
    ((${stake:-0} >= 100000000000 && ${invested:-0} >= 1000000000000)) && q=yes
    printf '%-4s %-8s %-11s %-36s %6s %s\n' "$k" "$state" "$(zavnet_ip "$k")" "$addr" "${top:--}" "$q"
  done
}

up() {
  local n=${1:-25}
  [[ -n ${2:-} ]] && dir=$(realpath -m "$2")
  [[ $n =~ ^[0-9]+$ ]] && ((n >= 21 && n <= 49)) || zavnet_die "N must be 21..49 (the idle road needs 21 nodes)"
  case "$dir/" in /tmp/*) zavnet_die "DIR must not be under /tmp (every node gets a private /tmp)" ;; esac
  zavnet_check_root
  zavnet_check_build
  [[ -f $dir/hub.pid ]] && zavnet_alive "$(cat "$dir/hub.pid")" && zavnet_die "a network already runs in $dir"
  mkdir -p "$dir"
  [[ -z $(ls -A "$dir") ]] && : >"$dir/$marker"
  echo "$n" >"$dir/nodes"
  nodes=$n
  zavnet_hub_start "$dir"
  local k end
  echo "starting $n nodes in $dir"
  for ((k = 0; k < n; k++)); do
    zavnet_node_start "$dir" "$k"
    # Each node answers before the next one registers with the seeds.
    end=$((SECONDS + 60))
    until [[ $(zavnet_peers "$dir" "$k") -ge 0 ]]; do
      ((SECONDS < end)) || zavnet_die "node $k does not answer (see $dir/node-$k/console.err)"
      sleep 1
    done
  done
  echo "waiting for the mesh"
  end=$((SECONDS + 180))
  for ((k = 0; k < n; k++)); do
    until [[ $(zavnet_peers "$dir" "$k") -eq $((n - 1)) ]]; do
      ((SECONDS < end)) || zavnet_die "node $k does not list all $((n - 1)) others"
      sleep 2
    done
  done
  # The stake and invest rounds, and the check that every node's store
  # shows every node's stake and investment.
  local rc=0
  "$ZAVNET_BUILD/zav_rounds" up "$dir" "$n" || rc=$?
  status
  ((rc == 0)) || zavnet_die "not every node holds its stake and its investment (named above)"
}

down() {
  if [[ ! -f $dir/hub.pid ]]; then
    # A network stopped before (its hub is gone): --purge still removes
    # its directory.
    if [[ ${1:-} == --purge ]]; then
      purge
      echo "the network in $dir was stopped already; removed $dir"
      return 0
    fi
    zavnet_die "no network in $dir"
  fi
  local pids=() p f left=()
  for f in "$dir"/node-*/pid; do
    [[ -f $f ]] || continue
    p=$(cat "$f")
    zavnet_alive "$p" && kill -TERM "$p" && pids+=("$p")
  done
  # SIGTERM stops a node cleanly (its store closed) within 60 s; give them
  # a minute, then end what still runs (the next start recovers every
  # committed batch from the store's log).
  local end=$((SECONDS + 60))
  for p in "${pids[@]}"; do
    while zavnet_alive "$p" && ((SECONDS < end)); do sleep 1; done
    if zavnet_alive "$p"; then
      echo "node process $p still runs after 60 s: SIGKILL" >&2
      kill -KILL "$p" 2>/dev/null || true
    fi
  done
  p=$(cat "$dir/hub.pid")
  # The hub's namespace and every veth end in it go with its process.
  zavnet_alive "$p" && kill -TERM "$p" && pids+=("$p")
  end=$((SECONDS + 10))
  for p in "${pids[@]}"; do
    while zavnet_alive "$p" && ((SECONDS < end)); do sleep 0.2; done
    zavnet_alive "$p" && left+=("$p")
  done
  ((${#left[@]} == 0)) || zavnet_die "processes still running: ${left[*]}"
  rm -f "$dir/hub.pid" "$dir"/node-*/pid
  echo "stopped ${#pids[@]} processes (nodes and hub)"
  if [[ ${1:-} == --purge ]]; then
    purge
    echo "removed $dir"
  fi
}

case "$cmd" in
  up) up "$@" ;;
  status) status ;;
  console)
    need_net
    need_node "${1:-}"
    echo "node $1's console (its output follows; Ctrl-D leaves, the node keeps running)"
    tail -n 30 -f "$dir/node-$1/console.out" &
    tailpid=$!
    trap 'kill $tailpid 2>/dev/null' EXIT
    cat >"$dir/node-$1/console.fifo"
    ;;
  tx)
    need_net
    need_node "${1:-}"
    [[ $# -eq 3 ]] || zavnet_die "usage: devnet.sh tx K ADDR AMOUNT"
    "$ZAVNET_BUILD/zav_rounds" tx "$dir" "$nodes" "$1" "$2" "$3"
    ;;
  stop)
    need_net
    need_node "${1:-}"
    p=$(zavnet_pid_of "$dir/node-$1/pid")
    zavnet_alive "$p" || { echo "node $1 does not run"; exit 0; }
    kill -TERM "$p"
    # Said once the process has really ended, so that a start right after
    # finds the node stopped.
    end=$((SECONDS + 60))
    while zavnet_alive "$p" && ((SECONDS < end)); do sleep 0.2; done
    zavnet_alive "$p" && zavnet_die "node $1 ($p) still runs 60 s after SIGTERM"
    echo "node $1 ($p) stopped"
    ;;
  start)
    need_net
    need_node "${1:-}"
    zavnet_check_root
    p=$(zavnet_pid_of "$dir/node-$1/pid")
    zavnet_alive "$p" && zavnet_die "node $1 already runs ($p); stop it first (devnet.sh stop $1)"
    zavnet_node_start "$dir" "$1"
    echo "node $1 started ($(cat "$dir/node-$1/pid"))"
    ;;
  logs)
    need_net
    need_node "${1:-}"
    tail -F "$dir/node-$1"/logs/*
    ;;
  down) down "$@" ;;
  *) sed -n '2,37p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
