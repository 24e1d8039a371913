#!/usr/bin/env bash
# Proves that a change to the window's painting leaves every pixel as it was: runs two builds of
# the program on the same folder in a private X display and compares screenshots of the window
# taken in the same states, mid-run (while a large file is converted) and with the box up.
#   bash bench/window-pixels.sh OLD_PROGRAM NEW_PROGRAM
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/gui-display.sh
old=$(realpath "$1")
new=$(realpath "$2")
work=$(mktemp -d)
trap 'stop_test_display; rm -rf "$work"' EXIT
start_test_display "$work/display" >/dev/null

# Twenty sprites whose names carry an '&', and one large file that holds the window still.
mkdir "$work/folder"
python3 - "$work/folder" <<'PY'
import sys
sys.path.insert(0, "scripts")
from bitmaps import bitmap
for i in range(20):
    open(f"{sys.argv[1]}/sprite {i:02d} & co.bmp", "wb").write(bitmap(64, 64, key=9))
open(f"{sys.argv[1]}/large.bmp", "wb").write(bitmap(16384, 16384, key=9))
PY

shoot() {
    local name=$1 program=$2 pid window box
    rm -rf "$work/run" && cp -r "$work/folder" "$work/run"
    (cd "$work/run" && exec "$program") &
    pid=$!
    window=$(program_window "$pid")
    sleep 0.4
    import -window "$window" "$work/$name-mid.png"
    box=$(completion_box "$pid" "$window")
    sleep 0.5
    import -window "$window" "$work/$name-end.png"
    press_ok "$pid" "$box"
    wait "$pid"
}

shoot old "$old"
shoot new "$new"
status=0
for state in mid end; do
    differing=$(compare -metric AE "$work/old-$state.png" "$work/new-$state.png" null: 2>&1) || true
    echo "$state: $differing differing pixels"
    [ "$differing" = 0 ] || status=1
done
exit "$status"
