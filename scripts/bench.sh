#!/usr/bin/env bash
# Runs every benchmark binary of a build; figures go to bench/RESULTS.md by
# hand, with the machine they ran on (printed first).
# Usage: scripts/bench.sh [build-dir] [benchmark flags...]
# The default is build-release, the static release build `make bench` makes.
# transport_bench measures the release plugin binary itself (start-up, idle
# memory, health round trip); it only has to start, so its kubeconfig names a
# cluster that is never contacted.
set -euo pipefail
build=${1:-build-release}
shift || true
plugin="$build/orvanta-plugin-carvel"
if [ ! -x "$plugin" ]; then
  echo "bench.sh: $plugin not built; run \`make bench\`" >&2
  exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/kubeconfig" <<'YAML'
apiVersion: v1
kind: Config
clusters:
- name: bench
  cluster:
    server: https://127.0.0.1:9
contexts:
- name: bench
  context:
    cluster: bench
    user: bench
current-context: bench
users:
- name: bench
  user:
    token: bench
YAML

echo "== machine: $(nproc) cpus, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')," \
  "$(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo), kernel $(uname -r)"
echo "== load: $(cut -d' ' -f1-3 /proc/loadavg)"
# Where the benchmarks find the programs they start (cmake/Tests.cmake writes it).
. "$build/test-env.sh"
shopt -s nullglob
for b in "$build"/*_bench; do
  name=$(basename "$b")
  echo "== $name"
  if [ "$name" = transport_bench ]; then
    ORVANTA_BENCH_PLUGIN="$plugin" KUBECONFIG="$tmp/kubeconfig" \
      "$b" --benchmark_min_time=0.2 "$@"
  else
    "$b" --benchmark_min_time=0.2 "$@"
  fi
done
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
