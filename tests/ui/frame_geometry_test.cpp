/*
 * Table-driven checks of two calculations: where a frame lands when centred on a screen, and which
 * range and position a progress count gives. Each row's name becomes the test's suffix, so names
 * must be unique within their table and made of characters gtest accepts.
 */
#include "ui/frame_geometry.h"
#include "ui/shown_progress.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct CentringCase
{
    const char* name;
    int screenWidth;
    int screenHeight;
    // Left, top, right and bottom edges; in every row they lie 480 and 100 apart.
    ScreenRect expected;
};

// gtest prints a parameter through this operator, so a failure shows the row's name.
std::ostream& operator<<(std::ostream& out, const CentringCase& c) { return out << c.name; }

class CentredFrame : public testing::TestWithParam<CentringCase>
{
};

TEST_P(CentredFrame, IsTheOuterRectangleHalvedTowardZero)
{
    EXPECT_EQ(CentredFrameRect(GetParam().screenWidth, GetParam().screenHeight), GetParam().expected);
}

// The odd differences tell truncation from rounding down: (1023 - 480) / 2 gives 271, (479 - 480)
// / 2 gives 0 rather than -1, and (97 - 100) / 2 gives -1 rather than -2.
INSTANTIATE_TEST_SUITE_P(
    ScreenSizes, CentredFrame,
    testing::Values(
        CentringCase{"Common1024x768", 1024, 768, {272, 334, 752, 434}},
        CentringCase{"OddWidthTruncates", 1023, 768, {271, 334, 751, 434}},
        CentringCase{"OnePixelNarrowerThanFrameGivesZero", 479, 768, {0, 334, 480, 434}},
        CentringCase{"TwoPixelsNarrowerGoesNegative", 478, 768, {-1, 334, 479, 434}},
        CentringCase{"ShortScreenGoesNegativeOnTop", 1024, 97, {272, -1, 752, 99}}),
    [](const auto& row) { return std::string(row.param.name); });

struct ProgressCase
{
    const char* name;
    int processed;
    int total;
    // The bar's maximum, then its value: 3 of 10 is {10, 3}.
    ProgressSetting expected;
};

std::ostream& operator<<(std::ostream& out, const ProgressCase& c) { return out << c.name; }

class ShownProgressOf : public testing::TestWithParam<ProgressCase>
{
};

TEST_P(ShownProgressOf, IsAStillBarThatNeverIgnoresThePosition)
{
    EXPECT_EQ(ShownProgress(GetParam().processed, GetParam().total), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ShownProgressOf,
    testing::Values(
        // The empty folder: one pass over no entry, 1 of 0. Range 0..0 would be a busy animation.
        ProgressCase{"EmptyFolderIsFull", 1, 0, {1, 1}},
        ProgressCase{"MidWalkIsAsCounted", 3, 10, {10, 3}},
        ProgressCase{"LastStepIsFull", 10, 10, {10, 10}},
        // Entries added while the walk runs: QProgressBar would ignore 12 of 10 and stay put.
        ProgressCase{"PastTheTotalIsFull", 12, 10, {10, 10}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
