#!/usr/bin/env bash
# Installs what `make fuzz` needs besides the build's own packages: Debian 12's
# clang-19 and its runtime libraries (libFuzzer, ASan, UBSan). Kept apart from
# install-deps.sh because the product's build and CI use g++ only.
# Idempotent: when every package is already present it only runs dpkg-query.
set -euo pipefail
pkgs=(clang-19 libclang-rt-19-dev)
missing=()
for p in "${pkgs[@]}"; do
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
# The package lists may be stale or absent on a fresh machine; the candidate
# check keeps a second run from touching the network.
if ! apt-cache show "${missing[@]}" >/dev/null 2>&1; then
  $SUDO apt-get update -qq
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
