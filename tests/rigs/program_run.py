#!/usr/bin/python3
"""Runs the program on a fault rig's folder, in the private display and accessibility bus that
run-rigs.sh started, and goes through its boxes as a person does: the warning that lists the
files it could not convert, then the completion box. Prints what it saw, for run-rigs.sh to
compare, and saves a screenshot of the warning.

    program_run.py FOLDER PROGRAM SCREENSHOT_FOLDER SHOT_NAME
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gui"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import gui_test as gui  # noqa: E402
import x_windows as x  # noqa: E402


def run(folder, program, shots, shot_name):
    os.makedirs(shots, exist_ok=True)
    process = gui.launch(program, folder, stderr=subprocess.PIPE)
    x.progress_window(process.pid)
    box = x.box_window(process.pid, 60)
    warning = x.wait_for("the first box's text", 10, lambda: gui.box_contents(process.pid))
    if warning[0] != [gui.COMPLETION_TEXT]:
        labels, buttons = warning
        for line in "\n".join(labels).splitlines():
            print(f"warning: {line}")
        print(f"warning buttons: {' '.join(buttons)}")
        time.sleep(0.3)  # let the box finish painting for the person who looks at the screenshot
        x.save_window_shot(box, shots, shot_name)
        box = x.dismiss_warning(process.pid, box, gui.completion_box_shown)
    labels, buttons = x.wait_for("the completion box", 10, lambda: gui.completion_box_shown(process.pid))
    print(f"completion box: {labels[0]!r}, buttons: {' '.join(buttons)}")
    code = x.press_ok(process.pid, box, process)
    for line in process.stderr.read().splitlines():
        print(f"stderr: {line}")
    print(f"exit: {code}")


def main():
    try:
        run(*sys.argv[1:])
    except x.Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    finally:
        gui.end_launched()
    return 0


if __name__ == "__main__":
    sys.exit(main())
