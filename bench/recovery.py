#!/usr/bin/python3
"""Times a whole conversion of one big bitmap against the recovery of one killed part way.

    recovery.py PROGRAM MIB [FRACTION...] [--scratch FOLDER]

PROGRAM converts the folder it is started in and takes no arguments (build/bench/walk_folder, the
core without a window, is the one meant). A bitmap of MIB mebibytes of noise is made in FOLDER
(default /var/tmp/transparency-recovery), converted whole once for the reference, then for each
FRACTION (default 0.1 0.5 0.9) converted again in a fresh copy, killed with SIGKILL once it has
written that share of the file's bytes, and finished by a second run. Each line gives the wall
time and the peak resident memory of that run (from /usr/bin/time -v), and whether the file came
out byte for byte as the reference. Exit 1 if any did not.
"""
import argparse
import filecmp
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time

WIDTH = 4096


def make_bitmap(path, mib):
    height = mib * 1024 * 1024 // WIDTH
    pixels = WIDTH * height
    # Past 4 GiB the header's two sizes cannot say it: the file's is left to wrap, the pixels' is
    # 0, as an uncompressed bitmap may have it.
    length = 54 + 1024 + pixels
    with open(path + ".part", "wb") as out:
        out.write(b"BM" + struct.pack("<IHHI", length & 0xFFFFFFFF, 0, 0, 54 + 1024))
        out.write(struct.pack("<IiiHHIIiiII", 40, WIDTH, height, 1, 8, 0, pixels if length < 1 << 32 else 0,
                              2835, 2835, 256, 0))
        out.write(bytes(range(256)) * 4)
        left = pixels
        while left:
            block = min(left, 64 << 20)
            out.write(os.urandom(block))
            left -= block
    os.rename(path + ".part", path)


def timed(program, folder):
    """Wall seconds, peak resident MB and exit code of one run in folder."""
    run = subprocess.run(["/usr/bin/time", "-v", program], cwd=folder, capture_output=True, text=True)
    wall = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", run.stderr)
    seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1)) / 1024
    return seconds, peak, run.returncode


def fresh_copy(source, folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    shutil.copyfile(source, os.path.join(folder, "picture.bmp"))
    os.sync()


def kill_at(program, folder, bytes_written):
    child = subprocess.Popen([program], cwd=folder)
    while child.poll() is None:
        try:
            with open(f"/proc/{child.pid}/io") as io:
                written = int(re.search(r"wchar: (\d+)", io.read()).group(1))
        except (FileNotFoundError, ProcessLookupError):
            break
        if written >= bytes_written:
            child.send_signal(signal.SIGKILL)
            break
        time.sleep(0.002)
    child.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("mib", type=int)
    parser.add_argument("fractions", type=float, nargs="*", default=[0.1, 0.5, 0.9])
    parser.add_argument("--scratch", default="/var/tmp/transparency-recovery")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    os.makedirs(args.scratch, exist_ok=True)
    source = os.path.join(args.scratch, f"noise-{args.mib}.bmp")
    if not os.path.exists(source):
        make_bitmap(source, args.mib)
    # Each run keeps its record under the scratch folder, apart from the person's own.
    os.environ["XDG_STATE_HOME"] = os.path.join(args.scratch, "state")

    reference = os.path.join(args.scratch, "reference")
    fresh_copy(source, reference)
    seconds, peak, code = timed(program, reference)
    converted = not filecmp.cmp(source, os.path.join(reference, "picture.bmp"), shallow=False)
    print(f"{args.mib} MiB converted whole: {seconds:.2f} s, {peak:.1f} MB, exit {code}"
          f"{'' if converted else ', BUT LEFT AS IT WAS'}")
    all_same = code == 0 and converted
    work = os.path.join(args.scratch, "work")
    for fraction in args.fractions:
        fresh_copy(source, work)
        kill_at(program, work, fraction * os.path.getsize(source))
        seconds, peak, code = timed(program, work)
        same = filecmp.cmp(os.path.join(reference, "picture.bmp"), os.path.join(work, "picture.bmp"), shallow=False)
        all_same = all_same and same and code == 0
        print(f"{args.mib} MiB killed at {fraction:.0%}, recovered: {seconds:.2f} s, {peak:.1f} MB, exit {code},"
              f" {'as converted' if same else 'NOT AS CONVERTED'}")
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(reference, ignore_errors=True)
    return 0 if all_same else 1


if __name__ == "__main__":
    sys.exit(main())
