#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

inline constexpr std::size_t kHeadersSize = 54;        // 14-byte file header and 40-byte info header
inline constexpr std::size_t kPaletteBlockSize = 1024;  // 256 entries: blue, green, red, reserved

struct BitmapHeader
{
    std::uint16_t signature;
    std::uint32_t pixelOffset;
    std::uint32_t infoSize;
    std::int32_t width;
    std::int32_t height;
    std::uint16_t bitsPerPixel;
    std::uint32_t compression;
};

// Where a conversion reads and writes in a file of a given length.
struct RewritePlan
{
    std::int64_t tableStart;
    std::size_t blockSize;  // palette bytes read and written back: 1024, or what the file holds
    std::int64_t keyPosition;
    std::int64_t remapBegin;
    std::int64_t remapEnd;
};

BitmapHeader ParseHeader(std::span<const std::uint8_t, kHeadersSize> bytes);

// "BM", 8 bits per pixel, no compression.
bool IsUncompressed8Bit(const BitmapHeader& header);

// The plan for a header that holds together in a file of this length: a known info-header size, a
// width and a height, every row inside the file. Nothing otherwise.
std::optional<RewritePlan> PlanRewrite(const BitmapHeader& header, std::int64_t length);

// The key's colour entry must lie in the colour table, not in a header or among the pixels.
bool KeyEntryIsInTable(const RewritePlan& plan, std::uint8_t key);
