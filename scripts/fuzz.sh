#!/usr/bin/env bash
# Builds a fuzz target with clang, libFuzzer and the sanitizers, seeds it and runs it for SECONDS
# (default 60) in FUZZ_JOBS processes (default: one per core). TARGET is converter (the default),
# which rewrites small bitmaps, or record, which feeds records to the recovery of a folder a kill
# left (tests/fuzz/record_harness.h). Findings land in build-fuzz/findings/, or findings-record/.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
target=${2:-converter}
source scripts/packages.sh
source scripts/build-jobs.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${CLANG_PACKAGES[@]}" libclang-rt-14-dev python3

case "$target" in
    converter) suffix="" max_len=8192 ;;
    record) suffix="-record" max_len=16384 ;;
    *) echo "usage: scripts/fuzz.sh [SECONDS] [converter|record]" >&2; exit 2 ;;
esac

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DTRANSPARENCY_BUILD_FUZZ=ON -DTRANSPARENCY_BUILD_APP=OFF -DTRANSPARENCY_BUILD_TESTS=OFF -DTRANSPARENCY_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target "${target}_fuzz"

mkdir -p "build-fuzz/corpus$suffix" "build-fuzz/findings$suffix"
if [[ $target == converter ]]; then
    python3 tests/fuzz/make_seeds.py build-fuzz/seeds
else
    # The seed is the record a kill leaves in the target's own folder, which it writes out itself.
    TRANSPARENCY_RECORD_SEEDS=build-fuzz/seeds-record build-fuzz/tests/fuzz/record_fuzz -runs=0 >/dev/null 2>&1
fi
cd "build-fuzz/findings$suffix"
"../tests/fuzz/${target}_fuzz" "../corpus$suffix" "../seeds$suffix" -max_total_time="$seconds" -max_len="$max_len" \
    -fork="${FUZZ_JOBS:-$(nproc)}" -ignore_crashes=0 -print_final_stats=1
