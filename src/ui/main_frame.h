#pragma once

#include "ui/frame_geometry.h"

#include <QGlyphRun>
#include <QList>
#include <QMargins>
#include <QSizeF>
#include <QString>
#include <QTextLayout>
#include <QWidget>

#include <optional>
#include <string>

class QProgressBar;

// The progress window: the name of the entry in hand above a progress bar. It takes no input;
// a close request only raises a flag that the work loop reads between files.
class CMainFrame : public QWidget
{
public:
    // NAME is the entry in hand when the window is made.
    explicit CMainFrame(const std::string& name);

    QProgressBar& ProgressBar() { return *m_progressBar; }
    bool CloseRequested() const { return m_closeRequested; }
    // The name as a person reads it, whole (its accessible text), and as the window draws it: cut
    // in the middle where it is longer than the progress bar, so that its end, which tells one
    // file from the next, still shows. Then the strip it is drawn in.
    const QString& NameText() const { return m_nameText; }
    const QString& DrawnNameText() const { return m_nameDrawn; }
    QRect NameRect() const;

    // Shows NAME, the entry in hand: repaints at once what the new name changes, and tells accessibility
    // which file is in hand (the window's description, and the text of its label). What changes is the columns of the glyphs that differ from the old
    // name's, where the two can be matched glyph for glyph, or else the part of the name strip
    // that the old or the new name covers. The rest of the window would come out pixel for pixel
    // as it is, and every pixel sent to the display costs: the server copies each one twice, and
    // a program that sends faster than the server takes them waits for it.
    void RepaintName(const std::string& name);

    // Sizes the client so that the outer frame, whatever the window manager draws around it,
    // is the centred 480 x 100 rectangle. Does nothing while the frame margins are unchanged.
    void FitOuterFrame();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Lays out m_name; returns the right edge (exclusive) of the strip it may cover.
    int LayOutName();
    // The columns of the name strip where the ink of the name laid out before (BEFORE, drawn as
    // BEFORE_TEXT) and of the current one differ, or nullopt where they cannot be told apart so.
    std::optional<QRect> ChangedColumns(const QString& beforeText, const QList<QGlyphRun>& before) const;

    QProgressBar* m_progressBar;  // owned by this window as its Qt child
    bool m_closeRequested = false;
    QMargins m_fittedMargins{-1, -1, -1, -1};  // none fitted yet

    // The name as the paint handler draws it: laid out once per name, or left to drawText.
    std::string m_name;  // as the walk found it
    QString m_nameText;
    QString m_nameDrawn;
    QTextLayout m_nameLayout;
    QSizeF m_nameSize;
    bool m_nameDrawnByDrawText = false;
    QList<QGlyphRun> m_nameGlyphs;  // the laid-out name's glyphs and where they are drawn
    int m_nameRight = 0;  // right edge (exclusive) of the strip the laid-out name may cover
};
