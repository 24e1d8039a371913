#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, builds, and runs every test, the GUI
# tests in private X displays included, and the fault rigs, which run as root only (they mount
# file systems) and are skipped otherwise. TRANSPARENCY_WERROR=ON (as CI sets it) makes every
# warning an error.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/build-jobs.sh

ensure_packages "${BUILD_PACKAGES[@]}" "${GUI_BUILD_PACKAGES[@]}" "${DISPLAY_PACKAGES[@]}" \
    "${GUI_TEST_PACKAGES[@]}" "${PACKAGE_TEST_PACKAGES[@]}" "${RIG_PACKAGES[@]}" "${CLANG_PACKAGES[@]}"
werror=-DTRANSPARENCY_WERROR=${TRANSPARENCY_WERROR:-OFF}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$werror"
cmake --build build
ctest --test-dir build --output-on-failure

# Everything again, the program the GUI tests drive and the rigs included, under AddressSanitizer
# and UndefinedBehaviorSanitizer: a report ends the process with a failure, so any report fails
# the run.
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRANSPARENCY_SANITIZE=ON \
    -DTRANSPARENCY_BUILD_BENCH=OFF "$werror"
cmake --build build-sanitize
ctest --test-dir build-sanitize --output-on-failure

# Built once more with clang, which reads the code differently. The window, the package and the
# rigs were proved above; here the unit and launcher tests show the code does the same.
cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ "$werror"
cmake --build build-clang
ctest --test-dir build-clang --output-on-failure -L 'unit|launcher' -LE gui
