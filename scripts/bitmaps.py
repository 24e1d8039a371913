"""Writes Windows bitmaps for the project's tests, fuzz seeds, samples and benchmarks, and says
what a conversion should make of them."""
import struct


def ramp_palette(colours=256):
    """Entry i is (blue i, green 255 - i, red i ^ 0x5A, 0), so every entry differs from the rest."""
    return b"".join(bytes((i, 255 - i, i ^ 0x5A, 0)) for i in range(colours))


def pattern_rows(width, height, key):
    """Stored rows, padding included, stepping through every byte value; the top-left pixel is key."""
    stride = (width + 3) // 4 * 4
    size = stride * abs(height)
    rows = bytearray(bytes(range(256)) * (size // 256 + 1))[:size]
    if rows:
        rows[stride * (height - 1) if height > 0 else 0] = key
    return bytes(rows)


def bitmap(width, height, key=5, rows=None, palette=None, header_size=40, bits=8, compression=0,
           trailer=b""):
    """A whole file: headers, colour table, rows (by default pattern_rows) and any trailing bytes."""
    rows = pattern_rows(width, height, key) if rows is None else rows
    palette = ramp_palette() if palette is None else palette
    info = struct.pack("<IiiHHIIiiII", header_size, width, height, 1, bits, compression, len(rows),
                       2835, 2835, len(palette) // 4, 0)
    info = (info + bytes(max(0, header_size - len(info))))[:header_size]
    body = info + palette + rows + trailer
    return b"BM" + struct.pack("<IHHI", 14 + len(body), 0, 0, 14 + header_size + len(palette)) + body


def converted(data):
    """What a bitmap written by bitmap() looks like after its key moved to index 0."""
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (width + 3) // 4 * 4
    key = data[offset + stride * (abs(height) - 1)] if height > 0 else data[offset]
    table = 54
    palette = bytearray(data[table:table + 1024])
    palette[0:4], palette[4 * key:4 * key + 4] = palette[4 * key:4 * key + 4], palette[0:4]
    swap = bytes.maketrans(bytes((0, key)), bytes((key, 0)))
    return data[:table] + bytes(palette) + data[table + 1024:offset] + data[offset:].translate(swap)
