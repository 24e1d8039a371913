#!/usr/bin/env bash
# Measures what the window costs: launch to first paint, and the time per file of a folder of
# 2,000 small 8-bit sprites converted with the window against the batch core alone.
#   bash scripts/gui-bench.sh [RUNS]      (after a build into build/; needs hyperfine)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/gui-display.sh
runs=${1:-10}
program=$PWD/build/src/app/transparency
core=$PWD/build/bench/walk_folder
work=$(mktemp -d)
trap 'stop_test_display; rm -rf "$work"' EXIT
start_test_display "$work/display" >/dev/null

mkdir "$work/sprites" "$work/empty"
for ((i = 0; i < 2000; i++)); do cp samples/sprite-key-9.bmp "$work/sprites/sprite-$i.bmp"; done

now_ms() { date +%s%N | awk '{printf "%.1f", $1 / 1e6}'; }

# Milliseconds from launch in FOLDER until a window of the program is visible: the progress
# window (what=window) or the completion box (what=box). Polls as fast as xdotool allows.
time_until() {
    local what=$1 folder=$2 start pid windows
    start=$(now_ms)
    (cd "$folder" && exec "$program") &
    pid=$!
    while :; do
        windows=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l) || windows=0
        if [ "$what" = window ] && [ "$windows" -ge 1 ]; then break; fi
        if [ "$what" = box ] && [ "$windows" -ge 2 ]; then break; fi
    done
    awk -v a="$start" -v b="$(now_ms)" 'BEGIN {printf "%.1f\n", b - a}'
    kill -TERM "$pid"  # a signal also ends the box
    wait "$pid" || true
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

fresh_copy() { rm -rf "$work/run" && cp -r "$work/sprites" "$work/run"; }

startup=$(for ((i = 0; i < runs; i++)); do time_until window "$work/empty"; done | median)
empty=$(for ((i = 0; i < runs; i++)); do time_until box "$work/empty"; done | median)
full=$(for ((i = 0; i < runs; i++)); do fresh_copy; time_until box "$work/run"; done | median)

hyperfine --style basic --runs "$runs" --warmup 1 --export-json "$work/core.json" \
    --prepare "rm -rf '$work/run' && cp -r '$work/sprites' '$work/run'" \
    "cd '$work/run' && '$core'" >/dev/null
core=$(awk -F': ' '/"median"/ {gsub(/,/, "", $2); printf "%.1f", $2 * 1000; exit}' "$work/core.json")

echo "launch to first paint (median of $runs):            ${startup} ms"
echo "launch to completion box, empty folder:             ${empty} ms"
echo "launch to completion box, 2,000 sprites:            ${full} ms"
echo "core alone, 2,000 sprites (hyperfine median):        ${core} ms"
awk -v e="$empty" -v f="$full" -v c="$core" 'BEGIN {
    with = (f - e) / 2000; alone = c / 2000
    printf "per file with the window: %.3f ms, core alone: %.3f ms, the window adds %.3f ms (x%.1f)\n",
        with, alone, with - alone, with / alone }'
