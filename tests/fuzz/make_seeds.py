#!/usr/bin/env python3
"""Writes small bitmaps of every shape the converter handles into the folder given, as seeds."""
import os
import struct
import sys


def bitmap(width, height, header_size=40, colours=256, key=5, trailer=b"", bits=8, compression=0):
    stride = (width + 3) // 4 * 4
    rows = bytearray((i * 7) & 255 for i in range(stride * abs(height)))
    if rows:
        rows[len(rows) - stride if height > 0 else 0] = key
    offset = 14 + header_size + 4 * colours
    info = struct.pack("<IiiHHIIiiII", header_size, width, height, 1, bits, compression, len(rows), 0, 0, colours, 0)
    info = (info + bytes(max(0, header_size - len(info))))[:header_size]
    table = b"".join(bytes([i, 255 - i, i ^ 0x5A, 0]) for i in range(colours))
    body = info + table + bytes(rows) + trailer
    return b"BM" + struct.pack("<IHHI", 14 + len(body), 0, 0, offset) + body


SEEDS = {
    "classic": bitmap(4, 2),
    "key-zero": bitmap(4, 2, key=0),
    "odd-width": bitmap(3, 5, key=200),
    "three-chunks": bitmap(100, 25, key=13),
    "sixteen-colours": bitmap(16, 16, colours=16, key=3),
    "two-colours": bitmap(2, 2, colours=2, key=1),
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
