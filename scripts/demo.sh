#!/usr/bin/env bash
# Runs the plugin against the embedded sample cluster (see tools/demo).
# Usage: scripts/demo.sh [build-dir]   (default build-release, as `make demo`
# builds it: the static release binary; the demo program starts the plugin
# binary of the same build directory).
set -euo pipefail
build=${1:-build-release}
demo="$build/tools/demo/orvanta-demo"
if [ ! -x "$demo" ]; then
  echo "demo.sh: $demo not built; run \`make demo\`" >&2
  exit 1
fi
# The programs' paths (cmake/Tests.cmake writes them).
. "$build/test-env.sh"
exec "$demo"
