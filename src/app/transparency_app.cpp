#include "app/transparency_app.h"

#include "app/quit_signals.h"
#include "batch/bitmap_walk.h"
#include "ui/shown_progress.h"

#include <QDeadlineTimer>
#include <QMessageBox>
#include <QProgressBar>
#include <QSocketNotifier>
#include <QThread>
#include <QWindow>

std::string g_shownName;

namespace {

constexpr int kExposeWaitMilliseconds = 3000;

// What Qt's own loop does between events; the program has no idle work of its own.
void GiveQtItsHousekeeping()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void HandlePendingEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The frame margins are known only once the window is exposed; the first paint waits for it,
// bounded, since a window manager that never maps the window must not hang the start.
void WaitUntilExposed(const QWidget& window)
{
    const QDeadlineTimer deadline(kExposeWaitMilliseconds);
    while (!window.windowHandle()->isExposed() && !deadline.hasExpired()) {
        HandlePendingEvents();
        QThread::msleep(1);
    }
}

}  // namespace

CTransparencyApp::CTransparencyApp(int& argc, char** argv)
    : QApplication(argc, argv)
{
}

int CTransparencyApp::BeginWalkAndShowWindow()
{
    IgnoreFileSizeLimitSignal();
    WatchQuitSignals();
    BeginBitmapWalk();

    m_mainFrame = std::make_unique<CMainFrame>();
    m_mainFrame->show();
    if (m_mainFrame->windowHandle() == nullptr) {
        m_mainFrame.reset();
        return 0;
    }
    WaitUntilExposed(*m_mainFrame);
    m_mainFrame->FitOuterFrame();
    m_mainFrame->repaint();
    return 1;
}

int CTransparencyApp::ConvertFolderWhileShowing()
{
    bool running = true;
    while (running) {
        GiveQtItsHousekeeping();
        HandlePendingEvents();
        running = !QuitRequested();

        // Runs even in the pass that took the quit request: the loop ends only between files.
        const int more = ConvertNextBitmap();
        ShowStep(g_processedCount < 2 || g_shownName != g_currentName);
        g_shownName = g_currentName;

        if (more == 0) {
            ShowCompletionBox();
            running = false;
        }
    }
    return 0;
}

void CTransparencyApp::WatchQuitSignals()
{
    const int signalPipe = RouteQuitSignalsToPipe();
    if (signalPipe < 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe, QSocketNotifier::Read, this);  // owned by the app
    connect(notifier, &QSocketNotifier::activated, this, [this, signalPipe] {
        DrainQuitSignalPipe(signalPipe);
        RequestQuit();
    });
}

void CTransparencyApp::RequestQuit()
{
    m_signalled = true;
    // A signal while the completion box waits ends the box too; all files are done then.
    if (QWidget* modal = activeModalWidget()) {
        modal->close();
    }
}

bool CTransparencyApp::QuitRequested() const
{
    return m_signalled || (m_mainFrame && m_mainFrame->CloseRequested());
}

void CTransparencyApp::ShowStep(bool repaintNeeded)
{
    if (!m_mainFrame) {
        return;
    }
    if (repaintNeeded) {
        m_mainFrame->RepaintName();
    }
    const ProgressSetting shown = ShownProgress(g_processedCount, g_totalCount);
    m_mainFrame->ProgressBar().setRange(0, shown.maximum);
    m_mainFrame->ProgressBar().setValue(shown.value);
}

void CTransparencyApp::ShowCompletionBox()
{
    // A signal asks the process to end, so nothing may wait for a person after it.
    if (m_signalled) {
        return;
    }
    // The caption is the application's default name, the program's file name.
    QMessageBox box(QMessageBox::NoIcon, applicationName(), QStringLiteral(" 다 되었습니다. "),
                    QMessageBox::Ok, m_mainFrame.get());
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
