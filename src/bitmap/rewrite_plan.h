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

// Which check a header failed; each is a reason to leave the file as it is.
enum class PlanRefusal {
    None,
    UnknownInfoSize,   // not one of the info headers of 40, 52, 56, 64, 108 and 124 bytes
    NoWidth,           // width 0
    NegativeWidth,     // only a negative height has a meaning (rows stored top-down)
    NoHeight,          // height 0
    TableOutsideFile,  // the colour table would start at or past the file's end
    RowsOutsideFile,   // the rows the header promises end past the file's end
};

// The plan, or the check that refused the header. Converts to std::optional<RewritePlan> for a
// caller that needs only the plan.
struct PlannedRewrite
{
    std::optional<RewritePlan> plan;
    PlanRefusal refusal = PlanRefusal::None;

    operator std::optional<RewritePlan>() const { return plan; }
};

// The plan for a header that holds together in a file of this length: a known info-header size, a
// width and a height, every row inside the file. Otherwise the first check it fails.
PlannedRewrite PlanRewrite(const BitmapHeader& header, std::int64_t length);

// The key's colour entry must lie in the colour table, not in a header or among the pixels.
bool KeyEntryIsInTable(const RewritePlan& plan, std::uint8_t key);
