#!/usr/bin/env bash
# Converts a copy of every folder of sample bitmaps with the core alone and checks each file:
# its length is unchanged, and it is either byte-for-byte as it was or shows the same picture
# (decoded by a small reader of its own, independently of the converter). Usage: scripts/check-corpus.sh [FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
corpus=$(realpath "${1:-../shared/corpus/bmpsuite}")
source scripts/packages.sh
source scripts/build-jobs.sh
ensure_packages "${BUILD_PACKAGES[@]}" python3

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target walk_folder >/dev/null
walk=$(realpath build/bench/walk_folder)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
picture() { python3 scripts/bitmap_picture.py "$1"; }

untouched=0 converted=0 failed=0
for folder in "$corpus"/*/; do
    copy="$work/$(basename "$folder")"
    cp -r "$folder" "$copy"
    (cd "$copy" && "$walk")
    for before in "$folder"*; do
        after="$copy/$(basename "$before")"
        if cmp -s "$before" "$after"; then
            untouched=$((untouched + 1))
        elif [ "$(stat -c %s "$before")" != "$(stat -c %s "$after")" ]; then
            echo "LENGTH CHANGED: $before"; failed=$((failed + 1))
        elif [ "$(picture "$before")" = undecodable ] || [ "$(picture "$before")" != "$(picture "$after")" ]; then
            echo "PICTURE CHANGED: $before"; failed=$((failed + 1))
        else
            converted=$((converted + 1))
            echo "converted: ${before#"$corpus"/}"
        fi
    done
done
echo "$converted converted, $untouched untouched, $failed harmed"
[ "$failed" -eq 0 ]
