#!/usr/bin/env bash
# Installs the Debian 12 packages the build, tests and benchmarks need.
# Idempotent: when every package is already present it only runs dpkg-query.
# Extra package names given as arguments are installed too (`make fuzz` adds
# clang-19 and its runtime this way; the product's build and CI use g++ only).
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config
  # the compiler cache the build uses when present (CMakeLists.txt)
  ccache
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler grpc-proto
  libssl-dev openssl
  libyaml-cpp-dev
  libboost-json1.81-dev libboost1.81-dev
  # server, proxy and redirect URLs (static libboost_url.a for the release build)
  libboost-url1.81-dev
  # error stacks are symbolised through elfutils' libdw (libdw.a, libelf.a and
  # the compression archives they need); eu-addr2line checks its answers
  libdw-dev libelf-dev liblzma-dev libbz2-dev elfutils
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # `make format` and the format check in `make test`
  clang-format
  libc-ares-dev libre2-dev zlib1g-dev libsystemd-dev
  # static archives the release build (ORVANTA_STATIC) links besides the above
  libabsl-dev binutils
  # the CA bundle Orvanta's plugin image holds, which the release-root test
  # puts into its root
  ca-certificates
  # the image's copy program, whose entrypoint a test runs (scripts/image-entrypoint-test.sh)
  busybox-static
  # the SBOM tests run a JSON-schema validator from npm (scripts/npm-tools.sh)
  nodejs npm
  "$@"
)
missing=()
for p in "${pkgs[@]}"; do
  # A Node.js from elsewhere that brings its own npm (NodeSource's) conflicts
  # with Debian's npm package: its npm command will do.
  if [ "$p" = npm ] && command -v npm >/dev/null; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
