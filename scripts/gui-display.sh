# Sourced by the GUI tests and the run command: a private X display (Xvfb, 1024 x 768 x 24) with
# openbox managing it, for programs that need a window where no display is. Everything started
# here is stopped by stop_test_display, which the caller traps on EXIT.
#
#   start_test_display WORK_FOLDER   starts both, sets DISPLAY and private XDG_* folders; 0 on success
#   start_x_server WORK_FOLDER       the server alone, for a window manager that comes later
#   start_window_manager WORK_FOLDER openbox, once it manages windows
#   start_wayland_compositor WORK_FOLDER [xwayland]
#                                    a headless Wayland compositor (weston) instead, and no X
#                                    server unless xwayland is given: then Xwayland beside it, in
#                                    DISPLAY; weston-screenshooter takes screenshots of it
#   start_accessibility_bus WORK_FOLDER  a private session bus with accessibility on, for
#                                    reading the program's texts back; 0 on success
#   stop_test_display                ends the bus, openbox and Xvfb, or weston
# The program's windows in the X display are found and answered by scripts/x_windows.py.

TEST_DISPLAY_XVFB_PID=""
TEST_DISPLAY_WM_PID=""
TEST_DISPLAY_BUS_PID=""
TEST_DISPLAY_WESTON_PID=""

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_until() {
    local tenths=$1
    shift
    local i
    for ((i = 0; i < tenths; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

window_manager_running() {
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

start_test_display() {
    start_x_server "$1" && start_window_manager "$1"
}

# Nothing the display or the program writes goes into the home folder, and no display of the
# session reaches the test.
use_private_folders() {
    local work=$1
    mkdir -p "$work/xdg-runtime" "$work/xdg-cache" "$work/xdg-config"
    chmod 700 "$work/xdg-runtime"
    export XDG_RUNTIME_DIR="$work/xdg-runtime" XDG_CACHE_HOME="$work/xdg-cache" XDG_CONFIG_HOME="$work/xdg-config" \
        XDG_STATE_HOME="$work/xdg-state"
    unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
}

start_x_server() {
    local work=$1
    use_private_folders "$work"

    # -displayfd lets the server take the first free display number itself, so parallel runs
    # never race for one; -noreset keeps it from resetting when its last client leaves; -r turns
    # off auto-repeat, so a key the tests hold down while the program ends is pressed once.
    local number_file="$work/display-number"
    : >"$number_file"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -noreset -nolisten tcp -r 3>"$number_file" \
        >"$work/xvfb.log" 2>&1 &
    TEST_DISPLAY_XVFB_PID=$!
    if ! wait_until 100 grep -q '[0-9]' "$number_file"; then
        echo "Xvfb did not start; see $work/xvfb.log" >&2
        return 1
    fi
    export DISPLAY=":$(tr -dc '0-9' <"$number_file")"
    wait_until 50 xdpyinfo || { echo "Xvfb on $DISPLAY does not answer" >&2; return 1; }
    # The first key a test sends through XTEST gives the core keyboard that device's keymap, and
    # every client is told; openbox then grabs all its key bindings again, and an Alt+F4 pressed
    # meanwhile slips past it to the program. Pressed now, before any client, that key costs nothing.
    xdotool key shift || { echo "xdotool could not press a key on $DISPLAY" >&2; return 1; }
}

start_window_manager() {
    local work=$1

    openbox --sm-disable >"$work/openbox.log" 2>&1 &
    TEST_DISPLAY_WM_PID=$!
    if ! wait_until 100 window_manager_running; then
        echo "openbox did not start; see $work/openbox.log" >&2
        return 1
    fi
    # openbox announces itself a moment before it frames new windows.
    sleep 0.5
}

start_wayland_compositor() {
    local work=$1 xwayland=${2:-}
    use_private_folders "$work"
    # The pixman renderer draws into memory, where the screenshooter (offered with --debug) reads it;
    # headless, weston would draw nothing.
    weston --backend=headless-backend.so --socket=wayland-test --width=1024 --height=768 --use-pixman \
        --idle-time=0 --no-config --debug ${xwayland:+--xwayland} --log="$work/weston.log" \
        >"$work/weston-clients.log" 2>&1 &
    TEST_DISPLAY_WESTON_PID=$!
    export WAYLAND_DISPLAY=wayland-test
    wait_until 100 weston-info || { echo "weston did not start; see $work/weston.log" >&2; return 1; }
    [ -n "$xwayland" ] || return 0
    # weston takes a free display number itself, and starts Xwayland on the first connection there.
    local listening='xserver listening on display \(:[0-9]*\)'
    wait_until 100 grep -q "$listening" "$work/weston.log" \
        || { echo "weston offers no X display; see $work/weston.log" >&2; return 1; }
    export DISPLAY=$(sed -n "s/.*$listening.*/\\1/p" "$work/weston.log" | head -n 1)
    wait_until 100 xdpyinfo || { echo "Xwayland on $DISPLAY does not answer; see $work/weston.log" >&2; return 1; }
}

start_accessibility_bus() {
    local address_file="$1/bus-address"
    # Not forked away, so that its id is known from the start and it can be stopped at any time.
    : >"$address_file"
    dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$address_file" >"$1/bus.log" 2>&1 &
    TEST_DISPLAY_BUS_PID=$!
    wait_until 100 grep -q . "$address_file" || { echo "the session bus did not start; see $1/bus.log" >&2; return 1; }
    export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$address_file")
    timeout 10 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
        org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled variant:boolean:true \
        >/dev/null || { echo "the accessibility bus did not start" >&2; return 1; }
}

stop_test_display() {
    local pid
    for pid in $TEST_DISPLAY_BUS_PID $TEST_DISPLAY_WM_PID $TEST_DISPLAY_XVFB_PID $TEST_DISPLAY_WESTON_PID; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $TEST_DISPLAY_BUS_PID $TEST_DISPLAY_WM_PID $TEST_DISPLAY_XVFB_PID $TEST_DISPLAY_WESTON_PID; do
        wait "$pid" 2>/dev/null || true
    done
    TEST_DISPLAY_BUS_PID=""
    TEST_DISPLAY_WM_PID=""
    TEST_DISPLAY_XVFB_PID=""
    TEST_DISPLAY_WESTON_PID=""
}
