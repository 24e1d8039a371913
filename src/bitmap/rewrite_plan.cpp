/*
 * Turns the first bytes of a bitmap into the byte ranges that a conversion reads and writes, by
 * arithmetic alone: no file is touched here. ParseHeader decodes the fields without judging them,
 * and PlanRewrite then tests them against the file's length, stopping at the first check that
 * fails. IsUncompressed8Bit is separate, and PlanRewrite does not call it, though its row
 * arithmetic counts one byte a pixel. KeyEntryIsInTable needs a finished plan and the key.
 */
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

// A height of 0 must not get through: the key position would fall one row ahead of the pixels. A
// negative height passes.
PlanRefusal HeaderRefusal(const BitmapHeader& header)
{
    if (!HasKnownInfoSize(header)) {
        return PlanRefusal::UnknownInfoSize;
    }
    if (header.width == 0) {
        return PlanRefusal::NoWidth;
    }
    if (header.width < 0) {
        return PlanRefusal::NegativeWidth;
    }
    if (header.height == 0) {
        return PlanRefusal::NoHeight;
    }
    return PlanRefusal::None;
}

PlannedRewrite Refused(PlanRefusal refusal)
{
    return {.plan = std::nullopt, .refusal = refusal};
}

}  // namespace

BitmapHeader ParseHeader(std::span<const std::uint8_t, kHeadersSize> bytes)
{
    // Width and height are read unsigned and cast, so a stored 0xFFFFFFFE becomes -2, two rows
    // stored top-down.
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

PlannedRewrite PlanRewrite(const BitmapHeader& header, std::int64_t length)
{
    if (const PlanRefusal refusal = HeaderRefusal(header); refusal != PlanRefusal::None) {
        return Refused(refusal);
    }
    const std::int64_t offset = header.pixelOffset;
    // Rows are padded to four bytes: a width of 5 takes 8. In 64 bits even the largest width and
    // height multiply to 2^62, which leaves room to add the offset.
    const std::int64_t stride = (std::int64_t{header.width} + 3) / 4 * 4;
    // Widened before it is negated, as the lowest 32-bit height has no positive counterpart in 32
    // bits.
    const std::int64_t rows = header.height > 0 ? std::int64_t{header.height} : -std::int64_t{header.height};
    const std::int64_t tableStart = kFileHeaderSize + header.infoSize;
    // Equality is refused too, so the block planned below holds at least one byte.
    if (tableStart >= length) {
        return Refused(PlanRefusal::TableOutsideFile);
    }
    // A header whose rows the file does not hold describes some other file: its "pixels" would be
    // whatever bytes follow the offset.
    const std::int64_t rowsEnd = offset + stride * rows;
    if (rowsEnd > length) {
        return Refused(PlanRefusal::RowsOutsideFile);
    }
    // The top-left pixel: first in the last stored row, or first of all when rows run top-down.
    const std::int64_t keyPosition = header.height > 0 ? offset + stride * (rows - 1) : offset;
    // After a newer header, a colour profile or other data may follow the rows.
    const std::int64_t remapEnd = header.infoSize == kClassicInfoSize ? length : rowsEnd;
    return {.plan = RewritePlan{
                .tableStart = tableStart,
                .blockSize = static_cast<std::size_t>(std::min<std::int64_t>(kPaletteBlockSize, length - tableStart)),
                .keyPosition = keyPosition,
                .remapBegin = offset,
                .remapEnd = remapEnd,
            }};
}

bool KeyEntryIsInTable(const RewritePlan& plan, std::uint8_t key)
{
    // Key 255 with a table at 54 ends at 54 + 4 * 256 = 1078, which still fits when the pixels
    // begin right there.
    const std::int64_t entryEnd = plan.tableStart + kEntrySize * (key + 1);
    return entryEnd <= plan.remapBegin && entryEnd <= plan.tableStart + std::int64_t(plan.blockSize);
}
