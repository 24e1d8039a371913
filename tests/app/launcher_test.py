#!/usr/bin/python3
"""Runs the built launcher against a stand-in tool and checks what a person or a shell would see.

    launcher_test.py CASE LAUNCHER SCREENSHOT_FOLDER [BUILD_FOLDER]

The launcher is copied into a scratch bin/ folder beside a stand-in named `transparency`, a small
script that records the folder it ran in and exits as told. The copy matters: the launcher finds
the tool beside its own executable, and /proc/self/exe resolves symbolic links. Every case but
refusal_box runs without a display; that one needs the one run-gui-test.sh starts. nautilus_script
installs BUILD_FOLDER into a scratch prefix, as a person would, and runs the script installed there.
"""
import errno
import os
import pty
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gui"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
from gui_test import SKIP_CODE, Skipped, box_contents, check, korean_environment  # noqa: E402
import gi  # noqa: E402
gi.require_version("Gio", "2.0")
from gi.repository import Gio  # noqa: E402
from Xlib import X, display as xdisplay  # noqa: E402
from x_windows import Failure, box_window, press_ok, save_window_shot, within  # noqa: E402

# Records, one line each (a newline in a name written as \n): "start <folder>" and "end <folder>" around its run, "overlap" when a run
# began while another was in hand, and its ignored signals. Then exits with the status or kills
# itself with the signal that the first line of <folder>/.plan names ("exit 1", "kill TERM",
# "wait": until <folder>/.go appears, or a TERM arrives).
STAND_IN = r"""#!/bin/sh
log="$LAUNCHER_TEST_LOG"
here() { pwd -P | sed ':a;N;$!ba;s/\n/\\n/g'; }  # a newline in the name as \n, to keep one line
mkdir "$log.running" 2>/dev/null || echo overlap >>"$log"
printf 'start %s\n' "$(here)" >>"$log"
printf 'ignored %s\n' "$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)" >>"$log"
finish() { printf 'end %s\n' "$(here)" >>"$log"; rmdir "$log.running"; }
plan=$(head -n 1 .plan 2>/dev/null || echo "exit 0")
case $plan in
    exit*) finish; exit "${plan#exit }" ;;
    kill*) finish; kill -s "${plan#kill }" $$ ;;
    wait)
        trap 'echo got TERM >>"$log"; finish; exit 0' TERM
        printf 'waiting %s\n' "$(here)" >>"$log"
        while [ ! -e .go ]; do sleep 0.02; done
        finish; exit 0 ;;
esac
"""


# The tool's first step, before the shell, which unblocks every signal as it starts: records the
# signals the tool was started with blocked ("blocked <mask>"), then runs the stand-in.
MASK_RECORDER = r"""#!/usr/bin/python3
import os
import sys
with open("/proc/self/status") as status:
    blocked = next(line.split()[1] for line in status if line.startswith("SigBlk:"))
with open(os.environ["LAUNCHER_TEST_LOG"], "a") as log:
    log.write(f"blocked {blocked}\n")
os.execv("/bin/sh", ["sh", os.path.join(os.path.dirname(sys.argv[0]), "stand-in")])
"""

QUIT_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Rig:
    """A scratch folder with bin/ (the launcher copy and the stand-in) and the folders to run in."""

    def __init__(self, launcher, with_tool=True):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="launcher-test-"))
        self.bin = os.path.join(self.root, "bin")
        os.mkdir(self.bin)
        self.launcher = os.path.join(self.bin, "transparency-in-folder")
        shutil.copy(launcher, self.launcher)
        # The translations, where a build has them: beside the launcher.
        shutil.copytree(os.path.join(os.path.dirname(launcher), "translations"), os.path.join(self.bin, "translations"))
        if with_tool:
            for name, text in (("transparency", MASK_RECORDER), ("stand-in", STAND_IN)):
                with open(os.path.join(self.bin, name), "w") as out:
                    out.write(text)
                os.chmod(os.path.join(self.bin, name), 0o755)
        self.work = os.path.join(self.root, "work")  # the launcher's working folder
        os.mkdir(self.work)
        self.log = os.path.join(self.root, "log")
        self.started = []  # every process the case started, each the leader of its own group

    def install(self, build):
        """Installs BUILD with this rig's root as the prefix, as `cmake --install` does, and puts the
        stand-in back in place of the tool that came with it."""
        subprocess.run(["cmake", "--install", build, "--prefix", self.root], check=True, capture_output=True,
                       timeout=60)
        with open(os.path.join(self.bin, "transparency"), "w") as out:
            out.write(STAND_IN)

    def folder(self, name, plan="exit 0"):
        path = os.path.join(self.work, name)
        os.mkdir(path)
        with open(os.path.join(path, ".plan"), "w") as out:
            out.write(plan + "\n")
        return path

    @staticmethod
    def recorded(path):
        return path.replace("\n", "\\n")

    def environment(self):
        """English, whatever the session's language, with no display."""
        env = {key: value for key, value in os.environ.items()
               if key not in ("DISPLAY", "WAYLAND_DISPLAY", "LANGUAGE") and not key.startswith("LC_")}
        env["LANG"] = "C.UTF-8"
        env["LAUNCHER_TEST_LOG"] = self.log
        return env

    def spawn(self, command, **options):
        """Starts command in a process group of its own, which the tool it starts joins, so that
        close() can end the pair whatever state a failed case left them in."""
        process = subprocess.Popen(command, process_group=0, **options)
        self.started.append(process)
        return process

    def start(self, arguments, env=None, preexec=None):
        return self.spawn([self.launcher, *arguments], cwd=self.work, env=env or self.environment(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)

    def run(self, arguments):
        process = self.start(arguments)
        out, err = process.communicate(timeout=30)
        return process.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def records(self):
        try:
            with open(self.log) as log:
                return log.read().splitlines()
        except FileNotFoundError:
            return []

    def runs(self):
        """The folders the stand-in ran in, in order."""
        return [line[len("start "):] for line in self.records() if line.startswith("start ")]

    def wait_for_record(self, wanted, seconds=20):
        if not within(seconds, lambda: wanted in self.records()):
            raise Failure(f"the stand-in never recorded {wanted!r}; records: {self.records()}")

    def close(self):
        for process in self.started:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass  # the launcher and its tool have ended
            process.wait()
            for stream in (process.stdout, process.stderr):
                if stream is not None:
                    stream.close()
        shutil.rmtree(self.root, ignore_errors=True)


def lines(text):
    return [line for line in text.splitlines() if line]


# ---------------------------------------------------------------------------------------------
# Refusals: nothing runs anywhere, one line per problem, then the closing line, exit 2.

def case_refusals(launcher, shots):
    rows = [
        # (what it shows, arguments, the problems expected on stderr, in order)
        ("no argument at all", [], ["no folder given: select the folders to convert"]),
        ("a missing path", ["good", "missing"], ["'missing': no such folder"]),
        ("a mistyped path under a good folder", ["good/missing"], ["'good/missing': no such folder"]),
        ("a file, not a folder", ["good", "good/picture.bmp"], ["'good/picture.bmp': not a folder"]),
        ("an unknown option", ["-x", "good"], ["unknown option '-x'"]),
        ("an unknown long option", ["good", "--all"], ["unknown option '--all'"]),
        ("--recursive with the window", ["-r", "good"],
         ["--recursive goes with --no-window, --check or --undo: the window converts one folder at a time"]),
        ("remote folders' URIs", ["good", "smb://host/share", "file://server/srv"],
         ["'smb://host/share': only local folders can be converted",
          "'file://server/srv': only local folders can be converted"]),
        ("a file URI of a missing folder", ["file:///nonexistent/new%0Aline"],
         ["'/nonexistent/new\\nline': no such folder"]),
        ("an empty name", ["good", ""], ["an empty FOLDER name"]),
        ("a newline in a missing name", ["one\ntwo"], ["'one\\ntwo': no such folder"]),
        ("a right-to-left override in a missing name", ["spoof\u202egnp.bmp"],
         ["'spoof\\u202egnp.bmp': no such folder"]),
        ("C1 controls in a missing name, as a byte and as a character", [b"csi\x9b[2J", "csi\u009b[2J"],
         ["'csi\\x9b[2J': no such folder", "'csi\\u009b[2J': no such folder"]),
        ("every problem at once", ["-x", "missing", "good/picture.bmp"],
         ["unknown option '-x'", "'missing': no such folder", "'good/picture.bmp': not a folder"]),
    ]
    for what, arguments, expected in rows:
        rig = Rig(launcher)
        try:
            rig.folder("good")
            open(os.path.join(rig.work, "good", "picture.bmp"), "wb").close()
            status, out, err = rig.run(arguments)
            said = lines(err)
            check(status == 2, f"{what}: exit {status}, not 2")
            check(rig.runs() == [], f"{what}: the tool ran in {rig.runs()}")
            check(out == "", f"{what}: stdout {out!r}")
            check(len(said) == len(expected) + 1, f"{what}: stderr {said}")
            for line, start in zip(said, expected):
                check(line.startswith("transparency-in-folder: " + start), f"{what}: {line!r} for {start!r}")
            check(said[-1] == "transparency-in-folder: Nothing was converted.", f"{what}: {said[-1]!r}")
        finally:
            rig.close()
    return "passed"


def case_tool_missing(launcher, shots):
    """No tool beside the launcher: refused before any folder, even though PATH may have one."""
    rig = Rig(launcher, with_tool=False)
    try:
        rig.folder("good")
        status, _, err = rig.run(["good"])
        check(status == 2, f"exit {status}")
        check("the tool is not installed beside this command (" + os.path.join(rig.bin, "transparency") in err, err)
        return "passed"
    finally:
        rig.close()


def case_help_and_version(launcher, shots):
    for arguments, first_line in ((["--help"], "Usage: transparency-in-folder [-r] [-q | -v] [--no-window | --check | --undo] [--] FOLDER..."),
                                  (["-h", "good"], "Usage: transparency-in-folder [-r] [-q | -v] [--no-window | --check | --undo] [--] FOLDER..."),
                                  (["--version"], "transparency-in-folder 1.0")):
        rig = Rig(launcher)
        try:
            rig.folder("good")
            status, out, err = rig.run(arguments)
            check(status == 0, f"{arguments}: exit {status}")
            check(lines(out)[0] == first_line, f"{arguments}: {out!r}")
            check(err == "", f"{arguments}: stderr {err!r}")
            check(rig.runs() == [], f"{arguments}: the tool ran in {rig.runs()}")
            # Written where nothing can be written, the text is not taken for shown.
            with open("/dev/full", "w") as full:
                failed = subprocess.run([rig.launcher, *arguments], cwd=rig.work, env=rig.environment(), stdout=full,
                                        stderr=subprocess.PIPE, text=True, timeout=20)
            check(failed.returncode == 1, f"{arguments} into /dev/full: exit {failed.returncode}")
            check(lines(failed.stderr) == ["transparency-in-folder: write error: No space left on device"],
                  f"{arguments} into /dev/full: stderr {failed.stderr!r}")
        finally:
            rig.close()
    version = Rig(launcher)
    try:
        _, out, _ = version.run(["--version"])
        check(any(line.startswith("Copyright") for line in lines(out)) and "License MIT" in out,
              f"--version names no copyright or licence: {out!r}")
    finally:
        version.close()
    return "passed"


# ---------------------------------------------------------------------------------------------
# Runs: one folder after another, in the order given, never two at once.

def case_folders_in_order(launcher, shots):
    rig = Rig(launcher)
    try:
        names = ["with space", "new\nline", "-leading dash", "plain"]
        paths = [rig.folder(name) for name in names]
        # A relative name, an absolute one, and names that are only folders after "--".
        status, out, err = rig.run(["with space", paths[1], "--", "-leading dash", "plain"])
        check(status == 0, f"exit {status}: {err}")
        recorded = [rig.recorded(path) for path in paths]
        check(rig.runs() == recorded, f"runs: {rig.runs()}")
        check("overlap" not in rig.records(), f"two runs at once: {rig.records()}")
        ends = [line[len("end "):] for line in rig.records() if line.startswith("end ")]
        check(ends == recorded, f"ends: {ends}")
        check(out == "" and err == "", f"output: {out!r} {err!r}")
        # The launcher blocks the quit signals around each start; the tool must get them unblocked.
        masks = [int(line.split()[1], 16) for line in rig.records() if line.startswith("blocked ")]
        check(len(masks) == len(names) and not any(mask & (1 << (number - 1)) for mask in masks
                                                  for number in QUIT_SIGNALS), f"blocked masks {masks}")
        return "passed"
    finally:
        rig.close()


def case_statuses(launcher, shots):
    rows = [
        # (what it shows, the plan of each folder, runs expected, exit expected)
        ("a failed file does not stop the others", ["exit 0", "exit 1", "exit 0"], 3, 1),
        ("the first non-zero status is kept", ["exit 1", "exit 0", "exit 1"], 3, 1),
        ("a tool that cannot start stops the rest", ["exit 0", "exit 2", "exit 0"], 2, 2),
        ("after a 1, a 2 stops the rest and 1 stays", ["exit 1", "exit 2", "exit 0"], 2, 1),
    ]
    for what, plans, runs, expected in rows:
        rig = Rig(launcher)
        try:
            names = [f"folder {index}" for index in range(len(plans))]
            for name, plan in zip(names, plans):
                rig.folder(name, plan)
            status, _, _ = rig.run(names)
            check(status == expected, f"{what}: exit {status}, not {expected}")
            check(len(rig.runs()) == runs, f"{what}: runs {rig.runs()}")
        finally:
            rig.close()
    return "passed"


def allow_core_files():
    _, most = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (most, most))


def case_killed_run(launcher, shots):
    """A run killed by a signal stops the rest, and the launcher ends by the same signal. Its own
    end leaves no core file beside the tool's, even for a signal that dumps one (QUIT) and where
    core files are allowed."""
    for name in ("INT", "TERM", "HUP", "KILL", "QUIT"):
        rig = Rig(launcher)
        try:
            names = ["first", "second", "third"]
            for folder, plan in zip(names, ["exit 0", f"kill {name}", "exit 0"]):
                rig.folder(folder, plan)
            process = rig.start(names, preexec=allow_core_files)
            process.communicate(timeout=30)
            wanted = -getattr(signal, "SIG" + name)
            check(process.returncode == wanted, f"SIG{name}: status {process.returncode}, not {wanted}")
            check(len(rig.runs()) == 2, f"SIG{name}: runs {rig.runs()}")
            cores = [entry for entry in os.listdir(rig.work) if entry.startswith("core")]
            check(cores == [], f"SIG{name}: the launcher left {cores}")
        finally:
            rig.close()
    return "passed"


def case_forwarded_signal(launcher, shots):
    """A quit signal sent to the launcher reaches the tool in hand; the launcher waits for it, runs
    no further folder and ends by that signal, so a shell loop over folders stops too."""
    for name in ("INT", "TERM", "HUP"):
        rig = Rig(launcher)
        try:
            first = rig.folder("first", "wait")
            rig.folder("second")
            process = rig.start(["first", "second"])
            rig.wait_for_record(f"waiting {first}")
            process.send_signal(getattr(signal, "SIG" + name))
            process.communicate(timeout=30)
            check(process.returncode == -getattr(signal, "SIG" + name), f"SIG{name}: status {process.returncode}")
            if name == "TERM":
                check("got TERM" in rig.records(), f"the tool did not get SIGTERM: {rig.records()}")
            check(f"end {first}" in rig.records() or name != "TERM", f"SIG{name}: records {rig.records()}")
            check(rig.runs() == [first], f"SIG{name}: runs {rig.runs()}")
        finally:
            rig.close()
    return "passed"


def case_ignored_signal(launcher, shots):
    """Started with SIGINT ignored (as nohup or a background job starts it), the launcher keeps it
    ignored, and so does the tool; a SIGINT then stops nothing."""
    rig = Rig(launcher)
    try:
        first = rig.folder("first", "wait")
        second = rig.folder("second")
        process = rig.start(["first", "second"], preexec=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        rig.wait_for_record(f"waiting {first}")
        process.send_signal(signal.SIGINT)
        open(os.path.join(first, ".go"), "w").close()
        process.communicate(timeout=30)
        check(process.returncode == 0, f"status {process.returncode}")
        check(rig.runs() == [first, second], f"runs {rig.runs()}")
        masks = [int(line.split()[1], 16) for line in rig.records() if line.startswith("ignored ")]
        check(masks and all(mask & (1 << (signal.SIGINT - 1)) for mask in masks), f"ignored masks {masks}")
        return "passed"
    finally:
        rig.close()


# ---------------------------------------------------------------------------------------------
# The GNOME Files script, as installed: the selection's URIs, one a line, reach the launcher, which
# runs the local folders they name.

def file_uri(path):
    """The URI GNOME Files gives a local file: GLib's own, percent-encoded."""
    return Gio.File.new_for_path(path).get_uri()


def case_nautilus_script(launcher, shots):
    build = sys.argv[4]  # the build folder, installed for the script's own installed form
    rows = [
        # (what it shows, the folders selected or the URI lines themselves, folders run, exit expected,
        #  what stderr must say)
        ("a folder named new\\nline beside folders new and line", ["new\nline"], ["new\nline"], 0, None),
        ("two folders: spaces, Hangul, '%', '#' and '?'", ["b c", "투명 100% #1?"], ["b c", "투명 100% #1?"], 0, None),
        ("a folder whose name starts with '-'", ["-d"], ["-d"], 0, None),
        ("C1 and bidirectional controls in a name", ["spoof\u202egnp\u009b"], ["spoof\u202egnp\u009b"], 0, None),
        ("a file among the folders refuses all", ["b c", "b c/.plan"], [], 2, "not a folder"),
        ("a remote folder", "sftp://me@host/home/me/sprites\n", [], 2,
         "'sftp://me@host/home/me/sprites': only local folders can be converted"),
        ("a local path on another host", "file://server/srv/sprites\n", [], 2, "only local folders can be converted"),
        ("nothing selected, or not started by GNOME Files", None, [], 2, "no folder given: select the folders"),
    ]
    for how in ("link", "copy"):
        for what, selection, expected, expected_status, said in rows:
            rig = Rig(launcher)
            try:
                rig.install(build)
                for name in ("new\nline", "new", "line", "b c", "투명 100% #1?", "-d", "spoof\u202egnp\u009b"):
                    rig.folder(name)
                script = os.path.join(rig.root, "share", "nautilus-scripts", "Move transparent colour to index 0")
                # Into the user's own scripts folder, linked as the README tells, or copied.
                user_script = os.path.join(rig.root, "user-scripts", "Move transparent colour to index 0")
                os.makedirs(os.path.dirname(user_script))
                if how == "link":
                    os.symlink(script, user_script)
                else:
                    shutil.copy(script, user_script)
                env = rig.environment()
                if isinstance(selection, list):
                    uris = [file_uri(os.path.join(rig.work, name)) for name in selection]
                    env["NAUTILUS_SCRIPT_SELECTED_URIS"] = "".join(uri + "\n" for uri in uris)
                    # Only local paths go in here, and a newline in a name splits it: not read.
                    env["NAUTILUS_SCRIPT_SELECTED_FILE_PATHS"] = "".join(
                        os.path.join(rig.work, name) + "\n" for name in selection)
                elif selection is not None:
                    env["NAUTILUS_SCRIPT_SELECTED_URIS"] = selection
                # GNOME Files starts a script in the folder shown, with the selection as arguments too.
                process = subprocess.run([user_script, *(selection if isinstance(selection, list) else [])],
                                         cwd=rig.work, env=env, capture_output=True, timeout=30)
                label = f"{how}, {what}"
                check(process.returncode == expected_status,
                      f"{label}: exit {process.returncode}: {process.stderr!r}")
                wanted = [rig.recorded(os.path.join(rig.work, name)) for name in expected]
                check(rig.runs() == wanted, f"{label}: runs {rig.runs()}")
                check(said is None or said in process.stderr.decode(), f"{label}: stderr {process.stderr!r}")
            finally:
                rig.close()
    return "passed"


# ---------------------------------------------------------------------------------------------
# The refusal box: shown when a display answers and stderr is no terminal, as in a file manager.

def case_refusal_box(launcher, shots):
    rig = Rig(launcher)
    try:
        rig.folder("good")
        env = rig.environment()
        env["DISPLAY"] = os.environ["DISPLAY"]

        # stderr a terminal: said there only, no box.
        main, side = pty.openpty()
        quiet = rig.spawn([rig.launcher, "missing"], cwd=rig.work, env=env, stdout=subprocess.DEVNULL, stderr=side)
        os.close(side)
        check(quiet.wait(timeout=20) == 2, f"with a terminal: exit {quiet.returncode}")
        os.close(main)

        # Too few descriptors for Qt's box (GLib would end the launcher by SIGTRAP): said on stderr only.
        limited = subprocess.run([rig.launcher, "missing"], cwd=rig.work, env=env, capture_output=True, timeout=20,
                                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (12, 12)))
        check(limited.returncode == 2, f"with ulimit -n 12: exit {limited.returncode}")
        check(lines(limited.stderr.decode())[-1] == "transparency-in-folder: Nothing was converted.",
              f"with ulimit -n 12: stderr {limited.stderr!r}")

        # A script's call never maps a window, whatever DISPLAY says, and so never waits on a box:
        # each ends by itself, and the display saw nothing mapped meanwhile.
        from bitmaps import bitmap
        with open(os.path.join(rig.work, "good", "sprite.bmp"), "wb") as out:
            out.write(bitmap(8, 8, 7))
        screen = xdisplay.Display()
        screen.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        screen.sync()
        for arguments, wanted in ((["--check", "missing"], 2), (["--no-window", "missing"], 2),
                                  (["--no-window", "--undo", "good"], 0), (["--check", "good"], 1),
                                  (["--no-window", "good"], 0), (["--no-window", "--undo", "good"], 0)):
            try:
                scripted = subprocess.run([rig.launcher, *arguments], cwd=rig.work, env=env, capture_output=True,
                                          timeout=20)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"{arguments}: still running after 20 s, held up by a box")
            check(scripted.returncode == wanted, f"{arguments}: exit {scripted.returncode}: {scripted.stderr!r}")
            screen.sync()
            mapped = 0
            while screen.pending_events():
                mapped += screen.next_event().type == X.MapNotify
            check(mapped == 0, f"{arguments}: {mapped} windows mapped")
        screen.close()

        # The undo's box, once the undo is over, ends by the first stop signal, as the others do.
        for stop in (signal.SIGTERM, signal.SIGINT):
            undoing = rig.spawn([rig.launcher, "--undo", "good"], cwd=rig.work, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
            box_window(undoing.pid)
            undoing.send_signal(stop)
            try:
                ended = undoing.wait(timeout=20)
            except subprocess.TimeoutExpired:
                undoing.kill()
                raise AssertionError(f"the undo's box outlived {stop.name} by 20 s")
            check(ended == -stop, f"the undo's box ended by {ended}, not by {stop.name}")

        process = rig.spawn([rig.launcher, "good", "missing", "smb://host/share", "spoof\u202egnp"], cwd=rig.work,
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        box = box_window(process.pid)
        contents = within(20, lambda: box_contents(process.pid))
        check(contents is not None, "the box's text could not be read")
        labels, buttons = contents
        text = "\n".join(labels)
        for wanted in ("'missing': no such folder", "'smb://host/share': only local folders can be converted",
                       "'spoof\\u202egnp': no such folder", "Nothing was converted."):
            check(wanted in text, f"the box lacks {wanted!r}: {text!r}")
        check(len(buttons) == 1, f"buttons: {buttons}")
        save_window_shot(box, shots, "launcher-refusal-box")
        status = press_ok(process.pid, box, process)
        check(status == 2, f"exit {status}")
        check(rig.runs() == [], f"the tool ran in {rig.runs()}")
        return "passed"
    finally:
        rig.close()


def case_without_window(launcher, shots):
    """--check lists what a conversion would change and changes nothing; --no-window converts with
    no display, names on stderr the file it could not convert, ends the folder with its summary on
    stdout (each file converted before it with -v, nothing with -q), and exits 1; --check then lists
    only that file. A pipeline's job, end to end, on the real core."""
    from bitmaps import bitmap, converted
    rig = Rig(launcher)
    try:
        files = {"one.bmp": bitmap(16, 16, 9), "two & co.bmp": bitmap(40, 3, 5), "zero.bmp": bitmap(8, 8, 0),
                 "held.bmp": bitmap(8, 8, 7), "notes.bmp": b"not a bitmap"}
        folder = os.path.join(rig.work, "sprites")
        os.mkdir(folder)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)
        env = dict(rig.environment(), XDG_STATE_HOME=os.path.join(rig.root, "state"))

        def run(*options):
            return subprocess.run([rig.launcher, *options, folder], env=env, capture_output=True, text=True,
                                  timeout=60)

        def contents():
            return {name: open(os.path.join(folder, name), "rb").read() for name in files}

        checked = run("--check")
        check(checked.returncode == 1, f"--check: exit {checked.returncode}: {checked.stderr!r}")
        listed = checked.stdout.splitlines()
        check(listed == sorted(f"{folder}/{name}" for name in ("one.bmp", "two & co.bmp", "held.bmp")),
              f"--check listed {listed}, not the files to convert in the order of their names")
        check(contents() == files, "--check changed a file")

        with open(os.path.join(folder, "held.bmp"), "rb"):  # a viewer keeping it open
            converting = run("--no-window")
        check(converting.returncode == 1, f"--no-window: exit {converting.returncode}: {converting.stderr!r}")
        check(converting.stderr == f"transparency-in-folder: {folder}/held.bmp: is open in another program; left as it was\n",
              f"--no-window's stderr, which names the file by its folder as given: {converting.stderr!r}")
        check(converting.stdout == f"'{folder}': 2 converted, 1 already at index 0, 1 left (not an 8-bit bitmap), 1 failed\n",
              f"--no-window's summary: {converting.stdout!r}")
        now = contents()
        check(now["one.bmp"] == converted(files["one.bmp"]) and now["two & co.bmp"] == converted(files["two & co.bmp"])
              and now["held.bmp"] == files["held.bmp"] and now["zero.bmp"] == files["zero.bmp"],
              "--no-window did not convert what it should have")

        again = run("--check")
        check(again.returncode == 1 and again.stdout == f"{folder}/held.bmp\n", f"--check after: {again.stdout!r}")
        verbose = run("--no-window", "-v")
        check(verbose.returncode == 0 and lines(verbose.stdout) == [
            f"{folder}/held.bmp", f"'{folder}': 1 converted, 3 already at index 0, 1 left (not an 8-bit bitmap), 0 failed"],
              f"-v: exit {verbose.returncode}, stdout {verbose.stdout!r}")
        quiet = run("--no-window", "--quiet")
        check(quiet.returncode == 0 and quiet.stdout == "" and quiet.stderr == "",
              f"-q: exit {quiet.returncode}, stdout {quiet.stdout!r}, stderr {quiet.stderr!r}")
        done = run("--check")
        check(done.returncode == 0 and done.stdout == "", f"--check once all is converted: {done.returncode}")
        refused = run("--check", "--undo")
        check(refused.returncode == 2 and contents()["held.bmp"] == converted(files["held.bmp"]),
              f"--check --undo: exit {refused.returncode}")

        # Two folders given relative to where the command runs, each with a file of the same name
        # left: each line tells which folder's it is, as the person named the folder.
        for name in ("left", "right/"):
            os.makedirs(os.path.join(rig.work, name, "sub"))
            with open(os.path.join(rig.work, name, "sub", "same.bmp"), "wb") as out:
                out.write(bitmap(8, 8, 7))
        with open(os.path.join(rig.work, "left", "sub", "same.bmp"), "rb"), \
                open(os.path.join(rig.work, "right", "sub", "same.bmp"), "rb"):
            both = subprocess.run([rig.launcher, "--no-window", "left/sub", "right/sub/"], cwd=rig.work, env=env,
                                  capture_output=True, text=True, timeout=60)
        check(lines(both.stderr) == ["transparency-in-folder: left/sub/same.bmp: is open in another program; left as it was",
                                     "transparency-in-folder: right/sub/same.bmp: is open in another program; left as it was"],
              f"two folders' files of one name: {both.stderr!r}")
    finally:
        rig.close()


def case_check_unreadable(launcher, shots):
    """--check on a folder whose only bitmap to convert cannot be read names it with why and exits
    1, though it lists nothing: a check that could not look is no pass. Run as root, the check runs
    as nobody, since root reads every file."""
    from bitmaps import bitmap
    rig = Rig(launcher)
    try:
        folder = os.path.join(rig.work, "sprites")
        os.mkdir(folder)
        for name, key in (("zero.bmp", 0), ("locked.bmp", 7)):
            with open(os.path.join(folder, name), "wb") as out:
                out.write(bitmap(8, 8, key))
        os.chmod(os.path.join(folder, "locked.bmp"), 0)
        command = [rig.launcher, "--check", folder]
        if os.geteuid() == 0:
            for path in (rig.root, rig.bin, rig.work, folder, *(os.path.join(folder, n) for n in os.listdir(folder))):
                os.chown(path, 65534, 65534)
            os.chmod(rig.launcher, 0o755)
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *command]
        checked = subprocess.run(command, env=rig.environment(), capture_output=True, text=True, timeout=60)
        check(checked.returncode == 1, f"exit {checked.returncode}: {checked.stderr!r}")
        check(checked.stdout == "", f"stdout {checked.stdout!r}")
        check(lines(checked.stderr) == [f"transparency-in-folder: {folder}/locked.bmp: could not be read "
                                        f"({os.strerror(errno.EACCES)}); left as it was"],
              f"stderr {checked.stderr!r}")
    finally:
        rig.close()
    return "passed"


def case_uri_folders(launcher, shots):
    """A folder given as the file URI GNOME Files passes, its name percent-encoded (a space, a '%',
    Hangul), is named decoded in every line and box: --check's list, a file --no-window could not
    convert and the folder's summary, the undo's line and its box, and the refusal of a missing one."""
    from bitmaps import bitmap
    rig = Rig(launcher)
    try:
        folder = os.path.join(rig.work, "투명 sprites 100%")
        os.mkdir(folder)
        for name, data in (("one.bmp", bitmap(16, 16, 9)), ("held.bmp", bitmap(8, 8, 7))):
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)
        uri = file_uri(folder)
        check("%20" in uri and "%25" in uri and "%ED" in uri.upper(), f"the URI is not encoded: {uri}")
        env = dict(rig.environment(), XDG_STATE_HOME=os.path.join(rig.root, "state"))
        env.pop("DISPLAY", None)

        def run(*arguments, display=None):
            return subprocess.run([rig.launcher, *arguments], env=dict(env, **display or {}), capture_output=True,
                                  text=True, timeout=60)

        checked = run("--check", uri)
        check(lines(checked.stdout) == [f"{folder}/held.bmp", f"{folder}/one.bmp"], f"--check: {checked.stdout!r}")
        with open(os.path.join(folder, "held.bmp"), "rb"):  # a viewer keeping it open
            converting = run("--no-window", "-v", uri)
        check(lines(converting.stderr) == [f"transparency-in-folder: {folder}/held.bmp: is open in another program; "
                                           "left as it was"], f"--no-window's stderr: {converting.stderr!r}")
        check(lines(converting.stdout) == [f"{folder}/one.bmp", f"'{folder}': 1 converted, 0 already at index 0, "
                                           "0 left (not an 8-bit bitmap), 1 failed"],
              f"--no-window's stdout: {converting.stdout!r}")
        undone = run("--undo", "--no-window", uri)
        check(undone.stdout == f"'{folder}': 1 of 1 conversions on record undone\n", f"--undo: {undone.stdout!r}")
        missing = run("--no-window", file_uri(folder + " gone"))
        check(lines(missing.stderr)[0] == f"transparency-in-folder: '{folder} gone': no such folder",
              f"a missing folder's URI: {missing.stderr!r}")

        # The boxes a file manager's action opens: stderr no terminal, a display answering.
        shown = {"DISPLAY": os.environ["DISPLAY"]}
        for arguments, wanted in ((["--undo", uri], f"'{folder}': no conversion on record to undo"),
                                  ([file_uri(folder + " gone")], f"'{folder} gone': no such folder")):
            process = rig.spawn([rig.launcher, *arguments], cwd=rig.work, env=dict(env, **shown),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            box = box_window(process.pid)
            contents = within(20, lambda: box_contents(process.pid))
            check(contents is not None and wanted in "\n".join(contents[0]), f"{arguments[0]}: the box says {contents!r}")
            press_ok(process.pid, box, process)
    finally:
        rig.close()
    return "passed"


def case_korean(launcher, shots):
    """In a Korean session every line the launcher writes is Korean, the names and options in them
    as they are: a refusal, a file --no-window could not convert and its folder's summary, what
    --undo did, and the C library's words for an errno; and so is an installed launcher's, which
    finds its translations under share/."""
    from bitmaps import bitmap
    rig = Rig(launcher)
    try:
        env = dict(korean_environment(rig.root), LAUNCHER_TEST_LOG=rig.log,
                   XDG_STATE_HOME=os.path.join(rig.root, "state"))
        folder = rig.folder("스프라이트 & co")
        for name in ("held.bmp", "fine.bmp"):
            with open(os.path.join(folder, name), "wb") as out:
                out.write(bitmap(8, 8, 7))

        def run(program, *arguments):
            return subprocess.run([program, *arguments], cwd=rig.work, env=env, capture_output=True, text=True,
                                  timeout=60)

        refused = run(rig.launcher, "--bogus", "missing", "smb://host/share")
        check(refused.returncode == 2, f"refused: exit {refused.returncode}")
        check(lines(refused.stderr) == [
            "transparency-in-folder: 알 수 없는 옵션 '--bogus' (이름이 '-'로 시작하는 폴더는 -- 뒤에 쓰십시오)",
            "transparency-in-folder: 'missing': 그런 폴더가 없습니다",
            "transparency-in-folder: 'smb://host/share': 로컬 폴더만 변환할 수 있습니다",
            "transparency-in-folder: 아무것도 변환하지 않았습니다."], f"refused: {refused.stderr!r}")

        with open(os.path.join(folder, "held.bmp"), "rb"):  # a viewer keeping it open
            converting = run(rig.launcher, "--no-window", folder)
        check(converting.returncode == 1, f"--no-window: exit {converting.returncode}: {converting.stderr!r}")
        check(converting.stderr == f"transparency-in-folder: {folder}/held.bmp: 다른 프로그램이 열어 두고 있습니다. "
              "원래대로 두었습니다\n", f"--no-window: {converting.stderr!r}")
        check(converting.stdout == f"'{folder}': 변환 1개, 이미 인덱스 0 0개, 그대로 둠(8비트 비트맵 아님) 0개, 실패 1개\n",
              f"--no-window's summary: {converting.stdout!r}")

        # The errno's text is the C library's, which speaks the session's language too.
        with open("/dev/full", "w") as full:
            unwritten = subprocess.run([rig.launcher, "--help"], cwd=rig.work, env=env, stdout=full,
                                       stderr=subprocess.PIPE, text=True, timeout=20)
        check(lines(unwritten.stderr) == ["transparency-in-folder: 쓰기 오류: 장치에 남은 공간이 없음"],
              f"--help into /dev/full: {unwritten.stderr!r}")

        undone = run(rig.launcher, "--undo", folder)
        check(undone.returncode == 0, f"--undo: exit {undone.returncode}: {undone.stderr!r}")
        check(undone.stdout == f"'{folder}': 기록된 변환 1개 가운데 1개를 되돌렸습니다\n", f"--undo: {undone.stdout!r}")

        rig.install(sys.argv[4])  # the build folder
        shutil.rmtree(os.path.join(rig.bin, "translations"))  # the build's copy, which an installation lacks
        installed = run(os.path.join(rig.root, "bin", "transparency-in-folder"), "missing")
        check(lines(installed.stderr) == ["transparency-in-folder: 'missing': 그런 폴더가 없습니다",
                                          "transparency-in-folder: 아무것도 변환하지 않았습니다."],
              f"installed: {installed.stderr!r}")
        return "passed"
    finally:
        rig.close()


def case_recursive(launcher, shots):
    """-r takes every folder below each FOLDER, depth first and by name, as a folder of its own,
    for --check, --no-window and --undo alike; a link to a folder outside, and (as root) a file
    system mounted inside, are not entered."""
    from bitmaps import bitmap, converted
    rig = Rig(launcher)
    mounted = None
    try:
        top = os.path.join(rig.work, "tree")
        outside = os.path.join(rig.work, "outside")
        inside = {"a.bmp": "tree", "b.bmp": "tree/sub", "c.bmp": "tree/sub/deeper", "d.bmp": "tree/other"}
        left = {"e.bmp": "outside"}
        for name, folder in {**inside, **left}.items():
            os.makedirs(os.path.join(rig.work, folder), exist_ok=True)
            with open(os.path.join(rig.work, folder, name), "wb") as out:
                out.write(bitmap(8, 8, 7))
        os.symlink(outside, os.path.join(top, "link"))
        if os.geteuid() == 0:
            mounted = os.path.join(top, "mounted")
            os.mkdir(mounted)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mounted], check=True)
            with open(os.path.join(mounted, "f.bmp"), "wb") as out:
                out.write(bitmap(8, 8, 7))
            left["f.bmp"] = "tree/mounted"
        env = dict(rig.environment(), XDG_STATE_HOME=os.path.join(rig.root, "state"))

        def run(*options):
            return subprocess.run([rig.launcher, *options, "tree"], cwd=rig.work, env=env, capture_output=True,
                                  text=True, timeout=60)

        def contents():
            return {name: open(os.path.join(rig.work, folder, name), "rb").read()
                    for name, folder in {**inside, **left}.items()}

        original = contents()
        checked = run("--check", "-r")
        check(checked.returncode == 1, f"--check -r: exit {checked.returncode}: {checked.stderr!r}")
        check(checked.stdout.splitlines() == ["tree/a.bmp", "tree/other/d.bmp", "tree/sub/b.bmp",
                                              "tree/sub/deeper/c.bmp"], f"--check -r listed {checked.stdout!r}")

        converting = run("--no-window", "--recursive")
        check(converting.returncode == 0, f"--no-window -r: exit {converting.returncode}: {converting.stderr!r}")
        now = contents()
        for name in inside:
            check(now[name] == converted(original[name]), f"--no-window -r left {name} unconverted")
        for name in left:
            check(now[name] == original[name], f"--no-window -r went into {left[name]} and converted {name}")

        undone = run("--undo", "--no-window", "-r")
        check(undone.returncode == 0, f"--undo -r: exit {undone.returncode}: {undone.stderr!r}")
        check(len(undone.stdout.splitlines()) == 4, f"--undo -r: one line per folder below, not {undone.stdout!r}")
        check(contents() == original, "--undo -r did not give every original back")
        return "passed"
    finally:
        if mounted:
            subprocess.run(["umount", mounted])
        rig.close()


CASES = {
    "without_window": case_without_window,
    "recursive": case_recursive,
    "refusals": case_refusals,
    "tool_missing": case_tool_missing,
    "help_and_version": case_help_and_version,
    "folders_in_order": case_folders_in_order,
    "statuses": case_statuses,
    "killed_run": case_killed_run,
    "forwarded_signal": case_forwarded_signal,
    "ignored_signal": case_ignored_signal,
    "nautilus_script": case_nautilus_script,
    "refusal_box": case_refusal_box,
    "korean": case_korean,
    "uri_folders": case_uri_folders,
    "check_unreadable": case_check_unreadable,
}


def main():
    case, launcher, shots = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    os.makedirs(shots, exist_ok=True)
    try:
        CASES[case](launcher, shots)
    except Failure as failure:
        print(f"FAILED launcher {case}: {failure}", file=sys.stderr)
        return 1
    except Skipped as reason:
        print(f"SKIPPED launcher {case}: {reason}")
        return SKIP_CODE
    print(f"passed launcher {case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
