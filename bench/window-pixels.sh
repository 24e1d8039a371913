#!/usr/bin/env bash
# Proves that a change to the window's painting leaves every pixel as it was: runs two builds of
# the program on the same folders in a private X display and compares screenshots of the window
# taken in the same states (see window_pixels.py): mid-run with a name, the empty name, a long
# clipped name, the box over the window, and the full bar once the box is moved aside.
#   bash bench/window-pixels.sh OLD_PROGRAM NEW_PROGRAM
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/gui-display.sh
old=$(realpath "$1")
new=$(realpath "$2")
# The box's caption is the program's file name, and the box is widened to fit it.
if [ "$(basename "$old")" != "$(basename "$new")" ]; then
    echo "Give both programs the same file name: the box's caption and width follow it." >&2
    exit 2
fi
work=$(mktemp -d)
trap 'stop_test_display; rm -rf "$work"' EXIT
start_test_display "$work/display" >/dev/null
# Qt's own texts follow the locale; both builds are shown the same one.
export LC_ALL=C.UTF-8 LANGUAGE=

/usr/bin/python3 bench/window_pixels.py "$old" "$work" old
/usr/bin/python3 bench/window_pixels.py "$new" "$work" new
status=0
for state in mid empty long end box full; do
    differing=$(compare -metric AE "$work/old-$state.png" "$work/new-$state.png" null: 2>&1) || true
    echo "$state: $differing differing pixels"
    [ "$differing" = 0 ] || status=1
done
if [ -n "${WINDOW_PIXELS_KEEP:-}" ]; then
    mkdir -p "$WINDOW_PIXELS_KEEP" && cp "$work"/old-*.png "$work"/new-*.png "$WINDOW_PIXELS_KEEP"/
fi
exit "$status"
