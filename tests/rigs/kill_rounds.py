#!/usr/bin/python3
"""SIGKILL at chosen moments of a walk, on the ordinary disk; no root needed.

    kill_rounds.py WALK_FOLDER [PROGRAM]

Each case is a fresh folder of sprites (64x64 and 200x200) and one 64 MiB bitmap, with its own
record folder (XDG_STATE_HOME). The walk is killed with SIGKILL in rounds, each at a moment read
off what the kernel shows of its progress, then run once more to its end. After each kill, every
file closed after its rewrite (which the walk does only once the file is on disk) must hold its
conversion; after the last run, every file must hold its conversion, byte for byte, and the run
must have said nothing and exited 0.

Given PROGRAM (the whole program, with its window) and where Xvfb is installed, one more case
kills the program instead, in a private X display of its own.

The moments are read without opening the files, since another open would break the walk's lease
or keep it from the file: a file's modification time (set far in the past beforehand), the bytes
the walk has written (/proc/PID/io), the record's appearance.
"""
import ctypes
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
from bitmaps import bitmap  # noqa: E402
from rig_files import OLD_TIME_NS, POLL, converted, read  # noqa: E402

SPRITES = [(f"small-{i:02d}.bmp", 64, 64, i) for i in range(1, 16)] + \
          [(f"large-{i:02d}.bmp", 200, 200, 100 + i) for i in range(1, 16)]
BIG = ("big.bmp", 8192, 8192, 9)
# More sprites than a group holds: groups are written and synced beside the next ones.
CROWD = [(f"crowd-{i:04d}.bmp", 16, 16, 1 + i % 200) for i in range(1300)]
MIB = 1 << 20


def written(pid):
    try:
        with open(f"/proc/{pid}/io") as counts:
            return next(int(line.split()[1]) for line in counts if line.startswith("wchar:"))
    except (OSError, StopIteration):
        return -1


def touched(folder, names):
    """The names whose modification time the walk has changed."""
    found = []
    for name in names:
        try:
            if os.stat(os.path.join(folder, name)).st_mtime_ns != OLD_TIME_NS:
                found.append(name)
        except FileNotFoundError:
            pass
    return found


# Each moment is a probe of (folder, state folder, pid, what it noted so far) that says when to kill.
def big_file_changed(folder, state, pid, notes):
    return bool(touched(folder, [BIG[0]]))


def big_file_written(mebibytes):
    def probe(folder, state, pid, notes):
        if "from" not in notes:
            if not touched(folder, [BIG[0]]):
                return False
            notes["from"] = written(pid)
        return written(pid) - notes["from"] >= mebibytes * MIB
    return probe


def sprites_changed(count):
    def probe(folder, state, pid, notes):
        if "sprites" not in notes:
            notes["sprites"] = [name for name in os.listdir(folder) if name != BIG[0]]
        return len(touched(folder, notes["sprites"])) >= count
    return probe


def sprites_closed(count):
    """Closes, not changes: a run that finishes the files a kill left converted in the page cache
    writes nothing to them, and the round after a late kill may change fewer files than any count."""
    def probe(folder, state, pid, notes):
        return len(notes["closes"].names) >= count
    return probe


def record_made(folder, state, pid, notes):
    records = os.path.join(state, "transparency")
    return os.path.isdir(records) and any(n.endswith(".record") for n in os.listdir(records))


def at_once(folder, state, pid, notes):
    return True


MOMENTS = {
    "as the big file's first bytes change": big_file_changed,
    "2 MiB into the big file": big_file_written(2),
    "9 MiB into the big file": big_file_written(9),
    "40 MiB into the big file": big_file_written(40),
    "once 3 sprites changed": sprites_changed(3),
    "once 25 sprites changed": sprites_changed(25),
    "once 600 sprites changed": sprites_changed(600),
    "once 100 sprites closed": sprites_closed(100),
    "as its record appears": record_made,
    "as soon as it starts": at_once,
}

# Each case: the moments of its rounds, in order, and the files of its folder where they are not
# the sprites and the big file; a round whose moment never comes (the walk ended first) is a round
# that ran to its end. The cases that kill the program are run only when it is given.
PROGRAM_CASES = [
    ("the program killed as the big file's first bytes change, then as it settles the big file",
     ["as the big file's first bytes change", "2 MiB into the big file"]),
    ("the program killed among a crowd of sprites, twice", ["once 600 sprites changed", "once 100 sprites closed"],
     CROWD),
]
CASES = [
    ("the big file cut at its first write, then again as the next run settles it",
     ["as the big file's first bytes change", "as the big file's first bytes change"]),
    ("the big file cut early", ["2 MiB into the big file"]),
    ("the big file cut further in", ["9 MiB into the big file"]),
    ("the big file cut late, then the next run cut as it starts",
     ["40 MiB into the big file", "as soon as it starts"]),
    ("sprites cut in their group, twice", ["once 3 sprites changed", "once 25 sprites changed"]),
    ("cut as the record is made", ["as its record appears"]),
    ("a crowd of sprites cut while groups are written beside, twice",
     ["once 600 sprites changed", "once 100 sprites closed"], CROWD),
]


class Closes:
    """The files closed after writing (inotify IN_CLOSE_WRITE): the walk closes a rewritten file
    only once it is on disk."""
    IN_CLOSE_WRITE = 0x8

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, folder.encode(), self.IN_CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.names = set()

    def read(self):
        try:
            events = os.read(self.fd, 65536)
        except BlockingIOError:
            return
        at = 0
        while at < len(events):
            length = struct.unpack_from("iIII", events, at)[3]
            self.names.add(events[at + 16:at + 16 + length].rstrip(b"\0").decode())
            at += 16 + length

    def close(self):
        os.close(self.fd)


def start(walk, folder, state):
    return subprocess.Popen([walk], cwd=folder, env=dict(os.environ, XDG_STATE_HOME=state),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def private_display():
    """Xvfb on a display number of its own choosing, and that number; None without Xvfb."""
    if shutil.which("Xvfb") is None:
        return None, None
    number_read, number_written = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(number_written), "-screen", "0", "1024x768x24",
                               "-noreset", "-nolisten", "tcp"], pass_fds=(number_written,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(number_written)
    with os.fdopen(number_read) as number:
        display = number.readline().strip()
    if not display:
        server.kill()
        server.wait()
        return None, None
    return server, f":{display}"


def killed_round(killed, folder, state, moment):
    """Runs the walk until the moment, kills it; the files it had closed, and whether it was caught."""
    for name in os.listdir(folder):
        os.utime(os.path.join(folder, name), ns=(OLD_TIME_NS, OLD_TIME_NS))
    closes = Closes(folder)
    process = start(killed, folder, state)
    notes = {"closes": closes}
    probe = MOMENTS[moment]
    try:
        # The program waits at its completion box: a moment that never comes ends the round too.
        deadline = time.monotonic() + 30
        while process.poll() is None and not probe(folder, state, process.pid, notes):
            if time.monotonic() > deadline:
                process.kill()
                process.wait()
                return closes.names, False, f"the moment {moment!r} never came"
            closes.read()
            time.sleep(POLL / 5)
        # The kill closes the walk's descriptors too: only the closes before it count.
        closes.read()
        caught = process.poll() is None
        process.send_signal(signal.SIGKILL)
        process.wait()
        return closes.names, caught and process.returncode == -signal.SIGKILL, process.stderr.read()
    finally:
        closes.close()
        if process.poll() is None:
            process.kill()
            process.wait()


def torn(folder, saved):
    return [name for name, original in saved.items()
            if read(os.path.join(folder, name)) not in (original, converted(original))]


def run_case(walk, killed, work, title, moments, files):
    folder, state = os.path.join(work, "folder"), os.path.join(work, "state")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(folder)
    saved = {}
    for name, width, height, key in files:
        saved[name] = bitmap(width, height, key)
        with open(os.path.join(folder, name), "wb") as out:
            out.write(saved[name])
    print(f"== kill: {title}")
    problems = []
    for moment in moments:
        closed, caught, errors = killed_round(killed, folder, state, moment)
        now_torn = torn(folder, saved)
        lost = sorted(name for name in closed
                      if read(os.path.join(folder, name)) != converted(saved[name]))
        print(f"  killed {moment}" if caught else f"  {moment}: the walk ended first",
              f"({len(closed)} files closed after their rewrite before); torn then: {', '.join(now_torn) or 'none'}")
        problems += [f"{name} was closed after its rewrite before the kill {moment}, and is not converted"
                     for name in lost]
        if not caught and errors:
            problems.append(f"the round that ended by itself said {errors.strip()!r}")
    last = start(walk, folder, state)
    _, errors = last.communicate(timeout=120)
    print(f"  one more run: exit {last.returncode}{', ' + repr(errors.strip()) if errors else ''}")
    if last.returncode != 0 or errors:
        problems.append(f"the run after the kills: exit {last.returncode}, {errors.strip()!r}")
    for name, original in saved.items():
        data, wanted = read(os.path.join(folder, name)), converted(original)
        if data != wanted:
            state_now = "its original" if data == original else "torn"
            changed = sum(1 for at in range(0, len(data), 512) if data[at:at + 512] != wanted[at:at + 512])
            problems.append(f"{name} is {state_now} after the run, not converted ({changed} sectors differ)")
    return problems


def main():
    walk = os.path.abspath(sys.argv[1])
    program = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else None
    problems = []
    cases = [(walk, *case) for case in CASES]
    server, display = private_display() if program else (None, None)
    if display:
        os.environ["DISPLAY"] = display
        cases += [(program, *case) for case in PROGRAM_CASES]
    elif program:
        print("== kill: no Xvfb; the program's cases are left out")
    try:
        with tempfile.TemporaryDirectory(prefix="rig-kill-") as work:
            for number, (killed, title, moments, *files) in enumerate(cases):
                files = files[0] if files else SPRITES + [BIG]
                problems += [f"{title}: {p}"
                             for p in run_case(walk, killed, os.path.join(work, str(number)), title, moments, files)]
    finally:
        if server:
            server.kill()
            server.wait()
    for problem in problems:
        print(f"FAILED: {problem}", file=sys.stderr)
    print("passed kill" if not problems else f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
