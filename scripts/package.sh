#!/usr/bin/env bash
# Builds the Debian package as Debian builds C++: with dpkg-buildflags' flags (hardening included:
# fortify, stack protector, relro, bindnow), no optimisation level of the project's own, and
# stripped programs. Prints the package's path at the end.
#   bash scripts/package.sh [BUILD_FOLDER]      (default build-deb)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/build-jobs.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${GUI_BUILD_PACKAGES[@]}" "${PACKAGE_BUILD_PACKAGES[@]}"
build=${1:-build-deb}
mkdir -p "$build"

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
# CMake does not read CPPFLAGS, so they go in with the compiler flags. Build type None adds no
# flags of its own, as Debian's CMake builds do.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DTRANSPARENCY_BUILD_TESTS=OFF -DTRANSPARENCY_BUILD_BENCH=OFF >"$build/configure.log" 2>&1 \
    || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
ls "$(cd "$build" && pwd)"/transparency_*.deb
