#!/usr/bin/env bash
# The release checks `make release-test` runs after `make image`:
#  1. the arm64 binary, under qemu-user-static, in a glibc-only arm64 root
#     (loader and libraries from the arm64 sysroot): handshake, plugin list,
#     a namespace and a PackageInstall backup against the API stand-in, a
#     restore (tests/e2e/release_root_test.cc with another binary and sysroot);
#  2. the image as Orvanta uses it, per architecture: read by skopeo, and
#     read from the OCI
#     archive with nothing but tar and jq (index.json -> image index ->
#     the platform's manifest -> config and layers), its entrypoint run
#     chroot'ed into the unpacked image as the image's user: into an empty
#     /target, over a copy that is running there, and failing cleanly
#     (scripts/image-entrypoint-test.sh); then the copied binary started
#     from /target as Orvanta would, through the handshake to the plugin
#     list.
#   release-test.sh ROOT_TEST DIST ARCHIVE ARM64_SYSROOT
# Needs root (chroot). Removes everything it made, mounts included (none are
# made: the roots are plain folders).
set -euo pipefail
root_test=${1:?usage: release-test.sh ROOT_TEST DIST ARCHIVE ARM64_SYSROOT}
dist=${2:?} archive=${3:?} sysroot=$(realpath "${4:?}")
name=orvanta-plugin-carvel
here=$(cd "$(dirname "$0")" && pwd)
"$here/install-deps.sh" jq skopeo
"$here/binfmt.sh"
# The root test reads the list of allowed shared libraries from the tree.
export ORVANTA_SOURCE_DIR=$here/..
[ "$(id -u)" -eq 0 ] || { echo "release-test: needs root (chroot)" >&2; exit 1; }

fail() { echo "release-test: FAIL: $*" >&2; exit 1; }

echo "== the arm64 binary in a glibc-only arm64 root, under qemu"
ORVANTA_RELEASE_PLUGIN=$(realpath "$dist/$name-linux-arm64") ORVANTA_RELEASE_SYSROOT=$sysroot \
  "$root_test" --gtest_brief=1

work=$(mktemp -d /tmp/orvanta-image-XXXXXX)
trap 'rm -rf "$work"' EXIT
tar -xf "$archive" -C "$work/" || fail "$archive is not a tar archive"
[ -f "$work/oci-layout" ] || fail "no oci-layout at the archive's root"
blob() { echo "$work/blobs/${1/://}"; }

# index.json names one image index, which names one manifest per platform.
[ "$(jq '.manifests | length' "$work/index.json")" -eq 1 ] || fail "index.json must name one index"
[ "$(jq -r '.manifests[0].mediaType' "$work/index.json")" = application/vnd.oci.image.index.v1+json ] \
  || fail "index.json's entry is not an image index"
index=$(blob "$(jq -r '.manifests[0].digest' "$work/index.json")")
platforms=$(jq -r '[.manifests[].platform | .os + "/" + .architecture] | sort | join(" ")' "$index")
[ "$platforms" = "linux/amd64 linux/arm64" ] || fail "platforms are '$platforms'"

for arch in amd64 arm64; do
  echo "== the image for linux/$arch"
  # A container tool's reading of the archive picks this platform's image.
  got=$(skopeo inspect --override-os linux --override-arch "$arch" "oci-archive:$archive" | jq -r .Architecture) \
    || fail "skopeo cannot read $archive"
  [ "$got" = "$arch" ] || fail "skopeo picked $got for linux/$arch"
  manifest=$(blob "$(jq -r --arg a "$arch" '.manifests[] | select(.platform.architecture == $a) | .digest' "$index")")
  config=$(blob "$(jq -r '.config.digest' "$manifest")")
  [ "$(jq -r .architecture "$config")" = "$arch" ] || fail "$arch: the config says $(jq -r .architecture "$config")"
  for v in version revision created title; do
    [ -n "$(jq -r --arg k "org.opencontainers.image.$v" '.config.Labels[$k] // empty' "$config")" ] \
      || fail "$arch: no org.opencontainers.image.$v label"
  done
  user=$(jq -r '.config.User' "$config")
  case "$user" in ""|0|root|0:*|root:*) fail "$arch: the image runs as root ('$user')" ;; esac
  rootfs="$work/rootfs-$arch"
  mkdir "$rootfs"
  for layer in $(jq -r '.layers[].digest' "$manifest"); do
    tar -xzf "$(blob "$layer")" -C "$rootfs"
  done
  [ ! -e "$rootfs/target" ] || fail "$arch: the image has a /target of its own"
  # NUL-separated: the entrypoint's script spans lines.
  mapfile -d '' -t entrypoint < <(jq -j '.config.Entrypoint[] | (., "\u0000")' "$config")
  [ ${#entrypoint[@]} -gt 0 ] || fail "$arch: no entrypoint"
  # Into an empty /target, over a running copy, and its failures.
  "$here/image-entrypoint-test.sh" "$rootfs" "$user" "$dist/$name-linux-$arch" "${entrypoint[@]}" \
    || fail "$arch: the entrypoint"
  # Orvanta's plugins volume: an empty folder anyone may write (emptyDir).
  mkdir -m 0777 "$rootfs/target"
  chroot --userspec="$user" "$rootfs" "${entrypoint[@]}" || fail "$arch: the entrypoint failed"
  copied="$rootfs/target/$name"
  cmp -s "$copied" "$dist/$name-linux-$arch" || fail "$arch: /target/$name differs from the release binary"
  # Started from the volume as Orvanta starts it, in its glibc-only root.
  sr=/
  [ "$arch" = arm64 ] && sr=$sysroot
  ORVANTA_RELEASE_PLUGIN=$copied ORVANTA_RELEASE_SYSROOT=$sr \
    "$root_test" --gtest_brief=1 --gtest_filter='*ListsItsPlugins*'
  echo "$arch: image layer $(jq -r '.layers[0].size' "$manifest") bytes compressed; the entrypoint installed the plugin (also over a running copy), which answered the handshake and the plugin list"
done
echo "== release-test passed"
