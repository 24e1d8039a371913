#!/usr/bin/env bash
# Times the tool side by side with its yardsticks on the same machine and folders, page cache warm:
#   (a) 5,000 sprites of 32 x 32 and 64 x 64 pixels, (b) eight 64 MiB images.
# For each: the whole program with its window (under Xvfb with openbox, launch to completion box),
# the batch core alone, the I/O floor (every file read and written back unchanged in 64 KiB
# blocks), a bare 1 KiB pread + pwrite loop with the remap, and a Pillow script doing the same job.
# Also the launch-to-first-paint time and the resident memory of the core on each folder.
#   bash bench/compare.sh [RUNS]      (default 5; each figure is the median)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/gui-display.sh
runs=${1:-5}
ensure_packages "${BUILD_PACKAGES[@]}" "${GUI_BUILD_PACKAGES[@]}" "${DISPLAY_PACKAGES[@]}" \
    hyperfine time python3-pil
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel "$(nproc)" --target transparency walk_folder rewrite_folder >/dev/null
program=$PWD/build/src/app/transparency
core=$PWD/build/bench/walk_folder
yardstick=$PWD/build/bench/rewrite_folder
pillow="/usr/bin/python3 $PWD/bench/pillow_convert.py"  # Debian's Python, which has Pillow

work=$(mktemp -d)
trap 'stop_test_display; rm -rf "$work"' EXIT
start_test_display "$work/display" >/dev/null

/usr/bin/python3 - "$work" <<'PY'
import os, random, sys
sys.path.insert(0, "scripts")
from bitmaps import bitmap
rng = random.Random(1)
for folder in ("sprites", "large", "empty"):
    os.mkdir(os.path.join(sys.argv[1], folder))
# Sprites of few colours in random places; the large images in a repeating pattern.
small = [bitmap(side, side, rows=bytes(rng.randrange(16) for _ in range(side * side))) for side in (32, 64)]
for i in range(5000):
    open(os.path.join(sys.argv[1], "sprites", f"sprite{i}.bmp"), "wb").write(small[i % 2])
big = bitmap(8192, 8192, rows=bytes(range(16)) * (8192 * 8192 // 16))
for i in range(8):
    open(os.path.join(sys.argv[1], "large", f"image{i}.bmp"), "wb").write(big)
PY

now_ms() { date +%s%N | awk '{printf "%.1f", $1 / 1e6}'; }
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

# Milliseconds from launch in FOLDER until the program's progress window (what=window) or its
# completion box (what=box) is visible. A signal then ends the program, box and all.
program_until() {
    local what=$1 folder=$2 start pid windows
    start=$(now_ms)
    (cd "$folder" && exec "$program") &
    pid=$!
    while :; do
        windows=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | wc -l) || windows=0
        if [ "$what" = window ] && [ "$windows" -ge 1 ]; then break; fi
        if [ "$what" = box ] && [ "$windows" -ge 2 ]; then break; fi
        sleep 0.005
    done
    awk -v a="$start" -v b="$(now_ms)" 'BEGIN {printf "%.1f\n", b - a}'
    kill -TERM "$pid"
    wait "$pid" || true
}

# Median milliseconds of a shell command run in FOLDER, by hyperfine.
command_ms() {
    local folder=$1 command=$2
    hyperfine --style none --runs "$runs" --warmup 1 --export-json "$work/run.json" \
        "cd '$folder' && $command" >/dev/null 2>&1
    /usr/bin/python3 -c 'import json, sys; print("%.1f" % (json.load(open(sys.argv[1]))["results"][0]["median"] * 1000))' "$work/run.json"
}

peak_kib() { (cd "$1" && /usr/bin/time -f %M "$core" 2>&1 >/dev/null) | tail -1; }

folder_mib() { du -sm --apparent-size "$1" | cut -f1; }

report() {
    local label=$1 folder=$2 files=$3 name ms
    local mib
    mib=$(folder_mib "$folder")
    declare -A times
    times[window]=$(for ((i = 0; i <= runs; i++)); do program_until box "$folder"; done | tail -n "$runs" | median)
    times[core]=$(command_ms "$folder" "$core")
    times[floor]=$(command_ms "$folder" "$yardstick .")
    times[loop1k]=$(command_ms "$folder" "$yardstick --1k .")
    times[pillow]=$(command_ms "$folder" "$pillow .")
    echo
    echo "$label: $files files, $mib MiB"
    printf '  %-42s %10s %12s %10s %9s\n' what "median ms" "files/s" "MiB/s" "x floor"
    for name in window core loop1k floor pillow; do
        ms=${times[$name]}
        awk -v n="$name" -v ms="$ms" -v f="$files" -v m="$mib" -v floor="${times[floor]}" 'BEGIN {
            split("window:whole program with its window|core:batch core alone|loop1k:bare 1 KiB pread + pwrite loop with remap|floor:I/O floor, 64 KiB blocks unchanged|pillow:Pillow script", rows, "|")
            for (r in rows) { split(rows[r], kv, ":"); if (kv[1] == n) label = kv[2] }
            printf "  %-42s %10.1f %12.0f %10.1f %9.2f\n", label, ms, f / ms * 1000, m / ms * 1000, ms / floor }'
    done
    echo "  whole program vs Pillow: $(awk -v w="${times[window]}" -v p="${times[pillow]}" 'BEGIN {printf "%.1fx the files per second", p / w}')"
    echo "  core vs bare 1 KiB loop: $(awk -v c="${times[core]}" -v l="${times[loop1k]}" 'BEGIN {printf "%.2fx the time", c / l}')"
    echo "  core's peak resident memory: $(peak_kib "$folder") KiB"
}

startup=$(for ((i = 0; i < runs; i++)); do program_until window "$work/empty"; done | median)
echo "launch to first paint, empty folder (median of $runs): $startup ms"
report "(a) sprites" "$work/sprites" 5000
report "(b) large images" "$work/large" 8
