#!/usr/bin/env bash
# Sets up the machine, builds the node and starts it in a fresh working
# directory (default ./node-work) inside its own network and mount
# namespace, so nothing it sends can leave this machine. Extra arguments go
# to zavnode (for example -m for the console menu).
#
# --host-network (first argument) is the way onto a real network: the node
# then runs on this host's own network, with the host's /tmp (so one node
# per host), and reaches the seed nodes named in <workdir>/config.json
# ("server", "ip": see the README). Never used by the tests.
#
# One node per working directory: the script holds an exclusive lock on
# <workdir>/.node.lock for the node's whole life (the node inherits it), and
# a second start on the same directory is refused with status 255.
# SIGTERM or SIGINT sent to this script stops the node (status 0).
#
# The Debian packages the node needs are installed only when one is
# missing. ZAV_NODE_BIN names an already built node binary: the build is
# then skipped; a build-node/ tree (Ninja) that is current builds nothing.
set -euo pipefail
# A shell started in the background by another script ignores SIGINT and
# can no longer trap it: start again with both stop signals at default.
if [[ -z "${ZAV_START_NODE_SIGNALS:-}" ]]; then
  export ZAV_START_NODE_SIGNALS=1
  exec env --default-signal=INT,TERM "$0" "$@"
fi
host_network=
if [[ ${1:-} == --host-network ]]; then
  host_network=1
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
workdir=$(realpath -m "${ZAV_WORKDIR:-$PWD/node-work}")
case "$workdir/" in
  /tmp/*) echo "start-node.sh: the working directory must not be under /tmp (the node gets a private /tmp)" >&2; exit 2;;
esac
mkdir -p "$workdir"

lock="$workdir/.node.lock"
exec 9<>"$lock"
if ! flock -n 9; then
  echo "a node is already running in $workdir (pid $(cat "$lock" 2>/dev/null))" >&2
  exit 255
fi
# Until the node runs, the lock names this script.
echo $$ >"$lock"

# Whether build-node/ is a Ninja tree of the node alone with the asked
# genesis setting, so that building it again is all it takes.
node_tree() {
  local cache=$root/build-node/CMakeCache.txt
  [[ -x $root/build-node/zavnode && -f $cache ]] || return 1
  grep -qx "ZAV_TEST_GENESIS:BOOL=${ZAV_TEST_GENESIS:-OFF}" "$cache" || return 1
  grep -qx "ZAV_BUILD_TESTS:BOOL=OFF" "$cache" || return 1
  grep -qx "CMAKE_GENERATOR:INTERNAL=Ninja" "$cache" || return 1
  command -v ninja >/dev/null || return 1
}

# A dry run cannot tell whether the tree is current (the source folders are
# globbed, and Ninja cannot know without looking that they are unchanged):
# the build itself runs, and says "no work to do" when there was none. Its
# lines are shown as they come, but that one.
current=
if [[ -n "${ZAV_NODE_BIN:-}" ]]; then
  node_bin=$ZAV_NODE_BIN
else
  "$root/scripts/install-deps.sh" --node
  node_bin=$root/build-node/zavnode
  if node_tree; then
    said=$(mktemp)
    trap 'rm -f "$said"' EXIT
    set +e
    ninja -C "$root/build-node" zavnode 2>&1 | tee "$said" |
      grep -v -x -e 'ninja: no work to do.' -e '\[0/[0-9]*\] Re-checking globbed directories\.\.\.' \
        -e "ninja: Entering directory \`$root/build-node'"
    built=${PIPESTATUS[0]}
    set -e
    [[ $built == 0 ]] || exit 1
    if grep -qx 'ninja: no work to do.' "$said" && ! grep -q 'Re-running CMake' "$said"; then current=1; fi
  else
    generator=()
    if [[ ! -f $root/build-node/CMakeCache.txt ]] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
    cmake "${generator[@]}" -S "$root" -B "$root/build-node" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZAV_TEST_GENESIS="${ZAV_TEST_GENESIS:-OFF}" -DZAV_BUILD_TESTS=OFF -DZAV_BUILD_BENCH=OFF >/dev/null
    cmake --build "$root/build-node" -j"$(nproc)" --target zavnode
  fi
fi
if [[ -n $current ]]; then echo "start-node.sh: $node_bin is built and current (no set-up, no build)"; fi

# Both stop signals reach the node as SIGINT: the node handles it like
# SIGTERM, and until its handler is installed it ignores it (a background
# job starts with SIGINT ignored), so sending it again later is safe.
node_pid=
stopping=
stop() {
  stopping=1
  if [[ -n "$node_pid" ]]; then kill -INT "$node_pid" 2>/dev/null || true; fi
}
trap stop TERM INT

# The node keeps the standard input (the menu reads it) and the lock
# (descriptor 9). Its process id replaces the script's in the lock file.
if [[ -n "$host_network" ]]; then
  echo "zavnode starts on this host's network (seed nodes and address from $workdir/config.json)"
  /bin/bash -c '
    set -e
    cd "$1"
    echo $$ >"$1/.node.lock"
    shift
    exec "$@"' _ "$workdir" "$node_bin" "$@" 0<&0 &
else
  unshare --net --mount --fork /bin/bash -c '
    set -e
    mount -t tmpfs tmpfs /tmp
    ip link set lo up
    ip link add zav0 type veth peer name zav1
    ip addr add 10.231.0.2/24 dev zav0
    ip link set zav0 up; ip link set zav1 up
    cd "$1"
    echo $$ >"$1/.node.lock"
    shift
    exec "$@"' _ "$workdir" "$node_bin" "$@" 0<&0 &
fi
child=$!

# The node's id once it is known (it writes it just before it starts).
for _ in $(seq 200); do
  text=$(cat "$lock" 2>/dev/null || true)
  if [[ -n "$text" && "$text" != "$$" ]]; then node_pid=$text; break; fi
  kill -0 "$child" 2>/dev/null || break
  sleep 0.05
done
# A signal that came before the id was known is passed on now.
if [[ -n "$stopping" ]]; then stop; fi

# Whether the node itself listens on its peer port (its network is the last
# step of its start-up). Its namespace's table lists every socket in the
# namespace, so the listening socket found there must also be one of the
# node's own open files.
listening() {
  local server_port inode
  server_port=$(sed -n 's/.*"server_port": *\([0-9][0-9]*\).*/\1/p' "$workdir/config.json" 2>/dev/null | head -n 1)
  [[ -n "$server_port" ]] || return 1
  for inode in $(awk -v port="$(printf '%04X' "$server_port")" \
    'toupper($2) ~ (":" port "$") && $4 == "0A" {print $10}' "/proc/$node_pid/net/tcp" 2>/dev/null); do
    [[ $inode != 0 ]] || continue
    find "/proc/$node_pid/fd" -lname "socket:\[$inode\]" 2>/dev/null | grep -q . && return 0
  done
  return 1
}

# Without options the node runs without its menu (the other options open
# the menu or end at once): once it listens, say how to stop it; a node
# that ends before is said to have ended, never to run, and one that has
# not finished its start-up within the wait is said to be still starting.
if [[ $# == 0 && -n "$node_pid" && -z "$stopping" ]]; then
  said=
  for _ in $(seq 1200); do
    kill -0 "$child" 2>/dev/null || { said=1; break; }
    if listening; then
      echo "zavnode runs as pid $node_pid in $workdir; stop it with: kill $node_pid (or kill $$)"
      said=1
      break
    fi
    sleep 0.1
  done
  if [[ -z $said && -z "$stopping" ]] && kill -0 "$child" 2>/dev/null; then
    echo "start-node.sh: zavnode (pid $node_pid) does not listen on its peer port after 120 s and is still" \
      "starting; stop it with: kill $node_pid (or kill $$)" >&2
  fi
fi

# `wait` returns early when a trapped signal arrives. Once stopping, the
# signal goes out again every 0.2 s until the node has really ended: a node
# still starting up ignores it until its handler is installed. Then end
# with its status.
while kill -0 "$child" 2>/dev/null; do
  if [[ -z "$stopping" ]]; then
    wait "$child" || true
  else
    sleep 0.2
    if kill -0 "$child" 2>/dev/null; then stop; fi
  fi
done
status=0
wait "$child" || status=$?
# -c and --help end with 2 and 3 when they did their work: nothing to add.
done_status=
case " $* " in
  *" -c "*) done_status=2 ;;
  *" --help "*) done_status=3 ;;
esac
if [[ ( -z "$stopping" || $status != 0 ) && $status != "$done_status" ]]; then
  echo "start-node.sh: zavnode${node_pid:+ (pid $node_pid)} ended with status $status" >&2
fi
exit "$status"
