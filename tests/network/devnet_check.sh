#!/usr/bin/env bash
# scripts/devnet.sh as an operator runs it, with the fewest nodes it allows:
# 21 nodes up (mesh, stake and invest rounds), one transfer that must land
# on every node's store (`tx`, then the receiver's balance read on each
# store and every node running and qualified in `status`), then
# `down --purge`. Fails when a step fails or when a process, network or
# mount namespace, or link of the network is left behind. Run as root from
# a test-genesis build (ZAVNET_BUILD, default build-test/).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export ZAVNET_BUILD=${ZAVNET_BUILD:-$root/build-test}
export ZAV_DEVNET_DIR=${ZAV_DEVNET_DIR:-$ZAVNET_BUILD/test-work/devnet}
dir=$ZAV_DEVNET_DIR
devnet=$root/scripts/devnet.sh
source "$root/scripts/lib/zavnet.sh"
fail() { echo "devnet check: $*" >&2; exit 1; }

n=21
# A network left by an earlier run that failed is taken down first.
if [[ -f $dir/hub.pid ]]; then "$devnet" down --purge || true; fi
rm -rf "$dir"
trap '[[ -f $dir/hub.pid ]] && "$devnet" down >&2 || true' EXIT

started=$SECONDS
"$devnet" up "$n" "$dir"
echo "[$((SECONDS - started)) s] up $n done"

# What the network holds: its processes (each by its id and start time, as
# an id may be given to a new process once the old one ended) and their
# namespaces.
started_at() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  # The fields after the command name; the start time is the 22nd field.
  awk '{print $20}' <<<"${stat##*) }"
}
pids=("$(cat "$dir/hub.pid")")
for ((k = 0; k < n; k++)); do pids+=("$(cat "$dir/node-$k/pid")"); done
spaces=() starts=()
for p in "${pids[@]}"; do
  spaces+=("$(readlink "/proc/$p/ns/net")" "$(readlink "/proc/$p/ns/mnt")")
  starts+=("$(started_at "$p")")
done

# One transfer from node 3 to the account of genesis recipient 30 (no node
# holds its key), read back from every node's store.
to=$(zavnet_addr 30)
balance() { zavnet_view "$dir" "$1" --from 999999999 --addr "$to" | awk '/^addr/{print $4}'; }
before=$(balance 0)
"$devnet" tx 3 "$to" 0.5
echo "[$((SECONDS - started)) s] transfer landed"
for ((k = 0; k < n; k++)); do
  got=$(balance "$k")
  ((got == before + 50000000)) || fail "node $k's store: $to holds $got, not $before + 50000000"
done
status=$("$devnet" status)
echo "$status"
tops=$(awk 'NR > 1 {print $5}' <<<"$status" | sort -u)
[[ $(wc -l <<<"$tops") == 1 && $tops =~ ^[0-9]+$ ]] || fail "the nodes show different tops: $tops"
awk 'NR > 1 && ($2 == "stopped" || $6 != "yes") {bad = 1; print "not running or not qualified: node " $1} END {exit bad}' \
  <<<"$status" >&2 || fail "status"

# Every process holding one of the network's namespaces just before the
# down, each by its id and start time: a namespace's number is given to a
# new namespace once the old one is gone, and other work on the machine
# may make one at any time, so only a process that held the network's
# namespace before the down and still holds it is left over.
holders() {
  # One pass in perl: a shell pass forks for each process and, on a busy
  # machine, takes long enough for the picture to change under it.
  perl -e 'for my $d (glob "/proc/[0-9]*") {
      my ($p) = $d =~ m{(\d+)$};
      open(my $f, "<", "$d/stat") or next;
      my $s = <$f>;
      close $f;
      next unless defined $s && $s =~ s/^.*\) //;
      my $at = (split / /, $s)[19];
      for my $t ("net", "mnt") {
        my $n = readlink "$d/ns/$t";
        print "$n $p $at\n" if defined $n;
      }
    }' | sort -u
}
before_down=$(holders)

"$devnet" down --purge
trap - EXIT
echo "[$((SECONDS - started)) s] down"

# Nothing of the network is left.
for i in "${!pids[@]}"; do
  [[ -z ${starts[$i]} || $(started_at "${pids[$i]}") != "${starts[$i]}" ]] || fail "process ${pids[$i]} still runs"
done
# A process may end between the glob and its readlink: that is no failure.
left=$(comm -12 <(echo "$before_down") <(holders))
for s in "${spaces[@]}"; do
  # The hub shares this script's mount namespace: not the network's own.
  [[ $s == "$(readlink /proc/$$/ns/mnt)" || $s == "$(readlink /proc/$$/ns/net)" ]] && continue
  holder=$(awk -v s="$s" '$1 == s && $3 != "" {print $2; exit}' <<<"$left")
  [[ -z $holder ]] || fail "namespace $s is still held by process $holder"
done
! ip -o link show | grep -q ': zd[0-9]' || fail "a veth end of the network is left on the host"
[[ ! -e $dir ]] || fail "$dir is left"
echo "devnet check passed in $((SECONDS - started)) s"
