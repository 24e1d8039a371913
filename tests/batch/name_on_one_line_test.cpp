#include "batch/name_on_one_line.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct NameCase
{
    const char* name;
    std::string original;
    std::string line;
};

std::ostream& operator<<(std::ostream& out, const NameCase& row)
{
    return out << row.name;
}

// Each row sits at an edge of what is escaped: the controls below 0x20 and 0x7f, and the
// backslash, which would otherwise make an escape of a name that holds one.
const NameCase kNameCases[] = {
    {"Plain", "sprite 01.bmp", "sprite 01.bmp"},
    {"NewlineAndTab", "a\nb\tc", "a\\nb\\tc"},
    {"Backslash", "a\\n", "a\\\\n"},
    {"NulByte", std::string("a\0b", 3), "a\\x00b"},
    {"CarriageReturnAndEscape", "a\r\x1b[2J", "a\\x0d\\x1b[2J"},
    {"LastControlBeforeSpace", "a\x1f b", "a\\x1f b"},
    {"TildeStaysDeleteDoesNot", "~\x7f", "~\\x7f"},
    {"UTF8StaysAsItIs", "\xed\x95\x9c caf\xc3\xa9", "\xed\x95\x9c caf\xc3\xa9"},
};

class NameOnOneLineTest : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(NameOnOneLineTest, EscapesWhatWouldBreakTheLine)
{
    EXPECT_EQ(NameOnOneLine(GetParam().original), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Names, NameOnOneLineTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
