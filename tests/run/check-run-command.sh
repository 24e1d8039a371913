#!/usr/bin/env bash
# scripts/run.sh as a user runs it, from a folder of their own with a relative FOLDER: it converts
# that folder and nothing else (not the project's samples/ of the same name, not a neighbour), it
# never empties the output folder it is given, a FIFO named *.bmp does not hang it, and a missing
# FOLDER stops it before it writes anything.
set -euo pipefail
project=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "$*"; failed=1; }

mkdir "$work/samples" "$work/neighbour" "$work/output"
pristine=$work/pristine.bmp
cp "$project/samples/sprite-key-9.bmp" "$pristine"
cp "$project/samples/sprite-key-9.bmp" "$work/samples/"
cp "$project/samples/sprite-key-9.bmp" "$work/neighbour/"
mkfifo "$work/samples/pipe.bmp"
: >"$work/output/keep me"
project_samples=$(cd "$project/samples" && sha256sum -- *)

run() {
    (cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY TRANSPARENCY_OUTPUT="$work/output" \
        timeout 150 bash "$project/scripts/run.sh" "$@")
}

status=0
log=$(run samples 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "run.sh samples: exit $status: $log"
grep -qF "running in $work/samples inside" <<<"$log" || fail "run.sh did not run in the caller's samples: $log"
grep -qF "converted:      sprite-key-9.bmp" <<<"$log" || fail "the caller's sprite is not listed as converted: $log"
cmp -s "$pristine" "$work/samples/sprite-key-9.bmp" && fail "the caller's sprite is unchanged"
cmp -s "$pristine" "$work/neighbour/sprite-key-9.bmp" || fail "the neighbour folder changed"
[ "$(cd "$project/samples" && sha256sum -- *)" = "$project_samples" ] || fail "the project's samples/ changed"
[ -e "$work/output/keep me" ] || fail "run.sh emptied the output folder it was given"

status=0
log=$(run "no such folder" 2>&1) || status=$?
[ "$status" -eq 2 ] || fail "run.sh with a missing folder: exit $status: $log"
grep -qF "no such folder" <<<"$log" || fail "run.sh with a missing folder said: $log"

[ "$failed" -eq 0 ] && echo "run command ok"
exit "$failed"
