#!/usr/bin/env bash
# Installs every Debian package the node, its tools and its tests need.
# Idempotent and quiet; must run as root. Nothing is fetched from outside
# Debian's archive.
#
# --node: only what building and starting a node needs (scripts/start-node.sh);
# nothing is installed when all of those are there.
set -euo pipefail

# Building the node (build-node/, tests and benchmarks left out) and starting
# it in its namespace (unshare, flock, ip).
NODE_PKGS=(
  build-essential g++ cmake ninja-build
  librocksdb-dev libprotobuf-dev protobuf-compiler libssl-dev
  libboost-dev libboost-thread-dev libspdlog-dev libfmt-dev
  # libcpp-httplib-dev: the HTTP client of the block callback and the
  # remote signer; libbrotli-dev: answers compressed as clients accept
  nlohmann-json3-dev libcpp-httplib-dev libbrotli-dev libqrencode-dev zlib1g-dev
  iproute2 util-linux
)
# Not needed, but installed with the node's packages: builds are faster with
# them (a compiler cache; the linker of the build trees, which links the
# node's programs fastest).
BUILD_HELPERS=(ccache mold)
# The tests, benchmarks and the other checks.
TEST_PKGS=(
  pkg-config git procps
  libgtest-dev libgmock-dev libbenchmark-dev
  python3
  # the light-client test talks to a node with Python protobuf modules
  python3-protobuf
  # the wallet round trip signs with its own Ed25519 keys in Python
  python3-cryptography curl
  # the key export test reads its QR symbol back
  zbar-tools
  # scripts/fuzz.sh: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # scripts/test-busy.sh keeps the processors the suite does not run on
  # busy with it, as on a shared CI machine
  stress-ng
)

# The packages of the arguments that are not installed.
missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

if [[ ${1:-} == --node ]]; then
  mapfile -t missing < <(missing_of "${NODE_PKGS[@]}")
  # Only a missing package the node needs is worth the install.
  if ((${#missing[@]})); then mapfile -t missing < <(missing_of "${NODE_PKGS[@]}" "${BUILD_HELPERS[@]}"); fi
else
  mapfile -t missing < <(missing_of "${NODE_PKGS[@]}" "${BUILD_HELPERS[@]}" "${TEST_PKGS[@]}")
  # The EVM comparison test runs a reference engine under Node.js. A machine
  # that already has node and npm (from any source) keeps them; otherwise
  # Debian's packages are installed.
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "install-deps.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
