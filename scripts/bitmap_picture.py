#!/usr/bin/env python3
"""Prints a digest of what an 8-bit uncompressed bitmap shows: the colour of every pixel in
display order, an index past the colour table standing for itself. Prints "undecodable" for
anything else. Independent of the converter, for checking that a conversion kept the picture."""
import hashlib
import struct
import sys


def picture(data):
    if len(data) < 54 or data[:2] != b"BM":
        return None
    offset, = struct.unpack_from("<I", data, 10)
    header_size, width, height = struct.unpack_from("<Iii", data, 14)
    bits, compression = struct.unpack_from("<HI", data, 28)
    if bits != 8 or compression != 0 or width < 1 or height == 0:
        return None
    table_start = 14 + header_size
    entries = max(0, min(256, (min(offset, len(data)) - table_start) // 4))
    table = [data[table_start + 4 * i:table_start + 4 * i + 4] for i in range(entries)]
    stride = (width + 3) // 4 * 4
    rows = range(abs(height) - 1, -1, -1) if height > 0 else range(abs(height))
    digest = hashlib.sha256()
    for row in rows:
        start = offset + row * stride
        for index in data[start:start + width]:
            digest.update(table[index] if index < entries else b"?" + bytes([index]))
    return digest.hexdigest()


with open(sys.argv[1], "rb") as bitmap:
    print(picture(bitmap.read()) or "undecodable")
