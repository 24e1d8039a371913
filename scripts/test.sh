#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, builds, and runs every test, the GUI
# tests in private X displays included, and the fault rigs, which run as root only (they mount
# file systems) and are skipped otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

ensure_packages "${BUILD_PACKAGES[@]}" "${GUI_BUILD_PACKAGES[@]}" "${DISPLAY_PACKAGES[@]}" \
    "${GUI_TEST_PACKAGES[@]}" "${PACKAGE_TEST_PACKAGES[@]}" "${RIG_PACKAGES[@]}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build --parallel "$(nproc)"
ctest --test-dir build --output-on-failure --parallel "$(nproc)"

# Everything again, the program the GUI tests drive included, under AddressSanitizer and
# UndefinedBehaviorSanitizer: a report ends the process with a failure, so any report fails the run.
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRANSPARENCY_SANITIZE=ON \
    -DTRANSPARENCY_BUILD_BENCH=OFF
cmake --build build-sanitize --parallel "$(nproc)"
ctest --test-dir build-sanitize --output-on-failure --parallel "$(nproc)"
