#!/usr/bin/python3
"""The fault rigs' work with files and processes, for run-rigs.sh.

    rig_files.py write SAVED FOLDER NAME=WIDTHxHEIGHT/KEY...
        writes each bitmap into FOLDER, and a copy into SAVED, off the rig's file system
    rig_files.py expect SAVED FOLDER NAME=STATE...
        checks each file against its saved original; STATE is converted or untouched, either
        with :LENGTH for the first LENGTH bytes of it, which is all the file must hold
    rig_files.py extent FILE FIRST END
        prints where blocks [FIRST, END) of FILE (4096 bytes each) lie on its device, in bytes
    rig_files.py truncate-midway FOLDER NAME LENGTH HOW PROGRAM [USER]
        runs PROGRAM in FOLDER (as USER, by number, if given) and truncates NAME to LENGTH once
        the program has read past it, with HOW: coreutils (truncate, which opens O_NONBLOCK) or
        call (truncate(2) by name, which waits for a lease); prints what happened
    rig_files.py open-midway FOLDER NAME PROGRAM SAVED
        runs PROGRAM in FOLDER and, once the rewrite of NAME has begun, reads NAME the way a
        viewer does; prints what happened and what the viewer read
    rig_files.py write-at-update FOLDER NAME PROGRAM SAVED OFFSET
        runs PROGRAM in FOLDER and, when it opens NAME a second time (for the rewrite, after its
        look at the header), holds that open (a fanotify permission event), writes a byte of
        another value at OFFSET, and lets the open go on. Prints what happened and whether NAME
        holds its original with that byte
    rig_files.py write-while-stopped FOLDER NAME PROGRAM SAVED OFFSET
        runs PROGRAM in FOLDER, stops it (SIGSTOP) once it has written 8 MiB, has another process
        open NAME for writing, which waits until the kernel takes the lease back, and write a
        pattern of 0s and the key at OFFSET; then lets the program go on. Prints what happened and
        whether NAME holds its original with that pattern, byte for byte
    rig_files.py kill-midway FOLDER NAME MIB PROGRAM ARG...
        runs PROGRAM ARG... and kills it (SIGKILL) once it has written MIB MiB since it began to
        change FOLDER/NAME; prints what happened
    rig_files.py plant-rewrite RECORD NAME TARGET NEW_NAME
        rewrites each rewrite begun on NAME in the record file RECORD so that it names NEW_NAME,
        with TARGET's inode and birth, its frames' checksums made anew: the record another user
        would plant to have the tool write TARGET

Everything waits for a state the kernel shows (a modification time, the bytes a process has
read, a lease being broken), never for a set time. The reports are lines for run-rigs.sh to
compare: "stderr: LINE" for each line the program wrote there, then "exit: CODE".
"""
import ctypes
import os
import re
import select
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from bitmaps import bitmap  # noqa: E402

OLD_TIME_NS = 1_000_000_000 * 10**9  # 2001: a modification time no rewrite leaves behind
POLL = 0.0005  # between looks at a state, so as not to take the processor from the program


class Failure(Exception):
    pass


def read(path):
    with open(path, "rb") as source:
        return source.read()


def write(saved, folder, entries):
    for entry in entries:
        name, size = entry.split("=")
        dimensions, key = size.split("/")
        width, height = (int(n) for n in dimensions.split("x"))
        data = bitmap(width, height, int(key))
        for place in (saved, folder):
            with open(os.path.join(place, name), "wb") as out:
                out.write(data)


def converted(original):
    """What the conversion makes of an 8-bit bitmap, worked out from its header alone: palette
    entries 0 and key trade places, and so do the byte values 0 and key from the pixels on, to the
    end of the file after a 40-byte info header, to the end of the rows after a longer one."""
    offset, info_size, width, height = struct.unpack_from("<I I i i", original, 10)
    stride = (width + 3) // 4 * 4
    rows_end = offset + stride * abs(height)
    key = original[offset + stride * (height - 1)] if height > 0 else original[offset]
    table = 14 + info_size
    data = bytearray(original)
    data[table:table + 4], data[table + 4 * key:table + 4 * key + 4] = \
        original[table + 4 * key:table + 4 * key + 4], original[table:table + 4]
    end = len(original) if info_size == 40 else rows_end
    swap = bytes.maketrans(bytes((0, key)), bytes((key, 0)))
    data[offset:end] = original[offset:end].translate(swap)
    return bytes(data)


def state(data, original):
    """'converted', 'untouched', either ':LENGTH' when it is a cut of one, or 'damaged'."""
    whole = {"converted": converted(original), "untouched": original}
    for label, expected in whole.items():
        if data == expected:
            return label
    for label, expected in whole.items():
        if len(data) < len(expected) and data == expected[:len(data)]:
            return f"{label}:{len(data)}"
    return "damaged"


def expect(saved, folder, entries):
    """Prints what each file holds, a run of alike files on one line, and fails on a wrong one."""
    wrong = []
    alike = []  # names in a row of the same length and state
    for entry in list(entries) + ["="]:
        name, wanted = entry.split("=")
        found = None
        if name:
            data = read(os.path.join(folder, name))
            found = (len(data), state(data, read(os.path.join(saved, name))))
            if found[1] != wanted:
                wrong.append(f"{name} is {found[1]}, not {wanted}")
        if alike and (found != alike[-1][1]):
            names = alike[0][0] if len(alike) == 1 else f"{alike[0][0]} to {alike[-1][0]} ({len(alike)} files)"
            print(f"  {names}: {alike[0][1][0]} bytes, {alike[0][1][1]}")
            alike = []
        alike.append((name, found))
    if wrong:
        raise Failure("; ".join(wrong))


def extent(path, first, end):
    """The device bytes of blocks [first, end) of the file, which must lie in one extent."""
    listing = subprocess.run(["filefrag", "-v", "-b4096", path], capture_output=True, text=True,
                             check=True).stdout
    for line in listing.splitlines():
        found = re.match(r"\s*\d+:\s+(\d+)\.\.\s*(\d+):\s+(\d+)\.\.\s*(\d+):", line)
        if found:
            logical, last, physical = (int(found.group(i)) for i in (1, 2, 3))
            if logical <= first and end - 1 <= last:
                start = physical + first - logical
                print(start * 4096, (start + end - first) * 4096)
                return
    raise Failure(f"blocks {first} to {end} of {path} are not in one extent:\n{listing}")


def start(program, folder, user=None):
    """Runs the program in the folder, as another user where one is given, with a place of that
    user's own to keep the record of its rewrites (another user's home is not theirs to write)."""
    environment = dict(os.environ)
    command = [program]
    if user is not None:
        state = os.path.join(os.path.dirname(os.path.abspath(folder)), f"state-{user}")
        os.makedirs(state, exist_ok=True)
        os.chown(state, int(user), int(user))
        environment["XDG_STATE_HOME"] = state
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", program]
    return subprocess.Popen(command, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, env=environment)


def report(process):
    """The program's stderr and exit code, once it has ended."""
    _, errors = process.communicate(timeout=60)
    for line in errors.splitlines():
        print(f"stderr: {line}")
    print(f"exit: {process.returncode}")


def bytes_read(pid):
    try:
        with open(f"/proc/{pid}/io") as counts:
            return next(int(line.split()[1]) for line in counts if line.startswith("rchar:"))
    except (OSError, StopIteration):
        return -1


def wait_for(what, probe, process):
    """Until probe() holds; False if the program ended first."""
    deadline = time.monotonic() + 30
    while not probe():
        if process.poll() is not None:
            return False
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(POLL)
    return True


def lease_is_breaking(pid, inode):
    """Read from the program's own descriptors: /proc/locks is listed in pieces, and skips lines
    when other processes drop locks in between."""
    try:
        descriptors = os.listdir(f"/proc/{pid}/fdinfo")
    except OSError:
        return False
    for descriptor in descriptors:
        try:
            with open(f"/proc/{pid}/fdinfo/{descriptor}") as info:
                if any(line.startswith("lock:") and "LEASE" in line and "BREAKING" in line and f":{inode} " in line
                       for line in info):
                    return True
        except OSError:  # closed meanwhile
            pass
    return False


# The truncating program, started ahead and waiting for a line on its input, so that its own
# start-up does not make it late.
CUTTERS = {
    "coreutils": lambda path, length: ["sh", "-c", 'read go && exec truncate -s "$0" "$1"', length, path],
    "call": lambda path, length: [sys.executable, "-c",
                                  "import os, sys; sys.stdin.readline(); os.truncate(sys.argv[1], int(sys.argv[2]))",
                                  path, length],
}


def truncate_midway(folder, name, length, how, program, user=None):
    path = os.path.join(folder, name)
    inode = os.stat(path).st_ino
    cut = subprocess.Popen(CUTTERS[how](name, length), cwd=folder, stdin=subprocess.PIPE,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    process = start(program, folder, user)
    try:
        # Past the cut, so that the program's next writes would lie beyond the new end.
        if not wait_for("the rewrite to pass the cut", lambda: bytes_read(process.pid) > int(length) + (1 << 20),
                        process):
            report(process)
            print("truncate: not tried, the program ended first")
            return
        cut.stdin.write("go\n")
        cut.stdin.close()
        # Under a lease, the truncation breaks it: refused at once (O_NONBLOCK), or waiting for it.
        met_lease = False
        while cut.poll() is None:
            met_lease = met_lease or lease_is_breaking(process.pid, inode)
            time.sleep(POLL)
        met_lease = met_lease or lease_is_breaking(process.pid, inode)
        cut_errors = cut.stderr.read()
        report(process)
        print(f"truncate: {'broke the lease, ' if met_lease else ''}exit {cut.returncode}"
              + "".join(f"; {line}" for line in cut_errors.splitlines()))
    finally:
        for started in (process, cut):
            if started.poll() is None:
                started.kill()
                started.wait()


def open_midway(folder, name, program, saved):
    path = os.path.join(folder, name)
    os.utime(path, ns=(OLD_TIME_NS, OLD_TIME_NS))
    process = start(program, folder)
    try:
        began = wait_for("the rewrite to begin", lambda: os.stat(path).st_mtime_ns != OLD_TIME_NS, process)
        if began:
            with open(path, "rb") as viewer:  # a blocking open, as every viewer makes
                seen = viewer.read()
        report(process)
        print(f"viewer: read the file {state(seen, read(os.path.join(saved, name)))}" if began else
              "viewer: not tried, the program ended first")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def bytes_written(pid):
    try:
        with open(f"/proc/{pid}/io") as counts:
            return next(int(line.split()[1]) for line in counts if line.startswith("wchar:"))
    except (OSError, StopIteration):
        return -1


def is_stopped(pid):
    with open(f"/proc/{pid}/stat") as status:
        return status.read().rsplit(")", 1)[1].split()[0] == "T"


# Bytes 0 and the key, which a rewrite would exchange, and one it would not.
PATTERN = bytes((0, 9, 0xA5, 0)) * 1024
WRITER = "import os, sys; fd = os.open(sys.argv[1], os.O_WRONLY); os.pwrite(fd, bytes.fromhex(sys.argv[2]), " \
         "int(sys.argv[3])); os.close(fd)"


def write_while_stopped(folder, name, program, saved, offset):
    path = os.path.join(folder, name)
    process = start(program, folder)
    try:
        if not wait_for("8 MiB written", lambda: bytes_written(process.pid) >= 8 << 20, process):
            report(process)
            print("writer: not tried, the program ended first")
            return
        process.send_signal(signal.SIGSTOP)
        wait_for("the program to stop", lambda: is_stopped(process.pid), process)
        began = time.monotonic()
        # A blocking open, which breaks the lease and goes on once the kernel has taken it back.
        writer = subprocess.run([sys.executable, "-c", WRITER, path, PATTERN.hex(), offset],
                                capture_output=True, text=True, timeout=60)
        waited = time.monotonic() - began
        process.send_signal(signal.SIGCONT)
        report(process)
        print(f"writer: exit {writer.returncode}{', waited for the lease' if waited >= 0.9 else ''}"
              + "".join(f"; {line}" for line in writer.stderr.splitlines()))
        original = read(os.path.join(saved, name))
        at = int(offset)
        theirs = original[:at] + PATTERN + original[at + len(PATTERN):]
        data = read(path)
        print("file: its original with the other program's bytes" if data == theirs else
              "file: converted whole, the other program's bytes exchanged with the rest" if data == converted(theirs) else
              f"file: the other program's bytes are {'as it wrote them' if data[at:at + len(PATTERN)] == PATTERN else 'changed'}, "
              f"and {sum(a != b for a, b in zip(data, theirs))} other bytes differ from the original")
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGCONT)
            process.kill()
            process.wait()


FAN_CLOEXEC, FAN_CLASS_CONTENT, FAN_MARK_ADD, FAN_OPEN_PERM, FAN_ALLOW = 0x1, 0x4, 0x1, 0x10000, 0x1
EVENT = struct.Struct("IBBHQii")


def fanotify_open_perm(path):
    """A fanotify group that holds every open of path until it answers; its events' descriptors
    are open for writing, and writing through them raises no event of its own."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
    group = libc.fanotify_init(FAN_CLOEXEC | FAN_CLASS_CONTENT, os.O_RDWR | os.O_LARGEFILE)
    if group < 0 or libc.fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM, -100, path.encode()) != 0:
        raise Failure(f"fanotify: {os.strerror(ctypes.get_errno())}")
    return group


def write_at_update(folder, name, program, saved, offset):
    path = os.path.join(folder, name)
    group = fanotify_open_perm(path)
    process = start(program, folder)
    opens, wrote = 0, False
    try:
        # Every open is answered while the program runs; the group is closed before the file is
        # read here, or the read would wait for an answer itself.
        while process.poll() is None:
            ready, _, _ = select.select([group], [], [], 0.05)
            events = os.read(group, 4096) if ready else b""
            for at in range(0, len(events), EVENT.size):
                _, _, _, _, _, fd, pid = EVENT.unpack_from(events, at)
                if pid == process.pid:
                    opens += 1
                    if opens == 2:
                        byte = os.pread(fd, 1, int(offset))[0]
                        os.pwrite(fd, bytes((byte ^ 0x80,)), int(offset))
                        wrote = True
                # Closed before the answer: the program takes a lease as its open returns, and a
                # descriptor of ours still open would deny it. The answer names the event by number.
                os.close(fd)
                os.write(group, struct.pack("iI", fd, FAN_ALLOW))
    finally:
        os.close(group)
        if process.poll() is None:
            process.kill()
            process.wait()
    report(process)
    original = bytearray(read(os.path.join(saved, name)))
    original[int(offset)] ^= 0x80
    data = read(path)
    print(f"writer: {'wrote a byte as the program opened the file for the rewrite' if wrote else 'not tried'}")
    print("file: its original with the other program's byte" if data == bytes(original) else
          "file: converted, the other program's byte with the rest" if data == converted(bytes(original)) else
          f"file: {sum(a != b for a, b in zip(data, original))} bytes differ from its original with that byte")


def kill_midway(folder, name, mebibytes, *command):
    path = os.path.join(folder, name)
    os.utime(path, ns=(OLD_TIME_NS, OLD_TIME_NS))
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    notes = {}

    def far_enough():
        if "from" not in notes:
            if os.stat(path).st_mtime_ns == OLD_TIME_NS:
                return False
            notes["from"] = bytes_written(process.pid)
        return bytes_written(process.pid) - notes["from"] >= int(mebibytes) << 20

    try:
        if wait_for(f"{mebibytes} MiB written into {name}", far_enough, process):
            process.kill()
        _, errors = process.communicate(timeout=60)
        for line in errors.splitlines():
            print(f"stderr: {line}")
        print(f"kill: {mebibytes} MiB into {name}" if process.returncode == -signal.SIGKILL else
              f"kill: not tried, the program ended first (exit {process.returncode})")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc = CRC32C_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def crc32c_table():
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
        table.append(crc)
    return table


CRC32C_TABLE = crc32c_table()
FRAME = struct.Struct("<III")  # magic, payload length, payload's Crc32c
FRAME_MAGIC, BEGIN_ENTRY = 0x43455254, 2


def birth_of(path):
    """statx's birth time in nanoseconds, as the tool keeps it; 0 where the file system has none."""
    libc = ctypes.CDLL(None, use_errno=True)
    status = ctypes.create_string_buffer(256)
    if libc.statx(-100, path.encode(), 0, 0x800, status) != 0:  # AT_FDCWD, STATX_BTIME
        raise Failure(f"statx {path}: {os.strerror(ctypes.get_errno())}")
    mask, = struct.unpack_from("<I", status, 0)
    seconds, nanoseconds = struct.unpack_from("<qI", status, 80)
    return seconds * 10**9 + nanoseconds if mask & 0x800 else 0


def plant_rewrite(record, name, target, new_name):
    data = read(record)
    out, at, planted = bytearray(), 0, 0
    while at + FRAME.size <= len(data):
        magic, size, crc = FRAME.unpack_from(data, at)
        payload = data[at + FRAME.size:at + FRAME.size + size]
        if magic != FRAME_MAGIC or len(payload) != size or crc32c(payload) != crc:
            raise Failure(f"{record}: no whole frame at byte {at}")
        at += FRAME.size + size
        if payload[0] == BEGIN_ENTRY:
            # type, id, name as length and bytes, inode, ... and the birth last
            length, = struct.unpack_from("<I", payload, 9)
            if payload[13:13 + length].decode() == name:
                rest = payload[13 + length + 8:-8]
                payload = (payload[:9] + struct.pack("<I", len(new_name.encode())) + new_name.encode()
                           + struct.pack("<Q", os.stat(target).st_ino) + rest + struct.pack("<Q", birth_of(target)))
                planted += 1
        out += FRAME.pack(FRAME_MAGIC, len(payload), crc32c(payload)) + payload
    if planted == 0:
        raise Failure(f"{record} holds no rewrite of {name}")
    with open(record, "r+b") as file:
        file.truncate(0)
        file.write(out + data[at:])


COMMANDS = {
    "write": lambda saved, folder, *entries: write(saved, folder, entries),
    "expect": lambda saved, folder, *entries: expect(saved, folder, entries),
    "extent": lambda path, first, end: extent(path, int(first), int(end)),
    "truncate-midway": truncate_midway,
    "open-midway": open_midway,
    "write-while-stopped": write_while_stopped,
    "write-at-update": write_at_update,
    "kill-midway": kill_midway,
    "plant-rewrite": plant_rewrite,
}


def run_command(commands):
    """The one main of the rig scripts: runs the command named by the first argument with the rest,
    and turns a Failure into its line and exit status 1."""
    try:
        commands[sys.argv[1]](*sys.argv[2:])
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(run_command(COMMANDS))
