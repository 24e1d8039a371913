/*
 * Builds bitmap files in memory and the bytes a conversion should make of them. Encode joins a
 * header area, rows and a trailer, then writes the colour table and header fields over the zeroed
 * front. ConvertedRows takes such bytes and passes the bitmap's own offsets and key to Converted,
 * which changes its copy and leaves the caller's bytes alone.
 */
#include "support/test_bitmap.h"

#include <cstdlib>
#include <utility>

namespace {

// Low byte first: 0x4D42 is stored as 42 4D, which reads "BM".
void PutLe16(Bytes& bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void PutLe32(Bytes& bytes, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Height may be negative, and widening it first keeps abs defined for the lowest 32-bit value.
// Width 5 and height -2 give a stride of 8 and 16 bytes.
std::size_t RowBytes(const TestBitmap& bitmap)
{
    return static_cast<std::size_t>(bitmap.Stride() * std::abs(std::int64_t{bitmap.height}));
}

}  // namespace

Bytes PixelsWithTopLeft(const TestBitmap& bitmap)
{
    Bytes pixels(RowBytes(bitmap));
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint8_t>(i * 7);
    }
    // A positive height stores the bottom row first, so the top-left pixel begins the last stored
    // row: byte 8 - 4 = 4 for 4 by 2. Otherwise it is byte 0.
    const std::size_t topLeft = bitmap.height > 0 ? pixels.size() - static_cast<std::size_t>(bitmap.Stride()) : 0;
    if (!pixels.empty()) {
        pixels[topLeft] = bitmap.topLeft;
    }
    return pixels;
}

Bytes Encode(const TestBitmap& bitmap)
{
    const Bytes pixels = bitmap.pixels ? *bitmap.pixels : PixelsWithTopLeft(bitmap);
    Bytes bytes(bitmap.Offset(), 0);
    bytes.insert(bytes.end(), pixels.begin(), pixels.end());
    bytes.insert(bytes.end(), bitmap.trailer.begin(), bitmap.trailer.end());

    // A small pixel offset can leave less than 14 + 40 bytes, too few for the header fields
    // written below.
    if (bytes.size() < 54) {
        bytes.resize(54);
    }
    // Entries stop at the pixel offset so that they cannot overwrite rows. By default the table
    // starts at 54 and entry 255 ends exactly at 1078.
    for (std::uint32_t i = 0; i < bitmap.colours && bitmap.TableStart() + 4 * i + 4 <= bitmap.Offset(); ++i) {
        const std::size_t entry = bitmap.TableStart() + 4 * i;
        bytes[entry] = static_cast<std::uint8_t>(i);
        bytes[entry + 1] = static_cast<std::uint8_t>(255 - i);
        bytes[entry + 2] = static_cast<std::uint8_t>(i ^ 0x5A);
    }
    // The fields go where a 40-byte header has them whatever the header size claims, so that a
    // file can pass the signature, depth and compression tests and still be refused for its size.
    PutLe16(bytes, 0, bitmap.signature);
    PutLe32(bytes, 2, static_cast<std::uint32_t>(bytes.size()));
    PutLe32(bytes, 10, bitmap.Offset());
    PutLe32(bytes, 14, bitmap.infoSize);
    PutLe32(bytes, 18, static_cast<std::uint32_t>(bitmap.width));
    PutLe32(bytes, 22, static_cast<std::uint32_t>(bitmap.height));
    PutLe16(bytes, 26, 1);
    PutLe16(bytes, 28, bitmap.bitsPerPixel);
    PutLe32(bytes, 30, bitmap.compression);
    PutLe32(bytes, 46, bitmap.colours);
    return bytes;
}

Bytes Converted(Bytes bytes, std::size_t tableStart, std::uint8_t key, std::size_t begin, std::size_t end)
{
    for (std::size_t i = 0; i < 4; ++i) {
        std::swap(bytes[tableStart + i], bytes[tableStart + 4 * key + i]);
    }
    for (std::size_t i = begin; i < end; ++i) {
        // One if/else chain per byte, so a 0 that has just become key is not turned back. With key
        // 0 nothing changes.
        if (bytes[i] == 0) {
            bytes[i] = key;
        } else if (bytes[i] == key) {
            bytes[i] = 0;
        }
    }
    return bytes;
}

Bytes ConvertedRows(const TestBitmap& bitmap, const Bytes& bytes, std::optional<std::size_t> remapEnd)
{
    return Converted(bytes, bitmap.TableStart(), bitmap.topLeft, bitmap.Offset(), remapEnd.value_or(bytes.size()));
}
