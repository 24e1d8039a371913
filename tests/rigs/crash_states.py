#!/usr/bin/python3
"""Power cuts, rebuilt offline from a disk's write log, for run-rigs.sh.

    crash_states.py run WALK FOLDER STATE REPORTED
        runs WALK in FOLDER with its record in STATE, and writes to REPORTED when each file was
        reported converted: the time (CLOCK_MONOTONIC, as the log has it) of its close after the
        rewrite, which the walk does only once the file's data is on disk
    crash_states.py replay BASE LOG REPORTED SAVED MOUNT SPRITES STATE WALK STATES
        rebuilds STATES disks as a power cut leaves them: BASE, the image as it was before the run,
        with every write the LOG has before one of its flushes, and a random half of the 512-byte
        pieces of the writes after it up to the next flush. Each is checked with e2fsck -y and
        mounted at MOUNT; its SPRITES folder is looked at, walked once more with the record in
        STATE (both relative to MOUNT), and looked at again. Prints what it found, and fails when
        a file is neither its original nor its conversion after that run, or a file reported
        converted before the cut is not converted.

    crash_states.py build BASE LOG STATES NUMBER IMAGE
        rebuilds state NUMBER of the STATES a replay checks into IMAGE (unrepaired), to look at by hand

The log is failing_disk's (see its .write-log). Each state has its own fixed random seed, so a
failure can be rebuilt by its number; run-rigs.sh keeps the base image and the log in the folder
RIG_KEEP names, when it is set.
"""
import ctypes
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import time

from rig_files import Failure, converted, read, run_command

SECTOR = 512
ENTRY = struct.Struct("<cQQI")


# ---------------------------------------------------------------------------------------------
# The run, and when each file was reported converted.

IN_CLOSE_WRITE = 0x8
libc = ctypes.CDLL(None, use_errno=True)


def watch_closes(folder):
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_CLOSE_WRITE) < 0:
        raise Failure(f"inotify: {os.strerror(ctypes.get_errno())}")
    return fd


def closes_read(fd, seen):
    """Adds each close noticed to seen, at the time it is read: no earlier than the close itself."""
    try:
        events = os.read(fd, 65536)
    except BlockingIOError:
        return
    now = time.monotonic_ns()
    at = 0
    while at < len(events):
        _, _, _, length = struct.unpack_from("iIII", events, at)
        name = events[at + 16:at + 16 + length].rstrip(b"\0").decode()
        seen.setdefault(name, now)
        at += 16 + length


def run(walk, folder, state, reported):
    fd = watch_closes(folder)
    seen = {}
    process = subprocess.Popen([walk], cwd=folder, env=dict(os.environ, XDG_STATE_HOME=state),
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    while process.poll() is None:
        closes_read(fd, seen)
        time.sleep(0.0005)
    closes_read(fd, seen)
    errors = process.stderr.read()
    if process.returncode != 0 or errors:
        raise Failure(f"the logged run went wrong: exit {process.returncode}, {errors!r}")
    with open(reported, "w") as out:
        json.dump(seen, out)
    print(f"  the logged run reported {len(seen)} files converted")


# ---------------------------------------------------------------------------------------------
# The log, and the disks a cut can leave.

def entries(log):
    """(kind, time, offset, length, where the data lies in the log) for each entry."""
    found = []
    at = 0
    while at + ENTRY.size <= len(log):
        kind, when, offset, length = ENTRY.unpack_from(log, at)
        at += ENTRY.size
        if at + length > len(log):
            break
        found.append((kind, when, offset, length, at))
        at += length
    return found


def pieces(write):
    """The write in 512-byte pieces, each of which a disk keeps or loses whole."""
    _, _, offset, length, data = write
    return [(offset + start, data + start, min(SECTOR, length - start)) for start in range(0, length, SECTOR)]


def apply(image, log, chosen):
    for offset, data, length in chosen:
        os.pwrite(image, log[data:data + length], offset)


def command(*words):
    return subprocess.run(list(words), capture_output=True, text=True)


def look(folder, saved, names, reported, cut):
    """Names torn, and names reported converted before the cut that are not converted."""
    torn, lost = [], []
    for name in names:
        path = os.path.join(folder, name)
        original = read(os.path.join(saved, name))
        data = read(path) if os.path.exists(path) else b""
        if data not in (original, converted(original)):
            torn.append(name)
        if reported.get(name, cut) < cut and data != converted(original):
            lost.append(name)
    return torn, lost


class Mounted:
    """The image attached to a loop device and mounted; both let go of whatever happens."""

    def __init__(self, image, folder):
        self.image, self.folder, self.device, self.mounted = image, folder, None, False

    def __enter__(self):
        attach = command("losetup", "--find", "--show", self.image)
        if attach.returncode != 0:
            raise Failure(f"no loop device: {attach.stderr}")
        self.device = attach.stdout.strip()
        mounted = command("mount", self.device, self.folder)
        if mounted.returncode != 0:
            raise Failure(f"the crashed disk would not mount: {mounted.stderr}")
        self.mounted = True
        return self

    def __exit__(self, *_):
        if self.mounted and command("umount", self.folder).returncode != 0:
            command("umount", "-l", self.folder)
        if self.device:
            command("losetup", "-d", self.device)


def check_state(number, image, mount, sprites, state, walk, saved, names, reported, cut):
    """One crash state, fscked, looked at, walked, looked at again: (torn before, problems)."""
    fsck = command("e2fsck", "-fy", image)
    if fsck.returncode & ~3:
        # A superblock torn between its sectors fails its checksum; a person then names the backup
        # that the rig made the file system with (run-rigs.sh).
        fsck = command("e2fsck", "-fy", "-b", "8192", "-B", "4096", image)
    if fsck.returncode & ~3:
        return [], [f"e2fsck could not repair it (exit {fsck.returncode}): {fsck.stdout[-500:]}"]
    problems = []
    with Mounted(image, mount):
        folder = os.path.join(mount, sprites)
        torn_before, lost = look(folder, saved, names, reported, cut)
        problems += [f"{name} was reported converted before the cut, and is not" for name in lost]
        walked = subprocess.run([walk], cwd=folder, env=dict(os.environ, XDG_STATE_HOME=os.path.join(mount, state)),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=120)
        if walked.returncode != 0 or walked.stderr:
            problems.append(f"the run after the cut: exit {walked.returncode}, {walked.stderr.strip()!r}")
        torn_after, lost = look(folder, saved, names, reported, cut)
        problems += [f"{name} is torn after the run that settles the folder" for name in torn_after]
        problems += [f"{name} was reported converted before the cut, and is not after the run" for name in lost]
        not_converted = [name for name in names if read(os.path.join(folder, name)) != converted(
            read(os.path.join(saved, name)))]
        if walked.returncode == 0 and not_converted:
            problems.append(f"the run said all was well, and left {', '.join(not_converted)} unconverted")
    return torn_before, [f"state {number}: {problem}" for problem in problems]


def cuts(found, states):
    """The flush each state is cut at, in log order: an even spread over the flushes, the last
    among them, a flush taken by more than one state when there are more states than flushes."""
    flushes = [i for i, entry in enumerate(found) if entry[0] == b"F"]
    if not flushes:
        raise Failure("the log holds no flush: the rig never reached the disk")
    return flushes, [flushes[(number * len(flushes)) // states] for number in range(states - 1)] + [flushes[-1]]


def later_pieces(found, flush):
    """The pieces of the writes after the flush and before the next one: those a cut may have lost."""
    end = next((i for i in range(flush + 1, len(found)) if found[i][0] == b"F"), len(found))
    return [p for entry in found[flush + 1:end] if entry[0] == b"W" for p in pieces(entry)]


def cut_image(prefix_path, image_path, log, later, number):
    """The image as of the flush (prefix) with the later pieces that state number's seed keeps."""
    rng = random.Random(number)
    shutil.copyfile(prefix_path, image_path)
    crash = os.open(image_path, os.O_RDWR)
    try:
        apply(crash, log, [p for p in later if rng.random() < 0.5])
    finally:
        os.close(crash)


def crash_states(base, log, found, states, work):
    """Yields (number, flush, later pieces, image) for each state, the image rebuilt in work."""
    _, chosen = cuts(found, states)
    prefix_path, image_path = os.path.join(work, "prefix.img"), os.path.join(work, "crash.img")
    shutil.copyfile(base, prefix_path)
    prefix = os.open(prefix_path, os.O_RDWR)
    applied = 0
    try:
        for number, flush in enumerate(chosen):
            apply(prefix, log, [p for entry in found[applied:flush] if entry[0] == b"W" for p in pieces(entry)])
            applied = flush
            later = later_pieces(found, flush)
            cut_image(prefix_path, image_path, log, later, number)
            yield number, flush, later, image_path
    finally:
        os.close(prefix)


def replay(base, log_path, reported_path, saved, mount, sprites, state, walk, states):
    with open(log_path, "rb") as source:
        log = source.read()
    with open(reported_path) as source:
        reported = json.load(source)
    names = sorted(os.listdir(saved))
    found = entries(log)
    flushes, _ = cuts(found, int(states))
    writes = sum(1 for entry in found if entry[0] == b"W")
    print(f"  the log: {writes} writes, {len(flushes)} flushes, {len(log) >> 20} MiB; {states} crash states")
    torn_states, most_torn, problems = 0, 0, []
    work = os.path.dirname(os.path.abspath(log_path))
    for number, flush, later, image in crash_states(base, log, found, int(states), work):
        torn, found_problems = check_state(number, image, mount, sprites, state, walk, saved, names, reported,
                                           found[flush][1])
        torn_states += bool(torn)
        most_torn = max(most_torn, len(torn))
        problems += found_problems
        print(f"  state {number}: as of flush {flushes.index(flush) + 1} of {len(flushes)} with "
              f"{len(later)} later pieces in play; torn before the run: {', '.join(torn) or 'none'}"
              f"{'; ' + str(len(found_problems)) + ' problems after it' if found_problems else ''}")
    print(f"  {states} crash states; {torn_states} had torn files before the run that settles the folder "
          f"(up to {most_torn} in one); after it, {f'{len(problems)} problems' if problems else 'none'}")
    if problems:
        raise Failure("; ".join(problems))


def build(base, log_path, states, number, image):
    """State number of states, rebuilt into image, for a look by hand at one that came out wrong."""
    with open(log_path, "rb") as source:
        log = source.read()
    found = entries(log)
    for at, _, _, built in crash_states(base, log, found, int(states), os.path.dirname(os.path.abspath(image))):
        if at == int(number):
            shutil.move(built, image)
            return


COMMANDS = {"run": run, "replay": replay, "build": build}


if __name__ == "__main__":
    sys.exit(run_command(COMMANDS))
