#!/usr/bin/python3
"""Times every contender on every folder in interleaved rounds, each run on a fresh copy of the
pristine folder, page cache warm, and prints the medians. Called by compare.sh, which builds the
commands, writes the folders and starts the X display.

    compare_rounds.py WORK RUNS PROGRAM CORE YARDSTICK PILLOW [BASELINE]

WORK holds the pristine folders sprites/, mid/, large/ and empty/; each run works in WORK/run/.
The program is timed from launch until its completion box is mapped, seen through X events
rather than by polling, and then ended by a signal; its peak resident memory is read then too.
BASELINE, another build of the program, is timed the same way in the same rounds, for a before
and after that the machine's drift cannot skew.
"""
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import time

from Xlib import X, display

FOLDERS = [
    ("(a) sprites, 32 x 32 and 64 x 64", "sprites"),
    ("(b) mid-size images, 512 x 512", "mid"),
    ("(c) large images, 8192 x 8192", "large"),
]

LABELS = {
    "window": "whole program with its window",
    "baseline": "the baseline program with its window",
    "core": "batch core alone",
    "loop1k": "bare 1 KiB pread + pwrite loop with remap",
    "durable": "the same loop, then one syncfs",
    "floor": "I/O floor, 64 KiB blocks unchanged",
    "pillow": "Pillow script",
}


class Screen:
    """Watches the window manager's client list for the program's windows."""

    def __init__(self):
        self.display = display.Display()
        self.root = self.display.screen().root
        self.root.change_attributes(event_mask=X.PropertyChangeMask | X.SubstructureNotifyMask)
        self.client_list = self.display.intern_atom("_NET_CLIENT_LIST")
        self.wm_pid = self.display.intern_atom("_NET_WM_PID")

    def viewable_windows(self, pid):
        listed = self.root.get_full_property(self.client_list, X.AnyPropertyType)
        count = 0
        for window_id in listed.value if listed else []:
            window = self.display.create_resource_object("window", window_id)
            try:
                owner = window.get_full_property(self.wm_pid, X.AnyPropertyType)
                if owner and owner.value[0] == pid and window.get_attributes().map_state == X.IsViewable:
                    count += 1
            except Exception:  # the window went away while it was looked at
                pass
        return count

    def wait_for_windows(self, pid, count, process, seconds=600):
        """Blocks until PID has COUNT viewable windows; False if the process ended first."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.viewable_windows(pid) >= count:
                return True
            if process.poll() is not None:
                return False
            # Each map, reparenting and client-list change is an event here: look again after
            # any, and wait on the socket only when none came in while the windows were read.
            if self.display.pending_events():
                while self.display.pending_events():
                    self.display.next_event()
                continue
            select.select([self.display.fileno()], [], [], 0.05)
        raise RuntimeError("the program's windows never showed")


def restore(work, folder):
    """A fresh copy, already on disk, as a user's folder is: otherwise a contender that syncs would
    also write out the copy itself."""
    run = os.path.join(work, "run")
    shutil.rmtree(run, ignore_errors=True)
    subprocess.run(["cp", "-a", os.path.join(work, folder), run], check=True)
    os.sync()
    return run


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def time_program(screen, program, folder, windows=2):
    """Milliseconds from launch until WINDOWS windows show (1: the progress window, 2: with the
    box), and the peak resident memory until then in KiB."""
    start = time.perf_counter()
    process = subprocess.Popen([program], cwd=folder, stdout=subprocess.DEVNULL)
    if not screen.wait_for_windows(process.pid, windows, process):
        raise RuntimeError(f"the program ended with {process.returncode} before its box showed")
    elapsed = (time.perf_counter() - start) * 1000
    memory = peak_kib(process.pid)
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=30)
    return elapsed, memory


def time_command(command, folder):
    start = time.perf_counter()
    subprocess.run(command, cwd=folder, check=True, stdout=subprocess.DEVNULL)
    return (time.perf_counter() - start) * 1000


def core_peak_kib(core, folder):
    result = subprocess.run(["/usr/bin/time", "-f", "%M", core], cwd=folder, check=True,
                            capture_output=True, text=True)
    return int(result.stderr.strip().splitlines()[-1])


def folder_mib(folder):
    total = sum(entry.stat().st_size for entry in os.scandir(folder))
    return total / (1 << 20)


def main():
    work, runs, program, core, yardstick, pillow = sys.argv[1:7]
    baseline = sys.argv[7] if len(sys.argv) > 7 else None
    programs = {"window": program, **({"baseline": baseline} if baseline else {})}
    runs = int(runs)
    screen = Screen()
    commands = {
        "core": [core],
        # "." as the folder, and the folder as the working directory, suits the yardsticks
        # whether or not they take the folder as an argument.
        "loop1k": [yardstick, "--1k", "."],
        "durable": [yardstick, "--1k", "--sync", "."],
        "floor": [yardstick, "."],
        "pillow": ["/usr/bin/python3", pillow, "."],
    }

    times = {(folder, name): [] for _, folder in FOLDERS for name in [*programs, *commands]}
    memory = {(folder, name): [] for _, folder in FOLDERS for name in programs}
    start_times = {"window": [], "box": []}
    # Round 0 warms the page cache and the font caches, and is not counted.
    for round_number in range(runs + 1):
        counted = round_number > 0
        for what, count in (("window", 1), ("box", 2)):
            elapsed, _ = time_program(screen, program, restore(work, "empty"), count)
            if counted:
                start_times[what].append(elapsed)
        for _, folder in FOLDERS:
            for name, timed in programs.items():
                elapsed, kib = time_program(screen, timed, restore(work, folder))
                if counted:
                    times[folder, name].append(elapsed)
                    memory[folder, name].append(kib)
            for name, command in commands.items():
                elapsed = time_command(command, restore(work, folder))
                if counted:
                    times[folder, name].append(elapsed)

    print(f"launch to the progress window, empty folder (median of {runs}): "
          f"{statistics.median(start_times['window']):.1f} ms")
    print(f"launch to the completion box, empty folder (median of {runs}): "
          f"{statistics.median(start_times['box']):.1f} ms")
    for label, folder in FOLDERS:
        pristine = os.path.join(work, folder)
        files = sum(1 for _ in os.scandir(pristine))
        mib = folder_mib(pristine)
        median = {name: statistics.median(times[folder, name]) for name in [*programs, *commands]}
        print()
        print(f"{label}: {files} files, {mib:.0f} MiB")
        print(f"  {'what':<42} {'median ms':>10} {'files/s':>12} {'MiB/s':>10} {'x floor':>9}")
        for name in [*programs, "core", "loop1k", "durable", "floor", "pillow"]:
            ms = median[name]
            print(f"  {LABELS[name]:<42} {ms:10.1f} {files / ms * 1000:12.0f} {mib / ms * 1000:10.1f} "
                  f"{ms / median['floor']:9.2f}")
        print(f"  whole program vs Pillow: {median['pillow'] / median['window']:.2f}x the files per second")
        print(f"  whole program vs bare 1 KiB loop: {median['window'] / median['loop1k']:.2f}x the time")
        print(f"  whole program vs the loop and one syncfs: {median['window'] / median['durable']:.2f}x the time")
        print(f"  core vs bare 1 KiB loop: {median['core'] / median['loop1k']:.2f}x the time")
        if baseline:
            ratios = [new / old for new, old in zip(times[folder, "window"], times[folder, "baseline"])]
            print(f"  whole program vs the baseline: {median['window'] / median['baseline']:.3f}x the time "
                  f"(round by round: {', '.join(f'{r:.3f}' for r in ratios)}); peak resident memory "
                  f"{max(memory[folder, 'window'])} KiB against {max(memory[folder, 'baseline'])} KiB")
        print(f"  peak resident memory: whole program {max(memory[folder, 'window'])} KiB, "
              f"core {core_peak_kib(core, restore(work, folder))} KiB")


if __name__ == "__main__":
    main()
