#!/usr/bin/env bash
# Installs what the program needs on Debian 12, builds it, and runs it on a folder:
#   bash scripts/run.sh [FOLDER]
# FOLDER is taken from where you run this, as any command takes a path. Without FOLDER it converts
# a fresh copy of the bundled samples/ folder, with a few large pictures made for the run so that
# the window has something to show. Where no display is, the program runs in a private X display
# with openbox; screenshots of the window mid-run and of the completion box are saved and OK is
# pressed. At the end each bitmap is listed as converted or left untouched.
# Screenshots and the samples copy go to build/run-output/ (or to $TRANSPARENCY_OUTPUT, which is
# written into but never emptied). The only folder this ever removes is a samples copy it made.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
project=$(pwd)

# The folder first, before anything is built, written or removed.
folder=""
if [ $# -ge 1 ]; then
    folder=$(cd "$caller" && cd -- "$1" && pwd -P) || { echo "run.sh: no such folder: $1" >&2; exit 2; }
fi

source scripts/packages.sh
source scripts/build-jobs.sh
source scripts/gui-display.sh
# PACKAGE_BUILD_PACKAGES too, so that cpack works in build/ afterwards.
ensure_packages "${BUILD_PACKAGES[@]}" "${GUI_BUILD_PACKAGES[@]}" "${DISPLAY_PACKAGES[@]}" \
    "${PACKAGE_BUILD_PACKAGES[@]}" python3

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
# Everything the install step needs, so that `cpack` works in build/ after this alone.
cmake --build build --target transparency transparency-in-folder transparency_packaging >/dev/null
program="$project/build/src/app/transparency"

output=${TRANSPARENCY_OUTPUT:-$project/build/run-output}
mkdir -p "$output"
made_here=".made-by-run.sh"  # marks the samples copy as this script's own
large=()
if [ -z "$folder" ]; then
    folder="$output/samples"
    if [ -e "$folder" ]; then
        [ -e "$folder/$made_here" ] || { echo "run.sh: $folder is not a samples copy of mine; leaving it." >&2; exit 2; }
        rm -rf "$folder"
    fi
    mkdir "$folder"
    : >"$folder/$made_here"
    find samples -maxdepth 1 -type f ! -name '*.py' -exec cp {} "$folder/" \;
    # Large enough that the run lasts while the window is photographed; removed after the run.
    mapfile -t large < <(/usr/bin/python3 - "$folder" <<'PY'
import os, sys
sys.path.insert(0, "scripts")
from bitmaps import bitmap
data = bitmap(4096, 8192, key=7, rows=bytes(range(7, 23)) * (4096 * 8192 // 16))
for index in range(6):
    path = os.path.join(sys.argv[1], f"large picture {index + 1}.bmp")
    with open(path, "wb") as out:
        out.write(data)
    print(path)
PY
)
fi

# Fingerprints before the run, to tell afterwards which files the program rewrote. Regular files
# only (symbolic links to them included): reading a FIFO named *.bmp would wait for ever.
bitmaps() { find -L "$folder" -maxdepth 1 -type f -iname '*.bmp' -print0 | sort -z; }
declare -A before
while IFS= read -r -d '' file; do
    before["$file"]=$(sha256sum <"$file")
done < <(bitmaps)

display_answers() { [ -n "${DISPLAY:-}" ] && timeout 5 xdpyinfo >/dev/null 2>&1; }

# Finds and answers the program's windows: progress-window PID, box PID, press-ok PID BOX, and
# shot WINDOW FOLDER NAME. Says on stderr, with a non-zero exit, when what it waited for never came.
x_windows() { /usr/bin/python3 "$project/scripts/x_windows.py" "$@"; }

# The frame around the program's window (or the box), cut out of a screenshot of the screen.
save_screenshot() {
    x_windows shot "$1" "$output" "$2"
    echo "Screenshot: $output/$2.png"
}

# Stops PID once two of the large pictures are converted and one is not: the window then shows a
# name and a part-filled bar, and holds still while it is photographed. Prints "stopped" if so.
stop_mid_run() {
    /usr/bin/python3 - "$1" "${large[@]}" <<'PY'
import os, signal, sys, time
pid, files = int(sys.argv[1]), sys.argv[2:]
def palette(path):
    with open(path, "rb") as f:
        f.seek(54)
        return f.read(1024)
original = [palette(path) for path in files]
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    done = sum(palette(path) != first for path, first in zip(files, original))
    if 2 <= done < len(files):
        os.kill(pid, signal.SIGSTOP)
        print("stopped")
        break
    if done == len(files):
        break
    time.sleep(0.001)
PY
}

# Runs the program in a display of its own, takes the screenshots, and presses OK on the box.
run_in_private_display() {
    display_work=$(mktemp -d)
    trap 'stop_test_display; rm -rf "$display_work"' EXIT
    start_test_display "$display_work"
    (cd "$folder" && exec "$program") &
    local pid=$! window box stopped=""
    window=$(x_windows progress-window "$pid") || window=""
    [ ${#large[@]} -gt 0 ] && stopped=$(stop_mid_run "$pid")
    [ -n "$window" ] && save_screenshot "$window" window
    [ -n "$stopped" ] && kill -CONT "$pid"
    box=$(x_windows box "$pid") || box=""
    if [ -n "$box" ]; then
        sleep 0.3  # let the box finish painting
        save_screenshot "${window:-$box}" box  # the box sits over the window: show both
        x_windows press-ok "$pid" "$box" || true  # a program that has not ended is stopped below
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
[ ${#large[@]} -eq 0 ] || rm -f -- "${large[@]}"
exit "$status"
