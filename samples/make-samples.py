#!/usr/bin/env python3
"""Writes the bundled sample folder: a few small bitmaps, each showing one kind of entry.

The files are committed; run this again only to change them.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from bitmaps import bitmap  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SIZE = 32


def palette_block(key_colour):
    """256 entries (blue, green, red, 0): a ramp, with the key's colour at the key's index."""
    entries = [bytes((i, 255 - i, (i * 7) & 0xFF, 0)) for i in range(256)]
    index, colour = key_colour
    entries[index] = bytes(colour) + b"\0"
    return b"".join(entries)


def sprite_rows(key, width=SIZE, height=SIZE):
    """Bottom-up rows: a disc of colours on a background of the key; the corners hold the key."""
    stride = (width + 3) // 4 * 4
    rows = bytearray()
    for y in range(height):
        row = bytearray()
        for x in range(width):
            dx, dy = x - width / 2 + 0.5, y - height / 2 + 0.5
            inside = dx * dx + dy * dy < (width / 2 - 3) ** 2
            row.append(40 + (x + y) % 160 if inside else key)
        rows += row + bytes(stride - width)
    return bytes(rows)


def eight_bit(key, key_colour=(255, 0, 255)):
    return bitmap(SIZE, SIZE, rows=sprite_rows(key), palette=palette_block((key, key_colour)))


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as out:
        out.write(data)


def main():
    # In scope: 8-bit uncompressed, key (the top-left colour) at index 9, moved to 0.
    write("sprite-key-9.bmp", eight_bit(9))
    # In scope, key already at index 0: converted, and no byte changes.
    write("sprite-key-0.bmp", eight_bit(0))
    # In scope, with an ampersand in its name, which the window shows as it is.
    write("R&D sprite key 200.bmp", eight_bit(200, (0, 200, 0)))
    # Out of scope: run-length encoded 8-bit (one end-of-bitmap code), left untouched.
    write("compressed-rle8.bmp", bitmap(SIZE, SIZE, rows=b"\x00\x01", palette=palette_block((3, (255, 0, 255))),
                                        compression=1))
    # Not 8-bit: 24 bits per pixel, left untouched.
    row = bytes((255, 0, 255)) * SIZE
    write("truecolour-24bit.bmp", bitmap(SIZE, SIZE, rows=row * SIZE, palette=b"", bits=24))
    # Not a bitmap at all, though its name matches: left untouched.
    write("not-a-bitmap.bmp", b"This file only has a bitmap's name.\n")
    # Does not match "*.bmp": the walk never sees it.
    write("readme.txt", b"Sample folder for the transparency tool.\n")


if __name__ == "__main__":
    main()
