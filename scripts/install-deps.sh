#!/usr/bin/env bash
# Installs every Debian package the node, its tools and its tests need.
# Idempotent and quiet; must run as root. Nothing is fetched from outside
# Debian's archive.
set -euo pipefail

PKGS=(
  build-essential g++ cmake make ninja-build pkg-config ccache git
  # the linker of the build trees: links the node's programs fastest
  mold
  librocksdb-dev libprotobuf-dev protobuf-compiler libssl-dev
  libboost-dev libboost-thread-dev libspdlog-dev libfmt-dev
  # libcpp-httplib-dev: the HTTP client of the block callback and the
  # remote signer; libbrotli-dev: answers compressed as clients accept
  nlohmann-json3-dev libcpp-httplib-dev libbrotli-dev libqrencode-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux procps python3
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

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The EVM comparison test runs a reference engine under Node.js. A machine
# that already has node and npm (from any source) keeps them; otherwise
# Debian's packages are installed.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
