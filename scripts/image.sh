#!/usr/bin/env bash
# Builds the plugin image with buildah, without pulling anything, as an OCI
# multi-arch index over linux/amd64 and linux/arm64, written as an OCI
# image-layout archive: OUT/orvanta-plugin-carvel.oci.tar.
#   image.sh DIST OUT ARM64_SYSROOT SBOM_TOOL
#
# Each platform's image is FROM scratch with (scripts/image-root.sh lays it out)
#   /plugins/orvanta-plugin-carvel   the release binary of that architecture
#   /bin/busybox                     Debian's busybox-static of that architecture
#   /usr/share/sbom/orvanta-plugin-carvel.cdx.json
#                                    the image's SBOM: the binary's from DIST,
#                                    plus busybox-static
#   /var/lib/dpkg/status.d/<package>, /etc/os-release, /etc/debian_version
#                                    the same packages as dpkg status entries,
#                                    for scanners that read an image's packages
# and installs the plugin into /target (the shared plugins volume Orvanta's
# init container mounts there) as user 65532, which is its only job: its
# entrypoint is busybox's sh running scripts/image-entrypoint.sh, which
# writes a temporary file in /target and renames it over the plugin's name,
# so it installs over a copy that is still running.
# SBOM_TOOL is tools/sbom as the release build built it (orvanta-sbom-writer).
#
# Settings: IMAGE_SOURCE (the repository's address; default: the git remote
# "origin" when it is an http(s) address), IMAGE_LICENSES (SPDX expression;
# default NOASSERTION).
# buildah's storage lives in OUT/storage (vfs driver: no mounts, no daemon).
set -euo pipefail
dist=${1:?usage: image.sh DIST OUT ARM64_SYSROOT SBOM_TOOL}
out=${2:?} sysroot=${3:?} sbom_tool=${4:?}
name=orvanta-plugin-carvel
here=$(cd "$(dirname "$0")" && pwd)
"$here/install-deps.sh" buildah busybox-static jq
# The entrypoint's script without its comment lines, as the image's config
# holds it.
entrypoint=$(jq -nc --arg s "$(sed '/^#/d' "$here/image-entrypoint.sh")" '["/bin/busybox", "sh", "-c", $s]')

busybox_amd64=/bin/busybox
busybox_arm64=$sysroot/bin/busybox
for f in "$dist/$name-linux-amd64" "$dist/$name-linux-arm64" "$dist/$name-linux-amd64.cdx.json" \
         "$dist/$name-linux-arm64.cdx.json" "$busybox_amd64" "$busybox_arm64" "$sbom_tool"; do
  [ -f "$f" ] || { echo "image: $f is missing (make release)" >&2; exit 1; }
done
# The copy program must need nothing from the image: it holds no libraries.
for f in "$busybox_amd64" "$busybox_arm64"; do
  if readelf -l "$f" | grep -q 'Requesting program interpreter'; then
    echo "image: $f is not statically linked" >&2
    exit 1
  fi
done

version=$(git describe --tags --always --dirty)
revision=$(git rev-parse HEAD)
created=$(git log -1 --format=%cI)
epoch=$(git log -1 --format=%ct)
source=${IMAGE_SOURCE:-}
if [ -z "$source" ]; then
  origin=$(git config --get remote.origin.url || true)
  case "$origin" in http://*|https://*) source=${origin%.git} ;; esac
fi
licenses=${IMAGE_LICENSES:-NOASSERTION}

rm -rf "$out/storage" "$out/run"
mkdir -p "$out"
bh=(buildah --root "$(realpath "$out")/storage" --runroot "$(realpath "$out")/run" --storage-driver vfs)
list="localhost/$name:$version"
"${bh[@]}" manifest create "$list" >/dev/null

for arch in amd64 arm64; do
  ctr=$("${bh[@]}" from --arch "$arch" --os linux scratch)
  busybox_var=busybox_$arch
  dpkg_root=/
  [ "$arch" = arm64 ] && dpkg_root=$sysroot
  root="$out/root-$arch"
  "$here/image-root.sh" "$root" "$dist/$name-linux-$arch" "$dist/$name-linux-$arch.cdx.json" \
    "${!busybox_var}" "$dpkg_root" "$sbom_tool"
  "${bh[@]}" copy "$ctr" "$root/." / >/dev/null
  labels=(
    --label "org.opencontainers.image.title=$name"
    --label "org.opencontainers.image.description=Orvanta plugin for applications kapp-controller installs from Carvel packages"
    --label "org.opencontainers.image.version=$version"
    --label "org.opencontainers.image.revision=$revision"
    --label "org.opencontainers.image.created=$created"
    --label "org.opencontainers.image.licenses=$licenses"
  )
  [ -n "$source" ] && labels+=(--label "org.opencontainers.image.source=$source")
  "${bh[@]}" config --os linux --arch "$arch" --user 65532:65532 --workingdir / \
    --entrypoint "$entrypoint" --cmd '' \
    "${labels[@]}" "$ctr"
  "${bh[@]}" commit -q --format oci --timestamp "$epoch" --rm "$ctr" "localhost/$name:$version-$arch" >/dev/null
  "${bh[@]}" manifest add "$list" "localhost/$name:$version-$arch" >/dev/null
done

archive="$out/$name.oci.tar"
rm -f "$archive"
"${bh[@]}" manifest push -q --all --format oci "$list" "oci-archive:$archive:$version"
# The blobs, and so the digests, are the same at every build of a commit
# (--timestamp), but buildah dates the archive's own entries with the time of
# writing: repacked in name order with the commit's time, the archive is the
# same file too.
repack="$out/repack"
rm -rf "$repack"
mkdir "$repack"
tar -xf "$archive" -C "$repack"
tar --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --format=gnu \
  -cf "$archive" -C "$repack" $(cd "$repack" && ls -A)
rm -rf "$repack"
rm -rf "$out/storage" "$out/run" "$out"/root-*
[ -n "$source" ] || echo "image: no IMAGE_SOURCE and no http(s) remote: the source label is left out" >&2
echo "wrote $archive ($version, linux/amd64 + linux/arm64): $(stat -c %s "$archive") bytes"
