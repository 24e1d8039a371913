#!/usr/bin/env bash
# Builds the converter's fuzz target with clang, libFuzzer and the sanitizers, seeds it with small
# bitmaps and runs it for SECONDS (default 60) in FUZZ_JOBS processes (default: one per core).
# Findings land in build-fuzz/findings/. Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
source scripts/packages.sh
source scripts/build-jobs.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${CLANG_PACKAGES[@]}" libclang-rt-14-dev python3

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DTRANSPARENCY_BUILD_FUZZ=ON -DTRANSPARENCY_BUILD_APP=OFF -DTRANSPARENCY_BUILD_TESTS=OFF -DTRANSPARENCY_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target converter_fuzz

mkdir -p build-fuzz/corpus build-fuzz/findings
python3 tests/fuzz/make_seeds.py build-fuzz/seeds
cd build-fuzz/findings
../tests/fuzz/converter_fuzz ../corpus ../seeds -max_total_time="$seconds" -max_len=8192 \
    -fork="${FUZZ_JOBS:-$(nproc)}" -ignore_crashes=0 -print_final_stats=1
