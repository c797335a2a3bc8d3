#!/usr/bin/env bash
# Makes the arm64 Debian 12 sysroot the cross build compiles and links
# against: `debootstrap --arch=arm64` into DIR (a folder of the build tree),
# with the arm64 -dev packages of every library the plugin links, and
# busybox-static, the image's copy program. Nothing goes into the host's own
# package database.
#
# debootstrap's second stage and apt inside the sysroot run arm64 programs,
# so qemu-user-static must be registered with binfmt_misc (scripts/binfmt.sh,
# called here).
#
# Idempotent: a finished sysroot has DIR/.orvanta-sysroot; then only the
# packages missing from it are installed, with apt inside it.
set -euo pipefail
dir=${1:?usage: arm64-sysroot.sh DIR}
here=$(cd "$(dirname "$0")" && pwd)
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
pkgs=(
  libc6-dev libstdc++-12-dev libgcc-12-dev
  libgrpc++-dev libprotobuf-dev libssl-dev zlib1g-dev
  libyaml-cpp-dev libboost-json1.81-dev libboost1.81-dev libboost-url1.81-dev
  libdw-dev libelf-dev liblzma-dev libbz2-dev
  libc-ares-dev libre2-dev libsystemd-dev libabsl-dev
  libgtest-dev libgmock-dev
  busybox-static
  # not run: gRPC's CMake package checks that its plugin program exists
  protobuf-compiler-grpc
)

"$here/binfmt.sh"

# Absolute symbolic links inside the root (libfoo.so -> /usr/lib/...) must
# resolve inside it, not on the host, when the compiler and linker follow
# them: make them relative.
relative_links() {
  find "$dir/usr" -type l -lname '/*' | while read -r l; do
    t=$(readlink "$l")
    if [ -e "$dir$t" ] || [ -L "$dir$t" ]; then
      ln -sfn "$(realpath -m --relative-to="$(dirname "$l")" "$dir$t")" "$l"
    fi
  done
}

if [ ! -f "$dir/.orvanta-sysroot" ]; then
  rm -rf "$dir"
  mkdir -p "$(dirname "$dir")"
  include=$(IFS=,; echo "${pkgs[*]}")
  echo "arm64 sysroot: debootstrap into $dir (several minutes; log in $dir.log)" >&2
  if ! debootstrap --arch=arm64 --variant=minbase --include="$include" bookworm "$dir" "$mirror" \
      > "$dir.log" 2>&1; then
    tail -30 "$dir.log" >&2
    exit 1
  fi
  relative_links
  rm -f "$dir/var/cache/apt/archives"/*.deb
  touch "$dir/.orvanta-sysroot"
  exit 0
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! chroot "$dir" dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "arm64 sysroot: installing ${missing[*]}" >&2
  cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  chroot "$dir" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >> "$dir.log" 2>&1
  chroot "$dir" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >> "$dir.log" 2>&1 \
    || { tail -30 "$dir.log" >&2; exit 1; }
  rm -f "$dir/var/cache/apt/archives"/*.deb
  relative_links
fi
