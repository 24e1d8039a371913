#!/usr/bin/env bash
# Runs one GUI case of gui_test.py in a private X display with openbox (for the wayland cases, a
# headless Wayland compositor instead) and an accessibility bus, and stops all of it afterwards,
# whatever happens.
#   run-gui-test.sh CASE PROGRAM SCREENSHOT_FOLDER
# A CASE named launcher.NAME is the launcher's case NAME, driven by tests/app/launcher_test.py.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/gui-display.sh"

work=$(mktemp -d -t "gui-display-$1-XXXXXX")
finish() {
    stop_test_display
    rm -rf "$work"
}
trap finish EXIT

case $1 in
    late_window_manager) start_x_server "$work" || exit 1 ;;  # the case starts openbox itself, after the window is up
    wayland) start_wayland_compositor "$work" || exit 1 ;;
    wayland_with_xwayland) start_wayland_compositor "$work" xwayland || exit 1 ;;
    *) start_test_display "$work" || exit 1 ;;
esac

# The box's text and the progress are read back through accessibility, on a private session bus.
start_accessibility_bus "$work" || exit 1

case $1 in
    launcher.*) timeout 170 /usr/bin/python3 "$here/../app/launcher_test.py" "${1#launcher.}" "${@:2}" ;;
    *) timeout 170 /usr/bin/python3 "$here/gui_test.py" "$@" ;;
esac
