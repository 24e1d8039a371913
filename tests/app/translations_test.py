#!/usr/bin/python3
"""Every text for a person has its translation, and each translation keeps the text's markers.

    translations_test.py LUPDATE TS_FILE [LUPDATE_OPTION...] -- SOURCE...

lupdate reads the sources into a copy of TS_FILE, as `--target transparency_lupdate` would, so a
text added to the sources and not yet to the .ts counts as untranslated, and so does one whose
English changed. A translation that drops or adds a %1 would lose a file's name or a cause.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET


def problems_of(ts_file):
    problems = []
    for context in ET.parse(ts_file).getroot().iter("context"):
        name = context.findtext("name")
        for message in context.iter("message"):
            source = message.findtext("source")
            translation = message.find("translation")
            kind = translation.get("type") if translation is not None else "missing"
            text = translation.text if translation is not None else None
            if kind in ("unfinished", "missing") or not text:
                problems.append(f"{name}: no translation of {source!r}")
            elif kind in ("vanished", "obsolete"):
                problems.append(f"{name}: a translation of a text no source has any more: {source!r}")
            elif sorted(re.findall(r"%[1-9]", source)) != sorted(re.findall(r"%[1-9]", text)):
                problems.append(f"{name}: the markers differ between {source!r} and {text!r}")
    return problems


def main():
    lupdate, ts_file = sys.argv[1], sys.argv[2]
    split = sys.argv.index("--")
    options, sources = sys.argv[3:split], sys.argv[split + 1:]
    with tempfile.TemporaryDirectory(prefix="translations-test-") as scratch:
        copy = os.path.join(scratch, os.path.basename(ts_file))
        shutil.copy(ts_file, copy)
        # Without -no-obsolete, so that a text gone from the sources shows as vanished.
        options = [option for option in options if option != "-no-obsolete"]
        run = subprocess.run([lupdate, *options, *sources, "-ts", copy], capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            print(f"FAILED: lupdate: {run.stderr}", file=sys.stderr)
            return 1
        problems = problems_of(copy)
    for problem in problems:
        print(f"FAILED {os.path.basename(ts_file)}: {problem}", file=sys.stderr)
    if problems:
        print("Bring the .ts up to date with `cmake --build build --target transparency_lupdate` and translate "
              "what it marks unfinished.", file=sys.stderr)
        return 1
    print(f"passed: every text has its translation in {os.path.basename(ts_file)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
