/*
 * Checks what the planner makes of a bitmap's headers and a file length: either the byte ranges a
 * rewrite will touch or the one reason it refuses. Two tables of cases drive two parameterised
 * tests, and both go through PlanFor, which encodes the described bitmap in memory, parses its
 * headers and asks for a plan. The first test compares the whole outcome. The second takes a plan
 * that must exist and asks whether a given key's colour entry lies within the colour table.
 */
#include "bitmap/rewrite_plan.h"
#include "support/test_bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace {

// The default TestBitmap: a 40-byte header, 256 entries from byte 54, 4 x 2 pixels from 1078 to 1086.
constexpr std::int64_t kTable = 54;
// The table's start plus 256 entries of 4 bytes: 54 + 1024 = 1078. Cases with a longer info header
// or a shorter table can't use it and spell out their own offsets, such as 14 + 124 + 1024 = 1162.
constexpr std::int64_t kPixels = 1078;

// A given length replaces only the number handed to the planner; the encoded bytes are not cut. So
// a case can claim a file of 54 bytes and still have its headers parsed whole.
PlannedRewrite PlanFor(const TestBitmap& bitmap, std::optional<std::int64_t> length)
{
    const Bytes bytes = Encode(bitmap);
    // Taking a fixed-size first part requires the encoding to hold at least kHeadersSize bytes.
    const BitmapHeader header = ParseHeader(std::span(bytes).first<kHeadersSize>());
    return PlanRewrite(header, length.value_or(std::int64_t(bytes.size())));
}

struct PlanCase
{
    const char* name;
    TestBitmap bitmap;
    std::optional<std::int64_t> length;  // default: the encoded file's
    PlanRefusal refusal = PlanRefusal::None;
    // Refused cases leave this at its defaults, as the test compares it only when a plan came
    // back.
    RewritePlan plan;                    // when nothing refuses
};

// GoogleTest prints a failing case through this; without it the message would show the struct's
// raw bytes.
std::ostream& operator<<(std::ostream& out, const PlanCase& row)
{
    return out << row.name;
}

// Rows are padded to a multiple of 4 bytes, so three rows of width 5 take 24 bytes and the last
// stored one starts at 16. The block size is 1024 unless the file ends sooner: with two colours
// the file is 54 + 8 + 8 = 70 bytes long, which leaves 70 - 54 = 16.
const PlanCase kPlanCases[] = {
    // Refused, each for the one check it names.
    {.name = "OS2Header", .bitmap = {.infoSize = 12}, .refusal = PlanRefusal::UnknownInfoSize},
    {.name = "InfoSizeBetweenKnownOnes", .bitmap = {.infoSize = 41}, .refusal = PlanRefusal::UnknownInfoSize},
    {.name = "WidthZero", .bitmap = {.width = 0}, .refusal = PlanRefusal::NoWidth},
    {.name = "WidthNegative", .bitmap = {.width = -4}, .refusal = PlanRefusal::NegativeWidth},
    {.name = "HeightZero", .bitmap = {.height = 0}, .refusal = PlanRefusal::NoHeight},
    // Pixels claimed inside the headers, so that only the table lies past the end.
    {.name = "TableStartsAtTheEnd", .bitmap = {.pixelOffset = 0}, .length = kTable,
     .refusal = PlanRefusal::TableOutsideFile},
    {.name = "LastRowByteMissing", .bitmap = {}, .length = kPixels + 7, .refusal = PlanRefusal::RowsOutsideFile},
    {.name = "TopDownLastRowByteMissing", .bitmap = {.height = -2}, .length = kPixels + 7,
     .refusal = PlanRefusal::RowsOutsideFile},
    // Width 5 rows take 8 bytes: the padding is part of the row.
    {.name = "RowPaddingMissing", .bitmap = {.width = 5, .height = 1, .pixels = Bytes(5)},
     .refusal = PlanRefusal::RowsOutsideFile},
    {.name = "OffsetPastTheEnd", .bitmap = {.pixelOffset = 2000, .pixels = Bytes{}},
     .refusal = PlanRefusal::RowsOutsideFile},

    // Planned. The key sits first in the last stored row, or first of all when rows run top-down.
    {.name = "BottomUp", .bitmap = {},
     .plan = {.tableStart = kTable, .blockSize = 1024, .keyPosition = kPixels + 4, .remapBegin = kPixels,
              .remapEnd = kPixels + 8}},
    {.name = "TopDown", .bitmap = {.height = -2},
     .plan = {.tableStart = kTable, .blockSize = 1024, .keyPosition = kPixels, .remapBegin = kPixels,
              .remapEnd = kPixels + 8}},
    {.name = "OneByOne", .bitmap = {.width = 1, .height = 1},
     .plan = {.tableStart = kTable, .blockSize = 1024, .keyPosition = kPixels, .remapBegin = kPixels,
              .remapEnd = kPixels + 4}},
    {.name = "Width5RowsOf8", .bitmap = {.width = 5, .height = 3},
     .plan = {.tableStart = kTable, .blockSize = 1024, .keyPosition = kPixels + 16, .remapBegin = kPixels,
              .remapEnd = kPixels + 24}},
    // After a 40-byte header everything to the end is remapped; after a newer one, only the rows.
    {.name = "ClassicHeaderWithTrailer", .bitmap = {.trailer = Bytes(10)},
     .plan = {.tableStart = kTable, .blockSize = 1024, .keyPosition = kPixels + 4, .remapBegin = kPixels,
              .remapEnd = kPixels + 18}},
    {.name = "Info124WithProfileAfterRows", .bitmap = {.infoSize = 124, .trailer = Bytes(10)},
     .plan = {.tableStart = 138, .blockSize = 1024, .keyPosition = 1162 + 4, .remapBegin = 1162,
              .remapEnd = 1162 + 8}},
    {.name = "Info52", .bitmap = {.infoSize = 52},
     .plan = {.tableStart = 66, .blockSize = 1024, .keyPosition = 1090 + 4, .remapBegin = 1090,
              .remapEnd = 1090 + 8}},
    // A short table: the palette block is what the file holds from the table on.
    {.name = "TwoEntryTable", .bitmap = {.colours = 2},
     .plan = {.tableStart = kTable, .blockSize = 16, .keyPosition = 62 + 4, .remapBegin = 62, .remapEnd = 70}},
    {.name = "TableStartsAtTheLastByte", .bitmap = {.pixelOffset = 0}, .length = kTable + 1,
     .plan = {.tableStart = kTable, .blockSize = 1, .keyPosition = 4, .remapBegin = 0, .remapEnd = kTable + 1}},
};

class PlanRewriteTest : public ::testing::TestWithParam<PlanCase>
{
};

TEST_P(PlanRewriteTest, PlansOrNamesTheRefusingCheck)
{
    const PlanCase& row = GetParam();
    const PlannedRewrite planned = PlanFor(row.bitmap, row.length);
    EXPECT_EQ(planned.refusal, row.refusal);
    // Stops here on a mismatch, so a plan found below is one the case expected and filled in.
    ASSERT_EQ(planned.plan.has_value(), row.refusal == PlanRefusal::None);
    if (planned.plan) {
        EXPECT_EQ(planned.plan->tableStart, row.plan.tableStart);
        EXPECT_EQ(planned.plan->blockSize, row.plan.blockSize);
        EXPECT_EQ(planned.plan->keyPosition, row.plan.keyPosition);
        EXPECT_EQ(planned.plan->remapBegin, row.plan.remapBegin);
        EXPECT_EQ(planned.plan->remapEnd, row.plan.remapEnd);
    }
}

// Case names become part of the test names, so they must be unique within the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Headers, PlanRewriteTest, ::testing::ValuesIn(kPlanCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct KeyEntryCase
{
    const char* name;
    TestBitmap bitmap;
    std::uint8_t key;
    bool inTable;
};

std::ostream& operator<<(std::ostream& out, const KeyEntryCase& row)
{
    return out << row.name;
}

// Entry k starts at 54 + 4k. Key 255 takes bytes 1074 to 1077, the last before the pixels. With
// two colours, key 2 would start at 62, still inside the 16-byte palette block, so the block's
// size alone can't give the answer.
const KeyEntryCase kKeyEntryCases[] = {
    {.name = "LastOfAFullTable", .bitmap = {}, .key = 255, .inTable = true},
    {.name = "LastOfAShortTable", .bitmap = {.colours = 2}, .key = 1, .inTable = true},
    // Entry 2 would be the first pixels.
    {.name = "PastAShortTable", .bitmap = {.colours = 2}, .key = 2, .inTable = false},
};

class KeyEntryTest : public ::testing::TestWithParam<KeyEntryCase>
{
};

TEST_P(KeyEntryTest, LiesInTheColourTableOnly)
{
    const KeyEntryCase& row = GetParam();
    const PlannedRewrite planned = PlanFor(row.bitmap, std::nullopt);
    // Must be an assertion that ends the test, since the next line dereferences the optional.
    ASSERT_TRUE(planned.plan.has_value());
    EXPECT_EQ(KeyEntryIsInTable(*planned.plan, row.key), row.inTable);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyEntryTest, ::testing::ValuesIn(kKeyEntryCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
