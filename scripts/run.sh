#!/usr/bin/env bash
# Installs what the program needs on Debian 12, builds it, and runs it on a folder:
#   bash scripts/run.sh [FOLDER]
# Without FOLDER it converts a fresh copy of the bundled samples/ folder. Where no display is, the
# program runs in a private X display with openbox; screenshots of the window and of the completion
# box are saved and OK is pressed. At the end each bitmap is listed as converted or left untouched.
# Everything it writes goes to the output folder, build/run-output/ (or $TRANSPARENCY_OUTPUT).
set -euo pipefail
cd "$(dirname "$0")/.."
project=$(pwd)
source scripts/packages.sh
source scripts/gui-display.sh

ensure_packages "${BUILD_PACKAGES[@]}" "${GUI_BUILD_PACKAGES[@]}" "${DISPLAY_PACKAGES[@]}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel "$(nproc)" --target transparency >/dev/null
program="$project/build/src/app/transparency"

output=${TRANSPARENCY_OUTPUT:-$project/build/run-output}
rm -rf "$output"
mkdir -p "$output"
if [ $# -ge 1 ]; then
    folder=$(cd "$1" && pwd)
else
    folder="$output/samples"
    mkdir "$folder"
    find samples -maxdepth 1 -type f ! -name '*.py' -exec cp {} "$folder/" \;
fi

# Fingerprints before the run, to tell afterwards which files the program rewrote.
bitmaps() { find "$folder" -maxdepth 1 -iname '*.bmp' -print0 | sort -z; }
declare -A before
while IFS= read -r -d '' file; do
    before["$file"]=$(sha256sum <"$file")
done < <(bitmaps)

display_answers() { [ -n "${DISPLAY:-}" ] && timeout 5 xdpyinfo >/dev/null 2>&1; }

# The frame around the program's window (or the box), cut out of a screenshot of the screen.
save_screenshot() {
    local window=$1 name=$2 frame
    frame=$(xwininfo -tree -id "$window" | awk '/Parent window id/ {print $4}')
    local geometry
    geometry=$(xwininfo -id "$frame" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
        /Width/ {w=$2} /Height/ {h=$2} END {printf "%dx%d+%d+%d", w + 40, h + 40, x - 20, y - 20}')
    import -window root "$output/$name-screen.png"
    convert "$output/$name-screen.png" -crop "$geometry" +repage "$output/$name.png"
    rm -f "$output/$name-screen.png"
    echo "Screenshot: $output/$name.png"
}

# Runs the program in a display of its own, takes the screenshots, and presses OK on the box.
run_in_private_display() {
    display_work=$(mktemp -d)
    trap 'stop_test_display; rm -rf "$display_work"' EXIT
    start_test_display "$display_work"
    (cd "$folder" && exec "$program") &
    local pid=$! window box
    window=$(program_window "$pid")
    [ -n "$window" ] && save_screenshot "$window" window
    box=$(completion_box "$pid" "$window")
    if [ -n "$box" ]; then
        sleep 0.3  # let the box finish painting
        save_screenshot "${window:-$box}" box  # the box sits over the window: show both
        press_ok "$pid" "$box"
    fi
    local status=0
    if kill -0 "$pid" 2>/dev/null; then
        echo "The program did not end; stopping it." >&2
        kill "$pid"
    fi
    wait "$pid" || status=$?
    return "$status"
}

status=0
if display_answers; then
    echo "Running in $folder on $DISPLAY; press OK on the box when it appears."
    (cd "$folder" && exec "$program") || status=$?
else
    echo "No display: running in $folder inside a private X display."
    run_in_private_display || status=$?
fi
echo "Exit code: $status"
echo "Bitmaps in $folder (one whose key already sat at index 0 needs no change):"

while IFS= read -r -d '' file; do
    if [ "$(sha256sum <"$file")" = "${before["$file"]}" ]; then
        echo "  left untouched: ${file##*/}"
    else
        echo "  converted:      ${file##*/}"
    fi
done < <(bitmaps)
exit "$status"
