#include "ui/main_frame.h"

#include "bitmap/translated_text.h"
#include "ui/displayed_name.h"
#include "ui/name_accessible.h"
#include "ui/name_text.h"
#include "ui/progress_bar_style.h"

#include <QCloseEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kTextLeft = 5;
constexpr int kTextTop = 5;
constexpr int kTextBottom = 26;  // exclusive
const QRect kProgressBarRect{QPoint{5, 30}, QPoint{460 - 1, 50 - 1}};
// A name longer than the bar is cut in its middle to end where the bar ends.
constexpr qreal kNameWidth = 460 - kTextLeft;
constexpr int kNameFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine;  // no mnemonics
// How far the antialiased edge of a glyph may reach past the rectangle its font gives it.
constexpr int kAntialiasingReach = 1;

constexpr Qt::WindowFlags kCaptionBorderAndCloseButton = Qt::Window | Qt::CustomizeWindowHint
    | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

ScreenRect FrameRectOnPrimaryScreen()
{
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    return CentredFrameRect(screen.width(), screen.height());
}

}  // namespace

CMainFrame::CMainFrame(const std::string& name)
    : QWidget(nullptr, kCaptionBorderAndCloseButton)
    // The factory goes in before the bar is made: announcing the bar may ask for this window's accessible.
    , m_progressBar((InstallNameAccessibility(), new QProgressBar(this)))
    , m_name(name)
{
    setWindowTitle(QStringLiteral("Transparency -> Zero index"));
    m_progressBar->setGeometry(kProgressBarRect);
    // The bar fills its own background with the colour the window's would have under it, so
    // that its style can copy the whole bar, background included, and the window need not be
    // painted under every step.
    m_progressBar->setAutoFillBackground(true);
    auto* barStyle = new CProgressBarStyle;
    barStyle->setParent(m_progressBar);  // owned by the bar
    m_progressBar->setStyle(barStyle);
    m_progressBar->setAccessibleName(QString::fromStdString(Translated("Window", "Progress")));
    const ScreenRect frame = FrameRectOnPrimaryScreen();
    setFixedSize(frame.right - frame.left, frame.bottom - frame.top);
    move(frame.left, frame.top);
    m_nameRight = LayOutName();
}

void CMainFrame::FitOuterFrame()
{
    const QWindow* window = windowHandle();
    if (window == nullptr || window->frameMargins() == m_fittedMargins) {
        return;
    }
    m_fittedMargins = window->frameMargins();
    const ScreenRect frame = FrameRectOnPrimaryScreen();
    setFixedSize(frame.right - frame.left - m_fittedMargins.left() - m_fittedMargins.right(),
                 frame.bottom - frame.top - m_fittedMargins.top() - m_fittedMargins.bottom());
    move(frame.left, frame.top);  // QWidget::move places the frame, margins included
}

QRect CMainFrame::NameRect() const
{
    return {QPoint{kTextLeft, kTextTop}, QPoint{width() - 1, kTextBottom - 1}};
}

int CMainFrame::LayOutName()
{
    m_nameText = DisplayedName(m_name);
    m_nameDrawn = m_nameText;
    setAccessibleDescription(m_nameText);
    const QRect strip = NameRect();
    m_nameDrawnByDrawText = !CanLayOutAsDrawTextDoes(m_nameText);
    m_nameGlyphs.clear();
    if (m_nameDrawnByDrawText) {
        return strip.right() + 1;
    }
    const QFont nameFont(font(), this);
    m_nameSize = LayOutAsDrawTextDoes(m_nameLayout, m_nameDrawn, nameFont, layoutDirection(), strip.height());
    if (m_nameSize.width() > kNameWidth) {
        m_nameDrawn = QFontMetricsF(nameFont).elidedText(m_nameText, Qt::ElideMiddle, kNameWidth);
        m_nameSize = LayOutAsDrawTextDoes(m_nameLayout, m_nameDrawn, nameFont, layoutDirection(), strip.height());
    }
    m_nameGlyphs = m_nameLayout.glyphRuns();
    if (m_nameDrawn.isEmpty()) {
        return strip.left();
    }
    // Ink may reach past the advance of the last letter; a line's height is more than any
    // font's overhang.
    const int right = strip.left() + static_cast<int>(std::ceil(m_nameSize.width() + m_nameSize.height()));
    return std::min(right, strip.right() + 1);
}

std::optional<QRect> CMainFrame::ChangedColumns(const QString& beforeText, const QList<QGlyphRun>& before) const
{
    // The same text, the first passes' repaint, and text left to drawText take the whole strip.
    if (beforeText == m_nameDrawn || before.isEmpty() || m_nameGlyphs.isEmpty()) {
        return std::nullopt;
    }
    const std::optional<QRectF> ink = ChangedGlyphBounds(before, m_nameGlyphs);
    if (!ink || ink->isNull()) {
        return std::nullopt;
    }
    const QRect strip = NameRect();
    const QRect columns = ink->translated(strip.topLeft()).toAlignedRect();
    return QRect(QPoint(columns.left() - kAntialiasingReach, strip.top()),
                 QPoint(columns.right() + kAntialiasingReach, strip.bottom()));
}

void CMainFrame::RepaintName(const std::string& name)
{
    m_name = name;
    const int oldRight = m_nameRight;
    const QString oldText = m_nameText;
    const QString oldDrawn = m_nameDrawn;
    const QList<QGlyphRun> oldGlyphs = m_nameGlyphs;
    m_nameRight = LayOutName();
    QRect changed = NameRect();
    changed.setRight(std::max(oldRight, m_nameRight) - 1);
    if (const std::optional<QRect> columns = ChangedColumns(oldDrawn, oldGlyphs)) {
        changed &= *columns;
    }
    if (!changed.isEmpty()) {
        repaint(changed);
    }
    if (oldText != m_nameText) {
        AnnounceNameChange(*this, oldText);
    }
}

void CMainFrame::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    if (m_nameDrawnByDrawText) {
        painter.drawText(NameRect(), kNameFlags, m_nameText);
    } else {
        DrawLaidOutText(painter, m_nameLayout, m_nameSize, NameRect());
    }
}

void CMainFrame::changeEvent(QEvent* event)
{
    // The layout holds the font and the direction it was made with.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) {
        m_nameRight = std::max(m_nameRight, LayOutName());
        update(NameRect());
    }
    QWidget::changeEvent(event);
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    m_closeRequested = true;
    event->accept();
}

// The window manager may frame the window only after it is first shown; the frame then moves
// the client, so each move is the moment to check the margins again.
void CMainFrame::moveEvent(QMoveEvent*)
{
    FitOuterFrame();
}

void CMainFrame::showEvent(QShowEvent*)
{
    FitOuterFrame();
}
