#pragma once

#include "batch/bitmap_walk.h"
#include "batch/steps_ahead.h"
#include "ui/main_frame.h"

#include <QApplication>
#include <memory>
#include <string>

// Makes room in the process's descriptor table for the walk's group of open files while the
// process has one thread: before the application, since Qt starts threads of its own.
void MakeDescriptorTableRoom();

// The application: a start-up that begins the walk and shows the progress window, and a work
// loop that takes the place of exec() and converts one file per pass between events.
class CTransparencyApp : public QApplication
{
public:
    CTransparencyApp(int& argc, char** argv);

    // Returns 1 when the window is up, 0 when no window could be had (nothing is converted).
    int BeginWalkAndShowWindow();

    // Converts the folder, showing each step, then the completion box. Returns the exit code: 0,
    // or 1 when a file that qualified could not be converted. After a stop signal it ends the
    // process by that signal instead, once what was converted is on disk.
    int ConvertFolderWhileShowing();

    // Waits for the file being converted beside the window, so that the walk is this thread's again.
    void FinishStepInFlight();
    BitmapWalk& Walk() { return m_walk; }

private:
    void WatchQuitSignals();
    bool CloseRequested() const;
    void ShowStep(const WalkStep& step);
    int EndRun(bool walkEnded);
    void ShowUnconvertedFilesBox();
    void ShowCompletionBox();

    BitmapWalk m_walk;
    std::unique_ptr<CMainFrame> m_mainFrame;  // set by start-up, lives until the application ends
    std::unique_ptr<StepsAhead> m_steps;      // while the work loop runs
    std::string m_shownName;                  // the current name as the previous pass left it
};
