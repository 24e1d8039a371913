// Generated bitmaps of many shapes, converted by the program and by a small model of the expected
// bytes that works on the whole buffer at once, with no chunks and no file I/O.
#include "bitmap/little_endian.h"
#include "conversion/move_transparent_to_zero.h"
#include "support/temp_folder.h"
#include "support/test_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

namespace {

Bytes ModelConversion(Bytes b)
{
    constexpr std::array<std::uint32_t, 6> kInfoSizes{40, 52, 56, 64, 108, 124};
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M' || (b[28] | b[29] << 8) != 8 || ReadLe32(b, 30) != 0) {
        return b;
    }
    const std::uint32_t infoSize = ReadLe32(b, 14);
    const std::int64_t width = static_cast<std::int32_t>(ReadLe32(b, 18));
    const std::int64_t height = static_cast<std::int32_t>(ReadLe32(b, 22));
    if (std::ranges::find(kInfoSizes, infoSize) == kInfoSizes.end() || width < 1 || height == 0) {
        return b;
    }
    const std::int64_t size = std::int64_t(b.size());
    const std::int64_t offset = ReadLe32(b, 10);
    const std::int64_t stride = (width + 3) / 4 * 4;
    const std::int64_t rows = height < 0 ? -height : height;
    if (offset + stride * rows > size) {
        return b;  // the header describes rows that this file does not hold
    }
    const std::int64_t keyAt = height > 0 ? offset + stride * (rows - 1) : offset;
    const std::uint8_t key = b[std::size_t(keyAt)];
    const std::int64_t table = 14 + infoSize;
    if (table + 4 * (key + 1) > std::min(offset, size)) {
        return b;
    }
    std::swap_ranges(b.begin() + table, b.begin() + table + 4, b.begin() + table + 4 * key);
    const std::int64_t end = infoSize == 40 ? size : std::min(offset + stride * rows, size);
    for (std::int64_t i = offset; i < end; ++i) {
        std::uint8_t& pixel = b[std::size_t(i)];
        pixel = pixel == 0 ? key : pixel == key ? 0 : pixel;
    }
    return b;
}

TestBitmap RandomBitmap(std::mt19937& random)
{
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    constexpr std::array<std::uint32_t, 3> kInfoSizes{40, 108, 124};
    TestBitmap bitmap;
    bitmap.infoSize = kInfoSizes[std::size_t(pick(0, 2))];
    bitmap.width = pick(1, 70);
    bitmap.height = pick(1, 40) * (pick(0, 3) == 0 ? -1 : 1);
    bitmap.colours = std::uint32_t(pick(2, 256));
    // Mostly a key inside the table; now and then one past it, which must be refused.
    bitmap.topLeft = std::uint8_t(pick(0, 9) == 0 ? pick(0, 255) : pick(0, int(bitmap.colours) - 1));
    Bytes pixels = PixelsWithTopLeft(bitmap);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const int roll = pick(0, 9);
        pixels[i] = roll == 0 ? 0 : roll == 1 ? bitmap.topLeft : std::uint8_t(pick(0, int(bitmap.colours) - 1));
    }
    const std::size_t topLeft = bitmap.height > 0 ? pixels.size() - std::size_t(bitmap.Stride()) : 0;
    pixels[topLeft] = bitmap.topLeft;
    bitmap.pixels = pixels;
    bitmap.trailer.resize(std::size_t(pick(0, 3) == 0 ? pick(1, 40) : 0));
    for (std::uint8_t& byte : bitmap.trailer) {
        byte = std::uint8_t(pick(0, 2) == 0 ? 0 : pick(0, 255));
    }
    return bitmap;
}

TEST(ConversionModelTest, GeneratedBitmapsMatchTheModel)
{
    TempFolder folder;
    TempFolder state;  // where the records go
    const std::string path = folder / "generated.bmp";
    std::mt19937 random(20261222);
    int converted = 0;
    int untouched = 0;
    FolderConversion conversion(state.Path());
    for (int i = 0; i < 400; ++i) {
        Bytes input = Encode(RandomBitmap(random));
        if (std::uniform_int_distribution<int>(0, 4)(random) == 0) {
            input.resize(std::uniform_int_distribution<std::size_t>(0, input.size())(random));
        }
        WriteFileBytes(path, input);

        conversion.MoveTransparentToZero(path);

        const Bytes expected = ModelConversion(input);
        ASSERT_EQ(ReadFileBytes(path), expected) << "bitmap " << i;
        ++(expected == input ? untouched : converted);
    }
    // The generator must reach both outcomes, or the comparison proves little.
    EXPECT_GT(converted, 150);
    EXPECT_GT(untouched, 50);
}

}  // namespace
