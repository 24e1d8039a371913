#pragma once

#include "support/temp_folder.h"

#include <cstdint>
#include <optional>

// The fields of a small bitmap for a test, and a writer that lays them out as a file.
// Palette entry i is (blue i, green 255 - i, red i ^ 0x5A, 0), so every entry is distinct.
struct TestBitmap
{
    std::uint16_t signature = 0x4D42;  // "BM"
    std::uint32_t infoSize = 40;
    std::int32_t width = 4;
    std::int32_t height = 2;
    std::uint16_t bitsPerPixel = 8;
    std::uint32_t compression = 0;
    std::uint32_t colours = 256;                // entries in the colour table
    std::optional<std::uint32_t> pixelOffset;   // default: right after the colour table
    std::uint8_t topLeft = 5;                   // the key, placed in the default rows
    std::optional<Bytes> pixels;                // stored rows; default: PixelsWithTopLeft
    Bytes trailer;                              // bytes after the rows

    std::int64_t Stride() const { return (std::int64_t{width} + 3) / 4 * 4; }
    std::uint32_t TableStart() const { return 14 + infoSize; }
    std::uint32_t Offset() const { return pixelOffset.value_or(TableStart() + 4 * colours); }
};

Bytes Encode(const TestBitmap& bitmap);

// Rows of stride bytes, padding included, whose top-left pixel is bitmap.topLeft; the other bytes
// step through every value, so 0 and the key both occur in the rows and in the padding.
Bytes PixelsWithTopLeft(const TestBitmap& bitmap);

// What a correct conversion makes of a file: entries 0 and key of the colour table trade places,
// and so do the byte values 0 and key in [begin, end).
Bytes Converted(Bytes bytes, std::size_t tableStart, std::uint8_t key, std::size_t begin, std::size_t end);

// The conversion of the bitmap's encoded bytes, remapped to remapEnd or to the end of the file.
Bytes ConvertedRows(const TestBitmap& bitmap, const Bytes& bytes, std::optional<std::size_t> remapEnd = {});
