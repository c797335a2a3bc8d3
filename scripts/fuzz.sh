#!/usr/bin/env bash
# Builds the fuzz targets with clang-19, libFuzzer, ASan and UBSan (the
# project's own build with -DORVANTA_FUZZ=ON, cmake/Fuzz.cmake, in
# build-fuzz/) and runs each for FUZZ_SECONDS (default 600), starting from its
# seed corpus in fuzz/corpus/<target>/. Prints, per target, the inputs run, the
# coverage and the findings; exits non-zero when any target crashed, leaked,
# timed out or ran out of memory.
#   FUZZ_SECONDS  seconds per target          FUZZ_TARGETS  which targets (default: all)
#   FUZZ_JOBS     build parallelism (2)       FUZZ_ARGS     more libFuzzer flags
#
# fuzz.sh --configure DIR [CXX]: only configure that build in DIR (emptied
# first) and check that it has every target; with clang-19 and libFuzzer when
# both are installed, else with CXX (default c++) and no fuzzing engine.
# CTest's fuzz_configure runs it, so `make test` fails when the fuzz build
# no longer configures, on a machine without clang-19 too.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=${FUZZ_TARGETS:-$(cd fuzz && ls -1 *_fuzz.cc | sed 's/\.cc$//' | tr '\n' ' ')}

# configure DIR [cmake flags]: the fuzz build in DIR.
configure() {
  local dir=$1
  shift
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  mkdir -p "$dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_FUZZ=ON \
    "${launcher[@]}" "$@" >"$dir/configure.log" 2>&1 || {
    cat "$dir/configure.log" >&2
    echo "fuzz.sh: configuring the fuzz build in $dir failed" >&2
    return 1
  }
}
clang19=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19)

if [ "${1:-}" = --configure ]; then
  dir=${2:?usage: fuzz.sh --configure DIR [CXX]}
  cxx=${3:-c++}
  rm -rf "$dir"
  if command -v clang++-19 >/dev/null &&
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
    clang++-19 -fsanitize=fuzzer -x c++ - -o /dev/null 2>/dev/null; then
    echo "fuzz.sh: configuring with clang-19 and libFuzzer"
    configure "$dir" "${clang19[@]}"
  else
    echo "fuzz.sh: clang-19 or libFuzzer missing: configuring with $cxx and no fuzzing engine"
    configure "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DORVANTA_FUZZ_ENGINE=none
  fi
  # shellcheck disable=SC2086
  ninja -C "$dir" -n $targets >/dev/null
  echo "fuzz.sh: the fuzz build configures, with the targets $targets"
  exit 0
fi

seconds=${FUZZ_SECONDS:-600}
jobs=${FUZZ_JOBS:-2}
build=build-fuzz
./scripts/install-deps.sh clang-19 libclang-rt-19-dev
# ASan holds freed memory back (256 MB by default) to catch use after free.
# In a 40-minute run that hold and its allocator caches grow a process to
# 1 GB, and it then runs at a quarter of its speed (kubeconfig_fuzz: 459
# inputs per CPU second, against 1,387 with 32 MB). A use after free within
# the last 32 MB freed is still caught.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=32}"
# Symbolised stacks in the reports.
if [ -x /usr/bin/llvm-symbolizer-19 ]; then export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-19; fi
configure "$build" "${clang19[@]}"
# shellcheck disable=SC2086
nice -n 19 ninja -C "$build" -j"$jobs" $targets

summary=()
failed=0
for t in $targets; do
  # New inputs the fuzzer finds go to a working corpus in the build folder, so
  # fuzz/corpus/ keeps only the chosen seeds.
  work="$build/corpus/$t"
  art="$build/artifacts/$t/"
  rm -rf "$art"
  mkdir -p "$work" "$art"
  dict=()
  if [ -f "fuzz/$t.dict" ]; then dict=(-dict="fuzz/$t.dict"); fi
  log="$build/$t.log"
  echo "== $t: ${seconds}s"
  rc=0
  # shellcheck disable=SC2086
  nice -n 19 "./$build/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$art" "${dict[@]}" ${FUZZ_ARGS:-} \
    "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  # Crashes, leaks, timeouts and out-of-memory inputs are findings; an input
  # that only ran slowly (slow-unit-*, over 10 s, as happens when the machine
  # is busy) is listed apart.
  findings=$(ls -1 "$art" 2>/dev/null | grep -vc '^slow-unit-' || true)
  slow=$(ls -1 "$art" 2>/dev/null | grep -c '^slow-unit-' || true)
  kind=$(grep -o -m1 -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer): [a-z-]+|SUMMARY: UndefinedBehaviorSanitizer|ALARM: working on the last Unit|out-of-memory' "$log" || true)
  line="$t: ${runs:-?} inputs, ${rate:-?}/s, ${cov:-cov: ?}, findings: ${findings}, slow inputs: ${slow}"
  if [ "$rc" -ne 0 ]; then
    failed=1
    line="$line, exit $rc${kind:+ ($kind)}; log $log, inputs in $art"
  fi
  echo "$line"
  summary+=("$line")
done
echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
