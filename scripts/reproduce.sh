#!/usr/bin/env bash
# Checks that a release can be reproduced: clones the commit this work tree
# is at into a fresh folder elsewhere, builds the amd64 release there without
# the compiler cache (CCACHE=: every object compiled anew, so nothing is
# borrowed from this tree's build), and compares the programs and their SBOMs
# byte for byte with RELEASE_BUILD, this tree's release build of the same
# commit (`make reproduce` brings it up to date first). Prints both SHA-256
# sums of each file; exits 1 when any differs.
#   reproduce.sh RELEASE_BUILD
# JOBS (default 2) is the clone's build parallelism; KEEP=1 keeps the clone.
set -euo pipefail
build=$(realpath "${1:?usage: reproduce.sh RELEASE_BUILD}")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(git -C "$here" rev-parse --show-toplevel)
files=(orvanta-plugin-carvel orvanta-plugin-carvel.cdx.json orvanta-carvel-inspect orvanta-carvel-inspect.cdx.json)

# The SBOMs record the commit and `git describe --dirty`: a tree with
# uncommitted changes cannot be compared with a clone of its commit.
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  echo "reproduce: $repo has uncommitted changes; commit them and build again" >&2
  exit 1
fi
commit=$(git -C "$repo" rev-parse HEAD)
for f in "${files[@]}"; do
  [ -f "$build/$f" ] || { echo "reproduce: $build/$f is missing (make release-amd64)" >&2; exit 1; }
done
if ! grep -q "\"value\": *\"$commit\"" "$build/orvanta-plugin-carvel.cdx.json"; then
  echo "reproduce: $build was not built from $commit (make release-amd64)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/orvanta-reproduce-XXXXXX)
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
git clone -q --no-local "$repo" "$work/src"
git -C "$work/src" checkout -q --detach "$commit"
# The source address the SBOM records is the "origin" remote's: the same as here.
if origin=$(git -C "$repo" config --get remote.origin.url); then
  git -C "$work/src" remote set-url origin "$origin"
else
  git -C "$work/src" remote remove origin
fi

echo "reproduce: building $commit in $work/src without ccache (log: $work/build.log)"
if ! make -C "$work/src" release-amd64 CCACHE= JOBS="${JOBS:-2}" > "$work/build.log" 2>&1; then
  tail -30 "$work/build.log" >&2
  trap - EXIT
  echo "reproduce: the clone's build failed; kept $work" >&2
  exit 1
fi

status=0
printf '%-34s %-64s %s\n' file "$build" "$work/src/build-release"
for f in "${files[@]}"; do
  a=$(sha256sum < "$build/$f" | cut -d' ' -f1)
  b=$(sha256sum < "$work/src/build-release/$f" | cut -d' ' -f1)
  mark=same
  [ "$a" = "$b" ] || { mark=DIFFERENT; status=1; }
  printf '%-34s %s %s %s\n' "$f" "$a" "$b" "$mark"
done
if [ "$status" -ne 0 ]; then
  echo "reproduce: FAIL: the release differs when built again from $commit" >&2
  exit 1
fi
echo "reproduce: the release of $commit is reproducible (binaries and SBOMs byte-identical)"
