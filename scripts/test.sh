#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, builds, and runs every test, the GUI
# tests in private X displays included.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

ensure_packages "${BUILD_PACKAGES[@]}" "${GUI_BUILD_PACKAGES[@]}" "${DISPLAY_PACKAGES[@]}" \
    "${GUI_TEST_PACKAGES[@]}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build --parallel "$(nproc)"
ctest --test-dir build --output-on-failure --parallel "$(nproc)"
