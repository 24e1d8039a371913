#include "batch/bitmap_walk.h"
#include "offscreen_app.h"
#include "ui/displayed_name.h"
#include "ui/main_frame.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The window drawn off screen, compared with the text a person should read in it.
class MainFrameDrawing : public testing::Test
{
protected:
    static void SetUpTestSuite() { StartOffscreenApplication(); }
    static void TearDownTestSuite() { StopOffscreenApplication(); }

    // The name strip, (5, 5) to (client width, 26), as the window paints it for this name.
    static QImage NameStripShowing(const std::string& rawName)
    {
        CMainFrame frame(rawName);
        frame.ProgressBar().hide();
        return frame.grab().toImage().copy(NameStrip(frame.width()));
    }

    // The same strip with the text drawn as it should read, on the window's own background.
    static QImage NameStripReading(const QString& text)
    {
        CMainFrame frame("");
        frame.ProgressBar().hide();
        QImage image = frame.grab().toImage();
        QPainter painter(&image);
        painter.setFont(frame.font());
        painter.setPen(Qt::black);
        // Mnemonics on, so the "&&" spelling of the expected text stands for one literal '&'.
        painter.drawText(NameStrip(frame.width()), Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic,
                         text);
        painter.end();
        return image.copy(NameStrip(frame.width()));
    }

    // The window as QPainter::drawText itself draws the displayed name, in the palette's text colour.
    static QImage WindowDrawnByDrawText(const std::string& rawName, const QPalette& palette)
    {
        CMainFrame frame("");
        frame.setPalette(palette);
        frame.ProgressBar().hide();
        QImage image = frame.grab().toImage();
        QPainter painter(&image);
        painter.setFont(frame.font());
        painter.setLayoutDirection(frame.layoutDirection());  // as a painter on the window has it
        painter.setPen(palette.color(QPalette::WindowText));
        painter.drawText(NameStrip(frame.width()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                         DisplayedName(rawName));
        painter.end();
        return image;
    }

    // The whole window, not just the strip: text that does not fit must not spill out of it.
    static QImage WindowShowing(const std::string& rawName, const QPalette& palette)
    {
        CMainFrame frame(rawName);
        frame.setPalette(palette);
        frame.ProgressBar().hide();
        return frame.grab().toImage();
    }

    // What the shown window holds on screen: the paints so far, not a fresh one.
    static QImage OnScreen(const CMainFrame& frame)
    {
        return QGuiApplication::primaryScreen()->grabWindow(frame.winId()).toImage().copy(NameStrip(frame.width()));
    }

    static QPalette DarkPalette()
    {
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
        dark.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xe8));
        return dark;
    }

    static QRect NameStrip(int clientWidth) { return QRect(QPoint(5, 5), QPoint(clientWidth - 1, 25)); }

};

// What the name strip shows for a name: the name a person reads, never what its bytes would do.
struct ShownNameCase
{
    const char* name;
    std::string rawName;
    QString shown;
};

std::ostream& operator<<(std::ostream& out, const ShownNameCase& c) { return out << c.name; }

class ShownName : public MainFrameDrawing, public testing::WithParamInterface<ShownNameCase>
{
};

TEST_P(ShownName, IsTheNameAsItReads)
{
    EXPECT_TRUE(SamePixels(NameStripShowing(GetParam().rawName), NameStripReading(GetParam().shown)));
}

INSTANTIATE_TEST_SUITE_P(
    Names, ShownName,
    testing::Values(
        // Reading "&&" draws one ampersand: a name drawn as a mnemonic would lose its "&".
        ShownNameCase{"AnAmpersandAsItIs", "R&D.bmp", QStringLiteral("R&&D.bmp")},
        ShownNameCase{"Utf8Decoded", "\xED\x88\xAC\xEB\xAA\x85.bmp", QString::fromUtf8("투명.bmp")},
        // A Latin-1 name on a UTF-8 file system: the byte E9 does not decode.
        ShownNameCase{"UndecodableBytesAsEscapes", "caf\xE9.bmp", QStringLiteral("caf\\xe9.bmp")},
        ShownNameCase{"ARightToLeftOverrideAsAnEscape", "spoof\xE2\x80\xAEgnp.bmp", QStringLiteral("spoof\\u202egnp.bmp")},
        ShownNameCase{"ANewlineOnOneLine", "two\nlines.bmp", QStringLiteral("two lines.bmp")}),
    [](const auto& row) { return std::string(row.param.name); });

// The mnemonic reading of an ampersand is the one thing the table above cannot show by itself.
TEST_F(MainFrameDrawing, DoesNotTakeAnAmpersandForAMnemonic)
{
    EXPECT_FALSE(SamePixels(NameStripShowing("R&D.bmp"), NameStripReading(QStringLiteral("R&D.bmp"))));
}

struct NameCase
{
    const char* name;
    std::string rawName;
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.name; }

class NameDrawing : public MainFrameDrawing, public testing::WithParamInterface<NameCase>
{
};

// The window lays a name out once and draws that layout; the pixels must be drawText's own.
TEST_P(NameDrawing, IsPixelForPixelWhatDrawTextDraws)
{
    const QPalette palette = QApplication::palette();
    EXPECT_TRUE(SamePixels(WindowShowing(GetParam().rawName, palette), WindowDrawnByDrawText(GetParam().rawName, palette)));

}

INSTANTIATE_TEST_SUITE_P(
    Names, NameDrawing,
    testing::Values(
        NameCase{"Plain", "sprite 0042.bmp"},
        NameCase{"Ampersands", "R&D && co&.bmp"},
        NameCase{"TabCarriageReturnNewline", "a\tb\rc\nd.bmp"},
        NameCase{"LeadingAndTrailingBlanks", "  spaced  .bmp  "},
        NameCase{"LineSeparator", "first\xE2\x80\xA8second.bmp"},
        NameCase{"ParagraphSeparator", "first\xE2\x80\xA9second.bmp"},
        NameCase{"VerticalTabAndFormFeed", "v\x0Bt\x0C.bmp"},
        NameCase{"Hangul", "\xED\x88\xAC\xEB\xAA\x85 \xEA\xB7\xB8\xEB\xA6\xBC.bmp"},
        NameCase{"RightToLeftWithDigits", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 12 \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85.bmp"},
        NameCase{"CombiningMarks", "e\xCC\x81" "e\xCC\x82\xCC\x83.bmp"},
        NameCase{"Undecodable", "caf\xE9.bmp"},
        NameCase{"LengthVariantSeparator", "long name\xC2\x9Cshort.bmp"},
        NameCase{"AsLongAsTheBar", "a name that ends just short of where the progress bar ends.bmp"}),
    [](const auto& row) { return std::string(row.param.name); });

// A name longer than the bar loses its middle, never its end, which is what tells one sprite of a
// series from the next; its start stays too. Nothing of it reaches past the bar, and a person's
// screen reader still gets the whole name.
struct LongNameCase
{
    const char* name;
    std::string first;
    std::string second;
};

std::ostream& operator<<(std::ostream& out, const LongNameCase& c) { return out << c.name; }

class LongName : public MainFrameDrawing, public testing::WithParamInterface<LongNameCase>
{
};

TEST_P(LongName, IsCutInTheMiddleToEndWithTheBar)
{
    const LongNameCase& c = GetParam();
    const QImage first = NameStripShowing(c.first);
    EXPECT_FALSE(SamePixels(first, NameStripShowing(c.second))) << "the two names look alike";
    const int barEnd = 460 - 5;  // in the strip, which begins at x 5
    const QRgb background = first.pixel(first.width() - 1, 0);
    for (int y = 0; y < first.height(); ++y) {
        for (int x = barEnd; x < first.width(); ++x) {
            ASSERT_EQ(first.pixel(x, y), background) << "ink at " << x << ", " << y << ", past the bar's end";
        }
    }
    CMainFrame frame(c.first);
    EXPECT_EQ(frame.NameText(), DisplayedName(c.first));
    EXPECT_NE(frame.DrawnNameText(), frame.NameText());
    EXPECT_TRUE(frame.DrawnNameText().contains(QChar(0x2026)));
}

const std::string kLongStem = "a sprite sheet exported from the level editor for the second act, frame ";

INSTANTIATE_TEST_SUITE_P(
    Names, LongName,
    testing::Values(LongNameCase{"DifferingAtTheEnd", kLongStem + "0001.bmp", kLongStem + "0002.bmp"},
                    LongNameCase{"DifferingAtTheStart", "A " + kLongStem + "0001.bmp", "B " + kLongStem + "0001.bmp"},
                    LongNameCase{"OneWordWithoutSpaces", std::string(120, 'W') + "1.bmp", std::string(120, 'W') + "2.bmp"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(MainFrameDrawing, DrawsTheNameInThePalettesTextColour)
{
    const std::string name = "sprite 0042.bmp";
    const QImage window = WindowShowing(name, DarkPalette());
    EXPECT_TRUE(SamePixels(window, WindowDrawnByDrawText(name, DarkPalette())));
    const QImage strip = window.copy(NameStrip(window.width()));
    // Readable: the brightest pixel is the text colour's, on the dark window colour.
    int brightest = 0;
    for (int y = 0; y < strip.height(); ++y) {
        for (int x = 0; x < strip.width(); ++x) {
            brightest = std::max(brightest, qGray(strip.pixel(x, y)));
        }
    }
    EXPECT_EQ(brightest, qGray(DarkPalette().color(QPalette::WindowText).rgb()));
    EXPECT_EQ(qGray(strip.pixel(strip.width() - 1, 0)), qGray(DarkPalette().color(QPalette::Window).rgb()));
}

// The name strip is repainted only where the old or the new name may reach, and between names
// that share glyphs only where their glyphs differ; what is on screen after each step must still
// be what a full paint of the new name gives. An oblique font's last letter reaches past its
// advance; a 'j' reaches left over the letter before it; kerning and ligatures change the glyphs
// beside the letter that changed; right-to-left text and marks move what follows them.
TEST_F(MainFrameDrawing, RepaintsEachNewNameAsAFullPaintWouldShowIt)
{
    const std::vector<std::string> names = {
        "", std::string(120, 'W') + ".bmp", "short.bmp", "", "a much longer name than before.bmp",
        "a much longer name than before.bmp", "\xED\x88\xAC\xEB\xAA\x85.bmp", "x.bmp",
        "long name\xC2\x9Cshort.bmp", "y.bmp", "pppp.bmp", "p.bmp", "ppppp.bmp", "pp.bmp",
        "sprite2413.bmp", "sprite2696.bmp", "sprite999.bmp", "sprite1000.bmp", "sprite1000.bmp",
        "axx.bmp", "ajx.bmp", "axx.bmp", "To.bmp", "Ta.bmp", "AVA.bmp", "AWA.bmp", "file.bmp", "fxle.bmp",
        "office.bmp", "offline.bmp", "e\xCC\x81x.bmp", "e\xCC\x82\xCC\x83x.bmp",
        "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 12.bmp", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 13.bmp",
        "\xD7\xA9\xD7\x9C\xD7\x95 13.bmp", "wide\xE2\x80\xA8lines.bmp", "wide\xE2\x80\xA8lanes.bmp"};
    for (const bool oblique : {false, true}) {
        QFont font = QApplication::font();
        font.setItalic(oblique);
        const auto shownFrame = [&font](const std::string& name) {
            auto frame = std::make_unique<CMainFrame>(name);
            frame->setFont(font);
            frame->show();
            QCoreApplication::processEvents();
            return frame;
        };
        const auto frame = shownFrame("");
        for (const std::string& name : names) {
            frame->RepaintName(name);
            EXPECT_TRUE(SamePixels(OnScreen(*frame), OnScreen(*shownFrame(name))))
                << "after showing \"" << name << (oblique ? "\" in an oblique font" : "\"");
        }
    }
}

TEST_F(MainFrameDrawing, LaysTheNameOutAgainInANewFont)
{
    CMainFrame frame("sprite 0042.bmp");
    frame.ProgressBar().hide();
    QFont oblique = frame.font();
    oblique.setItalic(true);
    frame.setFont(oblique);
    const QImage shown = frame.grab().toImage();

    QImage expected = shown;
    expected.fill(frame.palette().color(QPalette::Window));
    QPainter painter(&expected);
    painter.setFont(oblique);
    painter.setPen(frame.palette().color(QPalette::WindowText));
    painter.drawText(NameStrip(frame.width()), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                     QStringLiteral("sprite 0042.bmp"));
    painter.end();
    EXPECT_TRUE(SamePixels(shown, expected));
}

// The window's first accessible child: the label that holds the name of the file in hand.
QAccessibleInterface* NameLabel(CMainFrame& frame)
{
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&frame);
    return window != nullptr && window->childCount() > 0 ? window->child(0) : nullptr;
}

QString LabelText(QAccessibleInterface* label)
{
    QAccessibleTextInterface* text = label->textInterface();
    return text != nullptr ? text->text(0, text->characterCount()) : QStringLiteral("(no text interface)");
}

TEST_F(MainFrameDrawing, TellsAccessibilityTheFileInHand)
{
    CMainFrame frame("");
    EXPECT_EQ(frame.accessibleDescription(), QString());
    EXPECT_EQ(frame.ProgressBar().accessibleName(), QStringLiteral("Progress"));
    frame.RepaintName("\xED\x88\xAC\xEB\xAA\x85 & co.bmp");
    EXPECT_EQ(frame.accessibleDescription(), QString::fromUtf8("투명 & co.bmp"));

    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&frame);
    ASSERT_EQ(window->childCount(), 2);
    QAccessibleInterface* label = NameLabel(frame);
    EXPECT_EQ(label->role(), QAccessible::StaticText);
    EXPECT_EQ(label->text(QAccessible::Name), QString::fromUtf8("투명 & co.bmp"));
    EXPECT_EQ(LabelText(label), QString::fromUtf8("투명 & co.bmp"));
    EXPECT_EQ(label->parent(), window);
    EXPECT_EQ(window->indexOfChild(label), 0);
    QAccessibleInterface* bar = window->child(1);
    EXPECT_EQ(bar->role(), QAccessible::ProgressBar);
    EXPECT_EQ(bar->text(QAccessible::Name), QStringLiteral("Progress"));
    EXPECT_EQ(window->indexOfChild(bar), 1);
}

TEST_F(MainFrameDrawing, HasTheTitleAndABarAtItsPlace)
{
    CMainFrame frame("");
    EXPECT_EQ(frame.windowTitle(), QStringLiteral("Transparency -> Zero index"));
    EXPECT_EQ(frame.ProgressBar().geometry(), QRect(QPoint(5, 30), QPoint(459, 49)));
    EXPECT_FALSE(frame.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(frame.minimumSize(), frame.maximumSize());
}

}  // namespace
