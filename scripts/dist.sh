#!/usr/bin/env bash
# Puts the release programs (the plugin and orvanta-carvel-inspect) of both
# architectures into DIST under their published names, each with its SBOM
# (<name>-linux-<arch>.cdx.json, CycloneDX 1.5, cmake/Sbom.cmake), checks each
# (architecture, shared libraries glibc's only, no glibc symbol version above
# GLIBC_FLOOR, the SBOM made for this very binary) and writes DIST/SHA256SUMS
# over all of them.
#   dist.sh DIST GLIBC_FLOOR AMD64_BUILD_DIR ARM64_BUILD_DIR
set -euo pipefail
dist=${1:?usage: dist.sh DIST GLIBC_FLOOR AMD64_BUILD_DIR ARM64_BUILD_DIR}
floor=${2:?} amd64=${3:?} arm64=${4:?}
programs=(orvanta-plugin-carvel orvanta-carvel-inspect)
# The shared libraries a release program may need: glibc's, as the build's
# own check after every link has them (cmake/StaticLink.cmake).
allowed=$(dirname "$0")/../cmake/AllowedNeeded.txt

mkdir -p "$dist"
for p in "${programs[@]}"; do rm -f "$dist/$p"-linux-*; done
published=()
rm -f "$dist/SHA256SUMS"
check() {
  local bin=$1 machine=$2
  readelf -h "$bin" | grep -q "Machine: *$machine" || { echo "$bin: not a $machine program" >&2; exit 1; }
  local bad
  bad=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -Fxv -f "$allowed" || true)
  [ -z "$bad" ] || { echo "$bin needs shared libraries besides glibc's: $bad" >&2; exit 1; }
  local top
  top=$(objdump -T "$bin" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)
  if [ "$(printf '%s\n%s\n' "$top" "$floor" | sort -V | tail -1)" != "$floor" ]; then
    echo "$bin needs glibc $top, above the stated floor $floor (README, Install)" >&2
    exit 1
  fi
  echo "$(basename "$bin"): $machine, glibc >= $top, $(stat -c %s "$bin") bytes"
  # The SBOM names the binary by its SHA-256: one written for an earlier
  # link of it would not.
  local sbom=$bin.cdx.json sha
  sha=$(sha256sum < "$bin" | cut -d' ' -f1)
  grep -q "\"content\": *\"$sha\"" "$sbom" || { echo "$sbom was not written for $bin (make release)" >&2; exit 1; }
}
for p in "${programs[@]}"; do
  for arch in amd64 arm64; do
    from=$amd64
    [ "$arch" = arm64 ] && from=$arm64
    cp "$from/$p" "$dist/$p-linux-$arch"
    cp "$from/$p.cdx.json" "$dist/$p-linux-$arch.cdx.json"
    published+=("$p-linux-$arch" "$p-linux-$arch.cdx.json")
  done
  check "$dist/$p-linux-amd64" "Advanced Micro Devices X86-64"
  check "$dist/$p-linux-arm64" "AArch64"
done
(cd "$dist" && sha256sum "${published[@]}" > SHA256SUMS)
echo "wrote $dist/SHA256SUMS"
