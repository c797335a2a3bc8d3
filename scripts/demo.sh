#!/usr/bin/env bash
# Runs the plugin against the embedded sample cluster (see tools/demo).
set -euo pipefail
build=${1:-build}
exec "$build/tools/demo/orvanta-demo"
