#pragma once

#include "ui/frame_geometry.h"

#include <QMargins>
#include <QWidget>

class QProgressBar;

// The progress window: the name of the entry in hand above a progress bar. It takes no input;
// a close request only raises a flag that the work loop reads between files.
class CMainFrame : public QWidget
{
public:
    CMainFrame();

    QProgressBar& ProgressBar() { return *m_progressBar; }
    bool CloseRequested() const { return m_closeRequested; }

    // Repaints at once what a new name changes: the name strip. The rest of the window would
    // come out pixel for pixel as it is, and drawing the progress bar again is most of a
    // whole-window repaint's cost.
    void RepaintName();

    // Sizes the client so that the outer frame, whatever the window manager draws around it,
    // is the centred 480 x 100 rectangle. Does nothing while the frame margins are unchanged.
    void FitOuterFrame();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QRect NameRect() const;

    QProgressBar* m_progressBar;  // owned by this window as its Qt child
    bool m_closeRequested = false;
    QMargins m_fittedMargins{-1, -1, -1, -1};  // none fitted yet
};
