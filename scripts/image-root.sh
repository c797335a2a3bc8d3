#!/usr/bin/env bash
# Lays out the root of the plugin image for one architecture in ROOT, as
# scripts/image.sh copies it into the image (and scripts/scan.sh scans it):
#   /plugins/orvanta-plugin-carvel                 the release program
#   /bin/busybox                                   Debian's busybox-static, the copy program
#   /usr/share/sbom/orvanta-plugin-carvel.cdx.json the image's SBOM (CycloneDX 1.5):
#                                                  the program's, plus busybox-static
#   /var/lib/dpkg/status.d/<package>               one dpkg status paragraph per Debian
#                                                  package in the SBOM, as distroless
#                                                  images carry them, for scanners that
#                                                  read an image's package database
#   /etc/os-release, /etc/debian_version           of the Debian the packages come from
# The status paragraphs are written from the SBOM, so the two cannot disagree.
#   image-root.sh ROOT PROGRAM PROGRAM_SBOM BUSYBOX DPKG_ROOT SBOM_TOOL
# DPKG_ROOT is the root whose package database knows BUSYBOX ("/" on amd64,
# the arm64 sysroot); SBOM_TOOL is tools/sbom as the release build built it.
set -euo pipefail
root=${1:?usage: image-root.sh ROOT PROGRAM PROGRAM_SBOM BUSYBOX DPKG_ROOT SBOM_TOOL}
program=${2:?} program_sbom=${3:?} busybox=${4:?} dpkg_root=${5:?} sbom_tool=${6:?}
name=orvanta-plugin-carvel
sbom=usr/share/sbom/$name.cdx.json

rm -rf "$root"
mkdir -p "$root/plugins" "$root/bin" "$root/etc" "$root/var/lib/dpkg/status.d" "$root/usr/share/sbom"
install -m 0755 "$program" "$root/plugins/$name"
install -m 0755 "$busybox" "$root/bin/busybox"
"$sbom_tool" --base "$program_sbom" --package busybox-static --root "$dpkg_root" --output "$root/$sbom"
# os-release is a link into /usr/lib in Debian: the file itself goes in.
install -m 0644 "$(realpath "$dpkg_root/etc/os-release")" "$root/etc/os-release"
install -m 0644 "$dpkg_root/etc/debian_version" "$root/etc/debian_version"

# One paragraph per package, the fields dpkg's own status file has for an
# installed package (Source with its version when that differs, as dpkg
# writes it).
jq -r '
  .components[] | select(.purl // "" | startswith("pkg:deb/")) |
  (.properties | map({(.name): .value}) | add) as $p |
  [ .name,
    ( "Package: \(.name)",
      "Status: install ok installed",
      (if .publisher then "Maintainer: \(.publisher)" else empty end),
      "Architecture: \($p["orvanta:debian:architecture"])",
      (if $p["orvanta:debian:source"] == .name and $p["orvanta:debian:source-version"] == .version then empty
       elif $p["orvanta:debian:source-version"] == .version then "Source: \($p["orvanta:debian:source"])"
       else "Source: \($p["orvanta:debian:source"]) (\($p["orvanta:debian:source-version"]))" end),
      "Version: \(.version)",
      (if .description then "Description: \(.description)" else empty end) ) ] |
  @json' "$root/$sbom" | while read -r entry; do
  pkg=$(jq -r '.[0]' <<<"$entry")
  jq -r '.[1:][]' <<<"$entry" > "$root/var/lib/dpkg/status.d/$pkg"
done
[ -n "$(ls "$root/var/lib/dpkg/status.d")" ] || { echo "image-root: no Debian package in $root/$sbom" >&2; exit 1; }
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f ! -path "$root/plugins/*" ! -path "$root/bin/*" -exec chmod 0644 {} +
