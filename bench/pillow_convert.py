#!/usr/bin/env python3
"""The same job done the way a user with Pillow would: for every *.bmp in the working directory,
open it, swap palette entries 0 and key, remap the pixels and save it. A yardstick for the
benchmark, not part of the tool."""
import glob

from PIL import Image

for name in glob.glob("*.bmp"):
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
