# Shell library of a local network of nodes on one machine (sourced by
# scripts/devnet.sh): hub, node start, peer count, chain view. The rounds
# of transactions are zav_rounds' (tests/harness/net_rounds.h). A hub namespace holds a bridge; every node runs in
# its own network and mount namespace (a private /tmp) with a veth to the
# bridge and an address 10.77.0.(K+2)/16, no default route: nothing a node
# sends leaves the machine. Node K holds the test genesis recipient key K.
#
# Layout of the network directory:
#   hub.pid            the hub namespace's process
#   nodes              the node count
#   node-K/            working directory of node K (config.json, cert/,
#                      data.db, logs/), with
#     pid              its process, console.fifo its standard input,
#     console.out      its standard output.

ZAVNET_ROOT=${ZAVNET_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
ZAVNET_BUILD=${ZAVNET_BUILD:-$ZAVNET_ROOT/build-test}
ZAVNET_PORT=41516

zavnet_die() { echo "devnet: $*" >&2; exit 1; }

# The build must carry the test genesis block: its recipients' keys are
# the nodes' accounts.
zavnet_check_build() {
  local t
  for t in zavnode zav_chainview zav_net_probe zav_rounds; do
    [[ -x $ZAVNET_BUILD/$t ]] ||
      zavnet_die "no $t in $ZAVNET_BUILD (cmake -S . -B build-test -DZAV_TEST_GENESIS=ON; cmake --build build-test --target zavnode zav_chainview zav_net_probe zav_rounds)"
  done
  grep -q '^ZAV_TEST_GENESIS:BOOL=ON' "$ZAVNET_BUILD/CMakeCache.txt" ||
    zavnet_die "$ZAVNET_BUILD is not built with -DZAV_TEST_GENESIS=ON"
}

zavnet_check_root() { [[ $(id -u) == 0 ]] || zavnet_die "namespaces and links need root"; }

zavnet_ip() { echo "10.77.0.$(($1 + 2))"; }

# Key file of genesis recipient K (ascending address order).
zavnet_key() {
  local LC_ALL=C
  local keys=("$ZAVNET_ROOT"/tests/data/genesis/recipients/*.private)
  echo "${keys[$1]}"
}
zavnet_addr() { basename "$(zavnet_key "$1")" .private; }

zavnet_alive() { [[ -n ${1:-} ]] && kill -0 "$1" 2>/dev/null; }
zavnet_pid_of() { cat "$1" 2>/dev/null || true; }

# Starts the hub: a network namespace holding the bridge br0.
zavnet_hub_start() {
  local dir=$1 ready
  ready=$(mktemp -u "$dir/hub.XXXXXX")
  mkfifo "$ready"
  unshare --net /bin/sh -c 'ip link set lo up && ip link add br0 type bridge && ip link set br0 up &&
    echo ready >"$0" && exec sleep infinity' "$ready" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/hub.pid"
  read -r -t 10 _ <"$ready" || zavnet_die "the hub does not start"
  rm -f "$ready"
}

# Shell lines run inside a new namespace: its own /tmp, loopback, and a
# veth to the hub's bridge with address $1.
zavnet_link_script() {
  local ip=$1 hub=$2
  cat <<EOF
set -e
mount -t tmpfs -o mode=1777 tmpfs /tmp
ip link set lo up
h=zd\$\$
ip link add eth0 type veth peer name \$h
ip link set \$h netns $hub
nsenter --net=/proc/$hub/ns/net ip link set \$h master br0 up
ip addr add $ip/16 dev eth0
ip link set eth0 up
EOF
}

# Prepares node K's working directory (once): key, config naming its
# address and seeds nodes 0 to 2.
zavnet_node_prepare() {
  local dir=$1 k=$2 wd=$1/node-$2
  [[ -f $wd/config.json ]] && return 0
  mkdir -p "$wd/cert"
  chmod 700 "$wd/cert"
  install -m 600 "$(zavnet_key "$k")" "$wd/cert/"
  # The node writes its default config with -c; run that in a namespace
  # too, with a /tmp of its own (the host's pid file, held by a node
  # running on the host's network, would refuse it), then name the address
  # and the seeds.
  (cd "$wd" && unshare --net --mount /bin/sh -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp && exec "$0" -c' \
    "$ZAVNET_BUILD/zavnode" >/dev/null) || true
  [[ -f $wd/config.json ]] || zavnet_die "node $k: no config.json written in $wd"
  local seeds=() s
  for s in 0 1 2; do
    ((s < k)) && seeds+=("$(zavnet_ip "$s")")
  done
  /usr/bin/python3 - "$wd/config.json" "$(zavnet_ip "$k")" "${seeds[@]}" <<'EOF'
import json, sys
path, ip, seeds = sys.argv[1], sys.argv[2], sys.argv[3:]
with open(path) as f:
    doc = json.load(f)
doc["ip"] = ip
doc["server"] = seeds
doc["log"]["level"] = "info"
with open(path, "w") as f:
    json.dump(doc, f, indent=4)
EOF
  mkfifo "$wd/console.fifo"
}

# Starts node K with the console menu; its standard input is the FIFO
# (opened read-write, so it never sees an end of input).
zavnet_node_start() {
  local dir=$1 k=$2 wd=$1/node-$2 hub
  hub=$(zavnet_pid_of "$dir/hub.pid")
  zavnet_alive "$hub" || zavnet_die "the hub is not running"
  zavnet_alive "$(zavnet_pid_of "$wd/pid")" && { echo "node $k already runs"; return 0; }
  zavnet_node_prepare "$dir" "$k"
  (cd "$wd" && exec unshare --net --mount /bin/sh -c "$(zavnet_link_script "$(zavnet_ip "$k")" "$hub")
exec \"\$@\"" zavnode "$ZAVNET_BUILD/zavnode" -m <>"$wd/console.fifo" >>"$wd/console.out" 2>>"$wd/console.err") &
  echo $! >"$wd/pid"
}

# The number of other peers node K lists to a fresh probe; -1 without an
# answer.
zavnet_peers() {
  local dir=$1 k=$2 hub out
  hub=$(zavnet_pid_of "$dir/hub.pid")
  out=$(unshare --net --mount /bin/sh -c "$(zavnet_link_script 10.77.128.$((2 + RANDOM % 250)) "$hub")
exec \"\$@\"" probe "$ZAVNET_BUILD/zav_net_probe" "$(zavnet_ip "$k")" "$ZAVNET_PORT" 1 1 2>/dev/null)
  grep -q '^answer' <<<"$out" || { echo -1; return; }
  # Entries after the node's own, less the probe's.
  grep '^node ' <<<"$out" | tail -n +2 | awk '{print $3}' | grep -vc '^10\.77\.128\.' || true
}

# zav_chainview on node K's store.
zavnet_view() { "$ZAVNET_BUILD/zav_chainview" "$1/node-$2/data.db" "${@:3}"; }
