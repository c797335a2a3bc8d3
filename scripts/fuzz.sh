#!/usr/bin/env bash
# Builds the fuzz targets with ASan and UBSan and runs each on random inputs
# seeded from the test fixtures. FUZZ_SECONDS (default 60) bounds each run.
set -euo pipefail
seconds=${FUZZ_SECONDS:-60}
seed=${FUZZ_SEED:-$(date +%s)}
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANTA_SANITIZE=ON >/dev/null
ninja -C build-asan resources_fuzz
echo "resources_fuzz: ${seconds}s of random inputs, seed ${seed}"
./build-asan/resources_fuzz --random "$seconds" "$seed" tests/pkg/resources/testdata/*.json
