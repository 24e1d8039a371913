/*
 * Checks how file names are made fit to show, with NameOnOneLine for a terminal and NameForReading
 * for a layout. Both spell out control characters, direction marks, line separators and invalid
 * UTF-8 as backslash escapes and keep other text. They differ in that only the first doubles
 * backslashes, and the second turns newline, tab and carriage return into spaces. Each table row
 * holds one name with both expected results.
 */
#include "batch/name_on_one_line.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct NameCase
{
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // or underscores.
    const char* what;
    // A std::string, because one row has a zero byte inside the name.
    std::string name;
    std::string onTerminal;  // NameOnOneLine
    std::string forReading;  // NameForReading
};

// GoogleTest prints a parameter through this operator, so the label appears in its output instead
// of raw control bytes.
std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.what; }

class NameEscapes : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(NameEscapes, ShowWhatATerminalOrALayoutWouldObey)
{
    EXPECT_EQ(NameOnOneLine(GetParam().name), GetParam().onTerminal);
    EXPECT_EQ(NameForReading(GetParam().name), GetParam().forReading);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NameEscapes,
    ::testing::Values(
        NameCase{"Plain", "sprite 0042.bmp", "sprite 0042.bmp", "sprite 0042.bmp"},
        NameCase{"HangulStaysAsItIs", "\xED\x88\xAC\xEB\xAA\x85.bmp", "\xED\x88\xAC\xEB\xAA\x85.bmp",
                 "\xED\x88\xAC\xEB\xAA\x85.bmp"},
        NameCase{"RightToLeftLettersStay", "\xD7\xA9\xD7\x9C.bmp", "\xD7\xA9\xD7\x9C.bmp", "\xD7\xA9\xD7\x9C.bmp"},
        NameCase{"NewlineTabCarriageReturn", "a\nb\tc\rd", "a\\nb\\tc\\x0dd", "a b c d"},
        NameCase{"Backslashes", "a\\nb\\", "a\\\\nb\\\\", "a\\nb\\"},
        NameCase{"NulByte", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
        NameCase{"LastControlBeforeSpace", "a\x1f b", "a\\x1f b", "a\\x1f b"},
        NameCase{"EscapeBellAndDelete", "\x1b[31m\a\x7f", "\\x1b[31m\\x07\\x7f", "\\x1b[31m\\x07\\x7f"},
        NameCase{"RawCsiByte", "a\x9b" "31m.bmp", "a\\x9b31m.bmp", "a\\x9b31m.bmp"},
        NameCase{"C1AsCharacters", "a\xC2\x9B" "b\xC2\x85" "c\xC2\x80\xC2\x9F", "a\\u009bb\\u0085c\\u0080\\u009f",
                 "a\\u009bb\\u0085c\\u0080\\u009f"},
        NameCase{"NoBreakSpaceIsNoControl", "a\xC2\xA0" "b", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
        NameCase{"RightToLeftOverride", "spoof\xE2\x80\xAEgnp.bmp", "spoof\\u202egnp.bmp", "spoof\\u202egnp.bmp"},
        NameCase{"EveryEmbeddingAndOverride", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
                 "\\u202a\\u202b\\u202c\\u202d", "\\u202a\\u202b\\u202c\\u202d"},
        NameCase{"Isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069",
                 "\\u2066\\u2067\\u2068\\u2069"},
        NameCase{"Marks", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u200e\\u200f\\u061c", "\\u200e\\u200f\\u061c"},
        NameCase{"Separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u2028b\\u2029", "a\\u2028b\\u2029"},
        NameCase{"NeighboursOfTheControlsStay", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x8D",
                 "\\u2029\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x8D",
                 "\\u2029\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x8D"},
        NameCase{"Latin1Byte", "caf\xE9.bmp", "caf\\xe9.bmp", "caf\\xe9.bmp"},
        NameCase{"TruncatedAtTheEnd", "a\xE2\x80", "a\\xe2\\x80", "a\\xe2\\x80"},
        NameCase{"OverlongSlash", "\xC0\xAF", "\\xc0\\xaf", "\\xc0\\xaf"},
        NameCase{"OverlongRightToLeftOverride", "\xF0\x82\x80\xAE", "\\xf0\\x82\\x80\\xae", "\\xf0\\x82\\x80\\xae"},
        NameCase{"OverlongThreeByteSlash", "\xE0\x80\xAF", "\\xe0\\x80\\xaf", "\\xe0\\x80\\xaf"},
        NameCase{"OverlongThreeByteCsi", "a\xE0\x82\x9B" "31m", "a\\xe0\\x82\\x9b31m", "a\\xe0\\x82\\x9b31m"},
        NameCase{"Surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
        NameCase{"BeyondUnicode", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
        NameCase{"FourByteCharacterStays", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        NameCase{"BrokenSequenceThenACharacter", "\xE2\x80" "A\xE2\x80\xAE", "\\xe2\\x80A\\u202e", "\\xe2\\x80A\\u202e"},
        NameCase{"Empty", "", "", ""}),
    [](const auto& row) { return std::string(row.param.what); });

}  // namespace
