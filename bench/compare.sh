#!/usr/bin/env bash
# Times the tool side by side with its yardsticks on the same machine and folders, page cache warm:
#   (a) 5,000 sprites of 32 x 32 and 64 x 64 pixels, (b) 200 images of 512 x 512, (c) eight 64 MiB
#   images.
# For each: the whole program with its window (under Xvfb with openbox, launch to completion box),
# the batch core alone, the I/O floor (every file read and written back unchanged in 64 KiB
# blocks), a bare 1 KiB pread + pwrite loop with the remap, the same loop followed by one syncfs (the
# least that brings a conversion to disk), and a Pillow script doing the same job.
# Rounds are interleaved, so a busier moment of the machine falls on every contender alike, and
# every run starts from a fresh copy of the pristine folder. Also the launch-to-window and
# launch-to-box times on an empty folder, and the peak resident memory on each folder.
#   bash bench/compare.sh [RUNS] [PROGRAM] [BASELINE]
#       default 5 rounds, each figure the median; PROGRAM is the program to time, by default this
#       build's; BASELINE, another build's program, is timed beside it in the same rounds
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
source scripts/gui-display.sh
runs=${1:-5}
ensure_packages "${BUILD_PACKAGES[@]}" "${GUI_BUILD_PACKAGES[@]}" "${DISPLAY_PACKAGES[@]}" \
    time python3-pil python3-xlib
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel "$(nproc)" --target transparency walk_folder rewrite_folder >/dev/null
program=$(realpath "${2:-$PWD/build/src/app/transparency}")
core=$PWD/build/bench/walk_folder
yardstick=$PWD/build/bench/rewrite_folder

work=$(mktemp -d)
trap 'stop_test_display; rm -rf "$work"' EXIT
start_test_display "$work/display" >/dev/null

/usr/bin/python3 - "$work" <<'PY'
import os, random, sys
sys.path.insert(0, "scripts")
from bitmaps import bitmap
rng = random.Random(1)
for folder in ("sprites", "mid", "large", "empty"):
    os.mkdir(os.path.join(sys.argv[1], folder))
# Sprites and mid-size images of few colours in random places; the large images in a repeating
# pattern. Every top-left pixel, the key, is 9: a key of 0 leaves nothing to convert.
def with_key(rows, width, height):
    rows = bytearray(rows)
    rows[(width + 3) // 4 * 4 * (height - 1)] = 9
    return bytes(rows)
small = [bitmap(side, side, rows=with_key(bytes(rng.randrange(16) for _ in range(side * side)), side, side))
         for side in (32, 64)]
for i in range(5000):
    open(os.path.join(sys.argv[1], "sprites", f"sprite{i}.bmp"), "wb").write(small[i % 2])
mid = [bitmap(512, 512, rows=with_key(bytes(b & 15 for b in rng.randbytes(512 * 512)), 512, 512)) for _ in range(2)]
for i in range(200):
    open(os.path.join(sys.argv[1], "mid", f"image{i}.bmp"), "wb").write(mid[i % 2])
big = bitmap(8192, 8192, rows=with_key(bytes(range(16)) * (8192 * 8192 // 16), 8192, 8192))
for i in range(8):
    open(os.path.join(sys.argv[1], "large", f"image{i}.bmp"), "wb").write(big)
PY

# Debian's Python, which has Pillow and Xlib.
/usr/bin/python3 bench/compare_rounds.py "$work" "$runs" "$program" "$core" "$yardstick" \
    "$PWD/bench/pillow_convert.py" ${3:+"$(realpath "$3")"}
