#!/usr/bin/env bash
# Sets up the machine, builds the node and starts it in a fresh working
# directory (default ./node-work) inside its own network and mount
# namespace, so nothing it sends can leave this machine. Extra arguments go
# to zavnode (for example -m for the console menu).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
workdir=$(realpath -m "${ZAV_WORKDIR:-$PWD/node-work}")
case "$workdir/" in
  /tmp/*) echo "start-node.sh: the working directory must not be under /tmp (the node gets a private /tmp)" >&2; exit 2;;
esac
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-node" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZAV_TEST_GENESIS="${ZAV_TEST_GENESIS:-OFF}" >/dev/null
cmake --build "$root/build-node" -j"$(nproc)" --target zavnode
mkdir -p "$workdir"
exec unshare --net --mount --fork /bin/bash -c '
  set -e
  mount -t tmpfs tmpfs /tmp
  ip link set lo up
  ip link add zav0 type veth peer name zav1
  ip addr add 10.231.0.2/24 dev zav0
  ip link set zav0 up; ip link set zav1 up
  cd "$1"; shift
  exec "$@"' _ "$workdir" "$root/build-node/zavnode" "$@"
