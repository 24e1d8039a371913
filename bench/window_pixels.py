#!/usr/bin/python3
"""Screenshots of the program's window in fixed states, for window-pixels.sh to compare between
two builds. Run in an X display with a window manager:

    window_pixels.py PROGRAM WORK PREFIX

For each state a fresh copy of a folder is converted and the window is caught in that state:
  mid    while a large file is converted, after twenty sprites: a name and a part-filled bar;
  empty  while the first file, a large one, is converted: no name yet, the bar not yet set;
  long   while the second of two large files with long names is converted: a clipped name;
  end    the completion box over the window, the bar full, seen on the whole screen;
  box    the completion box alone;
  full   the box moved off the window, which paints itself again: the full bar and the last name.
A state held while a file is converted is frozen with SIGSTOP once the program has that file
open, so both builds are caught at the same point; every shot is taken until two in a row agree.
Writes PREFIX-STATE.png into WORK.
"""
import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from bitmaps import bitmap  # noqa: E402
from x_windows import box_window, press_ok, progress_window, tool, wait_for  # noqa: E402

LARGE_SIDE = 11000  # about 115 MiB: tenths of a second to convert, time enough to be caught


def settled_shot(window, path):
    """A screenshot of WINDOW once two in a row agree."""
    previous = None
    for attempt in range(50):
        shot = f"{path}.{attempt}.png"
        subprocess.run(["import", "-window", window, "-strip", "-define", "png:exclude-chunks=date,time",
                        shot], check=True, timeout=30)
        with open(shot, "rb") as image:
            data = image.read()
        if data == previous:
            os.replace(shot, path)
            os.remove(f"{path}.{attempt - 1}.png")
            return
        if previous is not None:
            os.remove(f"{path}.{attempt - 1}.png")
        previous = data
    raise RuntimeError(f"the window never settled for {path}")


def open_files(pid):
    try:
        return {os.path.basename(os.readlink(f"/proc/{pid}/fd/{fd}")) for fd in os.listdir(f"/proc/{pid}/fd")}
    except OSError:
        return set()


def listing(folder):
    return [entry.name for entry in os.scandir(folder) if entry.name.lower().endswith(".bmp")]


def freeze_in(process, name):
    """Stops the program while it has NAME open; False if it was past it by then. The file is
    opened beside the window, which may still be showing the step before: it is seen open on two
    looks in a row first, by when that step is shown."""
    looks = []

    def seen_twice():
        looks.append(name in open_files(process.pid))
        return looks[-2:] == [True, True] or process.poll() is not None

    wait_for(f"{name} to be opened", 60, seen_twice, every=0.02)
    process.send_signal(signal.SIGSTOP)
    return name in open_files(process.pid)


def run_to_state(program, pristine, work, prefix, state, stop_at):
    """Converts a fresh copy of PRISTINE; shoots the window while the program is inside the
    entry that STOP_AT picks from the listing, or at the end when STOP_AT is None."""
    folder = os.path.join(work, "run")
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(pristine, folder)
    process = subprocess.Popen([program], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        window = progress_window(process.pid, 60)
        if stop_at is not None:
            if not freeze_in(process, stop_at(listing(folder))):
                raise RuntimeError(f"{state}: the program went past the file before it could be caught")
            settled_shot(window, os.path.join(work, f"{prefix}-{state}.png"))
            process.send_signal(signal.SIGCONT)
        box = box_window(process.pid, 60)
        if stop_at is None:
            # The box sits over the window: the whole screen shows both.
            settled_shot("root", os.path.join(work, f"{prefix}-end.png"))
            settled_shot(box, os.path.join(work, f"{prefix}-box.png"))
            tool("xdotool", "windowmove", "--sync", box, "0", "0")
            settled_shot(window, os.path.join(work, f"{prefix}-full.png"))
        press_ok(process.pid, box, process)
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGCONT)
            process.kill()
        process.wait()


def make_folders(work):
    large = bitmap(LARGE_SIDE, LARGE_SIDE, key=9)
    sprite = bitmap(64, 64, key=9)
    folders = {}
    # Names with an '&', Hangul and Hebrew; one of them is shown while the large file converts.
    mid = folders["mid"] = os.path.join(work, "mid")
    os.mkdir(mid)
    names = [f"sprite {i:02d} & co.bmp" for i in range(16)] + ["투명 그림.bmp", "שלום 12.bmp", "R&&D.bmp", "a\tb.bmp"]
    for name in names:
        with open(os.path.join(mid, name), "wb") as out:
            out.write(sprite)
    for name in ("large one.bmp", "large two.bmp"):
        with open(os.path.join(mid, name), "wb") as out:
            out.write(large)
    empty = folders["empty"] = os.path.join(work, "empty")
    os.mkdir(empty)
    with open(os.path.join(empty, "only.bmp"), "wb") as out:
        out.write(large)
    long = folders["long"] = os.path.join(work, "long")
    os.mkdir(long)
    for letter in "AB":
        with open(os.path.join(long, letter * 120 + " clipped at the edge.bmp"), "wb") as out:
            out.write(large)
    end = folders["end"] = os.path.join(work, "end")
    os.mkdir(end)
    for name in names:
        with open(os.path.join(end, name), "wb") as out:
            out.write(sprite)
    return folders


def main():
    program, work, prefix = sys.argv[1], sys.argv[2], sys.argv[3]
    folders = os.path.join(work, "folders")
    if not os.path.isdir(folders):
        os.mkdir(folders)
        make_folders(folders)
    first_large_not_first = lambda names: next(n for n in names[1:] if n.startswith("large"))
    run_to_state(program, os.path.join(folders, "mid"), work, prefix, "mid", first_large_not_first)
    run_to_state(program, os.path.join(folders, "empty"), work, prefix, "empty", lambda names: names[0])
    run_to_state(program, os.path.join(folders, "long"), work, prefix, "long", lambda names: names[1])
    run_to_state(program, os.path.join(folders, "end"), work, prefix, "end", None)


if __name__ == "__main__":
    main()
