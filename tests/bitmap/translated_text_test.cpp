/*
 * Runs a table of English texts through Translated, Arg and Text and compares each result with the
 * expected string, then checks that DescribeOutcome words an error through the same mechanism. The
 * installed translation is state shared by the whole process. Each test therefore installs its own
 * before building any text, and the fixture removes it afterwards.
 */
#include "bitmap/outcome.h"
#include "bitmap/translated_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Stands in for the program's Qt translation: a translator may put the markers in another order.
std::string Reordered(const char* context, const char* english)
{
    if (std::string(context) == "Test" && std::string(english) == "%1: %2 of %3 undone") {
        return "%1: %3 중 %2";
    }
    if (std::string(context) == "Outcome" && std::string(english) == "a read or write failed%1; put back as it was") {
        return "읽기나 쓰기에 실패했습니다%1. 원래대로 되돌려 놓았습니다";
    }
    // Unmatched text comes back in English, which the row "%1: no such folder" relies on.
    return english;
}

struct FillCase
{
    const char* name;
    TextTranslation translation;
    const char* english;
    // In marker order: the first value fills %1, the second %2, wherever the translation puts
    // them.
    std::vector<std::string> values;
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const FillCase& row)
{
    return out << row.name;
}

// Values must not be scanned for markers: with '100%2.bmp' as %1, replacing %2 in the already
// filled text would put "Permission denied" inside the file name.
const FillCase kFillCases[] = {
    {"EnglishWithoutATranslation", nullptr, "%1: %2 of %3 undone", {"'a'", "2", "3"}, "'a': 2 of 3 undone"},
    {"TranslatorsOrder", Reordered, "%1: %2 of %3 undone", {"'a'", "2", "3"}, "'a': 3 중 2"},
    {"EnglishWhereTheTranslationHasNone", Reordered, "%1: no such folder", {"'a'"}, "'a': no such folder"},
    // A file's name may hold anything, markers too.
    {"AValueHoldingAMarker", nullptr, "%1: cannot be read: %2", {"'100%2.bmp'", "Permission denied"},
     "'100%2.bmp': cannot be read: Permission denied"},
    {"AValueHoldingItsOwnMarker", nullptr, "%1 and %2", {"%1", "%2"}, "%1 and %2"},
    {"APercentThatIsNoMarker", nullptr, "%1% done, %0 and %", {"50"}, "50% done, %0 and %"},
    {"AMarkerWithoutItsValue", nullptr, "%1 of %2", {"1"}, "1 of %2"},
};

class TranslatedTextTest : public ::testing::TestWithParam<FillCase>
{
protected:
    void TearDown() override { InstallTextTranslation(nullptr); }
};

TEST_P(TranslatedTextTest, FillsEachMarkerWithItsValue)
{
    const FillCase& row = GetParam();
    InstallTextTranslation(row.translation);
    TranslatedText text = Translated("Test", row.english);
    for (const std::string& value : row.values) {
        // What Arg returns is dropped and text is read after the loop, so this needs Arg to fill
        // text in place.
        std::move(text).Arg(value);
    }
    EXPECT_EQ(text.Text(), row.expected);
}

// GoogleTest needs these names to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Texts, TranslatedTextTest, ::testing::ValuesIn(kFillCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The batch core says what happened to a file in the installed translation, the errno's text in it.
TEST_F(TranslatedTextTest, OutcomesAreSaidInTheInstalledTranslation)
{
    InstallTextTranslation(Reordered);
    // %1 takes the leading space and parentheses along with the errno's text.
    EXPECT_EQ(DescribeOutcome({.outcome = Outcome::WriteFailed, .error = ENOSPC}),
              "읽기나 쓰기에 실패했습니다 (No space left on device). 원래대로 되돌려 놓았습니다");
}

}  // namespace
