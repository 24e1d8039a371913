#!/usr/bin/env bash
# Breaks the code on purpose, one change at a time from the table in scripts/mutation_check.py,
# in a scratch copy of the tree, and prints which changes no test noticed; exit 1 if any.
#   bash scripts/mutation-check.sh [SCRATCH [ROW...]]
# SCRATCH keeps the copy and its build for the next run, which then builds only what changed;
# without it a temporary folder is used and removed. With ROW numbers, only those rows of the table.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/build-jobs.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${GUI_BUILD_PACKAGES[@]}" "${DISPLAY_PACKAGES[@]}" \
    "${GUI_TEST_PACKAGES[@]}" git

if [ $# -ge 1 ]; then
    mkdir -p "$1"
    scratch=$1
else
    scratch=$(mktemp -d -t mutation-check-XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
fi
/usr/bin/python3 scripts/mutation_check.py "$scratch" "${@:2}"
