#include "batch/bitmap_walk.h"
#include "support/temp_folder.h"
#include "ui/main_frame.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QProgressBar>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// The window drawn off screen, compared with the text a person should read in it.
class MainFrameDrawing : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Whatever Qt and fontconfig keep goes to a folder of the test's own.
        s_home = std::make_unique<TempFolder>();
        for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
            setenv(variable, s_home->Path().c_str(), 1);
        }
        static int argc = 1;
        static char name[] = "main_frame_test";
        static char* argv[] = {name, nullptr};
        s_app = std::make_unique<QApplication>(argc, argv);
    }

    static void TearDownTestSuite()
    {
        s_app.reset();
        s_home.reset();
    }

    // The name strip, (5, 5) to (client width, 26), as the window paints it for this name.
    static QImage NameStripShowing(const std::string& rawName)
    {
        g_currentName = rawName;
        CMainFrame frame;
        frame.ProgressBar().hide();
        return frame.grab().toImage().copy(NameStrip(frame.width()));
    }

    // The same strip with the text drawn as it should read, on the window's own background.
    static QImage NameStripReading(const QString& text)
    {
        g_currentName.clear();
        CMainFrame frame;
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

    static QRect NameStrip(int clientWidth) { return QRect(QPoint(5, 5), QPoint(clientWidth - 1, 25)); }

    static std::unique_ptr<TempFolder> s_home;
    static std::unique_ptr<QApplication> s_app;
};

std::unique_ptr<TempFolder> MainFrameDrawing::s_home;
std::unique_ptr<QApplication> MainFrameDrawing::s_app;

TEST_F(MainFrameDrawing, ShowsAnAmpersandAsItIs)
{
    EXPECT_EQ(NameStripShowing("R&D.bmp"), NameStripReading(QStringLiteral("R&&D.bmp")));
    EXPECT_NE(NameStripShowing("R&D.bmp"), NameStripReading(QStringLiteral("R&D.bmp")));
}

TEST_F(MainFrameDrawing, ShowsUtf8NamesDecoded)
{
    EXPECT_EQ(NameStripShowing("\xED\x88\xAC\xEB\xAA\x85.bmp"),
              NameStripReading(QString::fromUtf8("투명.bmp")));
}

TEST_F(MainFrameDrawing, ShowsUndecodableBytesAsReplacementCharacters)
{
    // A Latin-1 name on a UTF-8 file system: the byte E9 does not decode.
    EXPECT_EQ(NameStripShowing("caf\xE9.bmp"), NameStripReading(QString::fromUtf8("caf\uFFFD.bmp")));
}

TEST_F(MainFrameDrawing, KeepsANewlineInANameOnOneLine)
{
    EXPECT_EQ(NameStripShowing("two\nlines.bmp"), NameStripReading(QStringLiteral("two lines.bmp")));
}

TEST_F(MainFrameDrawing, HasTheTitleAndABarAtItsPlace)
{
    CMainFrame frame;
    EXPECT_EQ(frame.windowTitle(), QStringLiteral("Transparency -> Zero index"));
    EXPECT_EQ(frame.ProgressBar().geometry(), QRect(QPoint(5, 30), QPoint(459, 49)));
    EXPECT_FALSE(frame.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(frame.minimumSize(), frame.maximumSize());
}

}  // namespace
