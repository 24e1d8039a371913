#include "ui/main_frame.h"

#include "batch/bitmap_walk.h"
#include "ui/displayed_name.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QWindow>

namespace {

constexpr int kTextLeft = 5;
constexpr int kTextTop = 5;
constexpr int kTextBottom = 26;  // exclusive
const QRect kProgressBarRect{QPoint{5, 30}, QPoint{460 - 1, 50 - 1}};

constexpr Qt::WindowFlags kCaptionBorderAndCloseButton = Qt::Window | Qt::CustomizeWindowHint
    | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

ScreenRect FrameRectOnPrimaryScreen()
{
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    return CentredFrameRect(screen.width(), screen.height());
}

}  // namespace

CMainFrame::CMainFrame()
    : QWidget(nullptr, kCaptionBorderAndCloseButton)
    , m_progressBar(new QProgressBar(this))
{
    setWindowTitle(QStringLiteral("Transparency -> Zero index"));
    m_progressBar->setGeometry(kProgressBarRect);
    const ScreenRect frame = FrameRectOnPrimaryScreen();
    setFixedSize(frame.right - frame.left, frame.bottom - frame.top);
    move(frame.left, frame.top);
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

void CMainFrame::RepaintName()
{
    repaint(NameRect());
}

void CMainFrame::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(Qt::black);
    // No mnemonic flag: an '&' in a name is part of the name and is drawn as it is.
    painter.drawText(NameRect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                     DisplayedName(g_currentName));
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
