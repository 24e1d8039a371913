#!/usr/bin/env python3
"""The same job done the way a user with Pillow would: for every *.bmp in FOLDER, open it, swap
palette entries 0 and key, remap the pixels and save it. A yardstick for the benchmark, not part
of the tool. It rewrites files, so the folder is required.

    pillow_convert.py FOLDER
"""
import glob
import os
import sys

from PIL import Image

if len(sys.argv) != 2 or not os.path.isdir(sys.argv[1]):
    sys.exit("usage: pillow_convert.py FOLDER (an existing folder)")

for name in glob.glob(os.path.join(glob.escape(sys.argv[1]), "*.bmp")):
    with Image.open(name) as image:
        if image.mode != "P":
            continue
        key = image.getpixel((0, 0))
        palette = image.getpalette()
        palette[0:3], palette[3 * key:3 * key + 3] = palette[3 * key:3 * key + 3], palette[0:3]
        table = list(range(256))
        table[0], table[key] = key, 0
        converted = image.point(table)
        converted.putpalette(palette)
    converted.save(name)
