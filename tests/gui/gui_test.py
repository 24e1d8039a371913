#!/usr/bin/python3
"""Drives the real program from outside, in the X display that run-gui-test.sh started.

    gui_test.py CASE PROGRAM SCREENSHOT_FOLDER

Every check looks only at what a person or another program can see: the X windows and their
properties, the accessibility tree, a screenshot read back by OCR, the files, and the exit code.
"""
import os
import pty
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pyatspi
from gi.repository import GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from bitmaps import bitmap, converted  # noqa: E402
from x_windows import (TITLE, Failure, box_window, dismiss_warning, ended, frame, geometry,  # noqa: E402
                       outer_frame, press_key, press_ok, progress_window, save_window_shot,
                       screenshot, tool, visible_box, visible_windows, wait_for, window_name, within)

COMPLETION_TEXT = " 다 되었습니다. "
SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "samples")


def check(condition, message):
    if not condition:
        raise Failure(message)


class Skipped(Exception):
    """The case cannot run here; ctest counts it skipped (exit code SKIP_CODE)."""


SKIP_CODE = 77


def korean_environment(scratch):
    """The environment of a Korean session. The tool's own texts follow LANG alone, but a locale that
    is not there makes the C library fall back to ASCII and Qt say so on stderr: where ko_KR.UTF-8
    is not installed, it is built into SCRATCH (localedef needs no root for that)."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("LC_")}
    env.update(LANG="ko_KR.UTF-8", LANGUAGE="ko")
    installed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    if "ko_KR.utf8" in installed:
        return env
    locales = os.path.join(scratch, "locales")
    os.makedirs(locales, exist_ok=True)
    try:
        built = subprocess.run(["localedef", "-i", "ko_KR", "-f", "UTF-8", os.path.join(locales, "ko_KR.UTF-8")],
                               capture_output=True, text=True, timeout=120)
    except FileNotFoundError:
        raise Skipped("localedef is not installed, and the ko_KR.UTF-8 locale is missing")
    if built.returncode != 0:
        raise Skipped(f"the ko_KR.UTF-8 locale is missing and cannot be built: {built.stderr.strip()}")
    env["LOCPATH"] = locales
    return env


# ---------------------------------------------------------------------------------------------
# Bitmaps: the folders, and what became of their files.

def write_folder(folder, files):
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def slow_files(count):
    """Files big enough that converting the folder takes a while, each name with an '&'."""
    data = bitmap(2048, 1024, 9)
    return {f"slow {index:02d} & co.bmp": data for index in range(count)}


def sample_files():
    files = {}
    for name in os.listdir(SAMPLES):
        if not name.endswith(".py"):
            with open(os.path.join(SAMPLES, name), "rb") as sample:
                files[name] = sample.read()
    return files


def listing_order(folder):
    """The order in which the walk meets the entries: the directory's own order."""
    return [entry.name for entry in os.scandir(folder) if entry.name.lower().endswith(".bmp")]


def file_states(folder, originals, expected):
    """Per name: 'converted', 'untouched' or 'damaged'."""
    states = {}
    for name, original in originals.items():
        with open(os.path.join(folder, name), "rb") as current:
            data = current.read()
        states[name] = ("untouched" if data == original
                        else "converted" if data == expected[name] else "damaged")
    return states


OLD_TIME_NS = 1_000_000_000 * 10**9  # 2001, a modification time no rewrite can leave behind


def big_first_folder(work, count, big):
    """count bitmaps, the first in listing order so big that converting it takes a good while,
    all stamped with an old modification time: the first write to the big one shows that its
    conversion is under way, without opening it (an open would break the program's lease)."""
    small = bitmap(64, 64, 9)
    names = [f"file {index:02d} & co.bmp" for index in range(count)]
    write_folder(work, {name: small for name in names})
    order = listing_order(work)
    files = {name: small for name in order}
    files[order[0]] = big
    write_folder(work, {order[0]: big})
    for name in order:
        os.utime(os.path.join(work, name), ns=(OLD_TIME_NS, OLD_TIME_NS))
    return files, order


def wait_until_rewriting(path):
    wait_for(f"the conversion of {os.path.basename(path)} to begin", 60,
             lambda: os.stat(path).st_mtime_ns != OLD_TIME_NS)


def bytes_written(pid):
    with open(f"/proc/{pid}/io") as io:
        return next(int(line.split()[1]) for line in io if line.startswith("wchar:"))


def hold_in_first_file(process, work, order):
    """Stops the program while it converts the first, big file, with at least half of that file
    still to do. False when it was caught too late, on a slow machine: the case is then tried again."""
    first = os.path.join(work, order[0])
    wait_until_rewriting(first)
    os.kill(process.pid, signal.SIGSTOP)
    wait_for("the program to stop", 10, lambda: open(f"/proc/{process.pid}/stat").read().split(") ")[1][0] == "T")
    if bytes_written(process.pid) < os.path.getsize(first) // 2:
        return True
    os.kill(process.pid, signal.SIGCONT)
    return False


# ---------------------------------------------------------------------------------------------
# The X side.

def framed(window):
    return frame(window) != window


def shown_name(shot, window, negate=False):
    """The name the window draws at client (5, 5)-(width, 26), read back by OCR; light text on a
    dark window is negated first."""
    x, y, width, _ = geometry(window)
    crop = shot + ".name.png"
    subprocess.run(["convert", shot, "-crop", f"{width - 5}x21+{x + 5}+{y + 5}", "+repage",
                    "-scale", "400%", "-colorspace", "Gray", *(["-negate"] if negate else []), crop],
                   check=True, timeout=20)
    text = tool("tesseract", crop, "-", "--psm", "7", timeout=30)
    return " ".join(text.split())


def caption_as_shown(window):
    """The caption the window manager draws in the window's title bar, read back by OCR: the
    light text on the title bar's colour, negated first."""
    left, top, width, _ = outer_frame(window)
    title_height = geometry(window)[1] - top
    shot = tempfile.mktemp(suffix=".png")
    screenshot(shot)
    subprocess.run(["convert", shot, "-crop", f"{width}x{title_height}+{left}+{top}", "+repage",
                    "-scale", "400%", "-colorspace", "Gray", "-negate", shot], check=True, timeout=20)
    text = tool("tesseract", shot, "-", "--psm", "7", timeout=30)
    os.remove(shot)
    return " ".join(text.split())


# ---------------------------------------------------------------------------------------------
# The accessibility side: the progress bar's value and the box's text, exactly.

def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def descendants(node):
    for index in range(node.childCount):
        child = node.getChildAtIndex(index)
        if child is not None:
            yield child
            yield from descendants(child)


def accessible_window(pid, wanted):
    app = application(pid)
    for index in range(app.childCount if app else 0):
        window = app.getChildAtIndex(index)
        if window is not None and wanted(window):
            return window
    return None


def window_node(pid, role):
    """The first node of ROLE in the progress window, or None while the tree does not show it yet."""
    try:
        frame = accessible_window(pid, lambda w: w.name == TITLE)
        return next((n for n in descendants(frame) if n.getRole() == role), None)
    except Exception:  # the tree is read while the program runs; ask again
        return None


def progress_bar(pid):
    """The progress bar's node, or None while the tree does not show it yet."""
    return window_node(pid, pyatspi.ROLE_PROGRESS_BAR)


def progress(pid):
    """(value, maximum) of the progress bar, or None while it cannot be read."""
    try:
        value = progress_bar(pid).queryValue()
        return int(value.currentValue), int(value.maximumValue)
    except Exception:
        return None


def box_contents(pid):
    """The box's label texts and button names, or None while it is not there."""
    try:
        box = accessible_window(pid, lambda w: w.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT))
        nodes = list(descendants(box)) if box else []
        labels = [n.name for n in nodes if n.getRole() == pyatspi.ROLE_LABEL and n.name]
        buttons = [n.name for n in nodes if n.getRole() == pyatspi.ROLE_PUSH_BUTTON]
        return (labels, buttons) if labels else None
    except Exception:
        return None


def completion_box_shown(pid):
    """The completion box's contents, or None while it is not there."""
    contents = box_contents(pid)
    return contents if contents and contents[0] == [COMPLETION_TEXT] else None


# ---------------------------------------------------------------------------------------------
# Cases.

LAUNCHED = []  # ended after each attempt, so a retry or a failure leaves no program behind


def launch(program, folder, env=None, preexec=None, stderr=subprocess.DEVNULL):
    process = subprocess.Popen([program], cwd=folder, env=env, preexec_fn=preexec,
                               stdout=subprocess.DEVNULL, stderr=stderr, text=True)
    LAUNCHED.append(process)
    return process


def end_launched():
    while LAUNCHED:
        process = LAUNCHED.pop()
        if process.poll() is None:
            process.kill()
            process.wait(timeout=10)


def check_box_and_ok(pid, process, shots, shot_name):
    window = progress_window(pid)
    box = box_window(pid)
    check(window_name(box) == "transparency", f"box caption is {window_name(box)!r}")
    # The box is wide enough for the window manager to show the caption whole, not as "t…".
    check("transparency" in caption_as_shown(box).lower(), f"the title bar reads {caption_as_shown(box)!r}")
    labels, buttons = wait_for("the box's text", 10, lambda: box_contents(pid))
    check(labels == [COMPLETION_TEXT], f"box text is {labels!r}")
    check(buttons == ["OK"], f"box buttons are {buttons!r}")
    time.sleep(0.3)  # let the box finish painting for the person who looks at the screenshot
    save_window_shot(window, shots, shot_name)  # the box sits over the window: show both
    check(press_ok(pid, box, process) == 0, f"exit code {process.returncode} after OK")


def case_window(program, shots, work, attempt):
    """The progress window while a slow folder is converted, then the box and OK."""
    files = {**slow_files(80 * 2 ** attempt), **sample_files()}
    write_folder(work, files)
    order = listing_order(work)
    expected = {n: converted(d) if n.startswith(("slow", "sprite", "R&D")) else d for n, d in files.items()}

    process = launch(program, work)
    window = progress_window(process.pid)
    # Mapped, the window is framed by openbox and only then fitted into the centred rectangle.
    if not within(15, lambda: outer_frame(window) == (272, 334, 480, 100) or process.poll() is not None):
        raise Failure(f"outer frame is {outer_frame(window)}")
    if process.poll() is not None:
        return "retry"
    hints = tool("xprop", "-id", window, "WM_NORMAL_HINTS")
    minimum = re.search(r"minimum size: (\d+) by (\d+)", hints)
    maximum = re.search(r"maximum size: (\d+) by (\d+)", hints)
    check(minimum and maximum and minimum.groups() == maximum.groups(), "the window can be resized")

    # Samples of (progress before, screenshot, progress after) while the folder is converted.
    samples = []
    while process.poll() is None and len(samples) < 6 and not visible_box(process.pid):
        before = progress(process.pid)
        shot = os.path.join(os.path.dirname(work), f"shot{len(samples)}.png")
        screenshot(shot)
        after = progress(process.pid)
        if before and after and after[0] < after[1]:
            samples.append((before, shot, after))
    if len(samples) < 2:
        return "retry"
    save_window_shot(window, shots, "window", samples[len(samples) // 2][1])

    matched = 0
    for before, shot, after in samples:
        check(before[1] == after[1] == len(order), f"progress maximum {after[1]}, {len(order)} files")
        name = shown_name(shot, window)
        if name in order:
            # The name is of the file the latest step handled, so processed = its place + 1.
            place = order.index(name) + 1
            check(before[0] <= place <= after[0], f"{name!r} shown with progress {before}..{after}")
            matched += 1
    check(matched > 0, "no screenshot showed a file name of the folder")

    check_box_and_ok(process.pid, process, shots, "box")
    states = file_states(work, files, expected)
    check(all(s == "converted" for n, s in states.items() if expected[n] != files[n]),
          f"not all convertible files were converted: {states}")
    check(all(s == "untouched" for n, s in states.items() if expected[n] == files[n]),
          f"a file that is not convertible was changed: {states}")
    return "passed"


def case_late_window_manager(program, shots, work, attempt):
    """The frame arrives after the window is shown: the outer size is put right then."""
    write_folder(work, slow_files(80 * 2 ** attempt))
    process = launch(program, work)
    window = progress_window(process.pid)
    check(outer_frame(window) == (272, 334, 480, 100), f"unframed window is {outer_frame(window)}")
    LAUNCHED.append(subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL))
    try:
        wait_for("the frame of the right size", 15, lambda: process.poll() is not None or (
            framed(window) and outer_frame(window) == (272, 334, 480, 100)))
    except Failure:
        raise Failure(f"framed late, the frame is {outer_frame(window)}")
    return "retry" if process.poll() is not None else "passed"


def case_empty_folder(program, shots, work, attempt):
    """No bitmap at all: one pass, a still full bar, the box, exit 0."""
    process = launch(program, work)
    progress_window(process.pid)
    box_window(process.pid)
    check(progress(process.pid) == (1, 1), f"empty folder shows progress {progress(process.pid)}")
    save_window_shot(progress_window(process.pid), shots, "empty-folder")
    check_box_and_ok(process.pid, process, shots, "empty-folder-box")
    return "passed"


def case_signal_at_box(program, shots, work, attempt):
    """A signal while the box waits ends the box, and the program ends by that signal."""
    process = launch(program, work)
    box_window(process.pid)
    os.kill(process.pid, signal.SIGTERM)
    try:
        code = process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("the box kept waiting after SIGTERM")
    check(code == -signal.SIGTERM, f"exit code {code}")
    return "passed"


def big_bitmap(mebibytes):
    return bitmap(8192, mebibytes * 128, 9)


CLOSES = {
    "close_wmctrl": lambda window: tool("wmctrl", "-i", "-c", window),
    "close_alt_f4": lambda window: press_key(window, "alt+F4"),
}


def case_close(how, count):
    def run(program, shots, work, attempt):
        """A close request while the first file is converted: that pass, and the next, each
        convert their file, since a pass ends only between files. With more files no box is
        shown; with two, the second pass ended the walk, so the box is shown and OK gives 0."""
        files, order = big_first_folder(work, count, big_bitmap(64 * 2 ** attempt))
        expected = {n: converted(d) for n, d in files.items()}
        process = launch(program, work)
        window = progress_window(process.pid)
        # The first file stays in hand, however slow the machine, until the request has reached
        # the program: stopped, it cannot finish the file before the request arrives.
        if not hold_in_first_file(process, work, order):
            return "retry"
        CLOSES[how](window)
        wait_until_openbox_handled_earlier_requests(window)
        os.kill(process.pid, signal.SIGCONT)
        if count == 2:
            check(press_ok(process.pid, box_window(process.pid, 60), process) == 0,
                  f"exit code {process.returncode} after OK")
        else:
            try:
                code = process.wait(timeout=60)  # a box would wait for OK, and this would time out
            except subprocess.TimeoutExpired:
                raise Failure(f"the program did not end after the close request; windows "
                              f"{[window_name(w) for w in visible_windows(process.pid)]}")
            check(code == 0, f"exit code {code}")
        states = [file_states(work, files, expected)[n] for n in order]
        check(states == ["converted"] * 2 + ["untouched"] * (count - 2), f"files after the close: {states}")
        return "passed"
    return run


def wait_until_openbox_handled_earlier_requests(window):
    """openbox handles requests one after another: once a later one (keep the window above) shows
    on the window, the close request before it has been sent on to the program."""
    tool("wmctrl", "-i", "-r", window, "-b", "add,above")
    wait_for("openbox to handle the close request", 15,
             lambda: "_NET_WM_STATE_ABOVE" in tool("xprop", "-id", window, "_NET_WM_STATE"))


STOP_SIGNALS = {"sigterm": signal.SIGTERM, "sigint": signal.SIGINT, "sighup": signal.SIGHUP}


def case_signal(name):
    def run(program, shots, work, attempt):
        """A stop signal while the first file is converted: that file is finished, no other is
        begun, no box is shown, and the program ends by the signal, as a shell expects."""
        number = STOP_SIGNALS[name]
        files, order = big_first_folder(work, 4, big_bitmap(64 * 2 ** attempt))
        expected = {n: converted(d) for n, d in files.items()}
        process = launch(program, work)
        progress_window(process.pid)
        if not hold_in_first_file(process, work, order):
            return "retry"
        os.kill(process.pid, number)  # handled the moment the program goes on
        os.kill(process.pid, signal.SIGCONT)
        try:
            code = process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program did not end after {name}")
        check(code == -number, f"exit code {code}, not ended by {name}")
        states = [file_states(work, files, expected)[n] for n in order]
        check(states == ["converted"] + ["untouched"] * 3, f"files after {name}: {states}")
        return "passed"
    return run


def signal_pending(pid, number):
    with open(f"/proc/{pid}/status") as status:
        masks = [int(line.split()[1], 16) for line in status if line.startswith(("SigPnd:", "ShdPnd:"))]
    return any(mask & (1 << (number - 1)) for mask in masks)


def case_second_signal(program, shots, work, attempt):
    """A second stop signal ends the program at once, in the middle of a file; the next run finishes
    that file first and converts the rest."""
    files, order = big_first_folder(work, 4, big_bitmap(64 * 2 ** attempt))
    expected = {n: converted(d) for n, d in files.items()}
    process = launch(program, work)
    progress_window(process.pid)
    if not hold_in_first_file(process, work, order):
        return "retry"
    # Signals of one kind do not queue: the second is sent once the first has been taken.
    os.kill(process.pid, signal.SIGTERM)
    os.kill(process.pid, signal.SIGCONT)
    wait_for("the first SIGTERM to be taken", 10, lambda: not signal_pending(process.pid, signal.SIGTERM))
    if not hold_in_first_file(process, work, order):
        return "retry"
    os.kill(process.pid, signal.SIGTERM)
    os.kill(process.pid, signal.SIGCONT)
    try:
        code = process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end after a second SIGTERM")
    check(code == -signal.SIGTERM, f"exit code {code}, not ended by SIGTERM")
    states = [file_states(work, files, expected)[n] for n in order]
    check(states == ["damaged"] + ["untouched"] * 3, f"files after the second signal: {states}")
    process = launch(program, work)
    check(press_ok(process.pid, box_window(process.pid, 60), process) == 0, f"exit code {process.returncode}")
    states = file_states(work, files, expected)
    check(all(s == "converted" for s in states.values()), f"files after the next run: {states}")
    return "passed"


def case_sighup_ignored(program, shots, work, attempt):
    """Started with SIGHUP ignored, as nohup starts it, it keeps it ignored and runs to the end."""
    files, order = big_first_folder(work, 3, big_bitmap(16))
    expected = {n: converted(d) for n, d in files.items()}
    process = launch(program, work, preexec=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    progress_window(process.pid)
    wait_until_rewriting(os.path.join(work, order[0]))
    os.kill(process.pid, signal.SIGHUP)
    check(press_ok(process.pid, box_window(process.pid, 60), process) == 0, f"exit code {process.returncode}")
    states = file_states(work, files, expected)
    check(all(s == "converted" for s in states.values()), f"files: {states}")
    return "passed"


class DisplayRelay:
    """A display of its own that passes each connection on to the real one, but only once told
    to: a program connecting to it waits in its display check for as long as the test likes.
    Counts the connections, so a test can tell whether the program went on to open its window."""

    def __init__(self, real_display):
        self.number = int(free_display()[1:])
        self.display = f":{self.number}"
        # The lock file keeps an X server started meanwhile off this number.
        self.lock = f"/tmp/.X{self.number}-lock"
        os.close(os.open(self.lock, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o444))
        os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
        self.path = f"/tmp/.X11-unix/X{self.number}"
        self.real = f"/tmp/.X11-unix/X{real_display.lstrip(':').split('.')[0]}"
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen()
        self.connections = 0
        self.opened = threading.Event()
        self.through = threading.Event()
        self.sockets = [self.listener]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return  # closed
            self.connections += 1
            self.opened.set()
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _relay(self, client):
        self.through.wait()
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sockets += [client, server]
        server.connect(self.real)
        threading.Thread(target=self._pump, args=(server, client), daemon=True).start()
        self._pump(client, server)

    @staticmethod
    def _pump(source, target):
        try:
            while data := source.recv(65536):
                target.sendall(data)
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def wait_for_connection(self, seconds):
        check(self.opened.wait(seconds), f"nothing connected to {self.display} in {seconds} s")

    def let_through(self):
        self.through.set()

    def close(self):
        for sock in self.sockets:
            sock.close()
        os.remove(self.path)
        os.remove(self.lock)


def case_signal_at_display_check(program, shots, work, attempt):
    """A stop signal while the display check waits for the X server: the program ends by it
    before it opens its window or touches a file."""
    files = sample_files()
    write_folder(work, files)
    relay = DisplayRelay(os.environ["DISPLAY"])
    try:
        process = launch(program, work, env={**os.environ, "DISPLAY": relay.display})
        relay.wait_for_connection(30)
        os.kill(process.pid, signal.SIGTERM)  # noted by then: the check cannot go on without the server
        relay.let_through()
        try:
            code = process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end after SIGTERM")
        check(code == -signal.SIGTERM, f"exit code {code}, not ended by SIGTERM")
        check(relay.connections == 1, f"{relay.connections} connections to the display: a window was opened")
        states = file_states(work, files, files)
        check(all(s == "untouched" for s in states.values()), f"files: {states}")
    finally:
        relay.close()
    return "passed"


def warning_box_contents(pid):
    """The labels of the warning that lists unconverted files, or None while it is not there."""
    contents = box_contents(pid)
    return contents if contents and contents[0] != [COMPLETION_TEXT] else None


def case_signals_at_boxes(program, shots, work, attempt):
    """Every stop signal ends every box at once, and the process by that signal: the program's
    completion box and its box of files not converted, and the launcher's refusal box and its undo
    box, each started as a file manager starts them (stderr no terminal)."""
    launcher = os.path.join(os.path.dirname(program), "transparency-in-folder")
    plain = os.path.join(work, "plain")
    held = os.path.join(work, "held")
    for folder in (plain, held):
        os.mkdir(folder)
        write_folder(folder, {"sprite.bmp": bitmap(16, 16, 9)})

    def launched(command):
        process = subprocess.Popen(command, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        LAUNCHED.append(process)
        return process

    starts = {
        "completion box": lambda: launch(program, plain),
        "box of files not converted": lambda: launch(program, held),
        "refusal box": lambda: launched([launcher, os.path.join(work, "missing")]),
        "undo box": lambda: launched([launcher, "--undo", plain]),
    }
    holder = open(os.path.join(held, "sprite.bmp"), "rb")  # a viewer keeping it open
    try:
        for box, start in starts.items():
            for name, number in STOP_SIGNALS.items():
                process = start()
                box_window(process.pid, 60)
                os.kill(process.pid, number)
                try:
                    code = process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    raise Failure(f"the {box} outlived {name} by 30 s")
                check(code == -number, f"the {box} ended by {code} after {name}")
    finally:
        holder.close()
    return "passed"


def case_undo(program, shots, work, attempt):
    """Converted, then undone from a file manager (stderr no terminal): every file whose conversion
    is on record comes back byte for byte; one edited since is left, named in the box and on
    stderr; exit code 1."""
    files = {"kept & co.bmp": bitmap(16, 16, 9), "edited.bmp": bitmap(32, 8, 5), "zero.bmp": bitmap(8, 8, 0)}
    write_folder(work, files)
    process = launch(program, work)
    check(press_ok(process.pid, box_window(process.pid, 60), process) == 0, f"exit code {process.returncode}")
    edited = os.path.join(work, "edited.bmp")
    with open(edited, "r+b") as out:
        out.seek(-1, os.SEEK_END)
        out.write(b"\x77")
    with open(edited, "rb") as data:
        edited_bytes = data.read()
    launcher = os.path.join(os.path.dirname(program), "transparency-in-folder")
    undo = subprocess.Popen([launcher, "--undo", work], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    LAUNCHED.append(undo)
    box = box_window(undo.pid, 60)
    labels, buttons = wait_for("the undo's box", 10, lambda: box_contents(undo.pid))
    text = "\n".join(labels)
    check("1 of 2 conversions on record undone" in text and "edited.bmp: has changed since it was converted" in text,
          f"the box says {labels!r}")
    save_window_shot(box, shots, "undo-box")
    code = press_ok(undo.pid, box, undo)
    check(code == 1, f"exit code {code}")
    check(undo.stderr.read().strip() == f"transparency-in-folder: {work}/edited.bmp: has changed since it was "
          "converted; left as it is", "stderr names the edited file by its folder")
    states = file_states(work, files, {n: converted(d) for n, d in files.items()})
    check(states["kept & co.bmp"] == "untouched" and states["zero.bmp"] == "untouched", f"files: {states}")
    with open(edited, "rb") as data:
        check(data.read() == edited_bytes, "the edited file was touched")
    return "passed"


def case_address_space(program, shots, work, attempt):
    """Under a 128 MiB address-space limit (a desktop's or a container's), Qt's threads still start:
    the folder is converted and the box shown, where Qt used to wait for a thread forever."""
    files = {"a.bmp": bitmap(300, 300, 9), "b.bmp": bitmap(16, 16, 5)}
    write_folder(work, files)
    limit = 128 * 2**20
    process = launch(program, work, preexec=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    check(press_ok(process.pid, box_window(process.pid, 60), process) == 0, f"exit code {process.returncode}")
    states = file_states(work, files, {n: converted(d) for n, d in files.items()})
    check(all(s == "converted" for s in states.values()), f"files: {states}")
    return "passed"


def case_threads_refused(program, shots, work, attempt):
    """A thread Qt cannot start ends the program with a line on stderr, never a wait without end:
    with the first thread refused nothing is converted (2); with later ones refused, what was done
    stays done (1 or 2), and every file is untouched or converted."""
    files = {f"s{index}.bmp": bitmap(64, 64, 9) for index in range(5)}
    for after in (1, 3):
        write_folder(work, files)
        env = dict(os.environ, LD_PRELOAD=os.environ["REFUSE_THREADS_LIBRARY"], REFUSE_THREADS_AFTER=str(after),
                   ASAN_OPTIONS="verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""))
        process = launch(program, work, env=env, stderr=subprocess.PIPE)
        try:
            code = process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program still waits with threads refused after {after}")
        stderr = process.stderr.read()
        check(code in (1, 2) and "thread" in stderr, f"after {after}: exit {code}, stderr {stderr!r}")
        states = file_states(work, files, {n: converted(d) for n, d in files.items()})
        check(all(s in ("untouched", "converted") for s in states.values()), f"after {after}: files {states}")
    return "passed"


def case_failed_file(program, shots, work, attempt):
    """A file another program holds open cannot be converted: one line on stderr, a warning box
    that names it, then the completion box, and exit code 1. The rest are converted."""
    good = bitmap(16, 16, 9)
    files = {"held\nopen & co.bmp": good, "fine.bmp": good, "notes.bmp": b"not a bitmap"}
    write_folder(work, files)
    holder = open(os.path.join(work, "held\nopen & co.bmp"), "rb")  # a viewer keeping it open
    try:
        process = launch(program, work, stderr=subprocess.PIPE)
        window = progress_window(process.pid)
        warning = box_window(process.pid)
        labels, buttons = wait_for("the warning's text", 10, lambda: warning_box_contents(process.pid))
        text = "\n".join(labels)
        check("held open & co.bmp: is open in another program" in text, f"warning says {labels!r}")
        check("fine.bmp" not in text and "notes.bmp" not in text, f"warning names too much: {labels!r}")
        check(buttons == ["OK"], f"warning buttons are {buttons!r}")
        time.sleep(0.3)  # let the box finish painting for the person who looks at the screenshot
        save_window_shot(window, shots, "warning-box")
        code = press_ok(process.pid, dismiss_warning(process.pid, warning, completion_box_shown), process)
        stderr = process.stderr.read()
    finally:
        holder.close()
    check(code == 1, f"exit code {code}")
    lines = stderr.strip().splitlines()
    check(lines == ["transparency: held\\nopen & co.bmp: is open in another program; left as it was"],
          f"stderr is {stderr!r}")
    states = file_states(work, files, {n: converted(d) if n != "notes.bmp" else d for n, d in files.items()})
    check(states == {"held\nopen & co.bmp": "untouched", "fine.bmp": "converted", "notes.bmp": "untouched"},
          f"files: {states}")
    return "passed"


def free_display():
    number = 90
    while os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
        number += 1
    return f":{number}"


def run_where_no_window_can_show(program, work, files, label, environment, limits=()):
    """Runs the program in a fresh copy of FILES with ENVIRONMENT and LIMITS, (resource, (soft, hard))
    pairs, core dumps allowed, and checks that nothing in the folder was touched. Returns the exit
    code and the lines of stderr."""
    folder = tempfile.mkdtemp(dir=os.path.dirname(work))
    write_folder(folder, files)

    def set_limits():
        resource.setrlimit(resource.RLIMIT_CORE, (-1, -1))
        for limit, values in limits:
            resource.setrlimit(limit, values)

    result = subprocess.run([program], cwd=folder, env=environment, capture_output=True, text=True, timeout=30,
                            preexec_fn=set_limits)
    check(sorted(os.listdir(folder)) == sorted(files), f"{label}: the folder changed: {os.listdir(folder)}")
    check(all(s == "untouched" for s in file_states(folder, files, files).values()), f"{label}: a file was touched")
    return result.returncode, result.stderr.strip().splitlines()


def socket_left_behind(path):
    """A Unix socket at PATH as a compositor that has ended leaves it: there, but nobody listens."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.close()
    return path


def case_no_display(program, shots, work, attempt):
    """No display to be had, neither X nor Wayland: one line on stderr that names both, a non-zero
    exit, no core dump, nothing touched."""
    files = sample_files()
    base = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    runtime = tempfile.mkdtemp(dir=os.path.dirname(work))  # XDG_RUNTIME_DIR with a wayland-0 left behind
    socket_left_behind(os.path.join(runtime, "wayland-0"))
    settings = {
        "DISPLAY unset, and no wayland-0": {},
        "DISPLAY with no server": {"DISPLAY": free_display()},
        "only WAYLAND_DISPLAY, no such socket": {"WAYLAND_DISPLAY": "wayland-none"},
        "WAYLAND_DISPLAY a socket nobody listens on":
            {"WAYLAND_DISPLAY": os.path.basename(socket_left_behind(os.path.join(os.environ["XDG_RUNTIME_DIR"],
                                                                                  "wayland-ended")))},
        "WAYLAND_DISPLAY a path to a socket nobody listens on":
            {"WAYLAND_DISPLAY": socket_left_behind(os.path.join(runtime, "elsewhere"))},
        "WAYLAND_DISPLAY unset, wayland-0 with nobody on it": {"XDG_RUNTIME_DIR": runtime},
        "WAYLAND_DISPLAY relative, XDG_RUNTIME_DIR unset": {"WAYLAND_DISPLAY": "wayland-0", "XDG_RUNTIME_DIR": ""},
    }
    for label, extra in settings.items():
        environment = {k: v for k, v in {**base, **extra}.items() if v != ""}
        code, lines = run_where_no_window_can_show(program, work, files, label, environment)
        check(code == 2, f"{label}: exit code {code}")
        check(len(lines) == 1 and "X server on DISPLAY" in lines[0] and "Wayland compositor on WAYLAND_DISPLAY"
              in lines[0] and "--no-window FOLDER" in lines[0], f"{label}: stderr is {lines!r}")
    return "passed"


def case_few_descriptors(program, shots, work, attempt):
    """Too few file descriptors for Qt (ulimit -n 12), which GLib would answer with SIGTRAP: one
    line, exit code 2, nothing touched. A low soft limit under a higher hard one is raised, and the
    folder converted."""
    files = {"sprite.bmp": bitmap(16, 16, 9)}
    for label, soft in (("ulimit -n 12", 12), ("ulimit -n 40, where Qt itself would start", 40)):
        code, lines = run_where_no_window_can_show(program, work, files, label, dict(os.environ),
                                                   [(resource.RLIMIT_NOFILE, (soft, soft))])
        check(code == 2, f"{label}: exit code {code}")
        check(len(lines) == 1 and lines[0].startswith("transparency: too few file descriptors are free: ")
              and lines[0].endswith("; nothing was converted."), f"{label}: stderr is {lines!r}")

    write_folder(work, files)
    process = launch(program, work, preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (12, 4096)))
    check(press_ok(process.pid, box_window(process.pid), process) == 0, f"soft limit 12: exit {process.returncode}")
    check(file_states(work, files, {n: converted(d) for n, d in files.items()}) == {"sprite.bmp": "converted"},
          "soft limit 12: the file was not converted")
    return "passed"


def case_file_size_limit(program, shots, work, attempt):
    """A file-size limit below a file's size: that file is put back and told of, the rest converted."""
    small = bitmap(16, 16, 9)
    big = bitmap(1024, 1024, 9)
    files = {"big.bmp": big, "small.bmp": small}
    write_folder(work, files)
    limit = 64 * 1024
    process = launch(program, work,
                     preexec=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
    progress_window(process.pid)
    warning = box_window(process.pid, 30)
    labels, _ = wait_for("the warning's text", 10, lambda: warning_box_contents(process.pid))
    check("big.bmp: a read or write failed (File too large)" in "\n".join(labels), f"warning says {labels!r}")
    check(press_ok(process.pid, dismiss_warning(process.pid, warning, completion_box_shown), process) == 1,
          f"exit code {process.returncode}")
    states = file_states(work, files, {n: converted(d) for n, d in files.items()})
    check(states == {"big.bmp": "untouched", "small.bmp": "converted"}, f"files: {states}")
    return "passed"


def name_label(pid):
    """The window's label that holds the name of the file in hand, or None while the tree lacks it."""
    return window_node(pid, pyatspi.ROLE_LABEL)


def file_in_hand(pid):
    """(progress before, [the frame's accessible description, the label's name, the label's text],
    progress after), or None."""
    before = progress(pid)
    try:
        frame = accessible_window(pid, lambda w: w.name == TITLE)
        label = name_label(pid)
        # The whole text in one call (to the end: -1): a count asked for first may be the previous
        # name's, which the program replaces between the two calls.
        shown = [frame.description, label.name, label.queryText().getText(0, -1)]
    except Exception:
        return None
    after = progress(pid)
    return (before, shown, after) if before and after else None


class Announcements:
    """The text the program's labels announce as inserted, as a screen reader hears it."""

    def __init__(self):
        self.heard = []
        pyatspi.Registry.registerEventListener(self.note, "object:text-changed:insert")

    def note(self, event):
        # No calls back to the program here: the library takes in events while it waits for any
        # reply, and each call would wait for the program's next pass.
        self.heard.append((event.source, event.any_data))

    def inserted(self):
        """The texts inserted on labels so far, in the order they were announced."""
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        return [text for source, text in self.heard if source.getRole() == pyatspi.ROLE_LABEL]


def case_accessible_name(program, shots, work, attempt):
    """A screen reader can say which file is in hand: the window's accessible description and its
    label are the name of the file the latest step handled, the label announces each new name in
    the order of the walk, and the bar has a name of its own."""
    write_folder(work, slow_files(80 * 2 ** attempt))
    order = listing_order(work)
    announcements = Announcements()
    # What the program says, kept for a failure to show (a sanitizer's report, say).
    said = tempfile.NamedTemporaryFile(mode="w+", dir=os.path.dirname(work), suffix=".stderr")
    process = launch(program, work, stderr=said)
    progress_window(process.pid)
    bar = wait_for("the progress bar", 10, lambda: progress_bar(process.pid))
    check(bar.name == "Progress", f"the bar's accessible name is {bar.name!r}")
    readings = []
    while process.poll() is None and len(readings) < 8 and not visible_box(process.pid):
        reading = file_in_hand(process.pid)
        if reading and reading[0][0] < reading[2][1]:
            readings.append(reading)
    if len(set(shown[0] for _, shown, _ in readings)) < 2:
        return "retry"
    for before, shown, after in readings:
        for what, name in zip(("description", "label's name", "label's text"), shown):
            check(name in order, f"the {what} {name!r} is not a file of the folder")
            place = order.index(name) + 1  # processed = its place in the listing + 1
            check(before[0] <= place <= after[0], f"the {what} {name!r} with progress {before}..{after}")
    inserted = announcements.inserted()
    check(len(inserted) >= 2, f"the label announced {inserted!r} while the window showed several names")
    check(all(name in order for name in inserted), f"the label announced {inserted[:3]!r}, not files of the folder")
    places = [order.index(name) for name in inserted]
    check(places == sorted(places), f"the label announced the files out of order: {places[:10]}")
    box = box_window(process.pid)
    code = press_ok(process.pid, box, process)
    said.seek(0)
    check(code == 0, f"exit code {code}; stderr: {said.read()[-3000:]!r}")
    return "passed"


# A dark colour scheme as a KDE session keeps it, which Qt's KDE theme reads; the program itself
# takes no arguments, so a style sheet cannot be given to it.
DARK_SCHEME = """[Colors:Window]
BackgroundNormal=43,43,43
ForegroundNormal=232,232,232
[Colors:View]
BackgroundNormal=43,43,43
ForegroundNormal=232,232,232
[Colors:Button]
BackgroundNormal=60,60,60
ForegroundNormal=232,232,232
[Colors:Selection]
BackgroundNormal=61,174,233
ForegroundNormal=255,255,255
"""


def case_dark_palette(program, shots, work, attempt):
    """Under a dark palette, set here as a KDE session sets it, the name is drawn in the palette's
    light text colour, and reads back by OCR; on the default theme it is black (case window)."""
    write_folder(work, slow_files(80 * 2 ** attempt))
    order = listing_order(work)
    config = os.path.join(os.path.dirname(work), "config")
    os.mkdir(config)
    with open(os.path.join(config, "kdeglobals"), "w") as out:
        out.write(DARK_SCHEME)
    env = {**os.environ, "XDG_CONFIG_HOME": config, "XDG_CURRENT_DESKTOP": "KDE", "KDE_SESSION_VERSION": "5"}
    process = subprocess.Popen([program], cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    LAUNCHED.append(process)
    window = progress_window(process.pid)
    for index in range(10):
        if process.poll() is not None or visible_box(process.pid):
            return "retry"
        shot = os.path.join(os.path.dirname(work), f"dark{index}.png")
        screenshot(shot)
        x, y, width, _ = geometry(window)
        strip = subprocess.run(["convert", shot, "-crop", f"{width - 5}x21+{x + 5}+{y + 5}", "+repage",
                                "-colorspace", "Gray", "-format", "%[fx:minima] %[fx:maxima]", "info:"],
                               capture_output=True, text=True, timeout=20).stdout.split()
        darkest, lightest = (float(v) for v in strip)
        name = shown_name(shot, window, negate=True)
        if name in order:
            check(darkest < 0.25 and lightest > 0.8, f"the name strip runs from {darkest} to {lightest}")
            save_window_shot(window, shots, "dark-window", shot)
            box = box_window(process.pid)
            check(press_ok(process.pid, box, process) == 0, f"exit code {process.returncode}")
            return "passed"
    raise Failure("no screenshot under the dark palette showed a readable file name")


def case_korean_button(program, shots, work, attempt):
    """In a Korean session the box's button is Qt's Korean OK; the box's text stays as it is."""
    env = {**os.environ, "LANG": "ko_KR.UTF-8", "LANGUAGE": "ko", "LC_ALL": ""}
    process = launch(program, work, env=env)
    progress_window(process.pid)
    box_window(process.pid)
    labels, buttons = wait_for("the box's text", 10, lambda: box_contents(process.pid))
    check(labels == [COMPLETION_TEXT], f"box text is {labels!r}")
    check(buttons == ["확인"], f"box buttons are {buttons!r}")
    box = box_window(process.pid)
    time.sleep(0.3)  # let the box finish painting for the person who looks at the screenshot
    save_window_shot(progress_window(process.pid), shots, "korean-box")
    check(press_ok(process.pid, box, process) == 0, f"exit code {process.returncode}")
    return "passed"


def case_korean_texts(program, shots, work, attempt):
    """In a Korean session the warning box and stderr say in Korean which file could not be
    converted and why, and the bar's accessible name is Korean; the file's name stays as it is,
    and the completion text as it always was."""
    good = bitmap(16, 16, 9)
    files = {"held & co.bmp": good, "fine.bmp": good}
    write_folder(work, files)
    env = korean_environment(os.path.dirname(work))
    holder = open(os.path.join(work, "held & co.bmp"), "rb")  # a viewer keeping it open
    try:
        process = launch(program, work, env=env, stderr=subprocess.PIPE)
        window = progress_window(process.pid)
        bar = wait_for("the progress bar", 10, lambda: progress_bar(process.pid))
        check(bar.name == "진행률", f"the bar's accessible name is {bar.name!r}")
        warning = box_window(process.pid)
        labels, buttons = wait_for("the warning's text", 10, lambda: warning_box_contents(process.pid))
        text = "\n".join(labels)
        check(text.startswith("파일 1개를 변환하지 못했습니다:"), f"the warning's heading: {labels!r}")
        check("held & co.bmp: 다른 프로그램이 열어 두고 있습니다. 원래대로 두었습니다" in text,
              f"the warning's line: {labels!r}")
        check(buttons == ["확인"], f"warning buttons are {buttons!r}")
        time.sleep(0.3)  # let the box finish painting for the person who looks at the screenshot
        save_window_shot(window, shots, "korean-warning-box")
        completion = dismiss_warning(process.pid, warning, completion_box_shown)
        labels, _ = wait_for("the completion box's text", 10, lambda: completion_box_shown(process.pid))
        check(labels == [COMPLETION_TEXT], f"completion box text is {labels!r}")
        code = press_ok(process.pid, completion, process)
        stderr = process.stderr.read()
    finally:
        holder.close()
    check(code == 1, f"exit code {code}")
    check(stderr.splitlines() == ["transparency: held & co.bmp: 다른 프로그램이 열어 두고 있습니다. 원래대로 두었습니다"],
          f"stderr is {stderr!r}")
    return "passed"


def case_missing_platform(program, shots, work, attempt):
    """QT_QPA_PLATFORM names a platform that cannot start, or one with no screen: one line, exit
    code 2, no core dump, nothing touched."""
    files = sample_files()
    base = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    settings = {
        "a plugin that is not installed": {"QT_QPA_PLATFORM": "nonesuch"},
        "wayland, with no compositor to find": {"QT_QPA_PLATFORM": "wayland"},
        "a list of plugins none of which can start": {"QT_QPA_PLATFORM": "nonesuch;wayland"},
        "xcb with no X server": {"QT_QPA_PLATFORM": "xcb", "DISPLAY": free_display()},
        # These start, but show nothing anywhere: a box there would wait forever.
        "offscreen, which has no screen": {"QT_QPA_PLATFORM": "offscreen"},
        "minimal, which has no screen": {"QT_QPA_PLATFORM": "minimal"},
    }
    for label, extra in settings.items():
        code, lines = run_where_no_window_can_show(program, work, files, label, {**base, **extra})
        check(code == 2, f"{label}: exit code {code}")
        check(len(lines) == 1 and extra["QT_QPA_PLATFORM"] in lines[0], f"{label}: stderr is {lines!r}")
    return "passed"


PROGRAM_REFUSAL = ["transparency: no arguments are taken: this program converts the folder it is started in",
                   "transparency: to convert named folders, run: transparency-in-folder FOLDER...",
                   "transparency: Nothing was converted."]


def case_refused_arguments(program, shots, work, attempt):
    """The program converts only the folder it is started in: with any argument at all it converts
    nothing, says so on stderr and exits 2; where nobody reads stderr (no terminal) and a display
    answers, a box says it too."""
    rows = [
        # (what it shows, the arguments, where stderr goes: "pipe" or "terminal", with a display)
        ("a folder named, from a file manager", ["target"], "pipe", True),
        ("a folder named, in a terminal", ["target"], "terminal", True),
        ("--help, with no display", ["--help"], "pipe", False),
        ("--version", ["--version"], "terminal", True),
        ("Qt's own option is no option either", ["-platform", "offscreen"], "pipe", True),
        ("an empty argument", [""], "pipe", True),
        ("a name with a newline, a C1 CSI and a right-to-left override",
         [b"new\nline\x9b[31m" + "\u202egnp.bmp".encode()], "pipe", False),
    ]
    files = {"sprite.bmp": bitmap(16, 16, 9)}
    target = os.path.join(work, "target")
    os.mkdir(target)
    write_folder(work, files)
    write_folder(target, files)
    base = {k: v for k, v in os.environ.items() if k not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    for what, arguments, stderr, with_display in rows:
        env = base if with_display else {k: v for k, v in base.items() if k != "DISPLAY"}
        main, side = pty.openpty() if stderr == "terminal" else (None, subprocess.PIPE)
        process = subprocess.Popen([program, *arguments], cwd=work, env=env, stdout=subprocess.DEVNULL,
                                   stderr=side)
        LAUNCHED.append(process)
        if main is not None:
            os.close(side)
        if stderr == "pipe" and with_display:
            box = box_window(process.pid)
            labels, buttons = wait_for("the refusal box's text", 10, lambda: box_contents(process.pid))
            check("\n".join(labels).splitlines() == [line[len("transparency: "):] for line in PROGRAM_REFUSAL[:2]]
                  + ["", "Nothing was converted."], f"{what}: the box says {labels!r}")
            check(buttons == ["OK"], f"{what}: buttons {buttons!r}")
            check("transparency" in caption_as_shown(box).lower(), f"{what}: caption {caption_as_shown(box)!r}")
            if arguments == ["target"]:
                save_window_shot(box, shots, "program-refusal-box")
            press_ok(process.pid, box, process)
        try:
            code = process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise Failure(f"{what}: still running, a box nobody is meant to see?")
        said = os.read(main, 4096).decode().replace("\r\n", "\n") if main is not None else process.stderr.read().decode()
        if main is not None:
            os.close(main)
        check(code == 2, f"{what}: exit code {code}")
        check(said.splitlines() == PROGRAM_REFUSAL, f"{what}: stderr {said!r}")
        for folder in (work, target):
            check(file_states(folder, files, files) == {"sprite.bmp": "untouched"}, f"{what}: {folder} was converted")
    return "passed"


# ---------------------------------------------------------------------------------------------
# A Wayland compositor (weston, headless), which run-gui-test.sh starts for the cases below, with
# Xwayland beside it for wayland_with_xwayland. weston headless has no input devices, so the boxes
# are answered through accessibility, as a screen reader's user presses a button.

APP_ID = "example.c_seed_18fcf748.noreply.users.Transparency"

# Each Wayland client tells what it says to the compositor. Qt's Wayland platform leaves a few of
# libwayland's objects unfreed at exit, which LeakSanitizer would count as the program's own; every
# other report of the sanitizers still fails the run.
WAYLAND_CLIENT_ENVIRONMENT = {**os.environ, "WAYLAND_DEBUG": "client",
                              "ASAN_OPTIONS": "detect_leaks=0:" + os.environ.get("ASAN_OPTIONS", "")}


def press_ok_by_accessibility(pid):
    """Presses the box's OK button through its accessible action until the program PID has ended."""
    for _ in range(20):
        try:
            box = accessible_window(pid, lambda w: w.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT))
            button = next(n for n in descendants(box) if n.getRole() == pyatspi.ROLE_PUSH_BUTTON)
            action = button.queryAction()
            action.doAction(next(i for i in range(action.nActions) if action.getName(i) == "Press"))
        except Exception:  # the box is not in the tree yet, or went as it was read
            pass
        if within(1, lambda: ended(pid)):
            return
    raise Failure("the box did not take OK through accessibility")


def wayland_screenshot(shots, name):
    """Saves SHOTS/NAME.png, the compositor's whole screen: on Wayland a client cannot tell where
    its window is."""
    folder = tempfile.mkdtemp()
    subprocess.run(["weston-screenshooter"], cwd=folder, check=True, timeout=20, capture_output=True)
    shutil.move(os.path.join(folder, os.listdir(folder)[0]), os.path.join(shots, name + ".png"))
    os.rmdir(folder)


def app_ids(wayland_log):
    """The app ids that the clients, run with WAYLAND_DEBUG=client, gave their toplevel windows."""
    with open(wayland_log, errors="replace") as log:
        return re.findall(r'xdg_toplevel@\d+\.set_app_id\("(.*)"\)', log.read())


def child_of(process):
    """The pid of PROCESS's first child, once it has one: the program the launcher started."""
    children = f"/proc/{process.pid}/task/{process.pid}/children"
    return int(wait_for("the launcher to start the program", 20,
                        lambda: open(children).read().split()[:1] or None)[0])


def case_wayland(program, shots, work, attempt):
    """Only a Wayland compositor answers (no X server, no Xwayland): the program, and the launcher,
    show their window and boxes on it, every window named by the desktop entry's id, the folder is
    converted, and OK on the completion box gives 0. The launcher's refusal box shows there too."""
    launcher = os.path.join(os.path.dirname(program), "transparency-in-folder")
    files = sample_files()
    expected = {n: converted(d) if n.startswith(("sprite", "R&D")) else d for n, d in files.items()}
    check("DISPLAY" not in os.environ, "an X display is set")
    rows = [
        # (what, the command, run in the work folder, whose windows: the command's "own" or its
        #  "child's", the box's labels joined, the exit code, whether the folder is converted, the
        #  screenshot's name)
        ("the program, started in the folder", [program], "own", COMPLETION_TEXT, 0, True, "wayland-box"),
        ("the launcher, naming the folder", [launcher, work], "child's", COMPLETION_TEXT, 0, True,
         "wayland-launcher-box"),
        ("the launcher, refusing a missing folder", [launcher, "missing"], "own",
         "'missing': no such folder\n\nNothing was converted.", 2, False, "wayland-refusal-box"),
    ]
    for what, command, whose, box_text, exit_code, converts, shot in rows:
        write_folder(work, files)
        log = os.path.join(os.path.dirname(work), "wayland-debug.log")
        with open(log, "w") as stderr:
            process = subprocess.Popen(command, cwd=work, env=WAYLAND_CLIENT_ENVIRONMENT,
                                       stdout=subprocess.DEVNULL, stderr=stderr)
        LAUNCHED.append(process)
        pid = child_of(process) if whose == "child's" else process.pid
        labels, buttons = wait_for(f"{what}: the box", 30, lambda: box_contents(pid))
        check("\n".join(labels).strip("\n") == box_text.strip("\n"), f"{what}: the box says {labels!r}")
        check(buttons == ["OK"], f"{what}: buttons {buttons!r}")
        time.sleep(0.3)  # let the box finish painting for the person who looks at the screenshot
        wayland_screenshot(shots, shot)
        press_ok_by_accessibility(pid)
        code = process.wait(timeout=20)
        check(code == exit_code, f"{what}: exit code {code}")
        states = file_states(work, files, expected if converts else files)
        check(all(s == ("converted" if converts and expected[n] != files[n] else "untouched")
                  for n, s in states.items()), f"{what}: files {states}")
        ids = app_ids(log)
        windows = 2 if box_text == COMPLETION_TEXT else 1  # the progress window and the box, or the box
        check(ids == [APP_ID] * windows, f"{what}: the app ids on Wayland are {ids}")
    return "passed"


def case_wayland_with_xwayland(program, shots, work, attempt):
    """Both a Wayland compositor and an X server (Xwayland) answer, as in a GNOME or KDE session:
    the program takes X, where its window can centre itself, and opens no Wayland connection."""
    check(os.environ.get("DISPLAY") and os.environ.get("WAYLAND_DISPLAY"), "not both displays are set")
    files = sample_files()
    expected = {n: converted(d) if n.startswith(("sprite", "R&D")) else d for n, d in files.items()}
    write_folder(work, files)
    log = os.path.join(os.path.dirname(work), "wayland-debug.log")
    with open(log, "w") as stderr:
        process = launch(program, work, env={**os.environ, "WAYLAND_DEBUG": "client"}, stderr=stderr)
    window = progress_window(process.pid)  # an X window of the program's, found through X
    labels, buttons = wait_for("the box's text", 30, lambda: completion_box_shown(process.pid))
    check(buttons == ["OK"], f"box buttons are {buttons!r}")
    time.sleep(0.3)  # let the box finish painting for the person who looks at the screenshot
    wayland_screenshot(shots, "xwayland-box")
    press_ok_by_accessibility(process.pid)
    check(process.wait(timeout=20) == 0, f"exit code {process.returncode}")
    with open(log, errors="replace") as debug:
        said = debug.read()
    check("wl_display" not in said, f"the program spoke Wayland: {said[:300]!r}")
    states = file_states(work, files, expected)
    check(all(s == ("converted" if expected[n] != files[n] else "untouched") for n, s in states.items()),
          f"files: {states}")
    return "passed"


def window_icons(window):
    """The icons in the window's _NET_WM_ICON, as {(width, height): [ARGB, ...]}."""
    values = [int(v) for v in re.findall(r"\d+", tool("xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON"))]
    icons = {}
    while len(values) >= 2:
        width, height = values[:2]
        icons[(width, height)] = values[2:2 + width * height]
        values = values[2 + width * height:]
    return icons


def png_argb(path):
    """The PNG's pixels as ARGB values, row by row."""
    rgba = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True, check=True,
                          timeout=20).stdout
    return [rgba[i + 3] << 24 | rgba[i] << 16 | rgba[i + 1] << 8 | rgba[i + 2] for i in range(0, len(rgba), 4)]


def same_pixels(shown, expected):
    """Equal up to the rounding of Qt's premultiplied pixmaps: channels weighted by alpha."""
    def weighted(argb):
        alpha = argb >> 24
        return [alpha] + [(argb >> shift & 0xFF) * alpha // 255 for shift in (16, 8, 0)]
    return len(shown) == len(expected) and all(
        abs(a - b) <= 1 for s, e in zip(shown, expected) for a, b in zip(weighted(s), weighted(e)))


ICON_THEME_INDEX = """[Icon Theme]
Name=Hicolor
Directories=48x48/apps

[48x48/apps]
Size=48
Type=Fixed
"""


def case_window_icon(program, shots, work, attempt):
    """The window and the boxes show the package's icon (not the window manager's generic one):
    the icon theme's where it has one, as the package installs it, else the one built into the
    program, which is the package's SVG drawn at 48 px."""
    scratch = os.path.dirname(work)
    package_icon = os.path.join(scratch, "package-icon.png")
    subprocess.run(["rsvg-convert", "--width", "48", "--height", "48", "--output", package_icon,
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "icon.svg")],
                   check=True, timeout=20)
    # Only the icon folders set here are searched: an installed copy of the package cannot stand in.
    bare, themed = (os.path.join(scratch, name) for name in ("bare", "themed"))
    for folder in (bare, themed):
        os.makedirs(os.path.join(folder, "share"))
    apps = os.path.join(themed, "share", "icons", "hicolor", "48x48", "apps")
    os.makedirs(apps)
    with open(os.path.join(themed, "share", "icons", "hicolor", "index.theme"), "w") as out:
        out.write(ICON_THEME_INDEX)
    theme_icon = os.path.join(apps, APP_ID + ".png")
    subprocess.run(["convert", "-size", "48x48", "xc:#2a6f3b", theme_icon], check=True, timeout=20)
    launcher = os.path.join(os.path.dirname(program), "transparency-in-folder")
    rows = [
        # (what, the command, the home and data folders, the icon expected, which windows show it)
        ("the program, no icon in the theme", [program], bare, package_icon, ("window", "box")),
        ("the program, the icon in the theme", [program], themed, theme_icon, ("window", "box")),
        ("the launcher's refusal box, no icon in the theme", [launcher, "missing"], bare, package_icon, ("box",)),
    ]
    for what, command, home, icon, windows in rows:
        env = {**os.environ, "HOME": home, "XDG_DATA_HOME": os.path.join(home, "share"),
               "XDG_DATA_DIRS": os.path.join(home, "share")}
        # stderr no terminal, as from a file manager: the launcher's refusal shows in a box.
        process = subprocess.Popen(command, cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        LAUNCHED.append(process)
        shown = {"box": box_window(process.pid)}
        if "window" in windows:
            shown["window"] = progress_window(process.pid)
        expected = png_argb(icon)
        for name in windows:
            icons = window_icons(shown[name])
            check(same_pixels(icons.get((48, 48), []), expected),
                  f"{what}: the {name}'s 48 px icon is not {os.path.basename(icon)} (sizes {sorted(icons)})")
        press_ok(process.pid, shown["box"], process)
    return "passed"


CASES = {
    "refused_arguments": case_refused_arguments,
    "window": case_window,
    "empty_folder": case_empty_folder,
    "late_window_manager": case_late_window_manager,
    "signal_at_box": case_signal_at_box,
    "signals_at_boxes": case_signals_at_boxes,
    "signal_at_display_check": case_signal_at_display_check,
    "no_display": case_no_display,
    "file_size_limit": case_file_size_limit,
    "few_descriptors": case_few_descriptors,
    "failed_file": case_failed_file,
    "sighup_ignored": case_sighup_ignored,
    **{how: case_close(how, 4) for how in CLOSES},
    "close_ending_the_walk": case_close("close_wmctrl", 2),
    **{name: case_signal(name) for name in STOP_SIGNALS},
    "second_signal": case_second_signal,
    "undo": case_undo,
    "address_space": case_address_space,
    "threads_refused": case_threads_refused,
    "accessible_name": case_accessible_name,
    "dark_palette": case_dark_palette,
    "korean_button": case_korean_button,
    "korean_texts": case_korean_texts,
    "missing_platform": case_missing_platform,
    "window_icon": case_window_icon,
    "wayland": case_wayland,
    "wayland_with_xwayland": case_wayland_with_xwayland,
}


def main():
    case, program, shots = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    os.makedirs(shots, exist_ok=True)
    for attempt in range(3):
        scratch = tempfile.mkdtemp(prefix=f"gui-{case}-")
        work = os.path.join(scratch, "folder")  # the folder converted; screenshots stay beside it
        os.mkdir(work)
        try:
            outcome = CASES[case](program, shots, work, attempt)
        except Failure as failure:
            print(f"FAILED {case}: {failure}", file=sys.stderr)
            return 1
        except Skipped as reason:
            print(f"SKIPPED {case}: {reason}")
            return SKIP_CODE
        finally:
            end_launched()
            shutil.rmtree(scratch, ignore_errors=True)
        if outcome == "passed":
            print(f"passed {case}")
            return 0
        print(f"{case}: the run ended before it could be observed; again with a bigger folder")
    print(f"FAILED {case}: the run always ended before it could be observed", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
