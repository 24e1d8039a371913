#include "bitmap/rewrite_plan.h"

#include "bitmap/little_endian.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::uint16_t kSignatureBM = 0x4D42;
constexpr std::uint32_t kUncompressed = 0;
constexpr std::int64_t kFileHeaderSize = 14;
constexpr std::int64_t kEntrySize = 4;
constexpr std::uint32_t kClassicInfoSize = 40;
constexpr std::array<std::uint32_t, 6> kKnownInfoSizes{40, 52, 56, 64, 108, 124};

bool HasKnownInfoSize(const BitmapHeader& header)
{
    return std::ranges::find(kKnownInfoSizes, header.infoSize) != kKnownInfoSizes.end();
}

}  // namespace

BitmapHeader ParseHeader(std::span<const std::uint8_t, kHeadersSize> bytes)
{
    return {
        .signature = ReadLe16(bytes, 0),
        .pixelOffset = ReadLe32(bytes, 10),
        .infoSize = ReadLe32(bytes, 14),
        .width = static_cast<std::int32_t>(ReadLe32(bytes, 18)),
        .height = static_cast<std::int32_t>(ReadLe32(bytes, 22)),
        .bitsPerPixel = ReadLe16(bytes, 28),
        .compression = ReadLe32(bytes, 30),
    };
}

bool IsUncompressed8Bit(const BitmapHeader& header)
{
    return header.signature == kSignatureBM && header.compression == kUncompressed
        && header.bitsPerPixel == 8;
}

std::optional<RewritePlan> PlanRewrite(const BitmapHeader& header, std::int64_t length)
{
    if (!HasKnownInfoSize(header) || header.width < 1 || header.height == 0) {
        return std::nullopt;
    }
    const std::int64_t offset = header.pixelOffset;
    const std::int64_t stride = (std::int64_t{header.width} + 3) / 4 * 4;
    const std::int64_t rows = header.height > 0 ? std::int64_t{header.height} : -std::int64_t{header.height};
    const std::int64_t tableStart = kFileHeaderSize + header.infoSize;
    // A header whose rows the file does not hold describes some other file: its "pixels" would be
    // whatever bytes follow the offset.
    const std::int64_t rowsEnd = offset + stride * rows;
    if (tableStart >= length || rowsEnd > length) {
        return std::nullopt;
    }
    // The top-left pixel: first in the last stored row, or first of all when rows run top-down.
    const std::int64_t keyPosition = header.height > 0 ? offset + stride * (rows - 1) : offset;
    // After a newer header, a colour profile or other data may follow the rows.
    const std::int64_t remapEnd = header.infoSize == kClassicInfoSize ? length : rowsEnd;
    return RewritePlan{
        .tableStart = tableStart,
        .blockSize = static_cast<std::size_t>(std::min<std::int64_t>(kPaletteBlockSize, length - tableStart)),
        .keyPosition = keyPosition,
        .remapBegin = offset,
        .remapEnd = remapEnd,
    };
}

bool KeyEntryIsInTable(const RewritePlan& plan, std::uint8_t key)
{
    const std::int64_t entryEnd = plan.tableStart + kEntrySize * (key + 1);
    return entryEnd <= plan.remapBegin && entryEnd <= plan.tableStart + std::int64_t(plan.blockSize);
}
