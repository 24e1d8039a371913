#include "offscreen_app.h"
#include "ui/progress_bar_style.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QProgressBar>
#include <QStyleFactory>
#include <QStyleOptionProgressBar>

#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

// The window's bar, once drawn by Fusion itself and once through the style that keeps its
// drawing; every picture of the second must be the first's.
class BarDrawing : public testing::Test
{
protected:
    static void SetUpTestSuite() { StartOffscreenApplication(); }
    static void TearDownTestSuite() { StopOffscreenApplication(); }

    BarDrawing()
    {
        for (QProgressBar* bar : {&m_fusion, &m_kept}) {
            bar->resize(455, 20);
            bar->setAutoFillBackground(true);
        }
        m_fusion.setStyle(m_fusionStyle.get());
        m_kept.setStyle(&m_keptStyle);
    }

    // Both bars at the same range and value, drawn as they would be on screen.
    testing::AssertionResult SameAt(int maximum, int value)
    {
        for (QProgressBar* bar : {&m_fusion, &m_kept}) {
            bar->setRange(0, maximum);
            bar->setValue(value);
        }
        return SamePixels(m_kept.grab().toImage(), m_fusion.grab().toImage())
            << " at " << value << " of " << maximum;
    }

    void SetPalette(const QPalette& palette)
    {
        m_fusion.setPalette(palette);
        m_kept.setPalette(palette);
    }

    std::unique_ptr<QStyle> m_fusionStyle{QStyleFactory::create(QStringLiteral("fusion"))};
    CProgressBarStyle m_keptStyle;
    QProgressBar m_fusion;
    QProgressBar m_kept;
};

QPalette DarkPalette()
{
    QPalette dark(QColor(0x35, 0x35, 0x35), QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::Highlight, QColor(0xd0, 0x60, 0x20));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xe8));
    return dark;
}

struct RangeCase
{
    const char* name;
    int maximum;
};

std::ostream& operator<<(std::ostream& out, const RangeCase& c) { return out << c.name; }

class BarFill : public BarDrawing, public testing::WithParamInterface<RangeCase>
{
};

TEST_P(BarFill, IsFusionsOwnAtEveryFillFromEmptyToFull)
{
    for (const QPalette& palette : {QApplication::palette(), DarkPalette()}) {
        SetPalette(palette);
        EXPECT_TRUE(SamePixels(m_kept.grab().toImage(), m_fusion.grab().toImage())) << " before any value";
        for (int value = 0; value <= GetParam().maximum; ++value) {
            ASSERT_TRUE(SameAt(GetParam().maximum, value));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, BarFill,
    testing::Values(
        RangeCase{"OneValuePerColumn", 455},   // the chunk grows a column at a time
        RangeCase{"MidSizeFolder", 200},        // two or three columns at a time
        RangeCase{"Sprites", 5000},             // a column every eleven steps
        RangeCase{"FewFiles", 3},               // whole thirds
        RangeCase{"EmptyFolder", 1}),           // 0 of 1, then full
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(BarDrawing, FollowsJumpsBackAndForth)
{
    std::mt19937 random(7);
    for (int step = 0; step < 400; ++step) {
        ASSERT_TRUE(SameAt(1000, std::uniform_int_distribution<int>(0, 1000)(random)));
    }
}

TEST_F(BarDrawing, DrawsAnewWhenTheLookChanges)
{
    ASSERT_TRUE(SameAt(100, 40));
    SetPalette(DarkPalette());
    EXPECT_TRUE(SameAt(100, 41));
    m_fusion.setEnabled(false);
    m_kept.setEnabled(false);
    EXPECT_TRUE(SameAt(100, 42));
    m_fusion.resize(300, 24);
    m_kept.resize(300, 24);
    EXPECT_TRUE(SameAt(100, 43));
    m_fusion.setTextVisible(false);
    m_kept.setTextVisible(false);
    EXPECT_TRUE(SameAt(100, 44));
}

// Bars the copy does not stand in for are the style's to draw, and still come out as Fusion's.
TEST_F(BarDrawing, LeavesOtherBarsToTheStyle)
{
    for (QProgressBar* bar : {&m_fusion, &m_kept}) {
        bar->setInvertedAppearance(true);
    }
    EXPECT_TRUE(SameAt(100, 30));
    for (QProgressBar* bar : {&m_fusion, &m_kept}) {
        bar->setInvertedAppearance(false);
        bar->setLayoutDirection(Qt::RightToLeft);
    }
    EXPECT_TRUE(SameAt(100, 60));
}

// setValue and every paint ask for the rectangles; the remembered ones must be what Fusion says
// for the same option, whatever changed in between, the text included.
TEST_F(BarDrawing, RemembersOnlyRectanglesThatStillHold)
{
    const auto expectSameRects = [this](const char* what) {
        QStyleOptionProgressBar option;
        option.initFrom(&m_kept);
        option.minimum = m_kept.minimum();
        option.maximum = m_kept.maximum();
        option.progress = m_kept.value();
        option.text = m_kept.text();
        option.textVisible = m_kept.isTextVisible();
        option.textAlignment = m_kept.alignment();
        option.state |= QStyle::State_Horizontal;
        for (const QStyle::SubElement element :
             {QStyle::SE_ProgressBarGroove, QStyle::SE_ProgressBarContents, QStyle::SE_ProgressBarLabel}) {
            EXPECT_EQ(m_keptStyle.subElementRect(element, &option, &m_kept),
                      m_fusionStyle->subElementRect(element, &option, &m_kept))
                << what << ", element " << element;
        }
    };
    m_kept.setRange(0, 100);
    m_kept.setValue(5);
    expectSameRects("first");
    m_kept.setValue(99);
    expectSameRects("another value");
    // Wider than "100%", which the common style measures against, and wider at every digit.
    m_kept.setFormat(QStringLiteral("%v of %m files"));
    m_kept.setValue(7);
    expectSameRects("a text of its own");
    m_kept.setValue(70);
    expectSameRects("a longer text");
    m_kept.resetFormat();
    QFont larger = m_kept.font();
    larger.setPointSize(larger.pointSize() * 3);
    m_kept.setFont(larger);
    expectSameRects("a larger font");
    m_kept.setAlignment(Qt::AlignRight);
    expectSameRects("text at the right");
    m_kept.resize(200, 20);
    expectSameRects("a narrower bar");
}

}  // namespace
