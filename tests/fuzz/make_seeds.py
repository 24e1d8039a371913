#!/usr/bin/env python3
"""Writes small bitmaps of every shape the converter handles into the folder given, as seeds."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from bitmaps import bitmap, ramp_palette  # noqa: E402


SEEDS = {
    "classic": bitmap(4, 2),
    "key-zero": bitmap(4, 2, key=0),
    "odd-width": bitmap(3, 5, key=200),
    "three-chunks": bitmap(100, 25, key=13),
    "sixteen-colours": bitmap(16, 16, key=3, palette=ramp_palette(16)),
    "two-colours": bitmap(2, 2, key=1, palette=ramp_palette(2)),
    "top-down": bitmap(6, -3, key=7),
    "v4-header": bitmap(5, 4, header_size=108, trailer=b"\0\5\7\5"),
    "v5-profile": bitmap(7, 3, header_size=124, trailer=b"\0\5profile\0\5"),
    "os2-header": bitmap(4, 2, header_size=12),
    "rle8": bitmap(4, 2, compression=1),
    "rgb24": bitmap(4, 2, bits=24),
}

folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(folder, name + ".bmp"), "wb") as seed:
        seed.write(data)
