#!/usr/bin/python3
"""The program's X windows, found and answered from outside as a person would: among the visible
windows of its process, told apart by _NET_WM_NAME, dismissed with a real Return key. For the GUI
tests, the rigs and the window-pixel comparison, which import it, and for run.sh, which runs it:

    x_windows.py progress-window PID    prints the id of the progress window once it shows
    x_windows.py box PID                prints the id of the box once it shows
    x_windows.py press-ok PID BOX       presses Return on BOX until the program PID has ended
    x_windows.py shot WINDOW FOLDER NAME
                                        saves FOLDER/NAME.png: the frame around WINDOW, and a little
                                        around that, cut out of a screenshot of the screen

Each command gives up after about 20 s, and says so on stderr with exit code 1. Only the standard
library and the X tools (xdotool, xprop, xwininfo; ImageMagick's import and convert for the shots).
"""
import inspect
import os
import re
import subprocess
import sys
import time

TITLE = "Transparency -> Zero index"
COMMAND_SECONDS = 20


class Failure(Exception):
    """What was waited for did not come in time."""


def tool(*args, timeout=10):
    """The tool's standard output, or "" when it fails."""
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    return result.stdout if result.returncode == 0 else ""


def visible_windows(pid):
    return tool("xdotool", "search", "--onlyvisible", "--pid", str(pid)).split()


def window_name(window):
    match = re.search(r'= "(.*)"', tool("xprop", "-id", window, "_NET_WM_NAME"))
    return match.group(1) if match else None


def within(seconds, probe, every=0.05):
    """The first true answer of PROBE, asked every EVERY seconds for SECONDS, or None."""
    deadline = time.monotonic() + seconds
    while True:
        found = probe()
        if found:
            return found
        if time.monotonic() >= deadline:
            return None
        time.sleep(every)


def wait_for(what, seconds, probe, every=0.05):
    found = within(seconds, probe, every)
    if not found:
        raise Failure(f"timed out waiting for {what}")
    return found


def progress_window(pid, seconds=15):
    return wait_for("the progress window", seconds, lambda: next(
        (w for w in visible_windows(pid) if window_name(w) == TITLE), None))


def visible_box(pid):
    """The program's other window, a warning or the completion box, or None while none shows."""
    return next((w for w in visible_windows(pid) if window_name(w) != TITLE), None)


def box_window(pid, seconds=15):
    return wait_for("the completion box", seconds, lambda: visible_box(pid))


def ended(pid):
    """Whether the process has ended: gone, or a zombie its parent has yet to reap."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def press_key(window, key, action="key"):
    """ACTION (xdotool's key, or keydown to hold it) KEY on WINDOW, once it is active."""
    tool("xdotool", "windowactivate", "--sync", window, action, key)


def press_ok(pid, box, process=None):
    """Return on the box, again while the program runs: the first key can be lost while the box
    maps. Gives the exit code when PROCESS, the program's Popen, is at hand.

    The key is let go only once the program has ended or has not taken it. With accessibility on,
    Qt holds a copy of each key event until the accessibility registry has seen it, and a release
    still held when the program ends is a leak that the sanitizer build reports as the program's."""
    for _ in range(20):
        press_key(box, "Return", "keydown")
        taken = within(1, lambda: ended(pid))
        tool("xdotool", "keyup", "Return")
        if taken:
            return process.wait() if process else None
    raise Failure("the completion box did not take OK")


def dismiss_warning(pid, warning, completion_box_shown):
    """Return on the warning until it is gone and COMPLETION_BOX_SHOWN(pid) sees the completion
    box in its place; gives that box."""
    for _ in range(20):
        press_key(warning, "Return")
        box = within(1, lambda: warning not in visible_windows(pid) and completion_box_shown(pid)
                     and visible_box(pid))
        if box:
            return box
    raise Failure("the warning did not take OK")


# ---------------------------------------------------------------------------------------------
# Where a window is, and screenshots of it.

def frame(window):
    """The window manager's frame around the client: its parent, or the client itself where
    no window manager framed it."""
    tree = tool("xwininfo", "-tree", "-id", window)
    parent = re.search(r"Parent window id: (0x[0-9a-f]+)", tree).group(1)
    root = re.search(r"Root window id: (0x[0-9a-f]+)", tree).group(1)
    return window if parent == root else parent


def geometry(window):
    """(left, top, width, height) of the window on the screen."""
    info = tool("xwininfo", "-id", window)
    field = lambda label: int(re.search(label + r":\s+(-?\d+)", info).group(1))
    return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
            field("Height"))


def outer_frame(window):
    return geometry(frame(window))


def screenshot(path):
    subprocess.run(["import", "-window", "root", path], check=True, timeout=20)


def save_window_shot(window, folder, name, shot=None):
    """Saves FOLDER/NAME.png, the frame and a little around it for a person to look at, cut out of
    the screenshot SHOT, or out of one taken now."""
    left, top, width, height = outer_frame(window)
    whole = shot or os.path.join(folder, name + "-screen.png")
    if not shot:
        screenshot(whole)
    subprocess.run(["convert", whole, "-crop", f"{width + 40}x{height + 40}+{left - 20}+{top - 20}",
                    "+repage", os.path.join(folder, name + ".png")], check=True, timeout=20)
    if not shot:
        os.remove(whole)


# ---------------------------------------------------------------------------------------------
# The command line, for shell scripts.

COMMANDS = {
    "progress-window": lambda pid: print(progress_window(pid, COMMAND_SECONDS)),
    "box": lambda pid: print(box_window(pid, COMMAND_SECONDS)),
    "press-ok": lambda pid, box: press_ok(pid, box),
    "shot": lambda window, folder, name: save_window_shot(window, folder, name),
}


def main():
    command = COMMANDS.get(sys.argv[1]) if len(sys.argv) > 1 else None
    try:
        inspect.signature(command).bind(*sys.argv[2:])
    except TypeError:  # no such command, or not its arguments
        print(__doc__, file=sys.stderr)
        return 2
    try:
        command(*sys.argv[2:])
    except Failure as failure:
        print(f"x_windows.py: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
