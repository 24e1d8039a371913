#include "app/transparency_app.h"

#include "batch/bitmap_walk.h"
#include "batch/stop_signals.h"
#include "bitmap/translated_text.h"
#include "system/file_descriptor.h"
#include "ui/caption_room.h"
#include "ui/displayed_name.h"
#include "ui/shown_progress.h"

#include <QMessageBox>
#include <QProgressBar>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>

namespace {

constexpr int kExposeWaitMilliseconds = 3000;
constexpr int kMostNamesInTheBox = 10;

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
// bounded, since a window manager that never maps the window must not hang the start. The
// wait sleeps until an event comes, the expose or the timer's.
void WaitUntilExposed(const QWidget& window)
{
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(kExposeWaitMilliseconds);
    while (!window.windowHandle()->isExposed() && deadline.isActive()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// The walk keeps up to about a thousand rewrites open at a time, beside the descriptors Qt holds.
constexpr rlim_t kDescriptorsToMakeRoomFor = 2048;

}  // namespace

// The kernel grows a process's descriptor table by doubling it, and in a process with more than one
// thread each growth waits for an RCU grace period: 10 to 25 ms here, three times over while the
// walk's first group of open files fills. A table grown once while the process has a single thread
// costs no wait, and the kernel never shrinks it. The room is whatever the limit allows, up to the
// group's need: a descriptor duplicated to the top of it grows the table, and is closed again.
void MakeDescriptorTableRoom()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2) {
        return;
    }
    const rlim_t room = std::min(limit.rlim_cur, kDescriptorsToMakeRoomFor);
    const FileDescriptor any(open("/", O_PATH | O_CLOEXEC));
    if (any.IsOpen()) {
        const FileDescriptor top(fcntl(any.Get(), F_DUPFD_CLOEXEC, static_cast<int>(room - 1)));
    }
}

CTransparencyApp::CTransparencyApp(int& argc, char** argv)
    : QApplication(argc, argv)
{
}

int CTransparencyApp::BeginWalkAndShowWindow()
{
    WatchQuitSignals();
    m_walk.BeginBitmapWalk();

    m_mainFrame = std::make_unique<CMainFrame>(m_walk.CurrentName());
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
    m_steps = std::make_unique<StepsAhead>(m_walk);
    bool running = true;
    bool walkEnded = false;
    while (running) {
        GiveQtItsHousekeeping();
        HandlePendingEvents();
        // A signal stops at once: the file it came during is finished, and no other is begun.
        if (StopSignal() != 0) {
            break;
        }
        running = !CloseRequested();

        // Runs even in the pass that took a close request: the loop ends only between files. The
        // next file is converted while this one is shown, unless this pass ends the loop or a
        // signal came while this file was converted.
        if (!m_steps->InFlight()) {
            m_steps->Begin();
        }
        const WalkStep step = m_steps->Finish();
        if (step.more != 0 && running && StopSignal() == 0) {
            m_steps->Begin();
        }
        ShowStep(step);
        m_shownName = step.name;

        if (step.more == 0) {
            walkEnded = true;
            running = false;
        }
    }
    FinishStepInFlight();
    return EndRun(walkEnded);
}

void CTransparencyApp::FinishStepInFlight()
{
    m_steps.reset();
}

int CTransparencyApp::EndRun(bool walkEnded)
{
    // What was converted reaches the disk before anything is said about it.
    m_walk.StopBitmapWalk();
    const std::vector<UnconvertedFile>& unconverted = m_walk.Unconverted();
    ReportUnconvertedFiles(stderr, unconverted);
    // After a signal nothing may wait for a person, and the process ends by that signal.
    if (StopSignal() == 0 && !unconverted.empty()) {
        ShowUnconvertedFilesBox();
    }
    if (StopSignal() == 0 && walkEnded) {
        ShowCompletionBox();
    }
    EndByStopSignal();
    return AnyStopsEveryFolder(unconverted) ? 2 : unconverted.empty() ? 0 : 1;
}

void CTransparencyApp::WatchQuitSignals()
{
    const int signalPipe = StopSignalPipe();
    if (signalPipe < 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe, QSocketNotifier::Read, this);  // owned by the app
    connect(notifier, &QSocketNotifier::activated, this, [signalPipe] {
        DrainStopSignalPipe(signalPipe);
        // A signal while a box waits ends the box too.
        if (QWidget* modal = activeModalWidget()) {
            modal->close();
        }
    });
}

bool CTransparencyApp::CloseRequested() const
{
    return m_mainFrame && m_mainFrame->CloseRequested();
}

void CTransparencyApp::ShowStep(const WalkStep& step)
{
    if (!m_mainFrame) {
        return;
    }
    if (step.processed < 2 || m_shownName != step.name) {
        m_mainFrame->RepaintName(step.name);
    }
    const ProgressSetting shown = ShownProgress(step.processed, m_walk.TotalCount());
    m_mainFrame->ProgressBar().setRange(0, shown.maximum);
    m_mainFrame->ProgressBar().setValue(shown.value);
}

// For a person who started the program from a file manager, who sees no error output: the files
// it could not convert, named as the window names them, with what happened to each.
void CTransparencyApp::ShowUnconvertedFilesBox()
{
    const std::vector<UnconvertedFile>& unconverted = m_walk.Unconverted();
    const auto count = static_cast<qsizetype>(unconverted.size());
    QStringList lines;
    for (const UnconvertedFile& file : unconverted) {
        lines << DisplayedName(file.name) + QStringLiteral(": ")
                + QString::fromStdString(DescribeOutcome(file.result));
    }
    const TranslatedText heading = count == 1 ? Translated("Program", "1 file could not be converted:")
                                              : Translated("Program", "%1 files could not be converted:").Arg(count);
    QString text = QString::fromStdString(heading) + QStringLiteral("\n\n") + lines.mid(0, kMostNamesInTheBox).join(u'\n');
    if (count > kMostNamesInTheBox) {
        text += u'\n'
            + QString::fromStdString(
                    Translated("Program", "… and %1 more (see the details).").Arg(count - kMostNamesInTheBox));
    }
    QMessageBox box(QMessageBox::Warning, applicationName(), text, QMessageBox::Ok, m_mainFrame.get());
    box.setTextFormat(Qt::PlainText);
    if (count > kMostNamesInTheBox) {
        box.setDetailedText(lines.join(u'\n'));
    }
    box.exec();
}

void CTransparencyApp::ShowCompletionBox()
{
    // The caption is the application's default name, the program's file name.
    QMessageBox box(QMessageBox::NoIcon, applicationName(), QStringLiteral(" 다 되었습니다. "),
                    QMessageBox::Ok, m_mainFrame.get());
    box.setTextFormat(Qt::PlainText);
    MakeRoomForCaption(box);
    box.exec();
}
